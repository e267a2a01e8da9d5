// The libraries' own lines on standard error, kept with the frame whose work
// printed them. OpenCV writes its "imread_(...): can't read data: ..." lines
// to std::cerr, libjpeg and libpng theirs to stdio's stderr, all unbuffered
// and from whichever thread decodes: a worker's lines would run into another
// worker's, and land beside whatever frame the program's thread is
// reporting. Here each thread can hold a capture for the frame it works on;
// the frame's report then carries that text, and the program's thread prints
// it in frame order with the frame's own lines.
#pragma once

#include <string>

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

// Puts std::cerr and stdio's stderr on streams of the program's own: what a
// thread writes to either while it holds a LibraryCapture goes into that
// capture; everything else goes straight to descriptor 2, unbuffered, as
// before (the program's own reports, and lines of threads without one).
// Signal handlers write to descriptor 2 themselves and are not affected.
// Once, at start-up: after the standard descriptors are open (the streams
// write to descriptor 2) and before any other thread starts. Writes
// std::cerr's stream buffer and stdio's stderr; nothing is ever put back.
void installLibraryMessageCapture();

// While it lives, what the calling thread writes to std::cerr or stderr is
// appended to text instead (once installLibraryMessageCapture ran; before,
// it goes to standard error as usual). The thread's previous capture, if
// any, is back at the end. Text that cannot be appended for want of memory
// is written to descriptor 2 at once, so that nothing is lost; a library
// never sees its write fail. Reads and writes only the calling thread's own
// capture.
struct LibraryCapture {
    explicit LibraryCapture(std::string& text) noexcept;
    ~LibraryCapture();
    LibraryCapture(const LibraryCapture&) = delete;
    LibraryCapture& operator=(const LibraryCapture&) = delete;
    std::string* previous;
};

// Prepends to messages one line (stream 2) holding text, the libraries' lines
// printed during the work on the frame of paths: each name a file of the
// frame was given to its decoder under (problems.leftDecodeName,
// rightDecodeName), which OpenCV's lines quote ("imread_('/proc/self/fd/7'):
// ..."), is replaced by the file's path, so that the line names the frame and
// does not depend on which descriptors the thread held; a name recorded for
// both views alike (an empty one, say) tells neither and stays. A newline is added when text does not end in
// one, so that the frame's own line starts a line. Nothing for empty text.
// When the line cannot be built for want of memory, text is written at once
// as the streams would write it (call this after the capture ended: then to
// descriptor 2), so it is never lost. Never throws. No process-wide record.
void putLibraryLinesFirst(const std::string& text, const FrameProblems& problems, const FramePaths& paths,
                          int twoFolderMode, FrameMessages& messages) noexcept;

// One frame file read through a single descriptor: opened once and checked
// to be a regular file, its header read through that descriptor (see
// frame_header.h), and decoded by a reopen of the file that descriptor refers
// to, not of its name. So a name that is swapped for a FIFO or another file
// after the first look can neither block the program nor mix two files into
// one frame, and the decoder streams the file with read calls (a TIFF too:
// libtiff opens it unmapped), so its memory follows the image, not the file's
// size, and a file cut meanwhile gives short reads, not SIGBUS.
#pragma once

#include <string>

// What the open's fstat saw of a frame file. Another size or modification
// time in a later look means the file changed while it was read.
struct FrameFileStamp {
    unsigned long long size = 0;  // bytes
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
};

// Opens path for reading, once: stat first, so that a FIFO, socket or device
// is never opened; then open (O_NONBLOCK, so that one swapped in after the
// stat cannot block) and fstat, which must again give a regular file. Returns
// the descriptor (the caller closes it), or -1 with problem set: the stat or
// open error text, "it is a folder, not an image file" or "not a regular
// file". stamp receives the size and modification time fstat gave. Calls
// frameFileStageHook (kOpened) once the file is open. No other process-wide
// record.
int openFrameFile(const std::string& path, FrameFileStamp& stamp, std::string& problem);

// True when fstat of the open descriptor gives stamp's size and modification
// time (seconds and nanoseconds); false when either differs or fstat fails.
// No process-wide record.
bool frameFileUnchanged(int descriptor, const FrameFileStamp& stamp);

// The name under which the decoder is to open the file of the open
// descriptor. On Linux "/proc/self/fd/N": opening it opens the file that
// descriptor N refers to, never the name it was opened by, so the checks made
// through the descriptor hold for what the decoder reads. Where there is no
// /proc (macOS) it is path itself: the decoder then opens the name again
// after the same checks, and a name swapped in between is what it reads.
// No process-wide record.
std::string frameDecodeName(int descriptor, const std::string& path);

// The points in the read of one frame file at which a test may change it.
enum class FrameFileStage {
    kOpened,          // open and fstat done; the header not read yet
    kHeaderRead,      // the header walk done
    kDecodeStarting,  // the checks passed; the decoder not started yet
    kDecoded,         // the decoder returned; the second fstat not made yet
};

// For tests only: when set, called with the file's path at each stage of its
// read, so that a test can swap the name (for a FIFO, say) or cut the file at
// that moment. Null in production.
extern void (*frameFileStageHook)(const std::string& path, FrameFileStage stage);

// Calls frameFileStageHook when one is set.
void frameFileStage(const std::string& path, FrameFileStage stage);

// The words of an errno value, safe on any thread.
std::string frameErrorText(int error);

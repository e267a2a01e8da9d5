// The batch's work on one frame, as a pure function of its inputs.
#pragma once

#include "frames/frame_source.h"
#include "rectify/rectification.h"
#include "workflow/run_settings.h"

// What the correction of one batch frame needs, by value.
struct BatchFrameJob {
    int index;          // 0-based position in the frame list
    FramePaths paths;   // leftFile, rightFile (two-folder mode) and outputFile of this frame
    RectifyJob rectify; // corners, frame size and settings, the same for every frame
    // No other frame is worked on while this one is: a decode that comes
    // back empty then has had all the memory there is, so it is the file.
    bool alone = false;
};

// The buffers of one worker, kept from frame to frame.
struct BatchBuffers {
    RectifyBuffers rectify;
};

// What became of one frame: whether its output was written, and the lines to
// report for it, in the order they arose.
struct FrameOutcome {
    bool written;
    // The frame ran out of memory somewhere in its work (or in building its
    // report): nothing was written and messages is empty, since the frame is to
    // be done again once memory is freed; the scheduler decides when.
    bool memoryShort;
    FrameMessages messages;
    // While other frames held memory, the frame's decode came back empty
    // although its header was read and fitted (a codec may have run out of
    // memory without saying so), or its decode needed more memory than was
    // left. Nothing was written and messages is empty; the frame is to be
    // done again alone, where the verdict is the file's own.
    bool retryAlone = false;
    // Alone, its decode did not fit in the memory left; messages hold that
    // report. Idle workers may still hold buffers and arenas that ending them
    // would free, so the scheduler may try it again with fewer.
    bool roomRefused = false;
};

// Decodes the frame's files (decodeFramePair with the frame size and the
// memory the limits leave now, memoryLeft(): a header
// of another size is reported and never decoded, a truncated JPEG is found
// before its decode, a file that changed while it was read is reported and
// not used), checks the views (unreadable, not a regular file, too narrow),
// corrects and writes the frame. Every reason for not writing is in
// the outcome's messages, an OpenCV or other exception as "ostrimel: <frame
// files>: <what>", except a memory shortage (std::bad_alloc, an OpenCV
// "Insufficient memory", a decode or encode whose allocation failed), which
// gives an outcome marked memoryShort, and, unless job.alone, a decode that
// came back empty although its header fitted or a decode that did not fit in
// the memory left (other frames held some), which give retryAlone. Alone, a
// decode that did not fit gives its report and roomRefused, and a
// correction whose footprint (correctionBytesToAllocate,
// correction_footprint.h) does not fit in what the limits leave
// (fitsInMemoryLeft, memory_fit.h) gives an outcome marked memoryShort: in
// a memory cgroup it would end in the kernel's kill, where an allocation
// never fails. What the libraries print on standard error meanwhile (a
// decoder's "can't read data", libjpeg's "Corrupt JPEG data") is captured
// (LibraryCapture) and comes first in the messages, naming the frame's files
// (putLibraryLinesFirst); an outcome marked memoryShort or retryAlone drops
// it with the attempt. Never throws. Reads batchFrameReportHook; writes no
// process-wide record but the calling thread's capture, which it puts back;
// buffers are the calling thread's own, reused from frame to frame.
FrameOutcome correctBatchFrame(const BatchFrameJob& job, BatchBuffers& buffers) noexcept;

// Only inside a catch handler: true when the exception being handled is a
// shortage of memory (std::bad_alloc, or OpenCV's "Insufficient memory",
// cv::Error::StsNoMem). Never throws. No process-wide record.
bool handlingMemoryShortage() noexcept;

// Only inside a catch handler: the outcome of job's frame for the exception
// being handled. std::bad_alloc and an OpenCV exception with code
// cv::Error::StsNoMem give memoryShort; any other exception the line (stream 2)
// "ostrimel: <frame files>: <what>" ("unknown error" when it is no
// std::exception). When that line cannot be built, the outcome is memoryShort.
// Never throws. Reads batchFrameReportHook; writes no process-wide record.
FrameOutcome frameExceptionOutcome(const BatchFrameJob& job) noexcept;

// Makes outcome the report of a frame given up for want of memory: not
// written, and the one line (stream 2) "ostrimel: <frame files>: not enough
// memory to correct this frame; no output written". job is null when not even
// the frame's job could be made: the frame is then named "frame <index + 1>",
// its number in the progress line. When the line itself cannot be built, it is
// written at once to standard error (standard output flushed first) with
// nothing allocated, and outcome keeps no line: the caller calls this just
// before it prints the frame's report, so the order is the same. Never throws.
// No process-wide record.
void reportFrameLostForMemory(int index, const BatchFrameJob* job, FrameOutcome& outcome) noexcept;

// For tests only: when set, called where the report of a failed frame is
// built, so that a test can make building it fail. Null in production.
extern void (*batchFrameReportHook)();

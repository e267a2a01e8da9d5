// The batch's work on one frame, as a pure function of its inputs.
#pragma once

#include "rectify/rectification.h"
#include "workflow/run_settings.h"

// What the correction of one batch frame needs, by value.
struct BatchFrameJob {
    int index;          // 0-based position in the frame list
    FramePaths paths;   // leftFile, rightFile (two-folder mode) and outputFile of this frame
    RectifyJob rectify; // corners, frame size and settings, the same for every frame
};

// What became of one frame: whether its output was written, and the lines to
// report for it, in the order they arose.
struct FrameOutcome {
    bool written;
    FrameMessages messages;
};

// Checks the frame's files for a truncated JPEG, decodes them, checks the
// views (unreadable, not a regular file, too narrow), corrects and writes the
// frame. Every reason for
// not writing is in the outcome's messages, an OpenCV or other exception as
// "ostrimel: <frame files>: <what>". Reads and writes no process-wide record;
// buffers are the calling thread's own, reused from frame to frame.
FrameOutcome correctBatchFrame(const BatchFrameJob& job, RectifyBuffers& buffers);

#include "workflow/batch_frame.h"

#include <exception>

#include "frames/frame_source.h"
#include "workflow/frame_check.h"

FrameOutcome correctBatchFrame(const BatchFrameJob& job, RectifyBuffers& buffers) {
    FrameOutcome outcome{false, {}};
    const int twoFolderMode = job.rectify.twoFolderMode;
    try {
        // A truncated file is skipped before its decode, so the decoder's own
        // warnings, which name no file, never mix into the reports.
        if (!frameFilesWhole(job.paths, twoFolderMode, outcome.messages)) return outcome;
        FrameProblems problems;
        const FramePair pair = decodeFramePair(job.paths.leftFile, job.paths.rightFile, twoFolderMode, problems);
        if (framePairDecoded(problems, job.paths, twoFolderMode, outcome.messages)) {
            FramePair corrected;
            outcome.written =
                correctAndWrite(pair.left, pair.right, job.rectify, job.paths, buffers, corrected, outcome.messages);
        }
    } catch (const std::exception& e) {
        // cv::Exception included: the frame is lost, the batch goes on.
        outcome.written = false;
        outcome.messages.push_back({2, "ostrimel: " + frameFilesOf(job.paths, twoFolderMode) + ": " + e.what() + "\n"});
    }
    return outcome;
}

#include "workflow/alignment_run.h"

#include <cstdio>
#include <exception>
#include <future>
#include <system_error>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/estimation.h"
#include "frames/frame_source.h"
#include "matching/feature_matching.h"
#include "rectify/rectification.h"
#include "workflow/depth_adjustment.h"
#include "workflow/frame_check.h"
#include "workflow/preview.h"
#include "workflow/program_state.h"
#include "workflow/run_settings.h"

namespace {

void closePreview() {
    cv::destroyAllWindows();
    // Lets the window library process the close before the program goes on.
    cv::waitKey(/*delay=*/1);
}

// The selected frame from its full-resolution load to its first output.
// Returns false, after reporting why, when there is no rectified pair to
// adjust afterwards. firstOutputWritten tells whether its output was written.
bool alignSelectedFrame(bool& firstOutputWritten) {
    try {
        loadFramePair();
        if (!currentPairLoaded()) return false;
        frameWidth = currentPair.left.cols;
        frameHeight = currentPair.left.rows;
        const double s = previewScale(currentPair.left);
        cv::Mat scaledLeft;
        cv::Mat scaledRight;
        cv::resize(currentPair.left, scaledLeft, cv::Size(), s, s, cv::INTER_LINEAR);
        cv::resize(currentPair.right, scaledRight, cv::Size(), s, s, cv::INTER_LINEAR);
        extractMatches(scaledLeft, scaledRight, s);
        estimateAlignment();
        mapFrameCorners();
        firstOutputWritten = rectifyAndWrite(currentPair.left, currentPair.right);
    } catch (const cv::Exception& e) {
        reportFrameFailure(e.what());
        return false;
    } catch (const std::exception& e) {
        reportFrameFailure(e.what());
        return false;
    }
    // A failed write still leaves the corrected views to adjust; the batch
    // writes the frame again.
    return !rectifiedPair.left.empty() && !rectifiedPair.right.empty() &&
           rectifiedPair.left.size() == rectifiedPair.right.size();
}

// Starts the decode of the index-th frame on a worker thread. The paths and
// the mode are read here, in the program's thread, and handed over by value;
// the worker touches no process-wide record. When no thread can be started
// the decode is deferred to get(), in the program's thread: slower, same
// pixels.
std::future<FramePair> startFrameDecode(int index) {
    const FramePaths paths = framePathsAt(index);
    const int twoFolderMode = runSettings.twoFolderMode;
    const auto decode = [paths, twoFolderMode] {
        return decodeFramePair(paths.leftFile, paths.rightFile, twoFolderMode);
    };
    try {
        return std::async(std::launch::async, decode);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, decode);
    }
}

}  // namespace

void setOutputPath(int index) {
    framePaths.outputFile = framePaths.inputFolder + "out" + framePaths.separator + frameName(inputFrames, index);
}

int runBatch() {
    const int frameCount = inputFrames.count;
    int notWritten = 0;
    // The next frame is decoded while the current one is checked, corrected
    // and written: at most one frame beyond currentPair is in flight. A
    // decode that failed with an exception is reported at get(), for its own
    // frame; the future's destructor waits for the worker on every way out.
    std::future<FramePair> nextPair;
    for (int i = 0; i < frameCount; ++i) {
        setFramePaths(i);
        setOutputPath(i);
        // The first frame, or the one after a frame whose decode threw.
        if (!nextPair.valid()) nextPair = startFrameDecode(i);
        bool written = false;
        try {
            currentPair = nextPair.get();
            if (i + 1 < frameCount) nextPair = startFrameDecode(i + 1);
            if (currentPairLoaded()) {
                mapFrameCorners();
                written = rectifyAndWrite(currentPair.left, currentPair.right);
            }
        } catch (const cv::Exception& e) {
            reportFrameFailure(e.what());
        } catch (const std::exception& e) {
            reportFrameFailure(e.what());
        }
        if (!written) ++notWritten;
        fflush(stdout);
        printf("                         \rFrame Number -> %d/%d\r", i + 1, frameCount);
    }
    if (notWritten != 0) {
        fflush(stdout);
        fprintf(stderr, "ostrimel: %d of %d frames were not written\n", notWritten, frameCount);
    }
    return notWritten;
}

int runAlignment(int index) {
    setFramePaths(index);
    framePaths.outputFile = framePaths.inputFolder + "out";
    // An existing folder is fine; one that cannot be made shows up as failed
    // writes, which rectifyAndWrite reports.
    makeFolder(framePaths.outputFile.c_str());
    setOutputPath(index);

    bool firstOutputWritten = false;
    if (!alignSelectedFrame(firstOutputWritten)) {
        fflush(stdout);
        fprintf(stderr, "ostrimel: the selected frame %s gave no corrected views to adjust; nothing more is done\n",
                currentFrameFiles().c_str());
        closePreview();
        releaseFrameLists();
        return 1;
    }

    const int key = adjustDepth();
    closePreview();
    int status = 0;
    if (key == 13 && runBatch() != 0) status = 1;
    // Esc (or a closed window) keeps the first output as the only result: if
    // it could not be written (already reported), that output is lost.
    if (key != 13 && !firstOutputWritten) status = 1;
    releaseFrameLists();
    return status;
}

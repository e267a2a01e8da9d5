#include "workflow/alignment_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/estimation.h"
#include "frames/frame_source.h"
#include "matching/feature_matching.h"
#include "matching/matching_footprint.h"
#include "rectify/rectification.h"
#include "workflow/batch_scheduler.h"
#include "workflow/depth_adjustment.h"
#include "workflow/frame_check.h"
#include "workflow/library_threads.h"
#include "workflow/memory_fit.h"
#include "workflow/memory_release.h"
#include "workflow/preview.h"
#include "workflow/program_state.h"
#include "workflow/run_settings.h"
#include "workflow/system_limits.h"
#include "workflow/worker_count.h"

namespace {

void closePreview() {
    cv::destroyAllWindows();
    // Lets the window library process the close before the program goes on.
    cv::waitKey(/*delay=*/1);
}

// How the selected frame's alignment ended.
enum class Alignment { kAdjustable, kFailed, kMemoryShort };

// Runs step, which returns false (or throws std::bad_alloc or OpenCV's
// "Insufficient memory") when it ran out of memory, or found before it
// started that its footprint does not fit in what the limits leave, and can
// simply be run again. A shortage while the library's parallel loops run on several
// threads is met once more with them on one thread (for the rest of the run)
// and the freed memory given back: what a run on one CPU needs. Returns false
// when memory stays short; other exceptions propagate. Writes OpenCV's
// thread count.
template <typename Step>
bool runWithinMemory(const Step& step) {
    for (int attempt = 0;; ++attempt) {
        try {
            if (step()) return true;
        } catch (...) {
            if (!handlingMemoryShortage()) throw;
        }
        if (attempt > 0 || cv::getNumThreads() <= 1) return false;
        cv::setNumThreads(/*nthreads=*/1);
        giveFreedMemoryBack();
    }
}

// The selected frame from its full-resolution load to its first output.
// kFailed, after reporting why, when there is no rectified pair to adjust
// afterwards; kMemoryShort, reported by the caller, when memory ran out even
// on one thread. firstOutputWritten tells whether its output was written.
Alignment alignSelectedFrame(bool& firstOutputWritten) {
    // The libraries' lines of the decode, printed before the frame's report.
    FrameMessages libraryLines;
    try {
        // The decode of the full-resolution frame, the matching and the first
        // output check their footprint against the limits first: in a memory
        // cgroup an allocation never fails, the kernel's kill ends the
        // program instead. The decode and the matching can be done again; the estimation, which filters the match table in place,
        // allocates nothing large and is not.
        if (!runWithinMemory([&libraryLines] {
                // Only the attempt that counts is told, as on one CPU, where
                // none is done again.
                libraryLines.clear();
                loadFramePairKeepingLibraryLines(/*decodeRoom=*/memoryLeft(), libraryLines);
                return !currentPairProblems.memoryShort;
            })) {
            currentPair = FramePair();
            printFrameMessages(libraryLines);
            return Alignment::kMemoryShort;
        }
        FrameMessages messages;
        messages.swap(libraryLines);
        const bool decoded = framePairDecoded(currentPairProblems, framePaths, runSettings.twoFolderMode, messages);
        printFrameMessages(messages);
        if (!decoded) {
            currentPair = FramePair();
            return Alignment::kFailed;
        }
        frameWidth = currentPair.left.cols;
        frameHeight = currentPair.left.rows;
        const double s = previewScale(currentPair.left);
        if (!runWithinMemory([s] {
                const cv::Size scaled(cvRound(currentPair.left.cols * s), cvRound(currentPair.left.rows * s));
                const uint64_t scaledBytes = 2 * currentPair.left.elemSize() * scaled.area();
                if (!fitsInMemoryLeft(scaledBytes + matchingBytesToAllocate(scaled, scaled))) return false;
                cv::Mat scaledLeft;
                cv::Mat scaledRight;
                cv::resize(currentPair.left, scaledLeft, cv::Size(), s, s, cv::INTER_LINEAR);
                cv::resize(currentPair.right, scaledRight, cv::Size(), s, s, cv::INTER_LINEAR);
                extractMatches(scaledLeft, scaledRight, s);
                return true;
            })) {
            return Alignment::kMemoryShort;
        }
        estimateAlignment();
        mapFrameCorners();
        if (!runWithinMemory([&firstOutputWritten] {
                if (!fitsInMemoryLeft(rectifyAndWriteBytesToAllocate(currentPair.left, currentPair.right))) {
                    return false;
                }
                firstOutputWritten = rectifyAndWrite(currentPair.left, currentPair.right);
                return true;
            })) {
            return Alignment::kMemoryShort;
        }
    } catch (...) {
        // Lines of a load that threw; empty once the load is done.
        printFrameMessages(libraryLines);
        if (handlingMemoryShortage()) return Alignment::kMemoryShort;
        try {
            throw;
        } catch (const cv::Exception& e) {
            reportFrameFailure(e.what());
        } catch (const std::exception& e) {
            reportFrameFailure(e.what());
        } catch (...) {
            reportFrameFailure("unknown error");
        }
        return Alignment::kFailed;
    }
    // A failed write still leaves the corrected views to adjust; the batch
    // writes the frame again.
    const bool adjustable = !rectifiedPair.left.empty() && !rectifiedPair.right.empty() &&
                            rectifiedPair.left.size() == rectifiedPair.right.size();
    return adjustable ? Alignment::kAdjustable : Alignment::kFailed;
}

// True, after reporting it, when the output folder held open in outputFolder
// (opened from the path shown) is one of the input folders once links are
// followed: every output would replace an input frame and the read-ahead of
// the batch could read a frame already overwritten. The held folder is the
// one checked, so the path changing afterwards cannot undo the check.
// Reads outputFolder, framePaths.
bool outputFolderIsInput(const std::string& shownPath) {
    if (outputFolder.descriptor < 0) return false;
    for (const std::string* input : {&framePaths.inputFolder, &framePaths.rightFolder}) {
        if (input->empty() || sameFolder(outputFolder.descriptor, input->c_str()) == 0) continue;
        char resolved[PATH_MAX];
        const std::string shown = realpath(input->c_str(), resolved) != nullptr ? resolved : *input;
        printFrameMessages({{2, cv::format("ostrimel: the output folder %s is the input folder %s (both are %s); "
                                           "nothing is written\n",
                                           shownPath.c_str(), input->c_str(), shown.c_str())}});
        return true;
    }
    return false;
}

}  // namespace

void openOutputFolder(const std::string& path) {
    if (outputFolder.descriptor >= 0) close(outputFolder.descriptor);
    // O_PATH needs search permission only: a drop folder (write and search,
    // no read) takes outputs. Links are followed, so a link to an input
    // folder opens that folder and the guard then refuses it.
    const int descriptor = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    outputFolder = {descriptor, descriptor < 0 ? errno : 0};
}

void setOutputPath(int index) {
    framePaths.outputFile = framePaths.inputFolder + "out" + framePaths.separator + frameName(inputFrames, index);
}

int runBatch(int workerCount) {
    const int frameCount = inputFrames.count;
    int notWritten = 0;
    // The parameters and the frame size are fixed for the whole batch, so
    // every frame gets the same mapped corners: mapped once, handed to every
    // frame by value.
    mapFrameCorners();
    const RectifyJob rectify = currentRectifyJob();
    const auto makeJob = [&rectify](int i) {
        setFramePaths(i);
        setOutputPath(i);
        return BatchFrameJob{i, framePaths, rectify};
    };
    const auto finish = [&notWritten, frameCount](int i, const FrameOutcome& outcome) {
        printFrameMessages(outcome.messages);
        if (!outcome.written) ++notWritten;
        fflush(stdout);
        printf("                         \rFrame Number -> %d/%d\r", i + 1, frameCount);
    };
    runFrameJobs(frameCount, workerCount, makeJob, finish);
    if (notWritten != 0) {
        printFrameMessages({{2, cv::format("ostrimel: %d of %d frames were not written\n", notWritten, frameCount)}});
    }
    return notWritten;
}

int runAlignment(int index) {
    setFramePaths(index);
    framePaths.outputFile = framePaths.inputFolder + "out";
    // An existing folder is fine; one that cannot be made or opened shows up
    // as failed writes, which rectifyAndWrite and the batch report.
    makeFolder(framePaths.outputFile.c_str());
    openOutputFolder(framePaths.outputFile);
    if (outputFolderIsInput(framePaths.outputFile)) {
        closePreview();
        releaseFrameLists();
        return 1;
    }
    setOutputPath(index);

    bool firstOutputWritten = false;
    const Alignment alignment = alignSelectedFrame(firstOutputWritten);
    if (alignment != Alignment::kAdjustable) {
        printFrameMessages({{2, alignment == Alignment::kMemoryShort
                                    ? "ostrimel: " + currentFrameFiles() +
                                          ": not enough memory to align the selected frame; nothing more is done\n"
                                    : "ostrimel: the selected frame " + currentFrameFiles() +
                                          " gave no corrected views to adjust; nothing more is done\n"}});
        closePreview();
        releaseFrameLists();
        return 1;
    }

    const int key = adjustDepth();
    closePreview();
    int status = 0;
    // The batch's own rules decide how many threads the library's loops get
    // (runFrameJobs): under a limit on mappings, where they ran on one until
    // now, it starts from the default count.
    if (key == 13 && underMappingLimit()) cv::setNumThreads(/*nthreads=*/-1);
    if (key == 13 && runBatch(defaultBatchWorkers(frameWidth, frameHeight)) != 0) status = 1;
    // Esc (or a closed window) keeps the first output as the only result: if
    // it could not be written (already reported), that output is lost.
    if (key != 13 && !firstOutputWritten) status = 1;
    releaseFrameLists();
    return status;
}

#include "workflow/batch_frame.h"

#include <cstdio>
#include <exception>
#include <new>

#include "frames/frame_source.h"
#include "rectify/correction_footprint.h"
#include "workflow/frame_check.h"
#include "workflow/library_messages.h"
#include "workflow/memory_fit.h"
#include "workflow/system_limits.h"

void (*batchFrameReportHook)() = nullptr;

namespace {

constexpr const char* kLostForMemory = "not enough memory to correct this frame; no output written";

void addFrameReport(const BatchFrameJob& job, const char* what, FrameMessages& messages) {
    if (batchFrameReportHook != nullptr) batchFrameReportHook();
    messages.push_back({2, "ostrimel: " + frameFilesOf(job.paths, job.rectify.twoFolderMode) + ": " + what + "\n"});
}

}  // namespace

namespace {

// The work on the frame; problems receives what its decode found.
FrameOutcome correctFrame(const BatchFrameJob& job, BatchBuffers& buffers, FrameProblems& problems) noexcept {
    FrameOutcome outcome{false, false, {}};
    const int twoFolderMode = job.rectify.twoFolderMode;
    try {
        // Decoded against the frame size, so that a file whose header
        // announces another size costs no memory, and against the memory
        // the limits leave now, so that a decode that cannot fit is not
        // started: in a memory cgroup it would end in the kernel's kill.
        const FramePair pair = decodeFramePair(job.paths.leftFile, job.paths.rightFile, twoFolderMode,
                                               job.rectify.frameWidth, job.rectify.frameHeight,
                                               /*decodeRoom=*/memoryLeft(), problems);
        if (problems.wrongSize) {
            reportViewSizes(problems.leftSize, problems.rightSize, job.rectify, job.paths, outcome.messages);
            return outcome;
        }
        if (problems.memoryShort) {
            outcome.memoryShort = true;
            return outcome;
        }
        if ((problems.headerReadDecodeEmpty || problems.noRoomToDecode) && !job.alone) {
            outcome.retryAlone = true;
            return outcome;
        }
        outcome.roomRefused = problems.noRoomToDecode;
        if (framePairDecoded(problems, job.paths, twoFolderMode, outcome.messages)) {
            // With no other frame in flight the scheduler has no worker left
            // to end for room; a correction that cannot fit would end in a
            // memory cgroup's kill, so it is refused as a shortage instead.
            if (job.alone && !fitsInMemoryLeft(correctionBytesToAllocate(pair.left, pair.right, job.rectify,
                                                                         buffers.rectify))) {
                outcome.messages.clear();
                outcome.memoryShort = true;
                return outcome;
            }
            FramePair corrected;
            outcome.written = correctAndWrite(pair.left, pair.right, job.rectify, job.paths, buffers.rectify,
                                              corrected, outcome.messages);
        }
    } catch (...) {
        // cv::Exception included: the frame is lost (or, short of memory, done
        // again later), the batch goes on.
        return frameExceptionOutcome(job);
    }
    return outcome;
}

}  // namespace

FrameOutcome correctBatchFrame(const BatchFrameJob& job, BatchBuffers& buffers) noexcept {
    FrameProblems problems;
    std::string libraryText;
    FrameOutcome outcome{false, false, {}};
    {
        const LibraryCapture capture(libraryText);
        outcome = correctFrame(job, buffers, problems);
    }
    // A frame that is to be done again keeps nothing of this attempt: the
    // attempt that counts prints the libraries' lines once, as a run on one
    // worker, which never sends a frame back, does.
    if (outcome.memoryShort || outcome.retryAlone) return outcome;
    putLibraryLinesFirst(libraryText, problems, job.paths, job.rectify.twoFolderMode, outcome.messages);
    return outcome;
}

bool handlingMemoryShortage() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const cv::Exception& e) {
        // OpenCV reports its own failed allocations this way.
        return e.code == cv::Error::StsNoMem;
    } catch (...) {
        return false;
    }
}

FrameOutcome frameExceptionOutcome(const BatchFrameJob& job) noexcept {
    FrameOutcome outcome{false, false, {}};
    if (handlingMemoryShortage()) {
        outcome.memoryShort = true;
        return outcome;
    }
    try {
        try {
            throw;
        } catch (const cv::Exception& e) {
            addFrameReport(job, e.what(), outcome.messages);
        } catch (const std::exception& e) {
            addFrameReport(job, e.what(), outcome.messages);
        } catch (...) {
            addFrameReport(job, "unknown error", outcome.messages);
        }
    } catch (...) {
        // Not even the report could be built: memory is short; the frame is
        // done again when more is free, and its reason found again then.
        outcome.messages.clear();
        outcome.memoryShort = true;
    }
    return outcome;
}

void reportFrameLostForMemory(int index, const BatchFrameJob* job, FrameOutcome& outcome) noexcept {
    outcome.written = false;
    outcome.memoryShort = true;
    outcome.messages.clear();
    try {
        const std::string files = job != nullptr ? frameFilesOf(job->paths, job->rectify.twoFolderMode)
                                                 : "frame " + std::to_string(index + 1);
        outcome.messages.push_back({2, "ostrimel: " + files + ": " + kLostForMemory + "\n"});
    } catch (...) {
        // The same line from the strings at hand: stdio's formatting of an
        // unbuffered stream allocates nothing.
        outcome.messages.clear();
        fflush(stdout);
        if (job == nullptr) {
            fprintf(stderr, "ostrimel: frame %d: %s\n", index + 1, kLostForMemory);
        } else if (job->rectify.twoFolderMode != 0) {
            fprintf(stderr, "ostrimel: %s and %s: %s\n", job->paths.leftFile.c_str(), job->paths.rightFile.c_str(),
                    kLostForMemory);
        } else {
            fprintf(stderr, "ostrimel: %s: %s\n", job->paths.leftFile.c_str(), kLostForMemory);
        }
    }
}

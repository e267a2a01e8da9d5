/*
 * Loads the current frame pair and turns its decode problems into messages on stream 2.
 * loadCurrentPair captures what the libraries print during loadFramePair, puts those lines ahead
 * of the frame's own, checks the views with framePairDecoded and prints everything at once, even
 * when the load throws. The remaining helpers name the frame's file or files for failure reports.
 */
#include "workflow/frame_check.h"

#include "rectify/rectification.h"
#include "workflow/library_messages.h"
#include "workflow/run_settings.h"
#include "workflow/system_limits.h"

namespace {

void reportUnreadable(const std::string& path, const std::string& reason, FrameMessages& messages) {
    messages.push_back({2, "ostrimel: cannot read frame file " + path + ": " + reason + "\n"});
}

}  // namespace

bool framePairDecoded(const FrameProblems& problems, const FramePaths& paths, int twoFolderMode,
                      FrameMessages& messages) {
    if (!problems.left.empty()) reportUnreadable(paths.leftFile, problems.left, messages);
    // In one-folder mode the right view's problem is neither reported nor counted.
    if (twoFolderMode == 0) return problems.left.empty();
    if (!problems.right.empty()) reportUnreadable(paths.rightFile, problems.right, messages);
    return problems.left.empty() && problems.right.empty();
}

void loadFramePairKeepingLibraryLines(uint64_t decodeRoom, FrameMessages& messages) {
    std::string libraryText;
    try {
        const LibraryCapture capture(libraryText);
        loadFramePair(decodeRoom);
    } catch (...) {
        // The captured text joins messages before the rethrow, so loadCurrentPair can still print
        // it ahead of the exception's report.
        putLibraryLinesFirst(libraryText, currentPairProblems, framePaths, runSettings.twoFolderMode, messages);
        throw;
    }
    putLibraryLinesFirst(libraryText, currentPairProblems, framePaths, runSettings.twoFolderMode, messages);
}

bool loadCurrentPair() {
    FrameMessages messages;
    try {
        // A frame whose decode cannot fit in what the limits leave is
        // reported, not tried: in a memory cgroup the kernel would end the
        // program.
        loadFramePairKeepingLibraryLines(/*decodeRoom=*/memoryLeft(), messages);
    } catch (...) {
        // Before the caller's report of the exception.
        printFrameMessages(messages);
        throw;
    }
    const bool usable = framePairDecoded(currentPairProblems, framePaths, runSettings.twoFolderMode, messages);
    // An unusable pair is reset, so a view that did decode does not stay in currentPair.
    if (!usable) currentPair = FramePair();
    printFrameMessages(messages);
    return usable;
}

std::string frameFilesOf(const FramePaths& paths, int twoFolderMode) {
    if (twoFolderMode == 0) return paths.leftFile;
    // For example, left a.png and right b.png give "a.png and b.png".
    return paths.leftFile + " and " + paths.rightFile;
}

std::string currentFrameFiles() { return frameFilesOf(framePaths, runSettings.twoFolderMode); }

void reportFrameFailure(const std::string& reason) {
    printFrameMessages({{2, "ostrimel: " + currentFrameFiles() + ": " + reason + "\n"}});
}

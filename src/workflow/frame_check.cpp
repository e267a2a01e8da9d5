#include "workflow/frame_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "workflow/run_settings.h"

namespace {

// Why a file gave no view: the open error when it cannot be opened at all,
// otherwise its content is not an image the decoders accept.
std::string unreadableReason(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return strerror(errno);
    fclose(file);
    return "no image could be decoded from it";
}

void reportUnreadable(const std::string& path) {
    // Standard output carries the progress lines; flush them first so that a
    // terminal shows the message after the line it belongs to.
    fflush(stdout);
    fprintf(stderr, "ostrimel: cannot read frame file %s: %s\n", path.c_str(), unreadableReason(path).c_str());
}

}  // namespace

bool currentPairLoaded() {
    if (!currentPair.left.empty() && !currentPair.right.empty()) return true;
    if (runSettings.twoFolderMode == 0) {
        reportUnreadable(framePaths.leftFile);
        return false;
    }
    if (currentPair.left.empty()) reportUnreadable(framePaths.leftFile);
    if (currentPair.right.empty()) reportUnreadable(framePaths.rightFile);
    return false;
}

std::string currentFrameFiles() {
    if (runSettings.twoFolderMode == 0) return framePaths.leftFile;
    return framePaths.leftFile + " and " + framePaths.rightFile;
}

void reportFrameFailure(const std::string& reason) {
    fflush(stdout);
    fprintf(stderr, "ostrimel: %s: %s\n", currentFrameFiles().c_str(), reason.c_str());
}

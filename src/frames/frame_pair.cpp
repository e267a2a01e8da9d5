#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

namespace {

// Only a regular file (or a link to one) is opened: reading a FIFO, socket or
// device under an image name would block for ever or consume someone's data.
cv::Mat readRegularImage(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return cv::Mat();
    return cv::imread(path, cv::IMREAD_COLOR);
}

}  // namespace

FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode) {
    FramePair pair;
    if (twoFolderMode != 0) {
        pair.left = readRegularImage(leftFile);
        pair.right = readRegularImage(rightFile);
        return pair;
    }
    cv::Mat sideBySide = readRegularImage(leftFile);
    const int half = sideBySide.cols / 2;
    // Less than two columns (or nothing decoded): no view to cut.
    if (half == 0) return pair;
    // Region views: both halves share the decoded buffer; with an odd width
    // the last column belongs to neither.
    pair.left = sideBySide(cv::Rect(0, 0, half, sideBySide.rows));
    pair.right = sideBySide(cv::Rect(half, 0, half, sideBySide.rows));
    return pair;
}

void loadFramePair() {
    currentPair = decodeFramePair(framePaths.leftFile, framePaths.rightFile, runSettings.twoFolderMode);
}

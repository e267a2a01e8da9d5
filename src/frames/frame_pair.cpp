#include <opencv2/imgcodecs.hpp>

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode) {
    FramePair pair;
    if (twoFolderMode != 0) {
        pair.left = cv::imread(leftFile, cv::IMREAD_COLOR);
        pair.right = cv::imread(rightFile, cv::IMREAD_COLOR);
        return pair;
    }
    cv::Mat sideBySide = cv::imread(leftFile, cv::IMREAD_COLOR);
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

#include <opencv2/imgcodecs.hpp>

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

void loadFramePair() {
    if (runSettings.twoFolderMode != 0) {
        currentPair.left = cv::imread(framePaths.leftFile, cv::IMREAD_COLOR);
        currentPair.right = cv::imread(framePaths.rightFile, cv::IMREAD_COLOR);
        return;
    }
    cv::Mat sideBySide = cv::imread(framePaths.leftFile, cv::IMREAD_COLOR);
    const int half = sideBySide.cols / 2;
    if (half == 0) {
        // Less than two columns (or nothing decoded): no view to cut.
        currentPair.left = cv::Mat();
        currentPair.right = cv::Mat();
        return;
    }
    // Region views: both halves share the decoded buffer; with an odd width
    // the last column belongs to neither.
    currentPair.left = sideBySide(cv::Rect(0, 0, half, sideBySide.rows));
    currentPair.right = sideBySide(cv::Rect(half, 0, half, sideBySide.rows));
}

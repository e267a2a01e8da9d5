#include "workflow/preview.h"

#include <cstdio>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

double previewScale(const cv::Mat& view) {
    const double byRows = 800.0 / static_cast<double>(view.rows);
    const double byCols = 800.0 / static_cast<double>(view.cols);
    return byRows < byCols ? byRows : byCols;
}

void drawOverlayLine(cv::Mat image, const std::string& text, int baseline) {
    // The black text over a white copy 2 px to the lower right leaves a white
    // rim that keeps the text legible on dark and light pictures alike.
    cv::putText(image, text, cv::Point(25, baseline), cv::FONT_HERSHEY_SIMPLEX, /*fontScale=*/1.0,
                cv::Scalar(255, 255, 255), /*thickness=*/3, cv::LINE_8, /*bottomLeftOrigin=*/false);
    cv::putText(image, text, cv::Point(23, baseline - 2), cv::FONT_HERSHEY_SIMPLEX, /*fontScale=*/1.0,
                cv::Scalar(0, 0, 0), /*thickness=*/3, cv::LINE_8, /*bottomLeftOrigin=*/false);
}

void echoKeyCode(int code) {
    fflush(stdout);
    printf("                         \rPressed key code -> %d\r", code);
}

int waitPreviewKey() {
    // Short waits so that a closed window is noticed within a fraction of a
    // second.
    for (;;) {
        const int key = cv::waitKey(/*delay=*/50);
        if (key != -1) return key;
        if (cv::getWindowProperty(kPreviewWindow, cv::WND_PROP_VISIBLE) < 1) return kPreviewClosed;
    }
}

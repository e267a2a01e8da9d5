// Measures the feature matching on the bundled photo pair at preview size.
// Usage: bench_matching [left.jpg right.jpg]
// Prints one line: extractMatches_ms_median=<ms> matches=<count> runs=<n>
#include <algorithm>
#include <cstdio>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "matching_timer.h"
#include "workflow/run_settings.h"

int main(int argc, char** argv) {
    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    // Both paths come from the command line only when two are given; a single argument is ignored
    // and the bundled pair is used.
    const std::string leftPath = argc > 2 ? argv[1] : data + "aloeL.jpg";
    const std::string rightPath = argc > 2 ? argv[2] : data + "aloeR.jpg";
    const cv::Mat left = cv::imread(leftPath, cv::IMREAD_COLOR);
    const cv::Mat right = cv::imread(rightPath, cv::IMREAD_COLOR);
    if (left.empty() || right.empty()) {
        fprintf(stderr, "Cannot read %s\n", left.empty() ? leftPath.c_str() : rightPath.c_str());
        return 1;
    }
    // The frame size is the full photo's, not that of the resized copies.
    frameWidth = left.cols;
    frameHeight = left.rows;
    // Fits the larger side to 800 px, e.g. 4000x3000 gives min(0.267, 0.2) = 0.2 and 800x600
    // copies; smaller photos are scaled up.
    const double scale = std::min(800.0 / left.rows, 800.0 / left.cols);
    cv::Mat leftCopy, rightCopy;
    cv::resize(left, leftCopy, cv::Size(), scale, scale, cv::INTER_LINEAR);
    cv::resize(right, rightCopy, cv::Size(), scale, scale, cv::INTER_LINEAR);

    const int runs = 5;
    int matches = 0;
    const double ms = medianExtractMatchesMs(leftCopy, rightCopy, runs, &matches);
    printf("extractMatches_ms_median=%.1f matches=%d runs=%d\n", ms, matches, runs);
    return 0;
}

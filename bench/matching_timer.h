// Timing of the feature matching, shared by the benchmarks that compare
// against it.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <opencv2/core.hpp>

#include "matching/feature_matching.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

// Runs extractMatches `runs` times (runs >= 1) on the given views and returns
// the median wall-clock time of one call in milliseconds (the mean of the two
// middle ones for an even number of runs). The views must be the preview-scaled
// copies of a frame whose full-resolution size frameWidth and frameHeight
// already hold: the scale passed on is the preview scale
// min(800.0 / frameHeight, 800.0 / frameWidth). Writes matchTable (as
// extractMatches does) and one line per run on standard output; when matchCount
// is not null it receives matchTable.count after the last run.
inline double medianExtractMatchesMs(const cv::Mat& left, const cv::Mat& right, int runs, int* matchCount) {
    const double scale = std::min(800.0 / frameHeight, 800.0 / frameWidth);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        extractMatches(left, right, scale);
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (matchCount != nullptr) {
        *matchCount = matchTable.count;
    }
    std::sort(times.begin(), times.end());
    const size_t middle = times.size() / 2;
    return times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2.0;
}

// Times estimateAlignment on a full 10,000-record table of a 1920x1080 frame
// (9,000 noisy matches of a known misalignment, 1,000 false ones) and sets it
// against extractMatches on the bundled photo pair at preview size, measured
// in the same run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "alignment/alignment_params.h"
#include "alignment/estimation.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "matching_timer.h"

namespace {

// Deterministic 64-bit linear congruential generator, so the table is the same on every run and
// every machine.
struct Lcg {
    uint64_t state;
    double between(double lo, double hi) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits of the state divided by 2^53 give a fraction in [0, 1), which is then
        // stretched to [lo, hi).
        return lo + (hi - lo) * (static_cast<double>(state >> 11) / 9007199254740992.0);
    }
};

// Right view turned 1.0 degree clockwise, scaled by 1.015, 7 px lower, with
// horizontal disparities of 5 to 40 px and +-0.5 px of noise.
void fillRealisticTable() {
    const double theta = 1.0 * 3.14159265358979 / 180.0;
    // Reseeded on each call, so every timed run estimates from the identical table.
    Lcg random{12345};
    matchTable.count = kMatchTableCapacity;
    for (int i = 0; i < kMatchTableCapacity; ++i) {
        const double x = random.between(-955.0, 955.0);
        const double y = random.between(-535.0, 535.0);
        double rx;
        double ry;
        // One record in ten (i = 9, 19, ...) is a false match, displaced at random by up to 400 px
        // across and 300 px up or down.
        if (i % 10 == 9) {
            rx = x + random.between(-400.0, 400.0);
            ry = y + random.between(-300.0, 300.0);
        } else {
            // The added disparity grows linearly with height: at y = -540 it is 5 px, at y = 540
            // it is 5 + 35 = 40 px.
            rx = (x * std::cos(theta) - y * std::sin(theta)) * 1.015 + 5.0 + 35.0 * (y + 540.0) / 1080.0;
            ry = (y * std::cos(theta) + x * std::sin(theta)) * 1.015 + 7.0;
            rx = rx + random.between(-0.5, 0.5);
            ry = ry + random.between(-0.5, 0.5);
        }
        matchTable.points[i] = MatchPoint{0, x, y, rx, ry};
    }
}

}  // namespace

int main() {
    frameWidth = 1920;
    frameHeight = 1080;
    const int runs = 3;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        // Filled again before each run, outside the timed span, so only the estimation is
        // measured.
        fillRealisticTable();
        const auto start = std::chrono::steady_clock::now();
        estimateAlignment();
        const auto stop = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(times.begin(), times.end());
    // With three sorted times the median is the middle one, times[1].
    const double estimationMs = times[runs / 2];
    const AlignmentParams& p = alignmentParams;
    std::printf("estimateAlignment, 10000 records, 1920x1080: median %.1f ms of %d runs, %d cycles\n",
                estimationMs, runs, estimationCyclesRun);
    std::printf("  parameters: convergence %d, vertical %d, rotation %d/%d, scale %d/%d, "
                "h-keystone %d/%d, v-keystone %d/%d\n",
                p.convergenceShift, p.verticalShift, p.rotationLeft, p.rotationRight, p.scaleLeft,
                p.scaleRight, p.horizontalKeystoneLeft, p.horizontalKeystoneRight, p.verticalKeystoneLeft,
                p.verticalKeystoneRight);

    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    const cv::Mat left = cv::imread(data + "aloeL.jpg", cv::IMREAD_COLOR);
    const cv::Mat right = cv::imread(data + "aloeR.jpg", cv::IMREAD_COLOR);
    if (left.empty() || right.empty()) {
        std::fprintf(stderr, "Cannot read %saloeL.jpg / aloeR.jpg\n", data.c_str());
        return 1;
    }
    // The frame size stays that of the full photo while matching runs on the scaled copies.
    frameWidth = left.cols;
    frameHeight = left.rows;
    // Scales the larger side to 800 px: a 1600x1200 photo gives min(0.667, 0.5) = 0.5 and 800x600
    // copies.
    const double scale = std::min(800.0 / left.rows, 800.0 / left.cols);
    cv::Mat leftCopy;
    cv::Mat rightCopy;
    cv::resize(left, leftCopy, cv::Size(), scale, scale, cv::INTER_LINEAR);
    cv::resize(right, rightCopy, cv::Size(), scale, scale, cv::INTER_LINEAR);
    int matchCount = 0;
    const double matchingMs = medianExtractMatchesMs(leftCopy, rightCopy, runs, &matchCount);
    std::printf("extractMatches on aloeL/aloeR at preview size: median %.1f ms (%d matches)\n", matchingMs,
                matchCount);
    // Above 1 means the estimation costs more than the matching.
    std::printf("estimation / extractMatches: %.2f\n", estimationMs / matchingMs);
    return 0;
}

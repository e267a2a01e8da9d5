// Milliseconds per call of the four searches, fast and plain, on a full table
// of 10,000 matches in use: random points over a 1920 x 1080 frame whose right
// view is turned, scaled and shifted a little, as a first estimation pass
// sees it, and the same table after the corrections, as the later passes see it.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "alignment/correction_units.h"
#include "alignment/disparity.h"
#include "alignment/keystone.h"
#include "alignment/search_fast.h"
#include "alignment/search_plain.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

namespace {

void fillTable() {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> unit(-0.5, 0.5);
    const double angle = tenthsToRadians(12);
    matchTable.count = kMatchTableCapacity;
    for (int r = 0; r < kMatchTableCapacity; ++r) {
        const double x = 1920.0 * unit(rng);
        const double y = 1080.0 * unit(rng);
        const double rx = (x * std::cos(angle) - y * std::sin(angle)) * 1.012 + unit(rng);
        const double ry = (y * std::cos(angle) + x * std::sin(angle)) * 1.012 + 6.0 + unit(rng);
        matchTable.points[r] = MatchPoint{0, x, y, rx, ry};
    }
}

template <typename Search>
double millisecondsPerCall(Search search, int calls) {
    search();  // warm up
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        search();
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end - start).count() / calls;
}

void report(const char* name, double fast, double plain) {
    std::printf("%-22s fast %8.3f ms   plain %8.3f ms   plain/fast %6.1fx\n", name, fast, plain,
                plain / fast);
}

void benchAll(const char* title) {
    std::printf("%s\n", title);
    report("searchRotation", millisecondsPerCall([] { searchRotationFast(); }, 40),
           millisecondsPerCall([] { searchRotationPlain(); }, 5));
    report("searchScale", millisecondsPerCall([] { searchScaleFast(); }, 40),
           millisecondsPerCall([] { searchScalePlain(); }, 5));
    report("searchVerticalKeystone", millisecondsPerCall([] { searchVerticalKeystoneFast(); }, 40),
           millisecondsPerCall([] { searchVerticalKeystonePlain(); }, 5));
    report("searchHorizontalKeystone",
           millisecondsPerCall([] { searchHorizontalKeystoneFast(); }, 40),
           millisecondsPerCall([] { searchHorizontalKeystonePlain(); }, 5));
}

}  // namespace

int main() {
    frameWidth = 1920;
    frameHeight = 1080;
    fillTable();
    benchAll("10,000 matches in use, 1920 x 1080, before any correction:");
    applyRotation(searchRotation());
    applyScale(searchScale());
    searchVerticalKeystone();
    applyVerticalKeystone();
    searchHorizontalKeystone();
    applyHorizontalKeystone();
    shiftRightY(meanVerticalDisparity());
    benchAll("the same table after one pass of corrections:");
    runSettings.correctRightOnly = 1;
    benchAll("after one pass, right view only:");
    return 0;
}

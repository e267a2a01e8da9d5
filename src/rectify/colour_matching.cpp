#include "rectify/colour_matching.h"

#include <cstring>

namespace {

struct ChannelTables {
    int reference[3][256];
    int target[3][256];
    int mapping[3][256];
};

// Counts every pixel of a view into three per-channel histograms, row by row
// through the view's own stride, so region views count only their own pixels.
void countLevels(const cv::Mat& view, int counts[3][256]) {
    for (int y = 0; y < view.rows; ++y) {
        const unsigned char* row = view.ptr<unsigned char>(y);
        for (int x = 0; x < view.cols; ++x) {
            ++counts[0][row[3 * x + 0]];
            ++counts[1][row[3 * x + 1]];
            ++counts[2][row[3 * x + 2]];
        }
    }
}

void applyMappings(cv::Mat& view, const int mapping[3][256]) {
    for (int y = 0; y < view.rows; ++y) {
        unsigned char* row = view.ptr<unsigned char>(y);
        for (int x = 0; x < view.cols; ++x) {
            row[3 * x + 0] = static_cast<unsigned char>(mapping[0][row[3 * x + 0]]);
            row[3 * x + 1] = static_cast<unsigned char>(mapping[1][row[3 * x + 1]]);
            row[3 * x + 2] = static_cast<unsigned char>(mapping[2][row[3 * x + 2]]);
        }
    }
}

// Shared first steps of both matchers: false when the views differ in size
// (nothing is to change). The views are read as three 8-bit channels; any
// other element type is left alone, since reading it so would run past rows.
bool buildMappings(const cv::Mat& reference, const cv::Mat& target, ChannelTables& tables) {
    if (reference.rows != target.rows || reference.cols != target.cols) return false;
    if (reference.empty()) return false;
    if (reference.type() != CV_8UC3 || target.type() != CV_8UC3) return false;
    std::memset(&tables, 0, sizeof tables);
    countLevels(reference, tables.reference);
    countLevels(target, tables.target);
    for (int c = 0; c < 3; ++c) buildLevelMapping(tables.target[c], tables.reference[c], tables.mapping[c]);
    return true;
}

}  // namespace

void matchColours(cv::Mat reference, cv::Mat target) {
    ChannelTables tables;
    if (!buildMappings(reference, target, tables)) return;
    applyMappings(target, tables.mapping);
}

void buildLevelMapping(const int targetCounts[256], const int referenceCounts[256], int mapping[256]) {
    int referenceTotal = 0;
    int targetTotal = 0;
    int k = 0;
    for (int i = 0; i < 256; ++i) {
        referenceTotal += referenceCounts[i];
        // Strict: once the target total catches up, value i is given to no
        // further target value. With unequal totals (no caller passes them)
        // the walk stops at the last entry instead of running past the tables;
        // target values it does not reach keep their entries.
        while (targetTotal < referenceTotal && k < 256) {
            mapping[k] = i;
            targetTotal += targetCounts[k];
            ++k;
        }
    }
}

void matchColoursSmoothed(cv::Mat reference, cv::Mat target) {
    ChannelTables tables;
    if (!buildMappings(reference, target, tables)) return;
    int smoothed[3][256];
    for (int c = 0; c < 3; ++c) {
        // Values the target lacks map to themselves, so the ramps run between
        // the mapped values actually in use.
        for (int t = 0; t < 256; ++t) smoothed[c][t] = tables.target[c][t] != 0 ? tables.mapping[c][t] : t;
        fillMappingGaps(smoothed[c]);
    }
    applyMappings(target, smoothed);
}

void fillMappingGaps(int mapping[256]) {
    for (int t = 1; t < 256; ++t) {
        if (mapping[t] < mapping[t - 1]) mapping[t] = mapping[t - 1];
    }
    int a = 0;
    for (int t = 1; t < 256; ++t) {
        if (mapping[t] == mapping[a]) continue;
        // Linear ramp over the run's inner entries; the operands are
        // non-negative, so the truncating division is the floor.
        for (int j = 1; j <= t - a - 1; ++j) {
            mapping[a + j] = mapping[a] + (j * (mapping[t] - mapping[a])) / (t - a);
        }
        a = t;
    }
}

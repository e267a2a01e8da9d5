#include "alignment/convergence.h"

#include <cmath>
#include <cstdlib>

#include "matching/match_table.h"
#include "workflow/run_settings.h"

double meanVerticalResidual = 0.0;

void measureVerticalResidual() {
    double sum = 0.0;
    int n = 0;
    for (int i = 0; i < matchTable.count; ++i) {
        const MatchPoint& point = matchTable.points[i];
        if (point.rejected == 0) {
            sum = sum + std::fabs(point.rightY - point.leftY);
            n = n + 1;
        }
    }
    // With no record in use there is no residual to measure: 0.0 rather than
    // 0/0, so that the stop test's int conversion stays defined.
    meanVerticalResidual = n > 0 ? sum / static_cast<double>(n) : 0.0;
}

int compareDoubles(const void* a, const void* b) {
    const double x = *static_cast<const double*>(a);
    const double y = *static_cast<const double*>(b);
    if (x < y) {
        return -1;
    }
    if (x > y) {
        return 1;
    }
    return 0;
}

namespace {

// Chooses the extreme whose side of the picture shows the larger spread of
// disparities (near objects at the bottom, far at the top, or the reverse),
// and otherwise by a vote of the matches nearer to either extreme.
int automaticChoice(double low, double high) {
    const double q = static_cast<double>(frameHeight / 4);
    double topSum = 0.0;
    double bottomSum = 0.0;
    int topCount = 0;
    int bottomCount = 0;
    for (int i = 0; i < matchTable.count; ++i) {
        const MatchPoint& point = matchTable.points[i];
        if (point.rejected != 0) {
            continue;
        }
        const double e = std::fabs((point.rightX - point.leftX) - low);
        if (point.leftY > q) {
            bottomSum = bottomSum + e;
            bottomCount = bottomCount + 1;
        }
        if (point.leftY < -q) {
            topSum = topSum + e;
            topCount = topCount + 1;
        }
    }
    if (topCount > 0 && bottomCount > 0) {
        const double topMean = topSum / static_cast<double>(topCount);
        const double bottomMean = bottomSum / static_cast<double>(bottomCount);
        const bool topLarger = topMean > bottomMean;
        const double big = topLarger ? topMean : bottomMean;
        const double small = topLarger ? bottomMean : topMean;
        // A small mean of 0 passes when the big one is above 0 (the ratio
        // would be infinite) and fails when both are 0 (no ratio at all).
        const bool clear = small > 0.0 ? big * 10.0 / small > 16.0 : big > 0.0;
        if (clear) {
            return topLarger ? static_cast<int>(low) : static_cast<int>(high);
        }
    }
    const double half = (high - low) * 0.5;
    int nearCount = 0;
    int farCount = 0;
    for (int i = 0; i < matchTable.count; ++i) {
        const MatchPoint& point = matchTable.points[i];
        if (point.rejected != 0) {
            continue;
        }
        if ((point.rightX - point.leftX) - low < half) {
            nearCount = nearCount + 1;
        } else {
            farCount = farCount + 1;
        }
    }
    return nearCount > farCount ? static_cast<int>(low) : static_cast<int>(high);
}

}  // namespace

int chooseConvergence() {
    double sorted[kMatchTableCapacity];
    int n = 0;
    for (int i = 0; i < matchTable.count && n < kMatchTableCapacity; ++i) {
        const MatchPoint& point = matchTable.points[i];
        if (point.rejected == 0) {
            sorted[n] = point.rightX - point.leftX;
            n = n + 1;
        }
    }
    // No disparity to choose from: no shift.
    if (n == 0) {
        return 0;
    }
    std::qsort(sorted, static_cast<size_t>(n), sizeof(double), compareDoubles);

    const int method = runSettings.convergenceMethod;
    double low;
    double high;
    if (n >= 51 && method != 4) {
        // The single most extreme value on each side is left out: it is the
        // one most likely to be a false match that survived the filters.
        low = ((((sorted[1] + sorted[2]) + sorted[3]) + sorted[4]) + sorted[5]) / 5.0;
        high = ((((sorted[n - 2] + sorted[n - 3]) + sorted[n - 4]) + sorted[n - 5]) + sorted[n - 6]) / 5.0;
    } else {
        low = sorted[0];
        high = sorted[n - 1];
    }
    const int range = static_cast<int>(high - low);
    const int w25 = frameWidth / 25;

    const int side = runSettings.convergenceSide;
    if (side != 0 && side != 1) {
        return automaticChoice(low, high);
    }
    double towardLow;   // candidate of side 0
    double towardHigh;  // candidate of side 1
    switch (method) {
    case 1:
        if (range > w25) {
            towardLow = high - static_cast<double>(w25);
            towardHigh = low + static_cast<double>(w25);
        } else {
            towardLow = low;
            towardHigh = high;
        }
        break;
    case 2:
        towardLow = 0.0;
        towardHigh = 0.0;
        break;
    case 3: {
        const int target = (frameWidth * runSettings.convergenceParamPerMille) / 1000;
        towardLow = high - static_cast<double>(target);
        towardHigh = low + static_cast<double>(target);
        break;
    }
    case 4:
        towardLow = high - static_cast<double>(runSettings.convergenceParamPixels);
        towardHigh = low + static_cast<double>(runSettings.convergenceParamPixels);
        break;
    case 5:
        towardLow = low - static_cast<double>(runSettings.convergenceParamMargin);
        towardHigh = high + static_cast<double>(runSettings.convergenceParamMargin);
        break;
    default:
        towardLow = low;
        towardHigh = high;
        break;
    }
    return static_cast<int>(side == 0 ? towardLow : towardHigh);
}

#include "alignment/outlier_rejection.h"

#include <cmath>

#include "matching/match_table.h"
#include "workflow/run_settings.h"

namespace {

// A bin index that lies outside every histogram and every window. Used for
// quotients that have no finite value (bin width 0) or that lie so far out
// that converting them to int would leave the int range.
constexpr int kNoBin = -1000000000;

constexpr int kHorizontalBins = 20;
constexpr int kHorizontalCentre = 10;
constexpr int kVerticalBins = 40;
constexpr int kVerticalCentre = 20;
constexpr int kWindowBins = 5;
constexpr int kTailBins = 100;

// trunc(d / width) + centre. Any bin this far out is outside every window,
// so the guard changes no result; it only keeps the int conversion defined.
int disparityBin(double disparity, int width, int centre) {
    if (width <= 0) {
        return kNoBin;
    }
    const double quotient = disparity / static_cast<double>(width);
    if (!(std::fabs(quotient) < 1.0e8)) {
        return kNoBin;  // also NaN
    }
    return static_cast<int>(quotient) + centre;
}

// Centre of the first five-bin run with the largest (positive) sum, or -1
// when no record was counted at all.
int densestWindowCentre(const int* bins, int binCount) {
    int best = 0;
    int centre = -1;
    for (int first = 0; first + kWindowBins <= binCount; ++first) {
        int sum = 0;
        for (int k = 0; k < kWindowBins; ++k) {
            sum += bins[first + k];
        }
        if (sum > best) {
            best = sum;
            centre = first + 2;
        }
    }
    return centre;
}

// trunc(|d|) / width; disparities beyond the int range get a bin past every cut.
int tailBin(double disparity, int width) {
    const double magnitude = std::fabs(disparity);
    if (!(magnitude < 1.0e9)) {
        return 1000000000;
    }
    return static_cast<int>(magnitude) / width;
}

// The last bin kept on one side: walks out from zero disparity to the first
// sparse bin (under 3 records) beyond which under half of the side lies.
int tailCut(int sideCount, const int* bins) {
    if (sideCount < 11) {
        return 0;
    }
    const int half = sideCount / 2;
    int remaining = sideCount;
    for (int k = 0; k < kTailBins; ++k) {
        remaining = remaining - bins[k];
        if (bins[k] < 3 && remaining < half) {
            return k - 1;
        }
    }
    return kTailBins - 1;
}

}  // namespace

void rejectByDisparityHistograms() {
    const int count = matchTable.count;
    MatchPoint* points = matchTable.points;
    for (int i = 0; i < count; ++i) {
        points[i].rejected = 0;
    }

    const int horizontalWidth = frameWidth / 10;
    const int verticalWidth = frameHeight / 20;
    int horizontal[kHorizontalBins] = {};
    int vertical[kVerticalBins] = {};
    for (int i = 0; i < count; ++i) {
        const int bin = disparityBin(points[i].rightX - points[i].leftX, horizontalWidth, kHorizontalCentre);
        if (bin >= 0 && bin < kHorizontalBins) {
            ++horizontal[bin];
        }
    }
    for (int i = 0; i < count; ++i) {
        const int bin = disparityBin(points[i].rightY - points[i].leftY, verticalWidth, kVerticalCentre);
        if (bin >= 0 && bin < kVerticalBins) {
            ++vertical[bin];
        }
    }

    const int horizontalCentre = densestWindowCentre(horizontal, kHorizontalBins);
    const int verticalCentre = densestWindowCentre(vertical, kVerticalBins);
    if (horizontalCentre < 0 || verticalCentre < 0) {
        // A histogram that counted no record has no window: every record lies
        // outside its range (or, with a bin width of 0, has no bin), and
        // records outside the range are always rejected.
        for (int i = 0; i < count; ++i) {
            points[i].rejected = 1;
        }
        return;
    }

    for (int i = 0; i < count; ++i) {
        const int h = disparityBin(points[i].rightX - points[i].leftX, horizontalWidth, kHorizontalCentre);
        const int v = disparityBin(points[i].rightY - points[i].leftY, verticalWidth, kVerticalCentre);
        if (h < horizontalCentre - 2 || h > horizontalCentre + 2 || v < verticalCentre - 2 ||
            v > verticalCentre + 2) {
            points[i].rejected = 1;
        }
    }
}

void filterByResiduals(int pass) {
    const int binWidth = frameWidth / 100 > 5 ? frameWidth / 100 : 5;
    int negative[kTailBins] = {};
    int nonNegative[kTailBins] = {};
    int negativeCount = 0;
    int nonNegativeCount = 0;

    const int count = matchTable.count;
    if (count <= 0) {
        return;
    }
    MatchPoint* points = matchTable.points;

    const int threshold = 22 - 10 * pass;
    for (int i = 0; i < count; ++i) {
        points[i].rejected = 0;
        if (std::fabs(points[i].rightY - points[i].leftY) > static_cast<double>(threshold)) {
            points[i].rejected = 1;
        }
    }

    for (int i = 0; i < count; ++i) {
        if (points[i].rejected != 0) {
            continue;
        }
        const double d = points[i].rightX - points[i].leftX;
        const int bin = tailBin(d, binWidth);
        if (d < 0) {
            ++negativeCount;
            if (bin <= kTailBins - 1) {
                ++negative[bin];
            }
        } else {
            ++nonNegativeCount;
            if (bin <= kTailBins - 1) {
                ++nonNegative[bin];
            }
        }
    }

    const int negativeCut = tailCut(negativeCount, negative);
    const int nonNegativeCut = tailCut(nonNegativeCount, nonNegative);
    for (int i = 0; i < count; ++i) {
        const double d = points[i].rightX - points[i].leftX;
        const int bin = tailBin(d, binWidth);
        if (bin > (d < 0 ? negativeCut : nonNegativeCut)) {
            points[i].rejected = 1;
        }
    }
}

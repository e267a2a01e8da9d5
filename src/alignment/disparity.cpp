/*
 * Works in place on the process-wide match table: it takes the mean vertical disparity of the
 * records in use, shifts every right coordinate, and applies rotation and scale corrections that
 * split one relative value between the two views. The rotation and scale searches return the fast
 * variant's result. The shifts and corrections change every record among the first count, rejected
 * or not, while the mean reads only the records in use. bench_searches runs one pass in this
 * order: search and apply each correction, then subtract the mean vertical disparity from the
 * right y values.
 */
#include "alignment/disparity.h"

#include <cmath>

#include "alignment/correction_units.h"
#include "alignment/search_fast.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

double meanVerticalDisparity() {
    double sum = 0.0;
    int n = 0;
    for (int r = 0; r < matchTable.count; ++r) {
        const MatchPoint& p = matchTable.points[r];
        if (p.rejected != 0) {
            continue;
        }
        // Right coordinate first, then the left one: the order fixes the rounding.
        sum = (sum + p.rightY) - p.leftY;
        n = n + 1;
    }
    return n > 0 ? sum / (double)n : 0.0;
}

void shiftRightY(double value) {
    for (int r = 0; r < matchTable.count; ++r) {
        matchTable.points[r].rightY -= value;
    }
}

void shiftRightX(double value) {
    for (int r = 0; r < matchTable.count; ++r) {
        matchTable.points[r].rightX -= value;
    }
}

int searchRotation() {
    return searchRotationFast();
}

static void rotatePoint(double s, double c, double* x, double* y) {
    // The old values are copied first, so the new y is computed from the old x.
    const double oldX = *x;
    const double oldY = *y;
    *x = oldX * c - oldY * s;
    *y = oldY * c + oldX * s;
}

void applyRotation(int relativeRotation) {
    if (matchTable.count <= 0) {
        return;
    }
    int aL = 0;
    int aR = 0;
    // For example, 7 splits into left 3 and right -4.
    splitRelative(relativeRotation, runSettings.correctRightOnly, &aL, &aR);
    const double sL = std::sin(tenthsToRadians(aL));
    const double cL = std::cos(tenthsToRadians(aL));
    const double sR = std::sin(tenthsToRadians(aR));
    const double cR = std::cos(tenthsToRadians(aR));
    for (int r = 0; r < matchTable.count; ++r) {
        MatchPoint& p = matchTable.points[r];
        rotatePoint(sL, cL, &p.leftX, &p.leftY);
        rotatePoint(sR, cR, &p.rightX, &p.rightY);
    }
}

int searchScale() {
    return searchScaleFast();
}

void applyScale(int relativeScale) {
    if (matchTable.count <= 0) {
        return;
    }
    int sL = 0;
    int sR = 0;
    splitRelative(relativeScale, runSettings.correctRightOnly, &sL, &sR);
    // A share of 0 still multiplies by 1000 and divides by 1000.0: no shortcut.
    const double fL = (double)(1000 + sL);
    // A share of -8 gives a factor of 992, which shrinks the right coordinates by 0.8 percent.
    const double fR = (double)(1000 + sR);
    for (int r = 0; r < matchTable.count; ++r) {
        MatchPoint& p = matchTable.points[r];
        p.leftX = (p.leftX * fL) / 1000.0;
        p.leftY = (p.leftY * fL) / 1000.0;
        p.rightX = (p.rightX * fR) / 1000.0;
        p.rightY = (p.rightY * fR) / 1000.0;
    }
}

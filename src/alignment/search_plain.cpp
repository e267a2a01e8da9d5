/*
 * Scans correction trials one after another and returns the first one with the least summed
 * disparity cost over the records in use. Each trial index i maps to a relative step t = i - 100,
 * which splitRelative (or, for keystones, the one-side setting) turns into a left and a right
 * correction. Every non-rejected record of matchTable adds one absolute term, in table order. A
 * trial wins only when its cost is strictly below the running minimum, which starts at 1e16.
 * Rotation and both keystones try 201 trials (t = -100..100); scale tries 200.
 */
#include "alignment/search_plain.h"

#include <cmath>

#include "alignment/correction_units.h"
#include "alignment/keystone.h"
#include "alignment/keystone_mapping.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

int searchRotationPlain() {
    double m = 1e16;
    int best = -1;
    // With no record in use, every cost is 0, so trial 0 wins and the result is -100; a NaN cost
    // never passes m > cost.
    for (int i = 0; i <= 200; ++i) {
        const int t = i - 100;
        int aL = 0;
        int aR = 0;
        splitRelative(t, runSettings.correctRightOnly, &aL, &aR);
        const double sL = std::sin(tenthsToRadians(aL));
        const double cL = std::cos(tenthsToRadians(aL));
        const double sR = std::sin(tenthsToRadians(aR));
        const double cR = std::cos(tenthsToRadians(aR));
        double cost = 0.0;
        for (int r = 0; r < matchTable.count; ++r) {
            const MatchPoint& p = matchTable.points[r];
            if (p.rejected != 0) {
                continue;
            }
            // Each side's rotated vertical coordinate is x sin a + y cos a; the cost measures how
            // far the two rotated rows still differ.
            const double yL = p.leftX * sL + p.leftY * cL;
            const double yR = p.rightX * sR + p.rightY * cR;
            cost = cost + std::fabs(yR - yL);
        }
        if (m > cost) {
            best = i;
            m = cost;
        }
    }
    return best - 100;
}

int searchScalePlain() {
    double m = 1e16;
    int best = -1;
    // Only 200 trials run here, so t stops at 99 and +100 is never tried.
    for (int i = 0; i < 200; ++i) {
        const int t = i - 100;
        int sL = 0;
        int sR = 0;
        splitRelative(t, runSettings.correctRightOnly, &sL, &sR);
        const double fL = (double)(1000 + sL);
        const double fR = (double)(1000 + sR);
        double cost = 0.0;
        for (int r = 0; r < matchTable.count; ++r) {
            const MatchPoint& p = matchTable.points[r];
            if (p.rejected != 0) {
                continue;
            }
            // fL / 1000 is the left scale factor: sL = 5 gives 1.005. The fast form repeats this
            // multiply-then-divide order to match bit for bit.
            cost = cost + std::fabs((p.rightY * fR) / 1000.0 - (p.leftY * fL) / 1000.0);
        }
        if (m > cost) {
            best = i;
            m = cost;
        }
    }
    return best - 100;
}

// The keystone trials share the pattern: left angle t (0 in the one-side
// variant), right angle -t, first minimum wins; a degenerate frame gives 0, 0.
static void keystoneResult(int best, int* left, int* right) {
    const int t = best - 100;
    *left = runSettings.correctRightOnly == 1 ? 0 : t;
    *right = -t;
}

void searchVerticalKeystonePlain() {
    const KeystoneRoles roles = verticalKeystoneRoles(frameWidth, frameHeight);
    // A frame whose along half-extent is under 1 has no usable keystone trials, so both angles are
    // set to 0 without reading matchTable.
    if (roles.halfAlong < 1) {
        keystoneAngles.verticalLeft = 0;
        keystoneAngles.verticalRight = 0;
        return;
    }
    double m = 1e16;
    int best = -1;
    for (int i = 0; i <= 200; ++i) {
        const int t = i - 100;
        // The views are formed once per trial and shared by every record's term.
        const KeystoneView left = keystoneView(runSettings.correctRightOnly == 1 ? 0 : t, roles);
        const KeystoneView right = keystoneView(-t, roles);
        double cost = 0.0;
        for (int r = 0; r < matchTable.count; ++r) {
            const MatchPoint& p = matchTable.points[r];
            if (p.rejected != 0) {
                continue;
            }
            cost = cost + verticalKeystoneTerm(left, right, p.leftY, p.rightY);
        }
        if (cost < m) {
            best = i;
            m = cost;
        }
    }
    keystoneResult(best, &keystoneAngles.verticalLeft, &keystoneAngles.verticalRight);
}

void searchHorizontalKeystonePlain() {
    const KeystoneRoles roles = horizontalKeystoneRoles(frameWidth, frameHeight);
    if (roles.halfAlong < 1) {
        keystoneAngles.horizontalLeft = 0;
        keystoneAngles.horizontalRight = 0;
        return;
    }
    double m = 1e16;
    int best = -1;
    for (int i = 0; i <= 200; ++i) {
        const int t = i - 100;
        const KeystoneView left = keystoneView(runSettings.correctRightOnly == 1 ? 0 : t, roles);
        const KeystoneView right = keystoneView(-t, roles);
        double cost = 0.0;
        for (int r = 0; r < matchTable.count; ++r) {
            const MatchPoint& p = matchTable.points[r];
            if (p.rejected != 0) {
                continue;
            }
            cost = cost + horizontalKeystoneTerm(left, right, p.leftX, p.leftY, p.rightX, p.rightY);
        }
        if (cost < m) {
            best = i;
            m = cost;
        }
    }
    keystoneResult(best, &keystoneAngles.horizontalLeft, &keystoneAngles.horizontalRight);
}

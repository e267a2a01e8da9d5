#include "alignment/estimation.h"

#include "alignment/convergence.h"
#include "alignment/disparity.h"
#include "alignment/estimation_steps.h"
#include "alignment/keystone.h"
#include "alignment/outlier_rejection.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

int estimationCyclesRun = 0;

namespace {

constexpr int kPassesPerCycle = 3;
constexpr int kSweepsPerPass = 5;

// The matched coordinates as the estimation found them; every pass rebuilds
// the table from them. Static storage: 320 KB is too much for the stack of
// the workflow's thread to take safely.
double savedCoordinates[kMatchTableCapacity][4];
// The flags a pass worked with, kept over its residual filter so that a
// filter that rejects everything can be undone.
int flagsBeforeFilter[kMatchTableCapacity];

bool anyRecordInUse() {
    for (int i = 0; i < matchTable.count; ++i) {
        if (matchTable.points[i].rejected == 0) {
            return true;
        }
    }
    return false;
}

void restoreSavedCoordinates() {
    for (int i = 0; i < matchTable.count; ++i) {
        MatchPoint& point = matchTable.points[i];
        point.leftX = savedCoordinates[i][0];
        point.leftY = savedCoordinates[i][1];
        point.rightX = savedCoordinates[i][2];
        point.rightY = savedCoordinates[i][3];
    }
}

// The saved coordinates with every sum applied in one step each. The
// horizontal keystone goes before the vertical one, as in the corner mapping.
void rebuildTable(const EstimationSums& sums) {
    restoreSavedCoordinates();
    applyRotation(sums.rotation);
    applyScale(sums.scale);
    keystoneAngles.horizontalLeft = sums.horizontalLeft;
    keystoneAngles.horizontalRight = sums.horizontalRight;
    applyHorizontalKeystone();
    keystoneAngles.verticalLeft = sums.verticalLeft;
    keystoneAngles.verticalRight = sums.verticalRight;
    applyVerticalKeystone();
    shiftRightY(sums.verticalOffset);
}

void runSweep(EstimationSums& sums) {
    const int r = searchRotation();
    applyRotation(r);
    sums.rotation = sums.rotation + r;

    const int s = searchScale();
    applyScale(s);
    sums.scale = sums.scale + s;

    searchVerticalKeystone();
    applyVerticalKeystone();
    sums.verticalLeft = sums.verticalLeft + keystoneAngles.verticalLeft;
    sums.verticalRight = sums.verticalRight + keystoneAngles.verticalRight;

    searchHorizontalKeystone();
    applyHorizontalKeystone();
    sums.horizontalLeft = sums.horizontalLeft + keystoneAngles.horizontalLeft;
    sums.horizontalRight = sums.horizontalRight + keystoneAngles.horizontalRight;
}

// One pass; false when its residual filter left no record in use, in which
// case the flags are back as the pass found them.
bool runPass(EstimationSums& sums, int pass) {
    const double v = meanVerticalDisparity();
    shiftRightY(v);
    for (int sweep = 0; sweep < kSweepsPerPass; ++sweep) {
        runSweep(sums);
    }
    sums.verticalOffset = sums.verticalOffset + v;
    const double w = meanVerticalDisparity();
    sums.verticalOffset = sums.verticalOffset + w;

    rebuildTable(sums);

    const int count = matchTable.count;
    for (int i = 0; i < count; ++i) {
        flagsBeforeFilter[i] = matchTable.points[i].rejected;
    }
    filterByResiduals(pass);
    if (!anyRecordInUse()) {
        // With nothing in use every later search would return its first
        // trial and the residual would be 0/0: stop on the last state that
        // had matches to measure.
        for (int i = 0; i < count; ++i) {
            matchTable.points[i].rejected = flagsBeforeFilter[i];
        }
        return false;
    }
    return true;
}

int runCycle(void* context) {
    EstimationSums& sums = *static_cast<EstimationSums*>(context);
    for (int pass = 0; pass < kPassesPerCycle; ++pass) {
        if (!runPass(sums, pass)) {
            return -1;
        }
    }
    measureVerticalResidual();
    // In 1/10,000 pixel; the residual of the last pass is at most 2 pixels.
    return static_cast<int>(meanVerticalResidual * 10000.0);
}

}  // namespace

void estimateAlignment() {
    const int count = matchTable.count;
    for (int i = 0; i < count; ++i) {
        const MatchPoint& point = matchTable.points[i];
        savedCoordinates[i][0] = point.leftX;
        savedCoordinates[i][1] = point.leftY;
        savedCoordinates[i][2] = point.rightX;
        savedCoordinates[i][3] = point.rightY;
    }
    rejectByDisparityHistograms();
    estimationCyclesRun = 0;
    if (count <= 0) {
        return;
    }

    EstimationSums sums = {0, 0, 0, 0, 0, 0, 0.0};
    // When the first rejection leaves nothing in use no cycle runs; the mean
    // and the convergence below then give 0.0 and 0, and all fields end at 0.
    if (anyRecordInUse()) {
        estimationCyclesRun = runEstimationCycles(runCycle, &sums);
    }

    const double v = meanVerticalDisparity();
    shiftRightY(v);
    sums.verticalOffset = sums.verticalOffset + v;
    const int convergenceShift = chooseConvergence();
    alignmentParams = formAlignmentParams(sums, convergenceShift, runSettings.correctRightOnly);
}

void applyAlignmentToTable() {
    const AlignmentParams& params = alignmentParams;
    applyRotation(params.rotationLeft - params.rotationRight);
    applyScale(params.scaleLeft - params.scaleRight);
    keystoneAngles.horizontalLeft = -params.horizontalKeystoneLeft;
    keystoneAngles.horizontalRight = -params.horizontalKeystoneRight;
    applyHorizontalKeystone();
    keystoneAngles.verticalLeft = params.verticalKeystoneLeft;
    keystoneAngles.verticalRight = params.verticalKeystoneRight;
    applyVerticalKeystone();
    // Right view only: down by verticalShift, left by convergenceShift.
    shiftRightY(static_cast<double>(-params.verticalShift));
    shiftRightX(static_cast<double>(params.convergenceShift));
}

void mapFrameCorners() {
    matchTable.count = 4;
    const int hw = frameWidth / 2;
    const int hh = frameHeight / 2;
    // Negated as ints, so a half of 0 gives +0.0 and never -0.0.
    const int corners[4][2] = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    for (int i = 0; i < 4; ++i) {
        MatchPoint& point = matchTable.points[i];
        point.rejected = 0;
        point.leftX = static_cast<double>(corners[i][0]);
        point.leftY = static_cast<double>(corners[i][1]);
        point.rightX = static_cast<double>(corners[i][0]);
        point.rightY = static_cast<double>(corners[i][1]);
    }
    applyAlignmentToTable();
}

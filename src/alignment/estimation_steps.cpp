/*
 * Runs cycles through a caller-given function and context and turns the accumulated sums into the
 * stored parameters. Neither function keeps state between calls. The loop counts every call,
 * including one whose negative result ends it.
 */
#include "alignment/estimation_steps.h"

bool cyclesStopAfter(int previousStopValue, int stopValue) {
    return previousStopValue != 0 && stopValue == previousStopValue;
}

int runEstimationCycles(int (*runCycleFunction)(void* context), void* context) {
    int previous = 0;
    int c = 0;
    int cyclesRun = 0;
    // Stop values 5000, 4800, 4800 end the loop after the third call, which returns 3. A run of
    // zeros never stops early and ends after ten calls.
    while (c < kMaxEstimationCycles) {
        const int f = runCycleFunction(context);
        cyclesRun = cyclesRun + 1;
        if (f < 0) {
            break;
        }
        const bool stop = cyclesStopAfter(previous, f);
        previous = f;
        if (stop) {
            break;
        }
        c = c + 1;
    }
    return cyclesRun;
}

AlignmentParams formAlignmentParams(const EstimationSums& sums, int convergenceShift, int correctRightOnly) {
    const int r = sums.rotation;
    const int s = sums.scale;
    AlignmentParams params = {};
    if (correctRightOnly == 1) {
        params.rotationLeft = 0;
        params.rotationRight = -r;
        params.scaleLeft = 0;
        params.scaleRight = -s;
    } else {
        // r = 7 gives left 4 and right -3, and r = -7 gives left -4 and right 3, so left minus
        // right is always r.
        params.rotationLeft = r - r / 2;
        params.rotationRight = -(r / 2);
        params.scaleLeft = s / 2;
        params.scaleRight = s / 2 - s;
    }
    params.verticalShift = static_cast<int>(-sums.verticalOffset);
    params.convergenceShift = convergenceShift;
    params.horizontalKeystoneLeft = -sums.horizontalLeft;
    params.horizontalKeystoneRight = -sums.horizontalRight;
    params.verticalKeystoneLeft = sums.verticalLeft;
    params.verticalKeystoneRight = sums.verticalRight;
    return params;
}

// The pure steps of the estimation driver: the stop rule over the cycles and
// the forming of the stored parameters from the accumulated sums. They touch
// no process-wide record.
#pragma once

#include "alignment/alignment_params.h"

constexpr int kMaxEstimationCycles = 10;

// The stop rule between cycles: true when the stop value of the cycle just run
// repeats the previous cycle's, unless that value is 0 (P starts at 0, so the
// first cycle never stops).
bool cyclesStopAfter(int previousStopValue, int stopValue);

// Runs cycles until the stop rule ends them, at most kMaxEstimationCycles.
// runCycle runs one cycle and returns its stop value (0 or more), or a
// negative value when no record is left in use, which ends the cycles at once.
// Returns the number of cycles run (runCycle calls).
int runEstimationCycles(int (*runCycle)(void* context), void* context);

// The accumulated corrections of one estimation.
struct EstimationSums {
    int rotation;          // R: sum of the rotation search results
    int scale;             // S: sum of the scale search results
    int verticalLeft;      // VL, VR: sums of the vertical keystone pairs
    int verticalRight;
    int horizontalLeft;    // HL, HR: sums of the horizontal keystone pairs
    int horizontalRight;
    double verticalOffset; // M: sum of the removed mean vertical disparities, pixels
};

// The ten stored parameters for the sums and the chosen convergence shift.
// correctRightOnly == 1 puts the whole rotation and scale on the right view;
// any other value splits them (left R - R/2 and -R/2, scale S/2 and S/2 - S).
AlignmentParams formAlignmentParams(const EstimationSums& sums, int convergenceShift, int correctRightOnly);

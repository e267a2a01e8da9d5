// Convergence: the horizontal shift of the right view, and the mean absolute
// vertical residual that the estimation's stop test reads.
#pragma once

// Mean |rightY - leftY| over the records in use, left by measureVerticalResidual; 0.0 at start.
extern double meanVerticalResidual;

// Sets meanVerticalResidual from the records in use of matchTable.
void measureVerticalResidual();

// qsort comparison of two doubles: -1, 1, or 0 (equal, or a NaN on either side).
int compareDoubles(const void* a, const void* b);

// The convergence shift in pixels for the records in use, by
// runSettings.convergenceMethod / convergenceSide and their parameters.
// Reads matchTable, frameWidth, frameHeight, runSettings; changes nothing.
int chooseConvergence();

// Convergence: the horizontal shift of the right view, and the mean absolute
// vertical residual that the estimation's stop test reads.
//
// Both operations read the records in use (rejected == 0) of the first count
// records of the process-wide matchTable and never change the table.
// Disparities are rightX - leftX (horizontal) and rightY - leftY (vertical),
// full-resolution pixels, frame-centre origin.
#pragma once

// Mean |rightY - leftY| over the records in use, left by measureVerticalResidual; 0.0 at start.
extern double meanVerticalResidual;

// Sets meanVerticalResidual from the records in use of matchTable; 0.0 when
// no record is in use.
void measureVerticalResidual();

// qsort comparison of two doubles: -1, 1, or 0 (equal, or a NaN on either side).
int compareDoubles(const void* a, const void* b);

// The convergence shift in pixels (subtracted from every right x by the corner
// mapping) for the records in use, by runSettings.convergenceMethod /
// convergenceSide and their parameters; 0 when no record is in use.
// Reads matchTable, frameWidth, frameHeight, runSettings; changes nothing.
int chooseConvergence();

// Disparity measures of the match table, the whole-table shifts of the right
// view, and the rotation and scale corrections with their searches.
//
// Every operation works in place on the process-wide matchTable (records 0 to
// count-1); the searches only read it. Records in use are those with
// rejected == 0; the shifts and applies change every record, rejected or not.
// Rotation and scale split one relative value t between the views: the left
// view gets t/2 (truncated), the right view t/2 - t; with
// runSettings.correctRightOnly == 1 the left gets 0 and the right -t.
// Reads runSettings.correctRightOnly at every call.
#pragma once

// Mean of (rightY - leftY) over the records in use; 0.0 when none is in use.
double meanVerticalDisparity();

// Subtracts value from rightY (rightX) of every one of the first count records.
void shiftRightY(double value);
void shiftRightX(double value);

// The relative rotation in tenths of a degree, -100..+100, whose split best
// removes the vertical disparity of the records in use (first minimum wins).
int searchRotation();
// Rotates every record's left point by the left share and its right point by
// the right share of the relative rotation (any int).
void applyRotation(int relativeRotation);

// The relative scale change in tenths of a percent, -100..+99.
int searchScale();
// Scales every record's points about the frame centre by the two shares.
void applyScale(int relativeScale);

// The estimation driver and the corner mapping.
#pragma once

// Estimates alignmentParams from the matches in matchTable (count unchanged;
// coordinates and flags are left as the last pass made them).
// Reads matchTable, frameWidth, frameHeight, runSettings; writes matchTable,
// keystoneAngles, meanVerticalResidual, alignmentParams.
void estimateAlignment();

// Replaces matchTable by the four frame corners (top left, top right, bottom
// right, bottom left; count = 4) mapped through alignmentParams for each view.
// Reads alignmentParams, frameWidth, frameHeight, runSettings.correctRightOnly;
// writes matchTable, keystoneAngles.
void mapFrameCorners();

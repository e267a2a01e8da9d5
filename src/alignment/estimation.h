// The estimation driver and the corner mapping.
//
// Coordinates are full-resolution pixels with the origin at the frame centre,
// x to the right, y downwards; angles in tenths of a degree, scale changes in
// tenths of a percent (see alignment_params.h).
#pragma once

#include "alignment/alignment_params.h"

// Estimates alignmentParams from the matches in matchTable (count unchanged;
// coordinates and flags are left as the last pass made them).
// Reads matchTable, frameWidth, frameHeight, runSettings; writes matchTable,
// keystoneAngles, meanVerticalResidual, alignmentParams, estimationCyclesRun.
// An empty table (count 0 or less) leaves alignmentParams, keystoneAngles and
// meanVerticalResidual as they were. When no record is in use after the first
// rejection, all ten fields become 0. When a residual filter leaves no record
// in use, the cycles end there: the flags go back to those the pass worked
// with, and the final mean removal, the convergence choice and the parameters
// come from that state.
void estimateAlignment();

// Replaces matchTable by the four frame corners (top left, top right, bottom
// right, bottom left; count = 4) mapped through alignmentParams for each view.
// The corners are the integer halves of frameWidth and frameHeight.
// Reads alignmentParams, frameWidth, frameHeight, runSettings.correctRightOnly;
// writes matchTable, keystoneAngles.
void mapFrameCorners();

// Maps the first count records of matchTable, whatever they hold, through
// alignmentParams as mapFrameCorners maps the corners: rotation, scale,
// horizontal keystone, vertical keystone for both views, then the right view
// moves down by verticalShift and left by convergenceShift. Flags and count
// are untouched. Reads alignmentParams, frameWidth, frameHeight,
// runSettings.correctRightOnly; writes matchTable coordinates, keystoneAngles.
void applyAlignmentToTable();

// Diagnostic: number of cycles the last estimateAlignment call ran (0 for an
// empty table or when no record was in use after the first rejection).
extern int estimationCyclesRun;

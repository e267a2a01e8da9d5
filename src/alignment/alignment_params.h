// The estimated correction of one frame pair. Declarations only; may be
// included from any layer.
#pragma once

// Angles in tenths of a degree, scale changes in tenths of a percent,
// shifts in full-resolution pixels (both applied to the right view).
struct AlignmentParams {
    int convergenceShift;        // subtracted from every right x
    int verticalShift;           // added to every right y
    int rotationLeft;
    int rotationRight;
    int horizontalKeystoneLeft;  // stored negated
    int horizontalKeystoneRight; // stored negated
    int verticalKeystoneLeft;
    int verticalKeystoneRight;
    int scaleLeft;
    int scaleRight;
};

// All zero at start.
extern AlignmentParams alignmentParams;

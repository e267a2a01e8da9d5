// Depth adjustment: the user shifts the two corrected views of the selected
// frame against each other in the preview window before the batch.
#pragma once

// Runs the adjustment loop on rectifiedPair in the window "Anaglyph Preview".
// Precondition: both views of rectifiedPair are non-empty and of equal size.
// Scales both views of rectifiedPair in place by the preview scale of its left
// view. Returns 13 when the user pressed Enter or O (O also sets
// runSettings.keepCropSize to 1), after folding the offsets into
// alignmentParams with foldDepthOffsets; 27 for Esc or a closed window, with
// alignmentParams left as it was.
// Reads and writes rectifiedPair, runSettings.keepCropSize, alignmentParams.
int adjustDepth();

// Folds preview offsets dx, dy (preview pixels, at preview scale s) into
// alignmentParams in full-resolution pixels: convergenceShift decreases by
// (int)(dx / s) and verticalShift increases by (int)(dy / s), each quotient
// in double truncated toward zero. Writes alignmentParams.
void foldDepthOffsets(int dx, int dy, double s);

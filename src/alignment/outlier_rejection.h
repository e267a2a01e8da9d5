// Outlier rejection: the rejected flags of the process-wide matchTable.
// Neither filter changes a coordinate or count; each first puts every one of
// the first count records back in use.
#pragma once

// First rejection: keeps the records whose horizontal and vertical disparity
// both fall into the densest five-bin window of a coarse histogram.
// Reads matchTable, frameWidth, frameHeight; writes the rejected flags.
void rejectByDisparityHistograms();

// Residual filter of pass 0, 1 or 2: rejects vertical residuals above
// 22 - 10 * pass pixels, then the sparse outer tails of the horizontal
// disparities on each side of zero. Reads matchTable, frameWidth.
void filterByResiduals(int pass);

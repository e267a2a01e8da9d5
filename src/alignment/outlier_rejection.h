// Outlier rejection: the rejected flags of the process-wide matchTable.
// Neither filter changes a coordinate or count; each first puts every one of
// the first count records back in use.
#pragma once

// First rejection: keeps the records whose horizontal and vertical disparity
// both fall into the densest five-bin window of a coarse histogram
// (horizontal bins of frameWidth / 10 pixels, vertical of frameHeight / 20).
// A histogram that counts no record (bin width 0 on a frame under 10 pixels
// wide or 20 high, or every disparity beyond its range) has no window, and
// then every record is rejected.
// Reads matchTable, frameWidth, frameHeight; writes the rejected flags.
void rejectByDisparityHistograms();

// Residual filter of pass 0, 1 or 2: rejects vertical residuals above
// 22 - 10 * pass pixels, then the sparse outer tails of the horizontal
// disparities on each side of zero (bins of max(5, frameWidth / 100) pixels).
// With count 0 or less nothing changes. Reads matchTable, frameWidth.
void filterByResiduals(int pass);

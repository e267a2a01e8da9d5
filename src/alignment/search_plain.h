// Plain serial forms of the four searches: one trial after the other, every
// record of every trial, in table order. They define the results; the fast
// searches must return exactly the same. Kept for the equivalence tests and
// the benchmark. Same contracts as searchRotation, searchScale,
// searchVerticalKeystone and searchHorizontalKeystone.
#pragma once

int searchRotationPlain();
int searchScalePlain();
void searchVerticalKeystonePlain();   // writes keystoneAngles.verticalLeft/Right
void searchHorizontalKeystonePlain(); // writes keystoneAngles.horizontalLeft/Right

// Fast forms of the four searches: the trials run side by side on the worker
// threads and in vector lanes, and a trial stops once it can no longer be the
// first minimum. Results are identical to the plain forms (search_plain.h);
// every worker is joined before a search returns. Same contracts as the
// public searches; they read matchTable, frameWidth, frameHeight and
// runSettings.correctRightOnly, and the keystone ones write keystoneAngles.
#pragma once

int searchRotationFast();
int searchScaleFast();
void searchVerticalKeystoneFast();
void searchHorizontalKeystoneFast();

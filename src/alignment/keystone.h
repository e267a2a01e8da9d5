// Vertical and horizontal keystone corrections of the match table.
//
// The searches try the angle pairs (t, -t), t = -100..+100 tenths of a degree
// (left angle 0 with runSettings.correctRightOnly == 1), on the records in use
// and leave the best pair in keystoneAngles; they never change the table. The
// applies transform every one of the first count records of matchTable with
// the pair that keystoneAngles holds, and never change keystoneAngles.
// Reads frameWidth, frameHeight, runSettings.correctRightOnly.
//
// Cases outside the fixed-point range (see keystone_mapping.h): a frame under
// 2 pixels along a kind leaves the applies without effect and makes that
// kind's search write 0 to both angles; a coordinate whose mapping would
// divide by 0 or leave 32 bits keeps its old value (the searches cost such a
// record as the apply would leave it).
#pragma once

// The four keystone working angles, tenths of a degree.
struct KeystoneAngles {
    int horizontalLeft;
    int horizontalRight;
    int verticalLeft;
    int verticalRight;
};

// Process-wide; all 0 at start.
extern KeystoneAngles keystoneAngles;

void searchVerticalKeystone();   // writes keystoneAngles.verticalLeft/Right
void applyVerticalKeystone();    // reads keystoneAngles.verticalLeft/Right
void searchHorizontalKeystone(); // writes keystoneAngles.horizontalLeft/Right
void applyHorizontalKeystone();  // reads keystoneAngles.horizontalLeft/Right

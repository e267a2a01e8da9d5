// Keystone searches and applies on the process-wide match table.
#include <cmath>

#include <gtest/gtest.h>

#include "alignment/keystone.h"
#include "alignment/keystone_mapping.h"
#include "alignment/search_plain.h"
#include "alignment_fixture.h"

namespace {

using KeystoneOperations = AlignmentRecords;

// The worked record: the right point lies 4.375 pixels lower, upper half.
void addWorkedRecord() {
    // Left point (400.25, -300.5), right point (420.75, -296.125): the raw vertical disparity is
    // -296.125 - (-300.5) = 4.375, which is the cost of trial 0 below, and the horizontal gap is
    // 20.5.
    AlignmentRecords::addRecord(400.25, -300.5, 420.75, -296.125);
}

// Each row evaluates one trial on the worked record's two y values and compares with exact
// equality. The term must therefore return these binary fractions bit for bit, e.g. 0.0595703125 =
// 61/1024. Trial 0 leaves the y values as they are, so its cost is the raw 4.375; -15 gives the
// lowest cost of the rows.
TEST_F(KeystoneOperations, VerticalTrialCostsOfTheWorkedRecord) {
    // The roles come from a 1920 x 1080 frame, and the trial views, and so every cost below,
    // depend on it.
    const KeystoneRoles roles = verticalKeystoneRoles(1920, 1080);
    struct {
        int t;
        double cost;
    } rows[] = {
        {-100, 24.69921875},
        {0, 4.375},
        {20, 10.2822265625},
        {-15, 0.0595703125},  // the minimum
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.t);
        // The left view gets trial t and the right gets -t, so the two views tilt opposite ways,
        // matching the mirrored pairs the search stores.
        EXPECT_EQ(verticalKeystoneTerm(keystoneView(row.t, roles), keystoneView(-row.t, roles),
                                       -300.5, -296.125),
                  row.cost);
    }
}

// The vertical search writes only the vertical pair, as the mirrored -15 and 15 whose cost is the
// minimum of the first test. The horizontal pair keeps its seeded 7 and 8 until its own search
// sets 20 and -20. Seeding all four angles with distinct values makes any stray write visible.
TEST_F(KeystoneOperations, SearchesFindTheWorkedPairsAndLeaveTheOtherPair) {
    addWorkedRecord();
    keystoneAngles = KeystoneAngles{7, 8, 9, 10};
    searchVerticalKeystone();
    EXPECT_EQ(keystoneAngles.verticalLeft, -15);
    EXPECT_EQ(keystoneAngles.verticalRight, 15);
    EXPECT_EQ(keystoneAngles.horizontalLeft, 7);
    EXPECT_EQ(keystoneAngles.horizontalRight, 8);
    searchHorizontalKeystone();
    EXPECT_EQ(keystoneAngles.horizontalLeft, 20);
    EXPECT_EQ(keystoneAngles.horizontalRight, -20);
    EXPECT_EQ(keystoneAngles.verticalLeft, -15);
    EXPECT_EQ(keystoneAngles.verticalRight, 15);
    // The table is only read.
    EXPECT_EQ(matchTable.points[0].leftX, 400.25);
    EXPECT_EQ(matchTable.points[0].rightY, -296.125);
}

// Searching and then applying must leave the record's |rightY - leftY| equal to the winning
// trial's cost, 0.0595703125. The apply therefore has to map y exactly as the cost term evaluated
// it.
TEST_F(KeystoneOperations, ApplyLeavesTheYThatTheWinningTrialEvaluated) {
    addWorkedRecord();
    searchVerticalKeystone();
    applyVerticalKeystone();
    EXPECT_EQ(std::fabs(matchTable.points[0].rightY - matchTable.points[0].leftY), 0.0595703125);
}

// The rejected flag does not exempt a record from the apply, and the flag itself survives. The
// all-zero record shows that the mapping does not hold the origin fixed: its leftX comes back as
// -0.005859375.
TEST_F(KeystoneOperations, ApplyMapsEveryRecordRejectedOrNot) {
    addWorkedRecord();
    matchTable.points[0].rejected = 1;
    addRecord(0, 0, 0, 0, /*rejected=*/0);
    keystoneAngles = KeystoneAngles{20, -20, 20, -20};
    applyVerticalKeystone();
    EXPECT_EQ(matchTable.points[0].leftX, 404.2322998046875);
    EXPECT_EQ(matchTable.points[0].leftY, -303.3447265625);
    EXPECT_EQ(matchTable.points[0].rightX, 416.5655517578125);
    EXPECT_EQ(matchTable.points[0].rightY, -293.0625);
    EXPECT_EQ(matchTable.points[0].rejected, 1);
    EXPECT_EQ(matchTable.points[1].leftX, -0.005859375);

    // Record 0 is restored to its unmapped worked values, still rejected, so the horizontal apply
    // starts from the same point as the vertical one. The angles set above stay 20, -20, 20, -20.
    matchTable.points[0] = MatchPoint{1, 400.25, -300.5, 420.75, -296.125};
    applyHorizontalKeystone();
    EXPECT_EQ(matchTable.points[0].leftX, 397.037109375);
    EXPECT_EQ(matchTable.points[0].leftY, -298.4210205078125);
    EXPECT_EQ(matchTable.points[0].rightX, 423.8251953125);
    EXPECT_EQ(matchTable.points[0].rightY, -298.335693359375);
    EXPECT_EQ(keystoneAngles.verticalLeft, 20);  // an apply never writes the angles
}

// With correctRightOnly set, the apply still passes the left view through the mapping with its
// angle 0. Both searches leave the left angle at 0 instead of mirroring the right one.
TEST_F(KeystoneOperations, OneSideVariantKeepsTheLeftView) {
    addWorkedRecord();
    runSettings.correctRightOnly = 1;
    keystoneAngles = KeystoneAngles{0, -20, 0, -20};
    applyVerticalKeystone();
    // Angle 0 on the left still moves it onto the fixed-point grid.
    EXPECT_EQ(matchTable.points[0].leftX, 400.2490234375);
    EXPECT_EQ(matchTable.points[0].leftY, -300.5);
    searchVerticalKeystone();
    EXPECT_EQ(keystoneAngles.verticalLeft, 0);
    searchHorizontalKeystone();
    EXPECT_EQ(keystoneAngles.horizontalLeft, 0);
}

// Rejected records count as absent. An empty table and a table of rejected records both end on the
// same pairs: -100 and 100, or 0 and 100 when only the right view is corrected.
TEST_F(KeystoneOperations, NoRecordInUseGivesTheFirstTrial) {
    struct {
        const char* name;
        int rejectedRecords;  // 0: empty table
        int correctRightOnly;
        int left, right;
    } rows[] = {
        {"empty", 0, 0, -100, 100},
        {"all rejected", 3, 0, -100, 100},
        {"empty, right only", 0, 1, 0, 100},
        {"all rejected, right only", 3, 1, 0, 100},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows share one fixture, so SetUp runs again per row to reset the table and the
        // settings the previous row left behind.
        SetUp();
        for (int r = 0; r < row.rejectedRecords; ++r) {
            // The coordinates vary with r, yet only the rejected flag matters: these records must
            // not move the result.
            addRecord(10.0 * r, 5, 3, -7.0 * r, /*rejected=*/1);
        }
        runSettings.correctRightOnly = row.correctRightOnly;
        searchVerticalKeystone();
        searchHorizontalKeystone();
        EXPECT_EQ(keystoneAngles.verticalLeft, row.left);
        EXPECT_EQ(keystoneAngles.verticalRight, row.right);
        EXPECT_EQ(keystoneAngles.horizontalLeft, row.left);
        EXPECT_EQ(keystoneAngles.horizontalRight, row.right);
    }
}

// A frame under 2 pixels along a kind has no camera distance: the apply leaves
// the table alone and the search leaves the pair at 0 (no correction).
TEST_F(KeystoneOperations, DegenerateFrameIsNoCorrection) {
    struct {
        const char* name;
        int width, height;
        int verticalDegenerate, horizontalDegenerate;
    } rows[] = {
        {"no frame", 0, 0, 1, 1},
        {"1 pixel high", 1920, 1, 1, 0},
        {"1 pixel wide", 1, 1080, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // The frame is set after SetUp and before any apply or search reads it. A 0 by 0 frame is
        // degenerate in both kinds.
        frameWidth = row.width;
        frameHeight = row.height;
        addWorkedRecord();
        keystoneAngles = KeystoneAngles{20, -20, 20, -20};
        // Only the degenerate kind is checked: a frame 1 pixel high is under 2 pixels vertically
        // only, and its horizontal kind stays usable.
        if (row.verticalDegenerate == 1) {
            applyVerticalKeystone();
            EXPECT_EQ(matchTable.points[0].leftY, -300.5);
            EXPECT_EQ(matchTable.points[0].rightX, 420.75);
            searchVerticalKeystone();
            EXPECT_EQ(keystoneAngles.verticalLeft, 0);
            EXPECT_EQ(keystoneAngles.verticalRight, 0);
            // The plain serial search must give the same 0 as the fast one.
            searchVerticalKeystonePlain();
            EXPECT_EQ(keystoneAngles.verticalRight, 0);
        }
        if (row.horizontalDegenerate == 1) {
            applyHorizontalKeystone();
            EXPECT_EQ(matchTable.points[0].leftX, 400.25);
            EXPECT_EQ(matchTable.points[0].rightY, -296.125);
            searchHorizontalKeystone();
            EXPECT_EQ(keystoneAngles.horizontalLeft, 0);
            EXPECT_EQ(keystoneAngles.horizontalRight, 0);
            searchHorizontalKeystonePlain();
            EXPECT_EQ(keystoneAngles.horizontalRight, 0);
        }
    }
}

TEST_F(KeystoneOperations, ApplyWithEdgeOnAnglesIsDefined) {
    // Sums of many large trials can reach 900 tenths: the across coordinate
    // stays, the along one is still projected.
    addWorkedRecord();
    // 900 tenths is a view turned a full 90 degrees, edge-on.
    keystoneAngles = KeystoneAngles{900, -900, 900, -900};
    applyVerticalKeystone();
    EXPECT_EQ(matchTable.points[0].leftX, 400.25);
    EXPECT_EQ(matchTable.points[0].rightX, 420.75);
    EXPECT_TRUE(std::isfinite(matchTable.points[0].leftY));
    EXPECT_TRUE(std::isfinite(matchTable.points[0].rightY));
    applyHorizontalKeystone();
    EXPECT_EQ(matchTable.points[0].rightY, matchTable.points[0].rightY);  // not NaN
}

}  // namespace

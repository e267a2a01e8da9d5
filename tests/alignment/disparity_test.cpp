// Disparity measures, shifts, and the rotation and scale corrections.
#include <cmath>

#include <gtest/gtest.h>

#include "alignment/correction_units.h"
#include "alignment/disparity.h"
#include "alignment_fixture.h"

namespace {

using DisparityOperations = AlignmentRecords;

// With correctRightOnly other than 1, the left share is t / 2 truncated toward zero and the right
// share is that value minus t. So 5 gives 2 and -3, and 1 gives 0 and -1, and left minus right
// equals t in every row. With 1, the left share is 0 and the right share is -t.
TEST(CorrectionSplit, SharesDifferByTheRelativeValue) {
    struct {
        int t, correctRightOnly, left, right;
    } rows[] = {
        {5, 0, 2, -3},    {-5, 0, -2, 3},    {1, 0, 0, -1}, {-1, 0, 0, 1},
        {0, 0, 0, 0},     {100, 0, 50, -50}, {-100, 0, -50, 50},
        {5, 1, 0, -5},    // one side: only the right view moves
        {-7, 1, 0, 7},
        {5, 2, 2, -3},    // any value other than 1 halves
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.t);
        // Both outputs start at 99, so a row passes only if splitRelative writes each of them,
        // zeros included.
        int left = 99;
        int right = 99;
        splitRelative(row.t, row.correctRightOnly, &left, &right);
        EXPECT_EQ(left, row.left);
        EXPECT_EQ(right, row.right);
    }
}

TEST_F(DisparityOperations, MeanSkipsRejectedAndShiftsMoveAll) {
    // An empty table gives a mean of 0.0.
    EXPECT_EQ(meanVerticalDisparity(), 0.0);
    addRecord(1, 10, 1, 11);
    addRecord(2, 20, 2, 22);
    addRecord(3, 30, 3, 130, /*rejected=*/1);
    // Only unrejected records count: ((11 - 10) + (22 - 20)) / 2 = 1.5, and the third record's
    // disparity of 100 is left out.
    EXPECT_EQ(meanVerticalDisparity(), 1.5);
    // Each shift subtracts its argument from the right coordinate of every record, rejected ones
    // included: rightY 11 - 2.5 = 8.5 and rightX 3 - (-1.0) = 4.0, while left coordinates and
    // flags stay unchanged.
    shiftRightY(2.5);
    shiftRightX(-1.0);
    EXPECT_EQ(matchTable.points[0].rightY, 8.5);
    EXPECT_EQ(matchTable.points[2].rightY, 127.5);  // rejected ones too
    EXPECT_EQ(matchTable.points[2].rightX, 4.0);
    EXPECT_EQ(matchTable.points[2].leftY, 30.0);
    EXPECT_EQ(matchTable.points[2].rejected, 1);
}

// Fills the table with n x n points spread over a 1920 x 1080 frame; the
// right point is f(left point).
template <typename Map>
void fillGrid(int n, Map map) {
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // n must be at least 2 because n - 1 divides; for n = 8, x runs from -899.75 to 900.25
            // and y from -500.5 to 499.5.
            const double x = -900.0 + 1800.0 * i / (n - 1) + 0.25;
            const double y = -500.0 + 1000.0 * j / (n - 1) - 0.5;
            double rx = x;
            double ry = y;
            map(&rx, &ry);
            AlignmentRecords::addRecord(x, y, rx, ry);
        }
    }
}

void rotateBy(int tenths, double* x, double* y) {
    const double s = std::sin(tenthsToRadians(tenths));
    const double c = std::cos(tenthsToRadians(tenths));
    // oldX keeps the unrotated x, because the y line below still needs it after x is overwritten.
    const double oldX = *x;
    *x = oldX * c - *y * s;
    *y = *y * c + oldX * s;
}

TEST_F(DisparityOperations, SearchesFindKnownRotationsAndScales) {
    struct {
        const char* name;
        int rotateTenths;    // right = left rotated by this
        double scaleFactor;  // then scaled by this
        int onCentreLine;    // 1: every x is 0
        int rotation, scale; // expected search results
    } rows[] = {
        {"identical views", 0, 1.0, 0, 0, 0},
        {"rotated +3", 3, 1.0, 0, 3, 0},
        {"rotated -7", -7, 1.0, 0, -7, 0},
        {"scaled 1.01", 0, 1.01, 0, 0, 10},
        {"scaled 0.98", 0, 0.98, 0, 0, -20},
        // -50 and +50 tenths give equal y on x == 0: the first trial costs 0.
        {"identical, x = 0", 0, 1.0, 1, -100, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        fillGrid(8, [&](double* x, double* y) {
            rotateBy(row.rotateTenths, x, y);
            *x *= row.scaleFactor;
            *y *= row.scaleFactor;
        });
        if (row.onCentreLine == 1) {
            for (int r = 0; r < matchTable.count; ++r) {
                matchTable.points[r].leftX = 0.0;
                matchTable.points[r].rightX = 0.0;
            }
        }
        // The expected values fix the units: a factor of 1.01 is found as 10 and 0.98 as -20, that
        // is (factor - 1) * 1000, and rotation comes back in the same tenths that built the grid.
        EXPECT_EQ(searchRotation(), row.rotation);
        if (row.rotateTenths == 0) {
            EXPECT_EQ(searchScale(), row.scale);
        }
    }
}

TEST_F(DisparityOperations, RotationAppliedLeavesTheWinningCost) {
    fillGrid(6, [](double* x, double* y) { rotateBy(3, x, y); *y += 0.75; });
    const int t = searchRotation();
    // The cost of the winning trial, as the search evaluated it.
    int aL = 0;
    int aR = 0;
    // The recomputation splits t in mode 0 and takes y' = x sin a + y cos a for each view;
    // EXPECT_EQ on doubles then requires applyRotation to produce these y values bit for bit.
    splitRelative(t, 0, &aL, &aR);
    double expected = 0.0;
    for (int r = 0; r < matchTable.count; ++r) {
        const MatchPoint& p = matchTable.points[r];
        const double yL = p.leftX * std::sin(tenthsToRadians(aL)) + p.leftY * std::cos(tenthsToRadians(aL));
        const double yR = p.rightX * std::sin(tenthsToRadians(aR)) + p.rightY * std::cos(tenthsToRadians(aR));
        expected = expected + std::fabs(yR - yL);
    }
    applyRotation(t);
    double cost = 0.0;
    for (int r = 0; r < matchTable.count; ++r) {
        cost = cost + std::fabs(matchTable.points[r].rightY - matchTable.points[r].leftY);
    }
    EXPECT_EQ(cost, expected);
}

TEST_F(DisparityOperations, NoRecordInUse) {
    EXPECT_EQ(searchRotation(), -100);
    EXPECT_EQ(searchScale(), -100);
    applyRotation(5);  // empty: nothing to do, nothing breaks
    addRecord(100, 50, 120, 60, /*rejected=*/1);
    addRecord(-30, 70, -20, 90, /*rejected=*/1);
    EXPECT_EQ(meanVerticalDisparity(), 0.0);
    EXPECT_EQ(searchRotation(), -100);
    EXPECT_EQ(searchScale(), -100);
    // applyScale(10) splits into 5 for the left view and -5 for the right and multiplies by (1000
    // + share) / 1000, so leftX 100 becomes 100.5 and rightY 60 becomes 59.7, even though both
    // records are rejected.
    applyScale(10);
    EXPECT_EQ(matchTable.points[0].leftX, (100.0 * 1005.0) / 1000.0);
    EXPECT_EQ(matchTable.points[0].rightY, (60.0 * 995.0) / 1000.0);
    EXPECT_EQ(matchTable.points[1].rejected, 1);
}

TEST_F(DisparityOperations, ScaleWithZeroYIsTheFirstTrial) {
    // With every y at 0, every scale trial costs the same, so the search keeps its first trial,
    // -100.
    for (int r = 0; r < 10; ++r) {
        addRecord(10.0 * r, 0.0, 12.0 * r, 0.0);
    }
    EXPECT_EQ(searchScale(), -100);
}

TEST_F(DisparityOperations, ApplyRotationTurnsEachViewByItsShare) {
    struct {
        const char* name;
        int t, correctRightOnly, leftTenths, rightTenths;
    } rows[] = {
        {"5", 5, 0, 2, -3},
        {"-5", -5, 0, -2, 3},
        {"5, right only", 5, 1, 0, -5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        // applyRotation takes the one-side mode from runSettings rather than from an argument.
        runSettings.correctRightOnly = row.correctRightOnly;
        addRecord(300.5, -200.25, 310.0, -190.0, /*rejected=*/1);
        applyRotation(row.t);
        double lx = 300.5, ly = -200.25, rx = 310.0, ry = -190.0;
        rotateBy(row.leftTenths, &lx, &ly);
        rotateBy(row.rightTenths, &rx, &ry);
        EXPECT_EQ(matchTable.points[0].leftX, lx);
        EXPECT_EQ(matchTable.points[0].leftY, ly);
        EXPECT_EQ(matchTable.points[0].rightX, rx);
        EXPECT_EQ(matchTable.points[0].rightY, ry);
        if (row.correctRightOnly == 1) {
            EXPECT_EQ(matchTable.points[0].leftX, 300.5);  // the 0 rotation changes nothing here
        }
    }
}

TEST_F(DisparityOperations, ScaleZeroShareStillRoundsThroughThousand) {
    addRecord(0.1, 0.7, 0.3, 0.9);
    // The expected values multiply by 1000 + share before dividing by 1000, even for the left
    // share of 0, so they match applyScale's order of operations exactly.
    applyScale(1);  // left share 0, right share -1
    EXPECT_EQ(matchTable.points[0].leftX, (0.1 * 1000.0) / 1000.0);
    EXPECT_EQ(matchTable.points[0].rightY, (0.9 * 999.0) / 1000.0);
}

}  // namespace

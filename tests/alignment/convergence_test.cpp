/*
 * Tests the convergence choice: compareDoubles' ordering, measureVerticalResidual's mean over
 * records in use, and chooseConvergence for each method and side, including the automatic side
 * that compares top and bottom row groups and otherwise falls back to a vote. Every test writes
 * the global matchTable through fillTable and sets the runSettings globals it needs before
 * calling. The fixture fixes the frame size and parameters so each expected value can be traced by
 * hand.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/convergence.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

namespace {

// A record in use with horizontal disparity dx whose left point lies at row leftY.
MatchPoint at(double dx, double leftY = 0.0, int rejected = 0) {
    // Both points share row leftY, so the vertical disparity is zero and right minus left is
    // exactly dx.
    return MatchPoint{rejected, 10.0, leftY, 10.0 + dx, leftY};
}

void fillTable(const std::vector<MatchPoint>& points) {
    // Only the first count entries are rewritten; later ones keep old values but lie past count.
    // The vector must fit the table, and nothing here checks that.
    matchTable.count = static_cast<int>(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        matchTable.points[i] = points[i];
    }
}

// The values 0, 1, ..., n-1 in a scrambled order.
std::vector<MatchPoint> ramp(int n) {
    std::vector<MatchPoint> points;
    for (int i = 0; i < n; ++i) {
        // 37 shares no factor with 50, 51 or 100, so each value 0..n-1 appears once (n = 50: 0,
        // 37, 24, 11, ...). The table's order therefore never hands over the answer.
        points.push_back(at(static_cast<double>((i * 37) % n)));
    }
    return points;
}

// These globals outlive the test, so each test sets every setting it changes before calling.
class Convergence : public ::testing::Test {
protected:
    void SetUp() override {
        frameWidth = 1920;  // W25 = 76, method 3 target 57
        frameHeight = 1080; // q = 270
        runSettings.convergenceMethod = 1;
        runSettings.convergenceSide = 0;
        runSettings.convergenceParamPerMille = 30;
        runSettings.convergenceParamPixels = 100;
        runSettings.convergenceParamMargin = 20;
    }
};

TEST_F(Convergence, CompareDoubles) {
    const double nan = std::nan("");
    struct Case {
        double a, b;
        int expected;
    };
    // IEEE comparison makes -0.0 equal to 0.0, and any comparison with NaN is false, so those
    // cases expect 0.
    const Case cases[] = {
        {1.0, 2.0, -1}, {2.0, 1.0, 1}, {1.0, 1.0, 0}, {nan, 1.0, 0}, {1.0, nan, 0}, {-0.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareDoubles(&c.a, &c.b), c.expected) << c.a << " vs " << c.b;
    }
}

TEST_F(Convergence, MeasureVerticalResidual) {
    // Right row minus left row gives -1.5 and 2.5; the expected 2.0 is the mean of their
    // magnitudes, (1.5 + 2.5) / 2, with the rejected 100.0 left out.
    fillTable({MatchPoint{0, 0.0, 3.0, 0.0, 1.5},      // -1.5
               MatchPoint{0, 0.0, -1.0, 5.0, 1.5},     // 2.5
               MatchPoint{1, 0.0, 0.0, 0.0, 100.0}});  // rejected
    measureVerticalResidual();
    EXPECT_EQ(meanVerticalResidual, 2.0);

    // Nothing in use: 0.0, never 0/0.
    matchTable.points[0].rejected = 1;
    matchTable.points[1].rejected = 1;
    measureVerticalResidual();
    EXPECT_EQ(meanVerticalResidual, 0.0);
    matchTable.count = 0;
    // A stale 7.0 must be overwritten with 0.0 when the table is empty.
    meanVerticalResidual = 7.0;
    measureVerticalResidual();
    EXPECT_EQ(meanVerticalResidual, 0.0);
}

TEST_F(Convergence, MethodsAndSides) {
    struct Case {
        const char* what;
        std::vector<MatchPoint> points;
        int method, side;
        int expected;
    };
    // Results truncate toward zero. Method 1 shifts by 76 only when the range exceeds it: 70.0 -
    // 76 = -6, and -12.7 + 76 = 63.3 gives 63. Method 3 uses 57 (80.4 - 57 gives 23), method 4
    // uses 100 and method 5 uses 20 (3.5 - 20 gives -16). Methods outside 1..5 take low or high by
    // side.
    const std::vector<Case> cases = {
        {"51 values 0..50: trimmed low 3", ramp(51), 1, 0, 3},
        {"51 values 0..50: trimmed high 47", ramp(51), 1, 1, 47},
        {"50 values 0..49: plain low 0", ramp(50), 1, 0, 0},
        {"50 values 0..49: plain high 49", ramp(50), 1, 1, 49},
        {"range 75 not above 76: low", {at(63.2), at(-12.7)}, 1, 0, -12},
        {"range 75 not above 76, side 1: high", {at(63.2), at(-12.7)}, 1, 1, 63},
        {"range 82 above 76: high - 76", {at(-12.7), at(70.0)}, 1, 0, -6},
        {"range 82 above 76, side 1: low + 76", {at(-12.7), at(70.0)}, 1, 1, 63},
        {"range 76.9 truncates to 76: low", {at(-3.5), at(73.4)}, 1, 0, -3},
        {"single 5.5", {at(5.5)}, 1, 0, 5},
        {"single -3.9 truncates toward zero", {at(-3.9)}, 1, 0, -3},
        {"rejected records take no part", {at(5.5), at(-50.0, 0.0, 1)}, 1, 0, 5},
        {"method 2 side 0", {at(-12.7), at(70.0)}, 2, 0, 0},
        {"method 2 side 1", {at(-12.7), at(70.0)}, 2, 1, 0},
        {"method 3 side 0: high - 57", {at(0.0), at(80.4)}, 3, 0, 23},
        {"method 3 side 1: low + 57", {at(-0.5), at(80.4)}, 3, 1, 56},
        {"method 4 side 0: plain high 99 - 100", ramp(100), 4, 0, -1},
        {"method 4 side 1: plain low 0 + 100", ramp(100), 4, 1, 100},
        {"method 5 side 0: low - 20", {at(3.5), at(40.2)}, 5, 0, -16},
        {"method 5 side 1: high + 20", {at(3.5), at(40.2)}, 5, 1, 60},
        {"method 0 side 0: low whatever the range", {at(-12.7), at(100.0)}, 0, 0, -12},
        {"method 6 side 0: low whatever the range", {at(-12.7), at(100.0)}, 6, 0, -12},
        {"method -1 side 1: high", {at(-12.7), at(100.0)}, -1, 1, 100},
        {"no record in use", {at(5.5, 0.0, 1)}, 1, 0, 0},
        {"empty table", {}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        fillTable(c.points);
        runSettings.convergenceMethod = c.method;
        runSettings.convergenceSide = c.side;
        EXPECT_EQ(chooseConvergence(), c.expected) << c.what;
    }
}

// Automatic side (2). Low 0.5 comes from records on the centre row; e is the
// distance of a disparity from low.
TEST_F(Convergence, AutomaticChoice) {
    // Appends n records of disparity 0.5 + e at row leftY. Rows of ±300 lie beyond q = 270, which
    // puts them in the top or bottom group.
    auto group = [](std::vector<MatchPoint>& points, int n, double e, double leftY) {
        for (int i = 0; i < n; ++i) points.push_back(at(0.5 + e, leftY));
    };
    struct Case {
        const char* what;
        int lowRecords;
        int topCount; double topE;
        int bottomCount; double bottomE;
        int expected;
    };
    // Since low is 0.5, a high answer is 0.5 + e truncated (topE 16 gives 16) and a low answer is
    // 0.
    const Case cases[] = {
        {"top 10 vs bottom 2: ratio 50, low", 1, 2, 10.0, 2, 2.0, 0},
        {"top 2 vs bottom 10: ratio 50, high", 1, 2, 2.0, 2, 10.0, 10},
        {"top 16 vs bottom 10: exactly 16, vote (far wins)", 1, 1, 16.0, 1, 10.0, 16},
        {"equal means: vote (near wins)", 3, 1, 10.0, 1, 10.0, 0},
        {"equal means: vote (far wins)", 1, 1, 10.0, 1, 10.0, 10},
        {"bottom 0 vs top 5: infinite ratio, low (the vote would tie: high)", 0, 1, 5.0, 1, 0.0, 0},
        {"both means 0: vote", 1, 1, 0.0, 1, 0.0, 0},
        {"top group empty: vote (far wins)", 1, 0, 0.0, 3, 10.0, 10},
    };
    for (const Case& c : cases) {
        std::vector<MatchPoint> points;
        group(points, c.lowRecords, 0.0, 0.0);
        group(points, c.topCount, c.topE, -300.0);
        group(points, c.bottomCount, c.bottomE, 300.0);
        fillTable(points);
        runSettings.convergenceSide = 2;
        EXPECT_EQ(chooseConvergence(), c.expected) << c.what;
    }
}

// Rows exactly at +-q belong to neither group. Counted as a group, the
// boundary record would make top 10 against bottom 2 (ratio 50: low, 0); left
// out, one group is empty and the vote (2 near, 3 far) gives high, 10.
TEST_F(Convergence, AutomaticChoiceGroupBoundary) {
    struct Case {
        double boundaryRow, boundaryE;
        double groupRow, groupE;
    };
    const Case cases[] = {
        {270.0, 2.0, -300.0, 10.0},
        {-270.0, 10.0, 300.0, 2.0},
    };
    for (const Case& c : cases) {
        // The low 0.5 record, the boundary record at exactly ±270, one group record beyond it, and
        // two far records at 10.5.
        std::vector<MatchPoint> points = {at(0.5), at(0.5 + c.boundaryE, c.boundaryRow),
                                          at(0.5 + c.groupE, c.groupRow), at(10.5), at(10.5)};
        fillTable(points);
        // Side -1 here and side 5 below get the automatic choice as well, as their expectations
        // show.
        runSettings.convergenceSide = -1;
        EXPECT_EQ(chooseConvergence(), 10) << "boundary row " << c.boundaryRow;
    }
}

TEST_F(Convergence, AutomaticVoteTies) {
    struct Case {
        int nearCount, farCount;
        int expected;
    };
    const Case cases[] = {
        {40, 40, 10},  // tie: high
        {41, 40, 0},   // near majority: low
    };
    for (const Case& c : cases) {
        std::vector<MatchPoint> points;
        // Disparity 0.0 is the low end and 10.0 the high end. Even counts tie and give high, 10.
        for (int i = 0; i < c.nearCount; ++i) points.push_back(at(0.0));
        for (int i = 0; i < c.farCount; ++i) points.push_back(at(10.0));
        fillTable(points);
        runSettings.convergenceSide = 5;
        EXPECT_EQ(chooseConvergence(), c.expected) << c.nearCount << " near, " << c.farCount << " far";
    }
}

}  // namespace

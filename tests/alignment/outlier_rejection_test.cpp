/*
 * Checks the two stages that rewrite the rejected flag of each record in the global match table
 * from the disparities of its right point against its left. rejectByDisparityHistograms bins both
 * disparities, with widths frameWidth / 10 and frameHeight / 20. It keeps the records inside the
 * five adjacent bins holding the most records, the earliest window on a tie, and rejects the rest.
 * filterByResiduals(pass) rejects by a vertical threshold that depends on the pass, then by tail
 * bins of horizontal disparity on each sign side. Neither stage reads the flag it is given, and
 * both read the frame size, which SetUp sets first.
 */
#include <vector>

#include <gtest/gtest.h>

#include "alignment/outlier_rejection.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

namespace {

// A record with the given disparities, left point at the centre.
MatchPoint withDisparity(double dx, double dy, int rejected = 0) {
    // With the left point at 0, 0, the right point's coordinates are the disparities themselves;
    // the fields run rejected, leftX, leftY, rightX, rightY.
    return MatchPoint{rejected, 0.0, 0.0, dx, dy};
}

void fillTable(const std::vector<MatchPoint>& points) {
    // Slots at or past count are not cleared, so a shorter table leaves older records there,
    // outside what the stages read.
    matchTable.count = static_cast<int>(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        matchTable.points[i] = points[i];
    }
}

class OutlierRejection : public ::testing::Test {
protected:
    void SetUp() override {
        frameWidth = 1920;  // histogram widths 192 and 54, tail bin 19
        frameHeight = 1080;
    }
};

// 1920 / 10 = 192 and 1080 / 20 = 54; the cases give disparities in these widths so that the bin
// edges read directly.
constexpr double kW = 192.0;  // horizontal bin width on 1920
constexpr double kH = 54.0;   // vertical bin width on 1080

// Horizontal bins truncate d / 192 toward zero around bin 10. So 100 lands in bin 10, 200 in 11
// and 400 in 12, while -1200 gives -6.25, truncated to -6, bin 4, and 1600 gives 8.33, bin 18. The
// best horizontal window covers bins 10..12 with 87 records, so records 87..89 fall outside it.
// Records 0..51 enter rejected, yet they are counted and come back 0.
TEST_F(OutlierRejection, HistogramWindowWorkedExample) {
    std::vector<MatchPoint> points;
    for (int i = 0; i < 52; ++i) points.push_back(withDisparity(100.0, 10.0, /*rejected=*/1));  // bin 10
    for (int i = 0; i < 30; ++i) points.push_back(withDisparity(200.0, 10.0));  // bin 11
    for (int i = 0; i < 5; ++i) points.push_back(withDisparity(400.0, 10.0));   // bin 12
    points.push_back(withDisparity(-1200.0, 10.0));                            // bin 4
    points.push_back(withDisparity(1600.0, 10.0));                             // bin 18
    points.push_back(withDisparity(1600.0, 10.0));                             // bin 18
    points[0].rightY = 170.0;  // vertical bin 23: inside the window 19..23
    points[1].rightY = 400.0;  // vertical bin 27: outside
    fillTable(points);

    // Vertically, 88 records sit in bin 20, since 10 / 54 truncates to 0. Windows 19..23 and
    // 20..24 both reach 89, and the earlier one wins, so only record 1, in bin 27, is rejected
    // vertically.
    rejectByDisparityHistograms();

    for (int i = 0; i < matchTable.count; ++i) {
        const bool expectRejected = i == 1 || i >= 87;
        EXPECT_EQ(matchTable.points[i].rejected, expectRejected ? 1 : 0) << "record " << i;
    }
    // The stage flags records but never drops them from the count.
    EXPECT_EQ(matchTable.count, 90);
    EXPECT_EQ(matchTable.points[0].rightX, 100.0);  // coordinates untouched
}

// Bin edges: two clusters of 10 records four bins apart fix the window; one
// probe record tests a bin at the edge.
TEST_F(OutlierRejection, HistogramBinEdges) {
    struct Case {
        const char* what;
        bool horizontal;
        double clusterA, clusterB, probe;
        int expectRejected;
    };
    // Truncation toward zero makes the centre bin span -w to +w, both ends excluded, twice as wide
    // as the others: -0.5w and +0.5w both fall in bin 10, while -w is already bin 9. The range is
    // bins 0..19 horizontally and 0..39 vertically, so -11w and 10w (vertically -21w and 20w) lie
    // outside every window.
    const Case cases[] = {
        {"-0.5w in centre bin 10 (window 10..14)", true, 0.0, 4.5 * kW, -0.5 * kW, 0},
        {"+0.5w in centre bin 10 (window 10..14)", true, 0.0, 4.5 * kW, 0.5 * kW, 0},
        {"-w in bin 9 (window 10..14)", true, 0.0, 4.5 * kW, -kW, 1},
        {"+w in bin 11 (window 6..10)", true, -4.5 * kW, 0.0, kW, 1},
        {"+0.99w in bin 10 (window 6..10)", true, -4.5 * kW, 0.0, 0.99 * kW, 0},
        {"9.99w in bin 19 (window 15..19)", true, 5.5 * kW, 9.5 * kW, 9.99 * kW, 0},
        {"10w beyond the range", true, 5.5 * kW, 9.5 * kW, 10.0 * kW, 1},
        {"-10.99w in bin 0 (window 0..4)", true, -10.5 * kW, -6.5 * kW, -10.99 * kW, 0},
        {"-11w beyond the range", true, -10.5 * kW, -6.5 * kW, -11.0 * kW, 1},
        {"vertical 19.99w in bin 39 (window 35..39)", false, 15.5 * kH, 19.5 * kH, 19.99 * kH, 0},
        {"vertical 20w beyond the range", false, 15.5 * kH, 19.5 * kH, 20.0 * kH, 1},
        {"vertical -20.99w in bin 0", false, -20.5 * kH, -16.5 * kH, -20.99 * kH, 0},
        {"vertical -21w beyond the range", false, -20.5 * kH, -16.5 * kH, -21.0 * kH, 1},
    };
    for (const Case& c : cases) {
        std::vector<MatchPoint> points;
        for (int i = 0; i < 10; ++i) {
            // Clusters A and B sit four bins apart, so the only five-bin window that holds all 20
            // of their records has them at its two ends.
            points.push_back(c.horizontal ? withDisparity(c.clusterA, 0.0) : withDisparity(0.0, c.clusterA));
            points.push_back(c.horizontal ? withDisparity(c.clusterB, 0.0) : withDisparity(0.0, c.clusterB));
        }
        points.push_back(c.horizontal ? withDisparity(c.probe, 0.0) : withDisparity(0.0, c.probe));
        fillTable(points);
        rejectByDisparityHistograms();
        for (int i = 0; i < 20; ++i) {
            // ASSERT ends the whole test on failure, because a wrong window would make the probe
            // results of this case and of the later ones meaningless.
            ASSERT_EQ(matchTable.points[i].rejected, 0) << c.what;
        }
        EXPECT_EQ(matchTable.points[20].rejected, c.expectRejected) << c.what;
    }
}

// A histogram that counts no record has no window: every record is rejected.
TEST_F(OutlierRejection, HistogramWithoutWindowRejectsAll) {
    struct Case {
        const char* what;
        int width, height;
        double dx, dy;
    };
    // 9 / 10 and 19 / 20 truncate to a bin width of 0, so no record is binned. 5000 lies beyond
    // every bin of its kind: 26 widths of 192, 92 widths of 54.
    const Case cases[] = {
        {"frame 9 wide: horizontal bin width 0", 9, 1080, 0.0, 0.0},
        {"frame 19 high: vertical bin width 0", 1920, 19, 1.0, 0.0},
        {"every horizontal disparity beyond the range", 1920, 1080, 5000.0, 0.0},
        {"every vertical disparity beyond the range", 1920, 1080, 0.0, -5000.0},
    };
    for (const Case& c : cases) {
        frameWidth = c.width;
        frameHeight = c.height;
        fillTable({withDisparity(c.dx, c.dy), withDisparity(c.dx, c.dy), withDisparity(c.dx, c.dy)});
        rejectByDisparityHistograms();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(matchTable.points[i].rejected, 1) << c.what;
        }
    }
}

// With count 0, neither stage touches slot 0, even though its 5000-pixel disparity would be
// rejected if it were in the table.
TEST_F(OutlierRejection, EmptyTableIsLeftAlone) {
    matchTable.count = 0;
    matchTable.points[0] = withDisparity(5000.0, 0.0, /*rejected=*/0);
    rejectByDisparityHistograms();
    filterByResiduals(0);
    EXPECT_EQ(matchTable.points[0].rejected, 0);
    EXPECT_EQ(matchTable.count, 0);
}

// The tail bin width is 1920 / 100, truncated to 19. The non-negative side holds 11 records in bin
// 0 (0 to 15), 8 in bin 1 (19 to 33) and 2 in bin 5; the cut keeps bins 0 and 1, rejecting records
// 19 and 20. On the negative side, -10 and -18.9 fall in bin 0, -30 in bin 1 and -40 in bin 2, and
// only bin 0 stays. Records 0..10 enter rejected and come back kept.
TEST_F(OutlierRejection, ResidualFilterWorkedExample) {
    std::vector<MatchPoint> points;
    for (int i = 0; i < 11; ++i) points.push_back(withDisparity(1.5 * i, 0.0, /*rejected=*/1));  // bin 0
    for (int i = 0; i < 8; ++i) points.push_back(withDisparity(19.0 + 2.0 * i, 0.0));  // bin 1
    points.push_back(withDisparity(100.0, 0.0));  // bin 5: 19
    points.push_back(withDisparity(101.0, 0.0));  // bin 5: 20
    points.push_back(withDisparity(-30.0, 0.0));  // negative bin 1: 21
    points.push_back(withDisparity(-40.0, 0.0));  // negative bin 2: 22
    points.push_back(withDisparity(-10.0, 0.0));  // negative bin 0: 23
    points.push_back(withDisparity(-18.9, 0.0));  // negative bin 0: 24
    fillTable(points);

    filterByResiduals(0);

    for (int i = 0; i < matchTable.count; ++i) {
        const bool expectRejected = i == 19 || i == 20 || i == 21 || i == 22;
        EXPECT_EQ(matchTable.points[i].rejected, expectRejected ? 1 : 0) << "record " << i;
    }
}

// One record with horizontal disparity 0: only the vertical threshold decides.
TEST_F(OutlierRejection, ResidualThresholdsAreStrict) {
    struct Case {
        int pass;
        double residual;
        int expectRejected;
    };
    // Pass 0 allows |dy| up to 22, pass 1 up to 12 and pass 2 up to 2. A record is rejected only
    // when |dy| strictly exceeds its pass's limit, whatever its sign.
    const Case cases[] = {
        {0, 22.0, 0},   // exactly the threshold stays
        {0, -22.0, 0},  // absolute value
        {0, 22.5, 1},
        {1, 22.0, 1},
        {1, 12.0, 0},
        {1, 12.01, 1},
        {2, 2.0, 0},
        {2, -2.01, 1},
    };
    for (const Case& c : cases) {
        // Flag set beforehand: the filter decides afresh.
        fillTable({withDisparity(0.0, c.residual, /*rejected=*/1)});
        filterByResiduals(c.pass);
        EXPECT_EQ(matchTable.points[0].rejected, c.expectRejected)
            << "pass " << c.pass << " residual " << c.residual;
    }
}

// A non-negative side of 10 records (4 in bin 0, 3 in bin 1, 3 in bin 2)
// keeps only bin 0; an 11th record counted on that side moves the cut to 2.
TEST_F(OutlierRejection, TailSidesAndCounts) {
    struct Case {
        const char* what;
        double probeDx, probeDy;
        int expectOuterRejected;
        int expectProbeRejected;
    };
    // d = 0 joins bin 0 of the non-negative side and moves the cut to 2, so records 4..9 stay.
    // -0.5 goes to the negative side, leaving the 10-record side with its cut at 0. A probe with
    // dy 30 exceeds pass 0's limit of 22, so it is rejected and left out of the tail counts, and
    // the cut stays at 0.
    const Case cases[] = {
        {"d = 0 belongs to the non-negative side", 0.0, 0.0, 0, 0},
        {"d = -0.5 belongs to the negative side's bin 0", -0.5, 0.0, 1, 0},
        {"a record over the vertical threshold is not counted", 5.0, 30.0, 1, 1},
    };
    for (const Case& c : cases) {
        std::vector<MatchPoint> points;
        for (double d : {5.0, 5.0, 5.0, 5.0, 20.0, 20.0, 20.0, 40.0, 40.0, 40.0}) {
            points.push_back(withDisparity(d, 0.0));
        }
        points.push_back(withDisparity(c.probeDx, c.probeDy));
        fillTable(points);
        filterByResiduals(0);
        for (int i = 4; i < 10; ++i) {
            EXPECT_EQ(matchTable.points[i].rejected, c.expectOuterRejected) << c.what << ", record " << i;
        }
        EXPECT_EQ(matchTable.points[10].rejected, c.expectProbeRejected) << c.what;
    }
}

TEST_F(OutlierRejection, TailSideAllBeyondLastBinIsRejected) {
    std::vector<MatchPoint> points;
    // 1900 / 19 = 100, so every record lies past bin 99 and the whole side is rejected, even on
    // pass 2, whose vertical limit the dy of 0 meets.
    for (int i = 0; i < 11; ++i) points.push_back(withDisparity(1900.0 + i, 0.0));  // bin 100 and up
    fillTable(points);
    filterByResiduals(2);
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(matchTable.points[i].rejected, 1) << "record " << i;
    }
}

TEST_F(OutlierRejection, TailBinWidthIsAtLeastFive) {
    frameWidth = 300;  // 300 / 100 = 3 would give bins of 3 pixels
    // Side of 3 records: cut 0, so |d| below 5 stays and 5 goes.
    fillTable({withDisparity(4.9, 0.0), withDisparity(5.0, 0.0), withDisparity(3.0, 0.0)});
    // At width 5, 4.9 and 3.0 truncate to bin 0 while 5.0 lands in bin 1, which the cut at 0
    // rejects.
    filterByResiduals(0);
    EXPECT_EQ(matchTable.points[0].rejected, 0);
    EXPECT_EQ(matchTable.points[1].rejected, 1);
    EXPECT_EQ(matchTable.points[2].rejected, 0);
}

}  // namespace

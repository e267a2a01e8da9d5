#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/alignment_params.h"
#include "alignment/convergence.h"
#include "alignment/estimation.h"
#include "alignment/keystone.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

namespace {

void fillTable(const std::vector<MatchPoint>& points) {
    matchTable.count = static_cast<int>(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        matchTable.points[i] = points[i];
    }
}

void expectParams(const AlignmentParams& p, const AlignmentParams& e, const char* what) {
    EXPECT_EQ(p.convergenceShift, e.convergenceShift) << what;
    EXPECT_EQ(p.verticalShift, e.verticalShift) << what;
    EXPECT_EQ(p.rotationLeft, e.rotationLeft) << what;
    EXPECT_EQ(p.rotationRight, e.rotationRight) << what;
    EXPECT_EQ(p.horizontalKeystoneLeft, e.horizontalKeystoneLeft) << what;
    EXPECT_EQ(p.horizontalKeystoneRight, e.horizontalKeystoneRight) << what;
    EXPECT_EQ(p.verticalKeystoneLeft, e.verticalKeystoneLeft) << what;
    EXPECT_EQ(p.verticalKeystoneRight, e.verticalKeystoneRight) << what;
    EXPECT_EQ(p.scaleLeft, e.scaleLeft) << what;
    EXPECT_EQ(p.scaleRight, e.scaleRight) << what;
}

// Small deterministic generator (the same numbers on every platform).
struct Lcg {
    uint64_t state;
    double uniform() {  // [0, 1)
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    }
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
};

constexpr double kPi = 3.14159265358979;

// The injected misalignment: the right view is the left one turned by
// rotationDegrees clockwise about the centre, scaled by scale, and moved
// down by down pixels.
struct Misalignment {
    double rotationDegrees;
    double scale;
    double down;
};

void transformPoint(const Misalignment& m, double x, double y, double* rx, double* ry) {
    const double theta = m.rotationDegrees * kPi / 180.0;
    *rx = (x * std::cos(theta) - y * std::sin(theta)) * m.scale;
    *ry = (y * std::cos(theta) + x * std::sin(theta)) * m.scale + m.down;
}

// Matches over the frame: an inlier's right point is its left point moved by
// a horizontal disparity of 5 to 40 pixels (the depth), then taken through the
// misalignment of the right view, plus up to +-0.4 pixel of noise; every
// tenth record is a gross false match.
std::vector<MatchPoint> syntheticMatches(const Misalignment& m, int n, uint64_t seed) {
    Lcg random{seed};
    std::vector<MatchPoint> points;
    for (int i = 0; i < n; ++i) {
        const double x = random.between(-950.0, 950.0);
        const double y = random.between(-530.0, 530.0);
        double rx;
        double ry;
        if (i % 10 == 9) {
            rx = x + random.between(-400.0, 400.0);
            ry = y + random.between(-300.0, 300.0);
        } else {
            transformPoint(m, x + 5.0 + 35.0 * (y + 540.0) / 1080.0, y, &rx, &ry);
            rx = rx + random.between(-0.4, 0.4);
            ry = ry + random.between(-0.4, 0.4);
        }
        points.push_back(MatchPoint{0, x, y, rx, ry});
    }
    return points;
}

class Estimation : public ::testing::Test {
protected:
    void SetUp() override {
        frameWidth = 1920;
        frameHeight = 1080;
        runSettings.correctRightOnly = 0;
        runSettings.convergenceMethod = 1;
        runSettings.convergenceSide = 0;
        runSettings.convergenceParamPerMille = 30;
        runSettings.convergenceParamPixels = 100;
        runSettings.convergenceParamMargin = 20;
        alignmentParams = AlignmentParams{};
    }
};

TEST_F(Estimation, EmptyTableKeepsEverything) {
    alignmentParams = AlignmentParams{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    keystoneAngles = KeystoneAngles{11, 12, 13, 14};
    meanVerticalResidual = 0.25;
    matchTable.count = 0;
    estimateAlignment();
    expectParams(alignmentParams, AlignmentParams{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "empty table");
    EXPECT_EQ(keystoneAngles.horizontalLeft, 11);
    EXPECT_EQ(keystoneAngles.verticalRight, 14);
    EXPECT_EQ(meanVerticalResidual, 0.25);
    EXPECT_EQ(matchTable.count, 0);

    // In a run nothing has written the parameters before: all ten stay 0.
    alignmentParams = AlignmentParams{};
    estimateAlignment();
    expectParams(alignmentParams, AlignmentParams{}, "empty table in a run");
}

TEST_F(Estimation, IdenticalViewsRunAllCyclesAndGiveZero) {
    std::vector<MatchPoint> points;
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 7; ++j) {
            const double x = -900.0 + 150.0 * i + 0.25;
            const double y = -510.0 + 150.0 * j + 0.5;
            points.push_back(MatchPoint{0, x, y, x, y});
        }
    }
    fillTable(points);
    alignmentParams = AlignmentParams{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    estimateAlignment();
    expectParams(alignmentParams, AlignmentParams{}, "identical views");
    EXPECT_EQ(estimationCyclesRun, 10);
    EXPECT_EQ(matchTable.count, 84);
}

// The first rejection leaves nothing in use: no cycle runs, no runaway
// search results, all ten fields 0.
TEST_F(Estimation, NothingInUseAfterFirstRejectionGivesZero) {
    fillTable({MatchPoint{0, 0.0, 0.0, 5000.0, 0.0}, MatchPoint{0, 10.0, 10.0, 5010.0, 10.0},
               MatchPoint{0, -10.0, 20.0, 4990.0, 20.0}});
    alignmentParams = AlignmentParams{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    estimateAlignment();
    expectParams(alignmentParams, AlignmentParams{}, "nothing in use");
    EXPECT_EQ(estimationCyclesRun, 0);
    EXPECT_EQ(matchTable.points[1].rightX, 5010.0);  // coordinates untouched
}

// Ten matches, all 40 pixels apart horizontally and exact vertically: a
// side of fewer than 11 matches keeps only its first tail bin (under 19
// pixels), so the first residual filter rejects every match. The estimation
// stops there, puts back the flags the pass used and forms the result from
// that pass: no correction, and the convergence of those matches.
TEST_F(Estimation, ResidualFilterRejectingAllEndsTheEstimation) {
    std::vector<MatchPoint> points;
    for (int i = 0; i < 10; ++i) {
        const double x = -800.0 + 160.0 * i;
        const double y = i % 2 == 0 ? -300.0 + 20.0 * i : 350.0 - 30.0 * i;
        points.push_back(MatchPoint{0, x, y, x + 40.0, y});
    }
    fillTable(points);
    meanVerticalResidual = 0.5;
    estimateAlignment();
    EXPECT_EQ(estimationCyclesRun, 1);
    for (int i = 0; i < matchTable.count; ++i) {
        ASSERT_EQ(matchTable.points[i].rejected, 0) << "record " << i;
    }
    expectParams(alignmentParams, AlignmentParams{40, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "filter rejects all");
    EXPECT_EQ(meanVerticalResidual, 0.5);  // no cycle finished
}

// The estimated parameters undo a known misalignment: points p of the left
// view and T(p) of the right view, mapped like the frame corners, agree
// vertically within a pixel and horizontally up to one constant shift.
TEST_F(Estimation, UndoesAKnownMisalignment) {
    struct Case {
        const char* what;
        Misalignment m;
        int correctRightOnly;
        int matches;
        uint64_t seed;
    };
    const Case cases[] = {
        {"1.0 deg clockwise, +1.2 %, 6 px down", {1.0, 1.012, 6.0}, 0, 1500, 1},
        {"-0.7 deg, -0.8 %, 4 px up, right view only", {-0.7, 0.992, -4.0}, 1, 1500, 2},
        {"1.0 deg clockwise, +1.5 %, 7 px down, 3000 matches", {1.0, 1.015, 7.0}, 0, 3000, 3},
    };
    for (const Case& c : cases) {
        runSettings.correctRightOnly = c.correctRightOnly;
        fillTable(syntheticMatches(c.m, c.matches, c.seed));
        estimateAlignment();
        EXPECT_LT(estimationCyclesRun, 10) << c.what;

        // Corners and a grid of the frame, each in both views.
        std::vector<MatchPoint> probes;
        for (int i = 0; i <= 8; ++i) {
            for (int j = 0; j <= 4; ++j) {
                const double x = -960.0 + 240.0 * i;
                const double y = -540.0 + 270.0 * j;
                double rx;
                double ry;
                transformPoint(c.m, x, y, &rx, &ry);
                probes.push_back(MatchPoint{0, x, y, rx, ry});
            }
        }
        fillTable(probes);
        applyAlignmentToTable();
        // Vertically: one offset for the whole frame, under a pixel (the
        // vertical shift is a whole number of pixels, truncated), and within
        // 0.6 pixel of it everywhere, corners included (the searches move in
        // steps of 0.1 degree and 0.1 percent).
        double offset = 0.0;
        for (int i = 0; i < matchTable.count; ++i) {
            offset = offset + (matchTable.points[i].rightY - matchTable.points[i].leftY);
        }
        offset = offset / matchTable.count;
        EXPECT_LT(std::fabs(offset), 1.0) << c.what;
        for (int i = 0; i < matchTable.count; ++i) {
            const MatchPoint& q = matchTable.points[i];
            EXPECT_LT(std::fabs((q.rightY - q.leftY) - offset), 0.6)
                << c.what << ", probe " << probes[i].leftX << ", " << probes[i].leftY;
        }
        // Horizontally the estimation corrects nothing but the convergence:
        // at the frame centre, where rotation, scale and keystone barely
        // move x, the probes (no disparity of their own) end at about
        // -convergenceShift.
        const MatchPoint& centre = matchTable.points[(matchTable.count - 1) / 2];
        ASSERT_EQ(probes[(matchTable.count - 1) / 2].leftX, 0.0);
        ASSERT_EQ(probes[(matchTable.count - 1) / 2].leftY, 0.0);
        EXPECT_LT(std::fabs((centre.rightX - centre.leftX) + alignmentParams.convergenceShift), 1.5) << c.what;
    }
}

TEST_F(Estimation, CornerMapping) {
    struct Corner {
        double x, y;
    };
    struct Case {
        const char* what;
        AlignmentParams params;
        Corner left[4];
        Corner right[4];
    };
    const Case cases[] = {
        {"all fields 0: only the keystone quantisation moves x",
         AlignmentParams{},
         {{-960.0009765625, -540}, {959.9990234375, -540}, {959.9990234375, 540}, {-960.0009765625, 540}},
         {{-960.0009765625, -540}, {959.9990234375, -540}, {959.9990234375, 540}, {-960.0009765625, 540}}},
        {"verticalShift 3, convergenceShift 12 move the right view only",
         AlignmentParams{12, 3, 0, 0, 0, 0, 0, 0, 0, 0},
         {{-960.0009765625, -540}, {959.9990234375, -540}, {959.9990234375, 540}, {-960.0009765625, 540}},
         {{-972.0009765625, -537}, {947.9990234375, -537}, {947.9990234375, 543}, {-972.0009765625, 543}}},
    };
    for (const Case& c : cases) {
        alignmentParams = c.params;
        matchTable.count = 7000;
        matchTable.points[2].rejected = 1;
        mapFrameCorners();
        ASSERT_EQ(matchTable.count, 4) << c.what;
        for (int i = 0; i < 4; ++i) {
            const MatchPoint& p = matchTable.points[i];
            EXPECT_EQ(p.rejected, 0) << c.what;
            EXPECT_EQ(p.leftX, c.left[i].x) << c.what << ", corner " << i;
            EXPECT_EQ(p.leftY, c.left[i].y) << c.what << ", corner " << i;
            EXPECT_EQ(p.rightX, c.right[i].x) << c.what << ", corner " << i;
            EXPECT_EQ(p.rightY, c.right[i].y) << c.what << ", corner " << i;
        }
    }
}

// An odd frame starts from the integer halves, and a second call repeats
// the first bit for bit.
TEST_F(Estimation, CornerMappingOddFrameAndRepeat) {
    frameWidth = 1921;
    frameHeight = 1081;
    alignmentParams = AlignmentParams{-7, 2, 4, -3, -12, 12, 5, -5, 3, -4};
    fillTable({MatchPoint{0, -960, -540, -960, -540}, MatchPoint{0, 960, -540, 960, -540},
               MatchPoint{0, 960, 540, 960, 540}, MatchPoint{0, -960, 540, -960, 540}});
    applyAlignmentToTable();
    MatchPoint expected[4];
    for (int i = 0; i < 4; ++i) expected[i] = matchTable.points[i];

    for (int call = 0; call < 2; ++call) {
        matchTable.count = call == 0 ? 0 : 4;
        mapFrameCorners();
        ASSERT_EQ(matchTable.count, 4);
        for (int i = 0; i < 4; ++i) {
            const MatchPoint& p = matchTable.points[i];
            EXPECT_EQ(p.leftX, expected[i].leftX) << "call " << call << ", corner " << i;
            EXPECT_EQ(p.leftY, expected[i].leftY) << "call " << call << ", corner " << i;
            EXPECT_EQ(p.rightX, expected[i].rightX) << "call " << call << ", corner " << i;
            EXPECT_EQ(p.rightY, expected[i].rightY) << "call " << call << ", corner " << i;
        }
    }
    EXPECT_EQ(keystoneAngles.horizontalLeft, 12);  // the stored negation undone
    EXPECT_EQ(keystoneAngles.verticalRight, -5);
}

}  // namespace

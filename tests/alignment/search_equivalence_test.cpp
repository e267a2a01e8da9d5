// The fast searches against the plain serial ones on many random tables: the
// chosen trials (and so the keystone pairs) must be identical.
#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "alignment/correction_units.h"
#include "alignment/disparity.h"
#include "alignment/keystone.h"
#include "alignment/search_plain.h"
#include "alignment_fixture.h"

namespace {

using SearchEquivalence = AlignmentRecords;

struct TableShape {
    int count;
    int width, height;
    int correctRightOnly;
    double rejectShare;
    int special;  // 0 random; 1 identical views; 2 y all 0; 3 one huge record; 4 one NaN
};

// Random points over the frame; the right view turned, scaled and shifted a
// little, with noise, so that the minima fall at varied trials.
void fillTable(const TableShape& shape, std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(-0.5, 0.5);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    const double angle = tenthsToRadians((int)(rng() % 81) - 40);
    const double scale = 1.0 + 0.04 * unit(rng);
    const double dy = 20.0 * unit(rng);
    const double noise = 3.0 * share(rng);
    matchTable.count = 0;
    for (int r = 0; r < shape.count; ++r) {
        const double x = shape.width * unit(rng);
        const double y = shape.height * unit(rng);
        double rx = (x * std::cos(angle) - y * std::sin(angle)) * scale + noise * unit(rng);
        double ry = (y * std::cos(angle) + x * std::sin(angle)) * scale + dy + noise * unit(rng);
        if (shape.special == 1) {
            rx = x;
            ry = y;
        }
        AlignmentRecords::addRecord(x, shape.special == 2 ? 0.0 : y, rx,
                                    shape.special == 2 ? 0.0 : ry,
                                    share(rng) < shape.rejectShare ? 1 : 0);
    }
    if (shape.count > 0 && shape.special == 3) {
        matchTable.points[shape.count / 2] = MatchPoint{0, 3e9, -4e12, 2e9, 5e11};
    }
    if (shape.count > 0 && shape.special == 4) {
        matchTable.points[shape.count / 2].rightY = NAN;
        matchTable.points[shape.count / 2].rejected = 0;
    }
}

void expectSameResults(const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(searchRotation(), searchRotationPlain());
    EXPECT_EQ(searchScale(), searchScalePlain());
    keystoneAngles = KeystoneAngles{1, 2, 3, 4};
    searchVerticalKeystone();
    searchHorizontalKeystone();
    const KeystoneAngles fast = keystoneAngles;
    keystoneAngles = KeystoneAngles{1, 2, 3, 4};
    searchVerticalKeystonePlain();
    searchHorizontalKeystonePlain();
    EXPECT_EQ(fast.verticalLeft, keystoneAngles.verticalLeft);
    EXPECT_EQ(fast.verticalRight, keystoneAngles.verticalRight);
    EXPECT_EQ(fast.horizontalLeft, keystoneAngles.horizontalLeft);
    EXPECT_EQ(fast.horizontalRight, keystoneAngles.horizontalRight);
}

TEST_F(SearchEquivalence, RandomTables) {
    std::mt19937 rng(20240611);
    const int frames[][2] = {{1920, 1080}, {1919, 1081}, {1282, 1110}, {641, 479}, {3, 2}};
    for (int round = 0; round < 40; ++round) {
        TableShape shape;
        // Mostly small and mid-sized tables, some at full capacity.
        const int pick = (int)(rng() % 4);
        shape.count = pick == 0 ? (int)(rng() % 70)
                    : pick == 1 ? (int)(rng() % 1500)
                    : pick == 2 ? (int)(rng() % (kMatchTableCapacity + 1))
                                : kMatchTableCapacity;
        const int* frame = frames[rng() % 5];
        shape.width = frame[0];
        shape.height = frame[1];
        shape.correctRightOnly = (int)(rng() % 2);
        shape.rejectShare = (rng() % 3) * 0.2;
        shape.special = round < 30 ? 0 : (round % 5);
        fillTable(shape, rng);
        frameWidth = shape.width;
        frameHeight = shape.height;
        runSettings.correctRightOnly = shape.correctRightOnly;
        expectSameResults("round " + std::to_string(round) + " count " +
                          std::to_string(shape.count) + " special " +
                          std::to_string(shape.special));
    }
}

TEST_F(SearchEquivalence, MinimumAfterApplyingIsStable) {
    // After each search the driver applies its result; the next searches then
    // see a flat cost surface near 0, where ties between trials are likely.
    std::mt19937 rng(7);
    TableShape shape{kMatchTableCapacity, 1920, 1080, 0, 0.2, 0};
    fillTable(shape, rng);
    for (int pass = 0; pass < 3; ++pass) {
        applyRotation(searchRotation());
        applyScale(searchScale());
        searchVerticalKeystone();
        applyVerticalKeystone();
        searchHorizontalKeystone();
        applyHorizontalKeystone();
        shiftRightY(meanVerticalDisparity());
        expectSameResults("pass " + std::to_string(pass));
    }
}

}  // namespace

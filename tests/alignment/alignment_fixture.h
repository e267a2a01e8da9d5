// Shared set-up for the alignment tests: every test starts from an empty match
// table, a 1920 x 1080 frame, both-view corrections and zero keystone angles.
#pragma once

#include <gtest/gtest.h>

#include "alignment/keystone.h"
#include "matching/match_table.h"
#include "workflow/run_settings.h"

struct AlignmentRecords : ::testing::Test {
    void SetUp() override {
        matchTable.count = 0;
        for (int r = 0; r < kMatchTableCapacity; ++r) {
            matchTable.points[r] = MatchPoint{0, 0.0, 0.0, 0.0, 0.0};
        }
        frameWidth = 1920;
        frameHeight = 1080;
        runSettings.correctRightOnly = 0;
        keystoneAngles = KeystoneAngles{0, 0, 0, 0};
    }
    void TearDown() override { SetUp(); }

    static void addRecord(double leftX, double leftY, double rightX, double rightY,
                          int rejected = 0) {
        matchTable.points[matchTable.count++] = MatchPoint{rejected, leftX, leftY, rightX, rightY};
    }
};

/*
 * Checks that writeMatchReport turns the shared matchTable, with frameWidth and frameHeight, into
 * a CSV file: a six-line head giving the algorithm, time, frame size and record count, then one
 * row per record. Each test sets those globals before the call and compares the file's bytes with
 * the expected text.
 */
#include "matching/match_report.h"

#include <string>

#include <gtest/gtest.h>

#include "matching/match_table.h"
#include "support/test_support.h"
#include "workflow/run_settings.h"

namespace {

const std::string kHead6 = "NO,NG Flag,Left(X),Left(Y),Right(X),Right(Y),Delta(X),Delta(Y)\n";

TEST(MatchReport, WritesHeadAndRowsByteForByte) {
    struct Case {
        const char* name;
        int count;
        std::string expected;
    };
    frameWidth = 1919;
    frameHeight = 1079;
    // Delta is right minus left: -955.25 - (-959.5) = 4.25 in X and -540 - (-539.5) = -0.5 in Y.
    matchTable.points[0] = {0, -959.5, -539.5, -955.25, -540.0};
    matchTable.points[1] = {1, 3.14159265, 1234567.25, 0.000012, 0.0};
    const Case cases[] = {
        {"empty table: six lines, no row", 0,
         "SIFT\n0mS\nWidth : 1919\nHeight : 1079\nFind Points : 0\n" + kHead6},
        {"one record, trailing comma", 1,
         "SIFT\n0mS\nWidth : 1919\nHeight : 1079\nFind Points : 1\n" + kHead6 +
             "1,0,-959.5,-539.5,-955.25,-540,4.25,-0.5,\n"},
        // %g: six significant digits, exponent form for large and tiny values
        {"two records", 2,
         "SIFT\n0mS\nWidth : 1919\nHeight : 1079\nFind Points : 2\n" + kHead6 +
             "1,0,-959.5,-539.5,-955.25,-540,4.25,-0.5,\n"
             "2,1,3.14159,1.23457e+06,1.2e-05,0,-3.14158,-1.23457e+06,\n"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        // Both records stay filled, so count alone decides how many rows appear.
        matchTable.count = c.count;
        EXPECT_TRUE(writeMatchReport(folder.file("report.csv"))) << c.name;
        EXPECT_EQ(readFileBytes(folder.file("report.csv")), c.expected) << c.name;
    }
}

TEST(MatchReport, ReplacesAnExistingLongerFile) {
    TempFolder folder;
    const std::string path = folder.file("report.csv");
    // 5000 bytes outlast the new report, so any leftover tail would show unless the file is
    // truncated.
    writeFileBytes(path, std::string(5000, 'x'));
    frameWidth = 4;
    frameHeight = 2;
    matchTable.count = 0;
    EXPECT_TRUE(writeMatchReport(path));
    EXPECT_EQ(readFileBytes(path), "SIFT\n0mS\nWidth : 4\nHeight : 2\nFind Points : 0\n" + kHead6);
}

TEST(MatchReport, UnopenablePathReturnsFalseAndNamesTheFile) {
    TempFolder folder;
    // The parent folder does not exist, so opening fails and no file may be left behind.
    const std::string path = folder.file("missing/report.csv");
    matchTable.count = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeMatchReport(path));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_FALSE(fileExists(path));
}

}  // namespace

#include "matching/feature_matching.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "matching/match_table.h"
#include "support/test_support.h"
#include "workflow/run_settings.h"

namespace {

std::vector<cv::DMatch> neighbours(std::vector<float> distances) {
    std::vector<cv::DMatch> list;
    for (size_t i = 0; i < distances.size(); ++i) {
        list.push_back(cv::DMatch(/*queryIdx=*/0, /*trainIdx=*/static_cast<int>(i), distances[i]));
    }
    return list;
}

TEST(RatioTest, DecidesEachNeighbourList) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> distances;
        int accepted;
    };
    const Case cases[] = {
        {{30.0f, 40.0f}, 0},  // 0.75f * 40 is exactly 30: equality rejects
        {{29.9f, 40.0f}, 1},  // just below the ratio
        // 0.75f * 40.0000114f rounds in float to 30.0000076f itself: equal,
        // rejected; the same product in double lies above it and would accept.
        {{30.0000076f, 40.0000114f}, 0},
        {{0.0f, 0.0f}, 0},    // two identical neighbours: ambiguous
        {{10.0f}, 0},         // a single neighbour: nothing to compare with
        {{}, 0},              // no neighbour at all
        {{nan, 40.0f}, 0},    // a nearest distance that is not a number
        {{10.0f, nan}, 0},    // a second distance that is not a number
        {{1.0f, 2.0f, 0.5f}, 1},  // only the first two entries count
    };
    for (size_t row = 0; row < sizeof(cases) / sizeof(cases[0]); ++row) {
        const Case& c = cases[row];
        std::vector<cv::DMatch> accepted(3);  // stale content must be dropped
        const std::vector<std::vector<cv::DMatch>> lists = {neighbours(c.distances)};
        EXPECT_EQ(acceptRatioMatches(lists, accepted), c.accepted) << "row " << row;
        ASSERT_EQ(static_cast<int>(accepted.size()), c.accepted) << "row " << row;
        if (c.accepted == 1) {
            EXPECT_EQ(accepted[0].trainIdx, 0);  // the nearest neighbour is kept
        }
    }
}

TEST(RatioTest, KeepsNearestOfPassingListsInListOrder) {
    std::vector<std::vector<cv::DMatch>> lists = {
        {cv::DMatch(0, 5, 1.0f), cv::DMatch(0, 6, 9.0f)},
        {cv::DMatch(1, 7, 8.0f), cv::DMatch(1, 8, 9.0f)},  // rejected
        {cv::DMatch(2, 3, 2.0f), cv::DMatch(2, 4, 9.0f)},
    };
    std::vector<cv::DMatch> accepted;
    ASSERT_EQ(acceptRatioMatches(lists, accepted), 2);
    EXPECT_EQ(accepted[0].queryIdx, 0);
    EXPECT_EQ(accepted[0].trainIdx, 5);
    EXPECT_EQ(accepted[1].queryIdx, 2);
    EXPECT_EQ(accepted[1].trainIdx, 3);
}

TEST(MatchTableFill, MapsScaledPositionsToCentreOriginFullResolution) {
    struct Case {
        int width, height;
        double scale;
        cv::Point2f left, right;
        double leftX, leftY, rightX, rightY;
    };
    const Case cases[] = {
        // 1920x1080 previewed at 800 px wide: the centre of the copy maps to the origin
        {1920, 1080, 800.0 / 1920, {400.0f, 225.0f}, {0.0f, 0.0f}, 0.0, 0.0, -960.0, -540.0},
        // odd sizes: the centre lies between pixels, exact halves
        {1919, 1079, 800.0 / 1919, {0.0f, 0.0f}, {0.0f, 0.0f}, -959.5, -539.5, -959.5, -539.5},
        // a small frame enlarged by 2
        {400, 300, 2.0, {200.0f, 150.0f}, {0.0f, 0.0f}, -100.0, -75.0, -200.0, -150.0},
        // fractional key point positions, scale 1
        {100, 50, 1.0, {10.25f, 40.5f}, {99.75f, 0.125f}, -39.75, 15.5, 49.75, -24.875},
    };
    for (const Case& c : cases) {
        frameWidth = c.width;
        frameHeight = c.height;
        // The matched key points sit at other positions than the unmatched ones,
        // so a swapped or shifted index shows.
        const std::vector<cv::KeyPoint> leftKeys = {cv::KeyPoint(cv::Point2f(7.0f, 7.0f), 1.0f),
                                                    cv::KeyPoint(c.left, 1.0f)};
        const std::vector<cv::KeyPoint> rightKeys = {cv::KeyPoint(c.right, 1.0f),
                                                     cv::KeyPoint(cv::Point2f(3.0f, 3.0f), 1.0f)};
        matchTable.points[0].rejected = 1;
        fillMatchTable({cv::DMatch(/*queryIdx=*/1, /*trainIdx=*/0, 1.0f)}, leftKeys, rightKeys, c.scale);
        ASSERT_EQ(matchTable.count, 1) << c.width << "x" << c.height;
        EXPECT_EQ(matchTable.points[0].rejected, 0);
        EXPECT_EQ(matchTable.points[0].leftX, c.leftX) << c.width << "x" << c.height;
        EXPECT_EQ(matchTable.points[0].leftY, c.leftY) << c.width << "x" << c.height;
        EXPECT_EQ(matchTable.points[0].rightX, c.rightX) << c.width << "x" << c.height;
        EXPECT_EQ(matchTable.points[0].rightY, c.rightY) << c.width << "x" << c.height;
    }
}

TEST(MatchTableFill, EmptyAcceptedListEmptiesTheTable) {
    matchTable.count = 5;
    fillMatchTable({}, {}, {}, 1.0);
    EXPECT_EQ(matchTable.count, 0);
}

// Neighbour lists in which every seventh list fails the ratio test, until
// `wanted` lists pass. Left key point i sits at (i % 1000, i / 1000), right key
// point i at (i % 1000 + 0.5, i / 1000); list i pairs left i with right i.
struct ManyMatches {
    std::vector<std::vector<cv::DMatch>> lists;
    std::vector<cv::KeyPoint> leftKeys, rightKeys;
    std::vector<int> passingLists;  // indices of the passing lists, in order
};

ManyMatches manyMatches(int wanted) {
    ManyMatches m;
    for (int i = 0; static_cast<int>(m.passingLists.size()) < wanted; ++i) {
        const bool passes = i % 7 != 3;
        const float x = static_cast<float>(i % 1000);
        const float y = static_cast<float>(i / 1000);
        m.leftKeys.push_back(cv::KeyPoint(cv::Point2f(x, y), 1.0f));
        m.rightKeys.push_back(cv::KeyPoint(cv::Point2f(x + 0.5f, y), 1.0f));
        m.rightKeys.push_back(cv::KeyPoint(cv::Point2f(-1.0f, -1.0f), 1.0f));  // the second neighbour
        m.lists.push_back({cv::DMatch(i, 2 * i, passes ? 1.0f : 9.0f), cv::DMatch(i, 2 * i + 1, 10.0f)});
        if (passes) {
            m.passingLists.push_back(i);
        }
    }
    return m;
}

TEST(RecordMatches, StoresAtMostTenThousandAndReportsAll) {
    struct Case {
        int accepted;
        int count;
    };
    const Case cases[] = {
        {10001, 10000},  // beyond capacity: the first 10,000 are kept, the message counts all
        {10000, 10000},  // exactly full: the last one is stored too
        {9999, 9999},
    };
    frameWidth = 2000;
    frameHeight = 100;
    for (const Case& c : cases) {
        const ManyMatches m = manyMatches(c.accepted);
        std::vector<cv::DMatch> accepted;
        testing::internal::CaptureStdout();
        const int number = recordMatches(m.lists, m.leftKeys, m.rightKeys, /*scale=*/1.0, accepted);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(number, c.accepted);
        EXPECT_EQ(static_cast<int>(accepted.size()), c.accepted);
        EXPECT_EQ(out, "Algorythm(SIFT) Number of detections(" + std::to_string(c.accepted) + ")\n");
        ASSERT_EQ(matchTable.count, c.count);
        for (int j : {0, 1, 2, 3, c.count - 1}) {
            const int i = m.passingLists[j];
            EXPECT_EQ(matchTable.points[j].leftX, (i % 1000) - 1000.0) << "record " << j;
            EXPECT_EQ(matchTable.points[j].leftY, (i / 1000) - 50.0) << "record " << j;
            EXPECT_EQ(matchTable.points[j].rightX, (i % 1000) + 0.5 - 1000.0) << "record " << j;
            EXPECT_EQ(matchTable.points[j].rightY, (i / 1000) - 50.0) << "record " << j;
        }
    }
}

int siftKeyCount(const cv::Mat& image) {
    std::vector<cv::KeyPoint> keys;
    cv::SIFT::create(/*nfeatures=*/0, /*nOctaveLayers=*/3, /*contrastThreshold=*/0.04,
                     /*edgeThreshold=*/10.0, /*sigma=*/1.6)
        ->detect(image, keys);
    return static_cast<int>(keys.size());
}

// A soft blob with a brighter spot on its right: one key point with a single
// dominant orientation (a round blob gives several orientations, hence several
// key points).
cv::Mat singleKeyImage() {
    cv::Mat image(64, 64, CV_8UC3, cv::Scalar::all(0));
    cv::circle(image, {32, 32}, /*radius=*/4, cv::Scalar::all(200), /*thickness=*/-1, cv::LINE_8);
    cv::circle(image, {38, 32}, /*radius=*/1, cv::Scalar::all(255), /*thickness=*/-1, cv::LINE_8);
    cv::GaussianBlur(image, image, cv::Size(0, 0), /*sigmaX=*/2.0);
    return image;
}

TEST(ExtractMatches, TooFewKeyPointsGiveAnEmptyTable) {
    const cv::Mat blank(64, 64, CV_8UC3, cv::Scalar::all(90));
    const cv::Mat textured = texturedImage(64, 64, /*seed=*/3);
    const cv::Mat single = singleKeyImage();
    ASSERT_EQ(siftKeyCount(blank), 0);
    ASSERT_GE(siftKeyCount(textured), 2);
    ASSERT_EQ(siftKeyCount(single), 1);
    struct Case {
        const char* name;
        cv::Mat left, right;
    };
    const Case cases[] = {
        {"both blank", blank, blank},
        {"left blank", blank, textured},
        {"right blank", textured, blank},
        {"one key point on the right", textured, single},
        // Too low for any key point; the descriptor pyramid of so small a
        // view must not be built.
        {"views 2 pixels high", texturedImage(800, 2, /*seed=*/4), texturedImage(800, 2, /*seed=*/5)},
        {"views 1 pixel wide", texturedImage(1, 800, /*seed=*/6), texturedImage(1, 800, /*seed=*/7)},
    };
    frameWidth = 64;
    frameHeight = 64;
    for (const Case& c : cases) {
        matchTable.count = 7;
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(extractMatches(c.left, c.right, /*scale=*/1.0)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Algorythm(SIFT) Number of detections(0)\n") << c.name;
        EXPECT_EQ(matchTable.count, 0) << c.name;
    }
}

TEST(ExtractMatches, RectifiedPhotoPairGivesManyLevelMatches) {
    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    const cv::Mat left = cv::imread(data + "aloeL.jpg", cv::IMREAD_COLOR);
    const cv::Mat right = cv::imread(data + "aloeR.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(left.empty());
    ASSERT_FALSE(right.empty());
    frameWidth = left.cols;
    frameHeight = left.rows;
    const double scale = std::min(800.0 / left.rows, 800.0 / left.cols);
    cv::Mat leftCopy, rightCopy;
    cv::resize(left, leftCopy, cv::Size(), scale, scale, cv::INTER_LINEAR);
    cv::resize(right, rightCopy, cv::Size(), scale, scale, cv::INTER_LINEAR);
    const cv::Mat leftBefore = leftCopy.clone();
    const cv::Mat rightBefore = rightCopy.clone();

    testing::internal::CaptureStdout();
    extractMatches(leftCopy, rightCopy, scale);
    const std::string out = testing::internal::GetCapturedStdout();

    // The exact number, recorded here with the detector's parameters (0
    // features wanted, 3 octave layers, contrast 0.04, edge 10, sigma 1.6):
    // a change to any of them moves it.
    EXPECT_EQ(out, "Algorythm(SIFT) Number of detections(4325)\n");
    ASSERT_GE(matchTable.count, 300);
    std::vector<double> vertical;
    for (int i = 0; i < matchTable.count; ++i) {
        const MatchPoint& p = matchTable.points[i];
        EXPECT_EQ(p.rejected, 0);
        // Full-resolution, centre-origin coordinates stay inside the frame.
        EXPECT_LE(std::abs(p.leftX), frameWidth * 0.5);
        EXPECT_LE(std::abs(p.leftY), frameHeight * 0.5);
        vertical.push_back(std::abs(p.rightY - p.leftY));
    }
    std::nth_element(vertical.begin(), vertical.begin() + vertical.size() / 2, vertical.end());
    EXPECT_LT(vertical[vertical.size() / 2], 1.0);  // the pair is rectified
    EXPECT_TRUE(imagesNear(leftCopy, leftBefore, 0));
    EXPECT_TRUE(imagesNear(rightCopy, rightBefore, 0));
}

// The neighbour search's trees are drawn at random from the calling thread's
// generator: a matching done again, after anything else drew from it (a
// step redone after a shortage of memory), must give the same table.
TEST(ExtractMatches, RedoneMatchingGivesTheSameTable) {
    // Enough key points (a few thousand) for the approximate search to
    // depend on its trees.
    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    cv::Mat left, right;
    cv::resize(cv::imread(data + "aloeL.jpg", cv::IMREAD_COLOR), left, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::resize(cv::imread(data + "aloeR.jpg", cv::IMREAD_COLOR), right, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    frameWidth = left.cols;
    frameHeight = left.rows;
    struct Matching {
        std::string out;
        std::vector<MatchPoint> points;
    };
    const auto match = [&left, &right] {
        testing::internal::CaptureStdout();
        extractMatches(left, right, /*scale=*/1.0);
        Matching m{testing::internal::GetCapturedStdout(), {}};
        m.points.assign(matchTable.points, matchTable.points + matchTable.count);
        return m;
    };
    const Matching first = match();
    ASSERT_GE(first.points.size(), 20u) << first.out;
    cv::theRNG() = cv::RNG(/*state=*/12345);
    const Matching second = match();
    EXPECT_EQ(second.out, first.out);
    ASSERT_EQ(second.points.size(), first.points.size());
    for (size_t j = 0; j < first.points.size(); ++j) {
        const MatchPoint& a = first.points[j];
        const MatchPoint& b = second.points[j];
        EXPECT_TRUE(a.leftX == b.leftX && a.leftY == b.leftY && a.rightX == b.rightX && a.rightY == b.rightY)
            << "record " << j;
    }
}

}  // namespace

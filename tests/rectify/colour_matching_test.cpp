#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "rectify/colour_matching.h"
#include "support/test_support.h"

namespace {

// A one-row view whose three channels all hold the given values.
cv::Mat greyRow(const std::vector<int>& values) {
    cv::Mat m(1, static_cast<int>(values.size()), CV_8UC3);
    for (size_t i = 0; i < values.size(); ++i) m.at<cv::Vec3b>(0, static_cast<int>(i)) = cv::Vec3b(values[i], values[i], values[i]);
    return m;
}

std::vector<int> channelValues(const cv::Mat& m, int channel) {
    std::vector<int> v;
    for (int x = 0; x < m.cols; ++x) v.push_back(m.at<cv::Vec3b>(0, x)[channel]);
    return v;
}

TEST(MatchColours, OneChannelExamples) {
    struct Case {
        std::vector<int> reference, target, matched, smoothed;
    };
    const Case cases[] = {
        // Two levels onto two levels.
        {{10, 10, 10, 10, 10, 20, 20, 20, 20, 20}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1},
         {10, 10, 10, 10, 10, 20, 20, 20, 20, 20}, {10, 10, 10, 10, 10, 20, 20, 20, 20, 20}},
        // The lowest target value takes the lowest reference value, however rare.
        {{10, 20, 20, 20, 20, 20, 20, 20, 20, 20}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1},
         {10, 10, 10, 10, 10, 20, 20, 20, 20, 20}, {10, 10, 10, 10, 10, 20, 20, 20, 20, 20}},
        // A target of one value takes the reference's lowest value.
        {{7, 9, 200, 30}, {5, 5, 5, 5}, {7, 7, 7, 7}, {7, 7, 7, 7}},
        // A reference of one value: every target pixel takes it.
        {{33, 33, 33}, {1, 90, 250}, {33, 33, 33}, {33, 90, 250}},
        // The smoothed matcher ramps between the mapped values.
        {{100, 100, 100, 200}, {0, 1, 2, 3}, {100, 100, 100, 200}, {100, 133, 166, 200}},
        // Values the target lacks map to themselves before the ramps.
        {{42, 42, 42, 42}, {0, 17, 99, 255}, {42, 42, 42, 42}, {42, 42, 99, 254}},
    };
    for (const Case& c : cases) {
        const cv::Mat reference = greyRow(c.reference);
        cv::Mat target = greyRow(c.target);
        cv::Mat smoothedTarget = target.clone();
        matchColours(reference, target);
        matchColoursSmoothed(reference, smoothedTarget);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_EQ(channelValues(target, ch), c.matched);
            EXPECT_EQ(channelValues(smoothedTarget, ch), c.smoothed);
        }
        EXPECT_TRUE(imagesNear(reference, greyRow(c.reference), 0));  // reference only read
    }
}

TEST(MatchColours, ChannelsAreMatchedIndependently) {
    cv::Mat reference(1, 4, CV_8UC3);
    cv::Mat target(1, 4, CV_8UC3);
    const int ref[3][4] = {{7, 9, 200, 30}, {100, 100, 100, 200}, {5, 5, 5, 5}};
    const int tgt[3][4] = {{5, 5, 5, 5}, {0, 1, 2, 3}, {9, 8, 7, 6}};
    for (int x = 0; x < 4; ++x) {
        reference.at<cv::Vec3b>(0, x) = cv::Vec3b(ref[0][x], ref[1][x], ref[2][x]);
        target.at<cv::Vec3b>(0, x) = cv::Vec3b(tgt[0][x], tgt[1][x], tgt[2][x]);
    }
    matchColours(reference, target);
    EXPECT_EQ(channelValues(target, 0), (std::vector<int>{7, 7, 7, 7}));
    EXPECT_EQ(channelValues(target, 1), (std::vector<int>{100, 100, 100, 200}));
    EXPECT_EQ(channelValues(target, 2), (std::vector<int>{5, 5, 5, 5}));
}

TEST(MatchColours, UnchangedCases) {
    const cv::Mat image = texturedImage(17, 9, 3);
    // Equal content: every value maps to itself.
    cv::Mat same = image.clone();
    matchColours(image, same);
    EXPECT_TRUE(imagesNear(same, image, 0));
    // Different sizes (rows, then columns): both matchers leave the target.
    for (const cv::Mat& reference : {texturedImage(17, 8, 4), texturedImage(16, 9, 4)}) {
        cv::Mat target = image.clone();
        matchColours(reference, target);
        matchColoursSmoothed(reference, target);
        EXPECT_TRUE(imagesNear(target, image, 0));
    }
    // Empty views of the same size.
    cv::Mat empty;
    matchColours(cv::Mat(), empty);
    EXPECT_TRUE(empty.empty());
}

TEST(MatchColours, RegionViewsChangeOnlyTheirOwnPixels) {
    const cv::Mat reference = texturedImage(20, 6, 8);
    cv::Mat sideBySide = texturedImage(41, 6, 9);
    const cv::Mat before = sideBySide.clone();
    cv::Mat half = sideBySide(cv::Rect(20, 0, 20, 6));
    cv::Mat copy = half.clone();
    matchColours(reference, half);
    matchColours(reference, copy);
    EXPECT_TRUE(imagesNear(half, copy, 0));
    EXPECT_FALSE(imagesNear(half, before(cv::Rect(20, 0, 20, 6)), 0));
    EXPECT_TRUE(imagesNear(sideBySide(cv::Rect(0, 0, 20, 6)), before(cv::Rect(0, 0, 20, 6)), 0));
    EXPECT_TRUE(imagesNear(sideBySide.col(40), before.col(40), 0));
}

TEST(FillMappingGaps, Examples) {
    struct Case {
        std::vector<int> head;  // first entries; the last one repeats to index 255
        std::vector<int> expectedHead;
    };
    const Case cases[] = {
        {{0, 0, 0, 3, 3, 5}, {0, 1, 2, 3, 4, 5}},  // runs ramped, the last run flat
        {{0, 10, 4, 12}, {0, 10, 11, 12}},         // running maximum, then a ramp
    };
    for (const Case& c : cases) {
        int mapping[256];
        for (int t = 0; t < 256; ++t) mapping[t] = t < static_cast<int>(c.head.size()) ? c.head[t] : c.head.back();
        fillMappingGaps(mapping);
        for (int t = 0; t < 256; ++t) {
            const int expected = t < static_cast<int>(c.expectedHead.size()) ? c.expectedHead[t] : c.expectedHead.back();
            ASSERT_EQ(mapping[t], expected) << "entry " << t;
        }
    }
}

TEST(BuildLevelMapping, WritesUpToTheHighestTargetValueOnly) {
    int target[256] = {0};
    int reference[256] = {0};
    target[3] = 2;
    target[9] = 2;
    reference[50] = 1;
    reference[60] = 3;
    int mapping[256];
    for (int& m : mapping) m = -1;
    buildLevelMapping(target, reference, mapping);
    for (int t = 0; t <= 3; ++t) EXPECT_EQ(mapping[t], 50) << t;
    for (int t = 4; t <= 9; ++t) EXPECT_EQ(mapping[t], 60) << t;
    for (int t = 10; t < 256; ++t) ASSERT_EQ(mapping[t], -1) << t;
}

TEST(BuildLevelMapping, UnequalTotalsStayInsideTheTables) {
    int mapping[256];
    // Reference total above the target's: the walk stops at the last entry.
    int target[256] = {0};
    int reference[256] = {0};
    target[0] = 1;
    reference[5] = 10;
    for (int& m : mapping) m = -1;
    buildLevelMapping(target, reference, mapping);
    for (int t = 0; t < 256; ++t) ASSERT_EQ(mapping[t], 5) << t;
    // Target total above the reference's: values not reached keep their entries.
    int target2[256] = {0};
    int reference2[256] = {0};
    target2[0] = 10;
    target2[200] = 5;
    reference2[3] = 10;
    for (int& m : mapping) m = -1;
    buildLevelMapping(target2, reference2, mapping);
    EXPECT_EQ(mapping[0], 3);
    EXPECT_EQ(mapping[1], -1);
    EXPECT_EQ(mapping[200], -1);
}

}  // namespace

#include <climits>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "rectify/anaglyph.h"
#include "support/test_support.h"

namespace {

const cv::Vec3b kUntouched(7, 8, 9);

cv::Mat filledCanvas(int rows, int cols) { return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(7, 8, 9)); }

// Grey level of one pixel as the previews define it, for the expected canvases.
int expectedLuminance(const cv::Vec3b& p) {
    return static_cast<int>(0.114 * p[0] + (0.587 * p[1] + 0.299 * p[2]));
}

TEST(ComposeAnaglyph, LuminanceOfSinglePixels) {
    struct Case {
        int b, g, r, luminance;
    };
    const Case cases[] = {
        {0, 0, 0, 0},         // black
        {1, 1, 1, 0},         // 0.99999... truncated
        {2, 2, 2, 1},         // one below its level
        {3, 3, 3, 3},         // exact
        {128, 128, 128, 127}, // one below
        {200, 200, 200, 200}, // exact
        {254, 254, 254, 253}, // one below
        {255, 255, 255, 255}, // white stays white
        {255, 0, 0, 29},      // pure blue
        {0, 255, 0, 149},     // pure green
        {0, 0, 255, 76},      // pure red
    };
    for (const Case& c : cases) {
        cv::Mat left(1, 1, CV_8UC3, cv::Scalar(c.b, c.g, c.r));
        cv::Mat right(1, 1, CV_8UC3, cv::Scalar(c.r, c.b, c.g));  // another pixel for blue/green
        cv::Mat canvas = filledCanvas(1, 1);
        composeAnaglyph(left, right, canvas, 0, 0);
        const cv::Vec3b out = canvas.at<cv::Vec3b>(0, 0);
        EXPECT_EQ(out[2], c.luminance) << c.b << "," << c.g << "," << c.r;
        // The right view's luminance lands in blue and green.
        EXPECT_EQ(out[0], expectedLuminance(right.at<cv::Vec3b>(0, 0)));
        EXPECT_EQ(out[1], out[0]);
    }
}

TEST(ComposeAnaglyph, SixtyFiveGreyLevelsComeOutOneLower) {
    cv::Mat grey(1, 256, CV_8UC3);
    for (int v = 0; v < 256; ++v) grey.at<cv::Vec3b>(0, v) = cv::Vec3b(v, v, v);
    cv::Mat canvas = filledCanvas(1, 256);
    composeAnaglyph(grey, grey, canvas, 0, 0);
    int lower = 0;
    int equal = 0;
    for (int v = 0; v < 256; ++v) {
        const int level = canvas.at<cv::Vec3b>(0, v)[2];
        if (level == v - 1) ++lower;
        if (level == v) ++equal;
    }
    EXPECT_EQ(lower, 65);
    EXPECT_EQ(equal, 191);
}

TEST(ComposeAnaglyph, OffsetsWriteOnlyWhereBothPixelsExist) {
    struct Case {
        int rows, cols, dx, dy;
    };
    const Case cases[] = {
        {5, 6, 0, 0},          // every pixel written
        {5, 6, 1, 0},          // last column kept
        {5, 6, -1, 0},         // first column kept
        {5, 6, 2, -2},         // last two columns, first two rows kept
        {5, 6, -2, 1},         // first two columns, last row kept
        {3, 4, 0, 2},          // only row 0, from the left view's row 2
        {5, 6, 6, 0},          // dx = cols: nothing
        {5, 6, -6, 0},         // dx = -cols: nothing
        {5, 6, 0, 5},          // dy = rows: nothing
        {5, 6, 0, -7},         // beyond the rows: nothing
        {5, 6, INT_MIN, 0},    // extreme offsets are harmless
        {5, 6, INT_MAX, INT_MIN},
    };
    for (const Case& c : cases) {
        const cv::Mat left = texturedImage(c.cols, c.rows, 11);
        const cv::Mat right = texturedImage(c.cols, c.rows, 12);
        cv::Mat canvas = filledCanvas(c.rows, c.cols);
        composeAnaglyph(left, right, canvas, c.dx, c.dy);
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                const long long lx = static_cast<long long>(x) + c.dx;
                const long long ly = static_cast<long long>(y) + c.dy;
                cv::Vec3b expected = kUntouched;
                if (lx >= 0 && lx < c.cols && ly >= 0 && ly < c.rows) {
                    const int cyan = expectedLuminance(right.at<cv::Vec3b>(y, x));
                    const int red = expectedLuminance(left.at<cv::Vec3b>(static_cast<int>(ly), static_cast<int>(lx)));
                    expected = cv::Vec3b(cyan, cyan, red);
                }
                ASSERT_EQ(canvas.at<cv::Vec3b>(y, x), expected)
                    << "dx " << c.dx << " dy " << c.dy << " at (" << x << "," << y << ")";
            }
        }
    }
}

TEST(ComposeAnaglyph, ViewsOfDifferentSizesLeaveTheCanvas) {
    const cv::Mat left = texturedImage(10, 10, 1);
    const cv::Mat right = texturedImage(11, 10, 2);  // 11 columns, 10 rows
    for (int dx : {0, 1, -3}) {
        cv::Mat canvas = filledCanvas(12, 12);
        composeAnaglyph(left, right, canvas, dx, 0);
        EXPECT_TRUE(imagesNear(canvas, filledCanvas(12, 12), 0));
    }
}

TEST(ComposeAnaglyph, RegionViewsAndLargerCanvas) {
    // Halves of a side-by-side image, drawn into the top-left part of a larger
    // canvas, give what continuous copies give in a canvas of their size.
    const cv::Mat sideBySide = texturedImage(2 * 9 + 1, 7, 5);
    const cv::Mat left = sideBySide(cv::Rect(0, 0, 9, 7));
    const cv::Mat right = sideBySide(cv::Rect(9, 0, 9, 7));
    cv::Mat big = filledCanvas(10, 13);
    composeAnaglyph(left, right, big, 1, -1);
    cv::Mat small = filledCanvas(7, 9);
    composeAnaglyph(left.clone(), right.clone(), small, 1, -1);
    cv::Mat expected = filledCanvas(10, 13);
    small.copyTo(expected(cv::Rect(0, 0, 9, 7)));
    EXPECT_TRUE(imagesNear(big, expected, 0));  // nothing outside the views' area changed
}

}  // namespace

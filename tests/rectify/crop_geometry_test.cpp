#include <cmath>

#include <gtest/gtest.h>

#include "matching/match_table.h"
#include "rectify/crop_geometry.h"
#include "workflow/run_settings.h"

namespace {

TEST(CropRectangle, KnownFrames) {
    struct Case {
        int frameWidth, frameHeight;
        CropBounds bounds;
        int keepCropSize;
        cv::Rect expected;
    };
    const Case cases[] = {
        // Wider than the frame's aspect: width shrinks to 586, left 27.3.
        {640, 360, {10.4f, 20.7f, 630.2f, 350.9f}, 0, cv::Rect(27, 20, 586, 330)},
        // Kept crop: the even cut of 619 x 330 at the truncated corner.
        {640, 360, {10.4f, 20.7f, 630.2f, 350.9f}, 1, cv::Rect(10, 20, 618, 330)},
        // Taller: height shrinks to 311, top moves to 28.25.
        {640, 360, {37.25f, 12.5f, 590.75f, 355.0f}, 0, cv::Rect(37, 28, 553, 311)},
        // Odd frame width, uncorrected corners: taller by a hair, top 0.5.
        {639, 360, {0.0f, 0.0f, 638.0f, 360.0f}, 0, cv::Rect(0, 0, 638, 359)},
        // The whole frame.
        {640, 360, {0.0f, 0.0f, 640.0f, 360.0f}, 0, cv::Rect(0, 0, 640, 360)},
        // Very narrow area: the aspect step leaves no row.
        {640, 360, {100.0f, 10.0f, 101.0f, 300.0f}, 0, cv::Rect(100, 155, 1, 0)},
        // Less than two pixels with the even cut: nothing left.
        {640, 360, {100.0f, 10.0f, 101.5f, 300.0f}, 1, cv::Rect(100, 10, 0, 290)},
        // Equal bounds pass the area test but give an empty crop.
        {640, 360, {50.0f, 10.0f, 50.0f, 300.0f}, 0, cv::Rect(50, 155, 0, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cropRectangle(c.bounds, c.frameWidth, c.frameHeight, c.keepCropSize), c.expected)
            << c.bounds.left << " " << c.bounds.top << " " << c.bounds.right << " " << c.bounds.bottom;
    }
}

TEST(CommonAreaBounds, InnermostCornerOfBothViewsDecides) {
    ViewCorners left = {{{3.5f, -2.0f}, {600.0f, 4.0f}, {630.5f, 350.0f}, {-1.0f, 362.0f}}};
    ViewCorners right = {{{1.0f, 6.5f}, {641.0f, -3.0f}, {620.25f, 370.0f}, {5.0f, 355.5f}}};
    const CropBounds b = commonAreaBounds(left, right, 640, 360);
    EXPECT_EQ(b.left, 5.0f);     // right view's bottom left
    EXPECT_EQ(b.top, 6.5f);      // right view's top left
    EXPECT_EQ(b.right, 600.0f);  // left view's top right
    EXPECT_EQ(b.bottom, 350.0f); // left view's bottom right
    EXPECT_TRUE(hasCommonArea(b));
    // Corners outside the frame are limited by it; a NaN corner never decides.
    ViewCorners wide = {{{-5.0f, -5.0f}, {700.0f, -5.0f}, {700.0f, 400.0f}, {NAN, 400.0f}}};
    const CropBounds f = commonAreaBounds(wide, wide, 640, 360);
    EXPECT_EQ(f.left, 0.0f);
    EXPECT_EQ(f.top, 0.0f);
    EXPECT_EQ(f.right, 640.0f);
    EXPECT_EQ(f.bottom, 360.0f);
    // Crossing by any amount fails the test; equal bounds pass.
    EXPECT_FALSE(hasCommonArea({10.0f, 0.0f, 9.999f, 5.0f}));
    EXPECT_FALSE(hasCommonArea({0.0f, 5.0f, 10.0f, 4.0f}));
    EXPECT_TRUE(hasCommonArea({10.0f, 5.0f, 10.0f, 5.0f}));
}

TEST(MappedCorners, IntegerHalfOfTheFrame) {
    const int savedWidth = frameWidth;
    const int savedHeight = frameHeight;
    const MatchPoint saved[4] = {matchTable.points[0], matchTable.points[1], matchTable.points[2], matchTable.points[3]};
    frameWidth = 639;
    frameHeight = 361;
    const double xs[4] = {-319, 319, 319, -319};
    const double ys[4] = {-180, -180, 180, 180};
    for (int i = 0; i < 4; ++i) matchTable.points[i] = {0, xs[i], ys[i], xs[i] + 0.1, ys[i] - 0.1};
    ViewCorners left;
    ViewCorners right;
    mappedCorners(left, right);
    EXPECT_EQ(left.points[0], cv::Point2f(0.0f, 0.0f));
    EXPECT_EQ(left.points[2], cv::Point2f(638.0f, 360.0f));
    // Summed in double, then rounded once to float.
    EXPECT_EQ(right.points[1].x, static_cast<float>(319 + 0.1 + 319.0));
    EXPECT_EQ(right.points[3].y, static_cast<float>(180 - 0.1 + 180.0));
    const CropBounds b = commonAreaBounds(left, left, frameWidth, frameHeight);
    EXPECT_EQ(b.right, 638.0f);
    for (int i = 0; i < 4; ++i) matchTable.points[i] = saved[i];
    frameWidth = savedWidth;
    frameHeight = savedHeight;
}

}  // namespace

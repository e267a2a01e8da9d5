#include "rectify/crop_geometry.h"

#include "matching/match_table.h"
#include "workflow/run_settings.h"

namespace {

// Moves bound towards the inside when value lies further in. Written as a
// plain comparison so that a NaN value never wins.
inline void raiseTo(float& bound, float value) {
    if (value > bound) bound = value;
}
inline void lowerTo(float& bound, float value) {
    if (value < bound) bound = value;
}

enum { kTopLeft = 0, kTopRight = 1, kBottomRight = 2, kBottomLeft = 3 };

}  // namespace

void mappedCorners(ViewCorners& left, ViewCorners& right) {
    // The corner mapping measures from the integer half of the frame.
    const double hw = static_cast<double>(frameWidth / 2);
    const double hh = static_cast<double>(frameHeight / 2);
    for (int i = 0; i < 4; ++i) {
        const MatchPoint& p = matchTable.points[i];
        left.points[i] = cv::Point2f(static_cast<float>(p.leftX + hw), static_cast<float>(p.leftY + hh));
        right.points[i] = cv::Point2f(static_cast<float>(p.rightX + hw), static_cast<float>(p.rightY + hh));
    }
}

CropBounds commonAreaBounds(const ViewCorners& left, const ViewCorners& right, int frameWidth, int frameHeight) {
    CropBounds b = {0.0f, 0.0f, static_cast<float>(frameWidth), static_cast<float>(frameHeight)};
    for (const ViewCorners* view : {&left, &right}) {
        const cv::Point2f* c = view->points;
        raiseTo(b.left, c[kTopLeft].x);
        raiseTo(b.left, c[kBottomLeft].x);
        raiseTo(b.top, c[kTopLeft].y);
        raiseTo(b.top, c[kTopRight].y);
        lowerTo(b.right, c[kTopRight].x);
        lowerTo(b.right, c[kBottomRight].x);
        lowerTo(b.bottom, c[kBottomRight].y);
        lowerTo(b.bottom, c[kBottomLeft].y);
    }
    return b;
}

cv::Rect cropRectangle(CropBounds bounds, int frameWidth, int frameHeight, int keepCropSize) {
    if (frameWidth <= 0 || frameHeight <= 0) return cv::Rect();  // no frame to keep the aspect of
    float left = bounds.left;
    float top = bounds.top;
    // Differences in single precision, then truncated; the bounds lie inside
    // the frame, so both fit an int and the products below stay under the
    // frame's pixel count.
    const float spanX = bounds.right - left;
    const float spanY = bounds.bottom - top;
    const int cw = static_cast<int>(spanX);
    const int ch = static_cast<int>(spanY);
    int width;
    int height;
    if (keepCropSize != 0) {
        // Even sizes: an odd size loses its last column or row.
        width = cw / 2 * 2;
        height = ch / 2 * 2;
    } else if (frameWidth * ch > frameHeight * cw) {
        // Relatively taller than the frame: keep the width, centre vertically.
        height = frameHeight * cw / frameWidth;
        width = cw;
        top = top + (spanY - static_cast<float>(height)) * 0.5f;
    } else {
        width = frameWidth * ch / frameHeight;
        height = ch;
        left = left + (spanX - static_cast<float>(width)) * 0.5f;
    }
    return cv::Rect(static_cast<int>(left), static_cast<int>(top), width, height);
}

// Geometry of the rectification: the mapped corners in pixel coordinates, the
// common area of the two corrected views and the crop rectangle cut from it.
#pragma once

#include <opencv2/core.hpp>

// The four corners of one view (top left, top right, bottom right, bottom
// left) in single-precision pixels, origin at the frame's top-left corner.
struct ViewCorners {
    cv::Point2f points[4];
};

// Bounds of the common area in single-precision pixels, top-left origin.
struct CropBounds {
    float left;
    float top;
    float right;
    float bottom;
};

// Corners of both views from matchTable records 0..3 (centre origin): each
// coordinate plus frameWidth / 2 (resp. frameHeight / 2), summed in double and
// then rounded to float. Reads matchTable, frameWidth, frameHeight.
void mappedCorners(ViewCorners& left, ViewCorners& right);

// For each side the innermost corner of both views on that side, limited to
// the frame (0 .. frameWidth, 0 .. frameHeight). Corners that are not numbers
// never decide a bound.
CropBounds commonAreaBounds(const ViewCorners& left, const ViewCorners& right, int frameWidth, int frameHeight);

// True unless the bounds cross (left > right or top > bottom); equal bounds pass.
inline bool hasCommonArea(const CropBounds& b) { return !(b.left > b.right) && !(b.top > b.bottom); }

// The crop rectangle for bounds that passed hasCommonArea, in pixels of the
// warped views (top-left origin). keepCropSize != 0: the bounds cut down to an
// even width and height, at the truncated left/top. Otherwise the largest
// rectangle of the frame's aspect (32-bit integer products) centred in the
// bounds along the side that is too long. Width or height may come out 0.
cv::Rect cropRectangle(CropBounds bounds, int frameWidth, int frameHeight, int keepCropSize);

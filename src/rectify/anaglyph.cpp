#include "rectify/anaglyph.h"

#include <algorithm>
#include <cstdint>

namespace {

// Grey level of one BGR pixel. The weights are the BT.601 luma weights, but the
// previews depend on this exact order of the additions and on the truncation:
// a rounded or fixed-point grey conversion gives other levels for many pixels.
// Each product and sum is its own double operation (the build forbids fused
// multiply-add).
inline unsigned char luminance(const unsigned char* bgr) {
    const double b = bgr[0];
    const double g = bgr[1];
    const double r = bgr[2];
    return static_cast<unsigned char>(static_cast<int>(0.114 * b + (0.587 * g + 0.299 * r)));
}

}  // namespace

void composeAnaglyph(cv::Mat left, cv::Mat right, cv::Mat canvas, int dx, int dy) {
    if (left.rows != right.rows || left.cols != right.cols) return;
    const int cols = left.cols;
    const int rows = left.rows;
    // The bounds are formed in 64 bits so that an offset of INT_MIN cannot
    // overflow on negation; after clamping they lie within 0 .. cols / rows.
    const int64_t x0 = std::max<int64_t>(-static_cast<int64_t>(dx), 0);
    const int64_t x1 = cols - std::max<int64_t>(dx, 0);
    const int64_t y0 = std::max<int64_t>(-static_cast<int64_t>(dy), 0);
    const int64_t y1 = rows - std::max<int64_t>(dy, 0);
    if (x0 >= x1 || y0 >= y1) return;
    // Both callers pass a CV_8UC3 canvas of the views' size; anything that
    // could not hold the written area, or other element types, draws nothing
    // rather than writing outside a matrix.
    if (left.type() != CV_8UC3 || right.type() != CV_8UC3 || canvas.type() != CV_8UC3 ||
        canvas.rows < rows || canvas.cols < cols) {
        return;
    }
    for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y) {
        // Each matrix is reached through its own row stride (region views).
        const unsigned char* leftRow = left.ptr<unsigned char>(y + dy);
        const unsigned char* rightRow = right.ptr<unsigned char>(y);
        unsigned char* canvasRow = canvas.ptr<unsigned char>(y);
        for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x) {
            const unsigned char redLevel = luminance(leftRow + 3 * (x + dx));
            const unsigned char cyanLevel = luminance(rightRow + 3 * x);
            canvasRow[3 * x + 0] = cyanLevel;
            canvasRow[3 * x + 1] = cyanLevel;
            canvasRow[3 * x + 2] = redLevel;
        }
    }
}

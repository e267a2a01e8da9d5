/*
 * Estimates the bytes one frame's correction must newly allocate. Each output buffer is sized from
 * the frame and from the crop rectangle the correction would cut, then reduced by what the
 * matching store in buffers already holds unshared.
 */
#include "rectify/correction_footprint.h"

#include <algorithm>

#include "rectify/crop_geometry.h"

namespace {

// The bytes a kept store holds that its next write can use: none when another
// matrix shares them (the store lets go of them before it is written).
uint64_t reusableBytes(const cv::Mat& store) {
    if (store.u == nullptr || store.u->refcount > 1) return 0;
    return static_cast<uint64_t>(store.u->size);
}

uint64_t grownBy(uint64_t target, const cv::Mat& store) {
    const uint64_t held = reusableBytes(store);
    // Clamped at 0, so a store larger than needed gives no credit to the other buffers.
    return target > held ? target - held : 0;
}

}  // namespace

uint64_t correctionBytesToAllocate(const cv::Mat& left, const cv::Mat& right, const RectifyJob& job,
                                   const RectifyBuffers& buffers) {
    if (left.empty() || right.empty() || left.size() != right.size() || left.type() != right.type() ||
        left.cols != job.frameWidth || left.rows != job.frameHeight || job.frameWidth > kWidestView ||
        job.frameHeight > kWidestView) {
        return 0;
    }
    const CropBounds bounds = commonAreaBounds(job.leftCorners, job.rightCorners, job.frameWidth, job.frameHeight);
    if (!hasCommonArea(bounds)) return 0;
    const cv::Rect crop = cropRectangle(bounds, job.frameWidth, job.frameHeight, job.keepCropSize);
    // Truncated spans can give a zero width or height even when the bounds pass hasCommonArea.
    if (crop.width <= 0 || crop.height <= 0) return 0;

    const uint64_t pixel = left.elemSize();
    const uint64_t view = static_cast<uint64_t>(job.frameWidth) * static_cast<uint64_t>(job.frameHeight) * pixel;
    // Example: a 1920x1080 frame of 3-byte pixels with keepCropSize 0 gives view 6,220,800 and
    // output 12,441,600 bytes.
    const uint64_t output = job.keepCropSize != 0
                                ? 2 * static_cast<uint64_t>(crop.width) * static_cast<uint64_t>(crop.height) * pixel
                                : 2 * view;
    uint64_t bytes = grownBy(view, buffers.warpedLeft) + grownBy(view, buffers.warpedRight);
    // The scaled views exist only when the crop is scaled back to the frame size.
    if (job.keepCropSize == 0) bytes += grownBy(view, buffers.scaledLeft) + grownBy(view, buffers.scaledRight);
    return bytes + grownBy(output, buffers.sideBySide);
}

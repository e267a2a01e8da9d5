// What the correction of one frame still has to allocate, told before it
// starts, so that a frame that cannot fit in the memory left is refused
// instead of ending in the kernel's out-of-memory kill.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "rectify/rectification.h"

// A lower bound of the bytes that correctAndWrite(left, right, job, buffers)
// adds to what the process holds: the buffers it fills that are all written
// at its peak, the encode: the two warped views (frame size), the two views
// scaled back (frame size, unless job.keepCropSize) and the joined output
// (two views of the frame size, or of the crop with job.keepCropSize), less
// what each of buffers already holds unshared (a store of the same size is
// written in place; one of another size is freed first). The encoded bytes,
// the colour matching's and the codecs' own buffers are not counted: they
// depend on the pictures, and a bound that errs must err towards a frame
// that is tried. 0 when the frame will not be warped at all (no common area,
// a view not of the frame size, a frame too large, an empty crop): such a
// frame is reported before any buffer is filled. No process-wide record.
uint64_t correctionBytesToAllocate(const cv::Mat& left, const cv::Mat& right, const RectifyJob& job,
                                   const RectifyBuffers& buffers);

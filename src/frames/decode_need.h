// The memory a frame file's decode takes, as far as its header tells, and
// the largest image OpenCV's imread decodes at all.
#pragma once

#include "frames/frame_header.h"

// Bytes a decode of the file takes at its peak: for a header that tells the
// size, the decoded 8-bit BGR image (width x height x 3) and what the
// decoders allocate besides at that peak (facts.decoderBytes: libjpeg's
// coefficient buffer, libtiff's directory values and strip or tile buffers,
// OpenCV's RGBA buffer); for one that does not, the largest image imread
// accepts (largestDecodedPixels) x 3, the most it may decode to. The
// codecs' buffers of a few rows are not counted. Saturates at UINT64_MAX.
// No process-wide record.
unsigned long long decodeNeed(const FrameFileFacts& facts);

// The most pixels an image that cv::imread accepts can have: OpenCV refuses
// an image of more than OPENCV_IO_MAX_IMAGE_PIXELS pixels (2^30 unless the
// environment sets it) or with a side over OPENCV_IO_MAX_IMAGE_WIDTH or
// OPENCV_IO_MAX_IMAGE_HEIGHT (2^20 each), so this is the smaller of the first
// and the product of the others. The variables are read as OpenCV reads them
// (decimal digits, optionally followed by KB, Kb, kb or MB, Mb, mb for 2^10
// or 2^20), once, at the first call; a value OpenCV would not take (it ends
// the program at start-up for one) counts as unset. Reads the environment.
unsigned long long largestDecodedPixels();

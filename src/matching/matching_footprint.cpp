#include "matching/matching_footprint.h"

#include <algorithm>

namespace {

// SIFT as extractMatches creates it: nOctaveLayers 3 gives 3 + 3 Gaussian
// images and 3 + 2 differences of them per octave.
constexpr uint64_t kImagesPerOctave = (3 + 3) + (3 + 2);

uint64_t firstOctaveBytes(cv::Size view) {
    if (view.width <= 0 || view.height <= 0) return 0;
    const uint64_t doubledPixels = 4 * static_cast<uint64_t>(view.width) * static_cast<uint64_t>(view.height);
    return kImagesPerOctave * doubledPixels * sizeof(float);
}

}  // namespace

uint64_t matchingBytesToAllocate(cv::Size leftView, cv::Size rightView) {
    // The views are detected one after the other; the first one's scale
    // space is freed before the second's is built.
    return std::max(firstOctaveBytes(leftView), firstOctaveBytes(rightView));
}

/*
 * Estimates the peak bytes a frame decode takes from the header facts. When the header gives no
 * size, it falls back to the largest image OpenCV's limits allow. Those limits come from three
 * environment variables, parsed with saturating arithmetic. They are cached in a function-local
 * static at the first call, so later changes to the environment are not seen.
 */
#include "frames/decode_need.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frames/saturating.h"

namespace {

// One of OpenCV's image size limits from the environment, parsed as its
// getConfigurationParameterSizeT parses it; fallback when unset or not
// parseable.
unsigned long long imageLimit(const char* name, unsigned long long fallback) {
    const char* text = getenv(name);
    if (text == nullptr || !isdigit(static_cast<unsigned char>(*text))) return fallback;
    unsigned long long value = 0;
    const char* c = text;
    for (; isdigit(static_cast<unsigned char>(*c)); ++c) {
        const unsigned long long digit = static_cast<unsigned long long>(*c - '0');
        // Saturating keeps a long digit run at UINT64_MAX instead of wrapping round to a small
        // limit.
        value = saturatedSum(saturatedProduct(value, 10), digit);
    }
    if (*c == '\0') return value;
    // "4KB" gives 4 x 1024 = 4096; any other trailing text, such as "4 KB" or "4GB", gives the
    // fallback.
    if (strcmp(c, "KB") == 0 || strcmp(c, "Kb") == 0 || strcmp(c, "kb") == 0) {
        return saturatedProduct(value, 1ull << 10);
    }
    if (strcmp(c, "MB") == 0 || strcmp(c, "Mb") == 0 || strcmp(c, "mb") == 0) {
        return saturatedProduct(value, 1ull << 20);
    }
    return fallback;
}

}  // namespace

unsigned long long largestDecodedPixels() {
    static const unsigned long long pixels = [] {
        const unsigned long long most = imageLimit("OPENCV_IO_MAX_IMAGE_PIXELS", 1ull << 30);
        const unsigned long long sides = saturatedProduct(imageLimit("OPENCV_IO_MAX_IMAGE_WIDTH", 1ull << 20),
                                                          imageLimit("OPENCV_IO_MAX_IMAGE_HEIGHT", 1ull << 20));
        // With the defaults, sides is 2^20 x 2^20 = 2^40, so the pixel limit of 2^30 is the one
        // that counts.
        return most < sides ? most : sides;
    }();
    return pixels;
}

unsigned long long decodeNeed(const FrameFileFacts& facts) {
    // inspectFrameFile zeroes width and height together when the size is unknown, so the worst
    // case is charged.
    if (facts.width == 0) return saturatedProduct(largestDecodedPixels(), 3);
    const unsigned long long pixels =
        saturatedProduct(static_cast<unsigned long long>(facts.width), static_cast<unsigned long long>(facts.height));
    // A 4000 x 3000 JPEG of one scan: 12,000,000 x 3 = 36,000,000 bytes.
    return saturatedSum(saturatedProduct(pixels, 3), facts.decoderBytes);
}

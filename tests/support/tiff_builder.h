// TIFF files of 8-bit RGB pixels written byte by byte, in the layouts and with
// the damages that writers in the field produce and libtiff repairs: strip
// byte counts that are missing, zero or wrong, a tag whose value lies past the
// end of the file, the directory before or after the pixel data, tiles.
#pragma once

#include <string>

#include <opencv2/core.hpp>

// What the strip (or tile) byte counts of a built TIFF say.
enum class TiffCounts {
    kTrue,         // the bytes each strip holds
    kZero,         // 0 for every strip
    kHalf,         // half of each strip's bytes
    kSecondShort,  // the first strip's true count, the others a third of theirs
    kMissing,      // no StripByteCounts entry at all
};

struct TiffLayout {
    bool bigEndian = false;
    int compression = 1;      // 1 none, 8 Deflate (zlib)
    int rowsPerStrip = 0;     // 0: the whole image in one strip
    int tileSide = 0;         // not 0: tiles of tileSide x tileSide (a multiple of 16) instead of strips
    bool directoryFirst = false;  // the directory and its values before the pixel data, not after
    TiffCounts counts = TiffCounts::kTrue;
    bool tagPastEnd = false;  // an ImageDescription whose 64 bytes lie past the end of the file
};

// The bytes of a TIFF holding image (8-bit BGR, stored as RGB, chunky) in
// layout.
std::string tiffOfImage(const cv::Mat& image, const TiffLayout& layout);

// An old-style JPEG TIFF (compression 6) made from a baseline one-component
// JPEG: its first quantisation table and its DC and AC Huffman tables put in
// JPEGQTables, JPEGDCTables and JPEGACTables (519-521), its entropy-coded
// scan as the one strip, and no JPEGInterchangeFormat (513), so libtiff
// builds the JPEG stream itself.
std::string oldStyleJpegTiff(const std::string& jpeg);

// Frame files of layouts OpenCV's writers do not make, written with the
// codec libraries themselves: TIFFs of any strip or tile size, compression
// and private tag, and JPEGs whose scans each hold one component.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "frames/frame_header.h"

// A TIFF's layout: 8-bit samples, contiguous, RGB for 3 samples and grey
// for 1.
struct TiffFixture {
    int width = 0;
    int height = 0;
    int samples = 3;
    int compression = 8;     // libtiff's number: 1 none, 5 LZW, 8 Deflate
    int rowsPerStrip = 0;    // 0: one strip for the whole image
    int tileWidth = 0;       // tiles of tileWidth x tileLength when not 0
    int tileLength = 0;
    size_t privateTagBytes = 0;  // an UNDEFINED private tag (65000) of this many zero bytes
    bool flat = false;       // every sample 0 (a few hundred KB however large), else a texture
};

// Writes the TIFF at path through libtiff, a row or a tile at a time, so
// that a large flat image costs the writer little memory; a test failure
// when libtiff refuses.
void writeTiffFixture(const std::string& path, const TiffFixture& layout);

// The baseline JPEG of the 8-bit BGR image (4:2:0, quality 90) with each
// component in a scan of its own, as `jpegtran -scans` writes one.
std::string jpegOfOneComponentScans(const cv::Mat& image);

// What the header walk tells of the file at path, read through its own open
// (openFrameFile, inspectFrameFile); empty facts and a test failure when it
// does not open.
FrameFileFacts factsOfFile(const std::string& path);

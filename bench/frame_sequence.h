// The synthetic frame sequence that the batch benchmarks run over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include "alignment/alignment_params.h"

// Writes frame (8-bit BGR) as a TIFF holding the whole image in one Deflate
// strip, as some scanners and converters store it: libtiff decodes such a
// strip at once, beside the image. False when libtiff refuses.
inline bool writeSingleStripTiff(const std::string& path, const cv::Mat& frame) {
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr) return false;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgb.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgb.rows));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(rgb.rows));
    const bool written = TIFFWriteEncodedStrip(tiff, 0, rgb.data, static_cast<tmsize_t>(rgb.total() * 3)) >= 0;
    TIFFClose(tiff);
    return written;
}

// Writes frames side-by-side images frame_000.ENDING ... into folder: the
// photo pair scaled to the view size and a margin, panned by 8 px per frame
// (wrapping after 22 frames, the room the scaled pair leaves) so that
// neighbouring frames differ. With pages > 1 (TIFF only) each file holds that
// many pages, the frame first and the frames after it in the pan behind it,
// as a layered or multi-page file does; the frame is the first page. With
// pages 0 (TIFF only) each file is a single-strip TIFF (writeSingleStripTiff).
inline void writeSequence(const std::string& folder, const std::string& ending, int frames, cv::Size view,
                          int pages = 1) {
    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    cv::Mat left = cv::imread(data + "aloeL.jpg", cv::IMREAD_COLOR);
    cv::Mat right = cv::imread(data + "aloeR.jpg", cv::IMREAD_COLOR);
    const cv::Size scaled(view.width + 180, view.height + 120);
    cv::resize(left, left, scaled, 0, 0, cv::INTER_LINEAR);
    cv::resize(right, right, scaled, 0, 0, cv::INTER_LINEAR);
    const auto frameAt = [&](int i) {
        const cv::Rect window(8 * (i % 23), 60, view.width, view.height);
        cv::Mat frame;
        cv::hconcat(left(window), right(window), frame);
        return frame;
    };
    for (int i = 0; i < frames; ++i) {
        const std::string path = folder + cv::format("/frame_%03d.", i) + ending;
        if (pages == 0) {
            writeSingleStripTiff(path, frameAt(i));
            continue;
        }
        if (pages <= 1) {
            cv::imwrite(path, frameAt(i));
            continue;
        }
        std::vector<cv::Mat> layers;
        for (int page = 0; page < pages; ++page) layers.push_back(frameAt(i + page));
        cv::imwritemulti(path, layers);
    }
}

// Alignment parameters of the size the sample sequence's estimation gives.
// Writes alignmentParams.
inline void setSequenceAlignment() {
    alignmentParams.rotationLeft = -5;
    alignmentParams.rotationRight = 5;
    alignmentParams.scaleLeft = -7;
    alignmentParams.scaleRight = 8;
    alignmentParams.verticalKeystoneLeft = 2;
    alignmentParams.verticalKeystoneRight = -2;
    alignmentParams.horizontalKeystoneLeft = -1;
    alignmentParams.horizontalKeystoneRight = 1;
    alignmentParams.verticalShift = -7;
    alignmentParams.convergenceShift = 24;
}

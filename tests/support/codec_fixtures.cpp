/*
 * Builds test inputs by driving libtiff and libjpeg directly, and reads a written file back
 * through the program's own open and header walk. writeTiffFixture takes its pixels from sampleAt,
 * so the strip path and the tile path both produce the same position-based texture.
 * jpegOfOneComponentScans hands libjpeg a three-entry scan script. factsOfFile pairs openFrameFile
 * with inspectFrameFile and closes the descriptor itself. All three report trouble through gtest
 * assertions rather than through return codes.
 */
#include "support/codec_fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include "frames/frame_file.h"

namespace {

// Lies in the TIFF private tag range (32768 and above), so libtiff writes it only after
// TIFFMergeFieldInfo has registered kPrivateField.
constexpr ttag_t kPrivateTag = 65000;

// The private tag as libtiff must know it to write it: any count of bytes.
const TIFFFieldInfo kPrivateField = {kPrivateTag, TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_UNDEFINED, FIELD_CUSTOM,
                                     /*field_oktochange=*/1, /*field_passcount=*/1,
                                     const_cast<char*>("OstrimelTestPrivate")};

// Flat layouts give 0 everywhere. Otherwise each value mixes position and sample index, truncated
// to a byte: x=10, y=2, s=1 gives (70+6+50) ^ (10>>3) = 126 ^ 1 = 127.
unsigned char sampleAt(const TiffFixture& layout, int x, int y, int sample) {
    if (layout.flat) return 0;
    return static_cast<unsigned char>((x * 7 + y * 3 + sample * 50) ^ (x >> 3));
}

}  // namespace

void writeTiffFixture(const std::string& path, const TiffFixture& layout) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr) << path;
    // The registration has to come before the TIFFSetField of kPrivateTag below, because libtiff
    // refuses to set tags it has no field info for.
    TIFFMergeFieldInfo(tiff, &kPrivateField, 1);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(layout.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(layout.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(layout.samples));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(8));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, static_cast<uint16_t>(layout.compression));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 static_cast<uint16_t>(layout.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, static_cast<uint16_t>(PLANARCONFIG_CONTIG));
    if (layout.privateTagBytes != 0) {
        const std::vector<unsigned char> zeros(layout.privateTagBytes, 0);
        // With passcount set, libtiff expects the count before the data pointer.
        TIFFSetField(tiff, kPrivateTag, static_cast<uint32_t>(zeros.size()), zeros.data());
    }
    const size_t pixelBytes = static_cast<size_t>(layout.samples);
    bool written = true;
    // A tileWidth of 0 selects strips. A rowsPerStrip of 0 falls back to the height, so 100 rows
    // with rowsPerStrip 0 make a single strip of 100 rows.
    if (layout.tileWidth == 0) {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                     static_cast<uint32_t>(layout.rowsPerStrip != 0 ? layout.rowsPerStrip : layout.height));
        // One row buffer is reused for every scanline, so memory stays at width*samples bytes
        // however tall the image is.
        std::vector<unsigned char> row(pixelBytes * static_cast<size_t>(layout.width));
        // The loop stops at the first scanline libtiff refuses, and written carries that result to
        // the check made after closing.
        for (int y = 0; y < layout.height && written; ++y) {
            for (int x = 0; x < layout.width; ++x) {
                for (int s = 0; s < layout.samples; ++s) row[pixelBytes * x + s] = sampleAt(layout, x, y, s);
            }
            written = TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) == 1;
        }
    } else {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(layout.tileWidth));
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, static_cast<uint32_t>(layout.tileLength));
        std::vector<unsigned char> tile(pixelBytes * layout.tileWidth * layout.tileLength);
        for (int top = 0; top < layout.height && written; top += layout.tileLength) {
            for (int left = 0; left < layout.width && written; left += layout.tileWidth) {
                // Tiles at the right and bottom edges reach past the image. Their extra pixels
                // still get sampleAt values for out-of-range coordinates and are written as part
                // of the full tile.
                for (int y = 0; y < layout.tileLength; ++y) {
                    for (int x = 0; x < layout.tileWidth; ++x) {
                        for (int s = 0; s < layout.samples; ++s) {
                            tile[pixelBytes * (y * layout.tileWidth + x) + s] = sampleAt(layout, left + x, top + y, s);
                        }
                    }
                }
                // TIFFWriteTile returns the bytes written, or -1 on error, so any value above 0
                // counts as written.
                written = TIFFWriteTile(tiff, tile.data(), static_cast<uint32_t>(left), static_cast<uint32_t>(top),
                                        0, 0) > 0;
            }
        }
    }
    // The handle is closed on every path after a successful open, including after a refused write,
    // before the result is checked.
    TIFFClose(tiff);
    EXPECT_TRUE(written) << path;
}

std::string jpegOfOneComponentScans(const cv::Mat& image) {
    jpeg_compress_struct compress;
    jpeg_error_mgr errors;
    compress.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compress);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&compress, &bytes, &size);
    compress.image_width = static_cast<JDIMENSION>(image.cols);
    compress.image_height = static_cast<JDIMENSION>(image.rows);
    compress.input_components = 3;
    // JCS_EXT_BGR is a libjpeg-turbo colour space that takes OpenCV's BGR rows as they are. It
    // needs input_components to be 3.
    compress.in_color_space = JCS_EXT_BGR;
    // jpeg_set_defaults must run after in_color_space is set, because it picks the JPEG colour
    // space and sampling from it.
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, /*quality=*/90, /*force_baseline=*/TRUE);
    // Sequential scans (all coefficients, no successive approximation), one
    // component each.
    jpeg_scan_info scans[3] = {};
    // Ss 0 to Se 63 covers the DC coefficient and all 63 AC coefficients in one pass. The zero
    // initialiser leaves Ah and Al at 0.
    for (int k = 0; k < 3; ++k) {
        scans[k].comps_in_scan = 1;
        scans[k].component_index[0] = k;
        scans[k].Ss = 0;
        scans[k].Se = 63;
    }
    // libjpeg reads scan_info while compressing, so the array must stay alive until
    // jpeg_finish_compress. It lives on this stack frame, which satisfies that.
    compress.scan_info = scans;
    compress.num_scans = 3;
    jpeg_start_compress(&compress, TRUE);
    for (int y = 0; y < image.rows; ++y) {
        // libjpeg's row type is non-const, but the encoder only reads input rows. Each row must
        // hold cols*3 contiguous bytes.
        JSAMPROW row = const_cast<JSAMPROW>(image.ptr<unsigned char>(y));
        jpeg_write_scanlines(&compress, &row, 1);
    }
    jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    // jpeg_mem_dest allocated the buffer with malloc and set size when compression finished, so
    // the copy is taken before free.
    const std::string jpeg(reinterpret_cast<const char*>(bytes), size);
    free(bytes);
    return jpeg;
}

FrameFileFacts factsOfFile(const std::string& path) {
    FrameFileStamp stamp;
    std::string problem;
    const int descriptor = openFrameFile(path, stamp, problem);
    EXPECT_GE(descriptor, 0) << problem;
    // On a failed open, the problem text goes into the test failure and default facts come back
    // without calling inspectFrameFile.
    if (descriptor < 0) return FrameFileFacts();
    // The size recorded by the open bounds the header walk.
    const FrameFileFacts facts = inspectFrameFile(descriptor, stamp.size);
    close(descriptor);
    return facts;
}

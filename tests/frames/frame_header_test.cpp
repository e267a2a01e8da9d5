// What a frame file's header tells without a decode, as the decoders take
// it: each row's facts, and for every row small enough to decode, the size
// cv::imread gives (or its refusal) agrees with them.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "frames/frame_file.h"
#include "frames/frame_header.h"
#include "support/codec_fixtures.h"
#include "support/test_support.h"

namespace {

// jpeg with extra bytes between its APP0 segment and the one after it.
std::string strayAfterApp0(const std::string& jpeg, const std::string& extra) {
    const size_t app0End = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
    return jpeg.substr(0, app0End) + extra + jpeg.substr(app0End);
}

// The byte order and form of a TIFF.
enum class TiffForm { kClassicLittleEndian, kClassicBigEndian, kBigTiffLittleEndian, kBigTiffBigEndian };

// A grey TIFF whose strip holds 6 x 4 pixels, with the given size entries.
std::string tiff(const std::vector<TiffEntry>& sizes, TiffForm form = TiffForm::kClassicLittleEndian) {
    const bool littleEndian = form == TiffForm::kClassicLittleEndian || form == TiffForm::kBigTiffLittleEndian;
    const bool bigTiff = form == TiffForm::kBigTiffLittleEndian || form == TiffForm::kBigTiffBigEndian;
    return tiffWithEntries(sizes, /*rows=*/4, /*stripBytes=*/24, littleEndian, bigTiff);
}

// ImageWidth 5 and ImageLength 4 followed by filler private tags, for a
// first directory of entries entries in all.
std::string tiffOfEntries(int entries) {
    std::vector<TiffEntry> sizes = {{256, 3, 1, 5}, {257, 3, 1, 4}};
    for (int k = 0; static_cast<int>(sizes.size()) + 7 < entries; ++k) sizes.push_back({40000 + k, 3, 1, 0});
    return tiff(sizes);
}

TEST(FrameHeader, TellsTheSizeAsTheDecoderTakesIt) {
    TempFolder folder;
    const cv::Mat image = texturedImage(37, 23, 4);
    const std::string jpeg = encodedBytes(".jpg", image);
    const std::string png = encodedBytes(".png", image);
    const std::string trailing = std::string("\xFF\xD8 appended data, never read", 29);
    const std::string progressive = encodedBytes(".jpg", image, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    // 4:2:0 at 37 x 23: luma 6 x 4 blocks (5 x 3 padded to its factors 2 x 2),
    // each chroma plane 3 x 2; 128 bytes a block.
    const unsigned long long progressiveCoefficients = (24 + 6 + 6) * 128;
    // The 5 x 4 grey strip of tiff(), 24 bytes stored uncompressed: OpenCV's
    // RGBA strip (4 x 5 x 4 = 80), libtiff's KiB buffer of the stored bytes
    // and its decoded strip (20).
    const unsigned long long smallTiff = 80 + 1024 + 20;
    // The same 6 pixels wide: 4 x 6 x 4 = 96 of RGBA, a strip of 24.
    const unsigned long long sixWideTiff = 96 + 1024 + 24;
    // Two LONG8 sizes do not fit a classic entry: libtiff keeps their 16
    // bytes, and reads each into a buffer of its own first (8 more).
    const unsigned long long long8Tiff = smallTiff + 16;
    // 30000 uncompressed bytes a row: libtiff reads the strip a row at a
    // time (RGBA 4 x 30000, the row and its stored bytes in 30 KiB), and the
    // image is filled while the last row is read.
    const unsigned long long wideTiff = 120000 + 30000 + 30720;
    // OpenCV's uncompressed TIFF: one strip of 23 rows; RGBA 4 x 37 x 23 =
    // 3404, its 2553 stored bytes in a 3 KiB buffer and decoded (2553),
    // BitsPerSample's three SHORTs kept and read (6 + 6).
    const unsigned long long openCvTiff = 3404 + 3072 + 2553 + 12;
    // A private tag of 100000 bytes: while libtiff reads it, its buffer and
    // its copy, more than the decode then takes beside the copy (the image
    // of 60 bytes is not there yet).
    const unsigned long long taggedTiff = 2 * 100000 - 60;
    // The same cut to its first 1000 bytes: libtiff reads no further than
    // the file goes; their copy is kept while the decode takes its 1184.
    const unsigned long long cutTaggedTiff = 1000 + smallTiff;
    const std::string tagged = tiff({{256, 3, 1, 5}, {257, 3, 1, 4}, {40000, 7, 100000, 0}});
    const unsigned negativeFour = static_cast<unsigned>(-4);
    struct Case {
        const char* what;
        std::string bytes;
        const char* format;
        int width;
        int height;
        bool truncated;
        unsigned long long decoderBytes;
    };
    const Case cases[] = {
        {"JPEG", jpeg, "JPEG", 37, 23, false, 0},
        {"JPEG with data after its end marker", jpeg + trailing, "JPEG", 37, 23, false, 0},
        // libjpeg skips bytes between segments up to the next marker, warns
        // and decodes the image.
        {"JPEG with 2 zero bytes between APP0 and DQT", strayAfterApp0(jpeg, std::string(2, '\0')), "JPEG", 37, 23,
         false, 0},
        {"JPEG with FF 00 and text between two segments", strayAfterApp0(jpeg, std::string("\xFF\0text", 6)), "JPEG",
         37, 23, false, 0},
        {"JPEG that ends in stray bytes", strayAfterApp0(jpeg, std::string(3, '\0')).substr(0, 23), "JPEG", 0, 0, true,
         0},
        {"progressive JPEG: the coefficients of the whole image", progressive, "JPEG", 37, 23, false,
         progressiveCoefficients},
        // libjpeg keeps them as well when its first scan holds fewer
        // components than the frame.
        {"baseline JPEG, a scan for each component", jpegOfOneComponentScans(image), "JPEG", 37, 23, false,
         progressiveCoefficients},
        {"grey baseline JPEG: one component, one scan", encodedBytes(".jpg", cv::Mat(23, 37, CV_8UC1, cv::Scalar(90))),
         "JPEG", 37, 23, false, 0},
        {"PNG", png, "PNG", 37, 23, false, 0},
        {"PNG with data after IEND", png + trailing, "PNG", 37, 23, false, 0},
        {"PNG cut inside a chunk", png.substr(0, png.size() - 20), "PNG", 37, 23, true, 0},
        {"PNG cut after a chunk", png.substr(0, png.size() - 12), "PNG", 37, 23, true, 0},
        {"a PNG header announcing 30000 x 30000", pngAnnouncing(30000, 30000), "PNG", 30000, 30000, false, 0},
        {"BMP", encodedBytes(".bmp", image), "BMP", 37, 23, false, 0},
        {"BMP stored top-down", bmpAnnouncing(37, -23), "BMP", 37, 23, false, 0},
        {"BMP, a 36-byte info header, RLE8, announcing 18900 x 18900", bmpWithHeader(36, 18900, 18900, 8, 1, 1000),
         "BMP", 18900, 18900, false, 0},
        {"BMP, a 39-byte info header, top-down", bmpWithHeader(39, 5, negativeFour, 24, 0, 64), "BMP", 5, 4, false, 0},
        {"BMP, a 12-byte header", bmpWithHeader(12, 5, 4, 24, 0, 64), "BMP", 5, 4, false, 0},
        {"BMP, a 12-byte header's sizes are unsigned", bmpWithHeader(12, 40000, 33000, 24, 0, 0), "BMP", 40000, 33000,
         false, 0},
        {"BMP, a 35-byte info header, which OpenCV refuses", bmpWithHeader(35, 5, 4, 24, 0, 64), "BMP", 0, 0, false, 0},
        {"BMP of a negative width", bmpWithHeader(40, static_cast<unsigned>(-5), 4, 24, 0, 64), "BMP", 0, 0, false, 0},
        {"TIFF", encodedBytes(".tiff", image, {cv::IMWRITE_TIFF_COMPRESSION, 1}), "TIFF", 37, 23, false, openCvTiff},
        {"TIFF with a private tag of 100000 bytes", tagged, "TIFF", 5, 4, false, taggedTiff},
        {"TIFF with a private tag of 100000 bytes, 1000 of them in the file", tagged.substr(0, tagged.size() - 99000),
         "TIFF", 5, 4, false, cutTaggedTiff},
        {"TIFF, SHORT sizes, big-endian", tiff({{256, 3, 1, 5}, {257, 3, 1, 4}}, TiffForm::kClassicBigEndian), "TIFF",
         5, 4, false, smallTiff},
        {"TIFF, SSHORT and SLONG sizes", tiff({{256, 8, 1, 5}, {257, 9, 1, 4}}), "TIFF", 5, 4, false, smallTiff},
        {"TIFF, BYTE and SBYTE sizes, big-endian", tiff({{256, 1, 1, 5}, {257, 6, 1, 4}}, TiffForm::kClassicBigEndian),
         "TIFF", 5, 4, false, smallTiff},
        {"TIFF, LONG8 and SLONG8 sizes stored after the strip", tiff({{256, 16, 1, 5}, {257, 17, 1, 4}}), "TIFF", 5, 4,
         false, long8Tiff},
        {"TIFF announcing 30000 x 30000 as SSHORT", tiff({{256, 8, 1, 30000}, {257, 8, 1, 30000}}), "TIFF", 30000,
         30000, false, wideTiff},
        {"TIFF listing its sizes twice, 30000 first: the first entry counts",
         tiff({{256, 3, 1, 30000}, {256, 3, 1, 5}, {257, 3, 1, 30000}, {257, 3, 1, 4}}), "TIFF", 30000, 30000, false,
         wideTiff},
        {"TIFF listing its width twice, 6 first", tiff({{256, 3, 1, 6}, {257, 3, 1, 4}, {256, 3, 1, 5}}), "TIFF", 6, 4,
         false, sixWideTiff},
        {"BigTIFF", tiff({{256, 3, 1, 5}, {257, 16, 1, 4}}, TiffForm::kBigTiffLittleEndian), "TIFF", 5, 4, false,
         smallTiff},
        {"BigTIFF, big-endian, SSHORT sizes", tiff({{256, 8, 1, 5}, {257, 8, 1, 4}}, TiffForm::kBigTiffBigEndian),
         "TIFF", 5, 4, false, smallTiff},
        {"BigTIFF announcing 30000 x 30000",
         tiff({{256, 4, 1, 30000}, {257, 16, 1, 30000}}, TiffForm::kBigTiffLittleEndian), "TIFF", 30000, 30000, false,
         wideTiff},
        // What libtiff refuses tells no size (and is never decoded).
        {"TIFF, a negative SSHORT width", tiff({{256, 8, 1, 0xFFFB}, {257, 3, 1, 4}}), "TIFF", 0, 0, false, 0},
        {"TIFF, a width of count 2", tiff({{256, 3, 2, 5}, {257, 3, 1, 4}}), "TIFF", 0, 0, false, 0},
        {"TIFF, a width of type IFD", tiff({{256, 13, 1, 5}, {257, 3, 1, 4}}), "TIFF", 0, 0, false, 0},
        {"TIFF, a refused width listed before a good one", tiff({{256, 2, 1, 5}, {256, 3, 1, 5}, {257, 3, 1, 4}}),
         "TIFF", 0, 0, false, 0},
        {"BigTIFF, a LONG8 width over 32 bits",
         tiff({{256, 16, 1, 0x100000005ull}, {257, 3, 1, 4}}, TiffForm::kBigTiffLittleEndian), "TIFF", 0, 0, false, 0},
        {"TIFF, a directory of 4096 entries", tiffOfEntries(4096), "TIFF", 5, 4, false, smallTiff},
        {"TIFF, a directory of 4097 entries", tiffOfEntries(4097), "TIFF", 0, 0, false, 0},
        {"text", "not an image\n", "", 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file("f.img");
        writeFileBytes(path, c.bytes);
        const FrameFileFacts facts = factsOfFile(path);
        EXPECT_STREQ(facts.format, c.format);
        EXPECT_EQ(facts.width, c.width);
        EXPECT_EQ(facts.height, c.height);
        EXPECT_EQ(facts.truncated, c.truncated);
        EXPECT_EQ(facts.decoderBytes, c.decoderBytes);
        EXPECT_FALSE(facts.shortRead);
        EXPECT_EQ(facts.readError, 0);
        // The decoder agrees: what it decodes has the size told, and a file
        // whose header tells none it does not decode.
        if (static_cast<long long>(c.width) * c.height > 1000000) continue;
        const cv::Mat decoded = cv::imread(path, cv::IMREAD_COLOR);
        if (!decoded.empty()) {
            EXPECT_EQ(decoded.size(), cv::Size(c.width, c.height));
        }
        if (c.width == 0) {
            EXPECT_TRUE(decoded.empty());
        }
    }
}

}  // namespace

// TIFF frames decode to the pixels cv::imread gives for the file, whatever
// their layout and whatever damage libtiff repairs on its own: libtiff reads
// the file itself, so no guess of what it reads can differ from what it does.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frames/frame_source.h"
#include "support/test_support.h"
#include "support/tiff_builder.h"

namespace {

// The side-by-side image decodeFramePair gives for path, joined again, with
// the reason it gave.
cv::Mat decodedWhole(const std::string& path, std::string& problem) {
    FrameProblems problems;
    const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
    problem = problems.left;
    cv::Mat joined;
    if (!pair.left.empty()) cv::hconcat(pair.left, pair.right, joined);
    return joined;
}

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Layouts written byte by byte, each with the directory after the pixel data
// (libtiff's and ImageMagick's own order) and before it. Every one is one
// that libtiff decodes to the pixels written, damages included.
TEST(TiffParity, DamagedAndOddLayoutsDecodeAsImreadDecodesThem) {
    TempFolder folder;
    const cv::Mat image = texturedImage(48, 20, 11);
    const cv::Mat tiledImage = texturedImage(40, 20, 12);  // the tiles overhang both edges
    struct Case {
        const char* what;
        TiffLayout layout;
        bool tiled;
    };
    const Case cases[] = {
        // Baseline: uncompressed, a row per strip, every count right.
        {"a row per strip", {false, 1, 1, 0, false, TiffCounts::kTrue, false}, false},
        // libtiff takes a single uncompressed strip's count of 0 or under its
        // size as bogus and reads the size the image gives.
        {"one uncompressed strip, count 0", {false, 1, 0, 0, false, TiffCounts::kZero, false}, false},
        {"one uncompressed strip, half its count", {false, 1, 0, 0, false, TiffCounts::kHalf, false}, false},
        {"big-endian, one uncompressed strip, count 0", {true, 1, 0, 0, false, TiffCounts::kZero, false}, false},
        // Contiguous uncompressed strips whose first two counts differ: all
        // counts are worked out from the image size.
        {"uncompressed strips, count[0] != count[1]", {false, 1, 4, 0, false, TiffCounts::kSecondShort, false},
         false},
        // A Deflate strip of count 0 is read to the end of the file.
        {"one Deflate strip, count 0", {false, 8, 0, 0, false, TiffCounts::kZero, false}, false},
        {"no StripByteCounts", {false, 1, 0, 0, false, TiffCounts::kMissing, false}, false},
        {"an ImageDescription past the end of the file", {false, 1, 5, 0, false, TiffCounts::kTrue, true}, false},
        {"32 x 32 uncompressed tiles", {false, 1, 0, 32, false, TiffCounts::kTrue, false}, true},
        {"16 x 16 Deflate tiles", {false, 8, 0, 16, false, TiffCounts::kTrue, false}, true},
    };
    for (const Case& c : cases) {
        for (const bool directoryFirst : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (directoryFirst ? ", directory first" : ", directory last"));
            TiffLayout layout = c.layout;
            layout.directoryFirst = directoryFirst;
            const cv::Mat& written = c.tiled ? tiledImage : image;
            const std::string path = folder.file("frame.tiff");
            writeFileBytes(path, tiffOfImage(written, layout));
            const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
            ASSERT_TRUE(samePixels(expected, written)) << "libtiff no longer repairs this layout";
            std::string problem;
            const cv::Mat decoded = decodedWhole(path, problem);
            EXPECT_EQ(problem, "");
            EXPECT_TRUE(samePixels(decoded, expected));
        }
    }
}

// The layouts OpenCV and ImageMagick write: compressions, pages, depths,
// BigTIFF, big-endian; and an old-style JPEG TIFF.
TEST(TiffParity, WrittenLayoutsDecodeAsImreadDecodesThem) {
    TempFolder folder;
    const cv::Mat image = texturedImage(130, 70, 7);
    cv::Mat deep;
    image.convertTo(deep, CV_16UC3, 257.0, 3.0);
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    ASSERT_TRUE(cv::imwrite(folder.file("source.png"), image));
    const std::string source = folder.file("source.png");
    const auto converted = [&folder, &source](const char* name, const std::vector<std::string>& options,
                                              const std::string& prefix) {
        std::vector<std::string> argv = {"convert", source};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(prefix + folder.file(name));
        return runProgram("/usr/bin/convert", argv).exitStatus == 0;
    };
    ASSERT_TRUE(cv::imwrite(folder.file("none.tiff"), image, {cv::IMWRITE_TIFF_COMPRESSION, 1}));
    ASSERT_TRUE(cv::imwrite(folder.file("lzw.tiff"), image, {cv::IMWRITE_TIFF_COMPRESSION, 5}));
    ASSERT_TRUE(cv::imwrite(folder.file("deflate.tiff"), image, {cv::IMWRITE_TIFF_COMPRESSION, 8}));
    ASSERT_TRUE(cv::imwritemulti(folder.file("pages.tiff"), std::vector<cv::Mat>{image, grey, image}));
    ASSERT_TRUE(cv::imwrite(folder.file("deep.tiff"), deep));
    ASSERT_TRUE(cv::imwrite(folder.file("grey.tiff"), grey));
    ASSERT_TRUE(converted("tiled.tiff", {"-define", "tiff:tile-geometry=32x32", "-compress", "zip"}, "TIFF:"));
    ASSERT_TRUE(converted("big.tiff", {"-compress", "lzw"}, "TIFF64:"));
    ASSERT_TRUE(converted("strip.tiff", {"-define", "tiff:rows-per-strip=70", "-compress", "zip"}, "TIFF:"));
    // ImageMagick's -endian MSB still writes "II" here; the define writes "MM".
    ASSERT_TRUE(converted("motorola.tiff", {"-define", "tiff:endian=msb", "-compress", "none"}, "TIFF:"));
    ASSERT_EQ(readFileBytes(folder.file("motorola.tiff")).substr(0, 2), "MM");
    const std::string greyJpeg = encodedBytes(".jpg", grey, {cv::IMWRITE_JPEG_QUALITY, 95});
    writeFileBytes(folder.file("old-jpeg.tiff"), oldStyleJpegTiff(greyJpeg));
    writeFileBytes(folder.file("grey.jpg"), greyJpeg);
    // libtiff decodes the old-style file to the JPEG's own pixels.
    ASSERT_EQ(cv::norm(cv::imread(folder.file("old-jpeg.tiff"), cv::IMREAD_COLOR),
                       cv::imread(folder.file("grey.jpg"), cv::IMREAD_COLOR), cv::NORM_INF),
              0);
    const char* const names[] = {
        "none.tiff",      // uncompressed, a row per strip
        "lzw.tiff",       // LZW strips of varying sizes
        "deflate.tiff",   // deflate
        "pages.tiff",     // three pages, the frame first
        "deep.tiff",      // 16 bits a sample
        "grey.tiff",      // one sample a pixel
        "tiled.tiff",     // 32 x 32 tiles, deflate
        "big.tiff",       // BigTIFF, LZW
        "strip.tiff",     // the whole image as one Deflate strip
        "motorola.tiff",  // big-endian, uncompressed
        "old-jpeg.tiff",  // old-style JPEG: tables through tags 519-521, no interchange format
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = folder.file(name);
        const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(expected.empty());
        std::string problem;
        const cv::Mat decoded = decodedWhole(path, problem);
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(samePixels(decoded, expected));
    }
}

}  // namespace

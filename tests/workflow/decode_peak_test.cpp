// The memory a decode is counted to need against what it takes: each frame
// file is decoded in a child process as the program decodes frames, its
// allocator set up as the program's, and the child's peak resident memory
// over the decode is compared with decodeNeed.
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "frames/decode_need.h"
#include "frames/frame_file.h"
#include "frames/frame_header.h"
#include "frames/frame_source.h"
#include "support/codec_fixtures.h"
#include "support/test_support.h"
#include "workflow/memory_release.h"

namespace {

constexpr unsigned long long MiB = 1ull << 20;

// The resident memory a decode of path adds at its peak, measured in a
// forked child whose allocator is set up as the program's: small files of
// each format are decoded first, so that the codecs' own set-up is done, the
// free memory of the heaps is handed back (the parent's included), and the
// peak is reset before the one decode measured. No huge page rounds a buffer
// up. Empty text when the child fails.
std::string decodePeak(const std::string& path, const std::vector<std::string>& warmUps) {
    return textFromChild([&]() -> std::string {
        prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
        setUpAllocator();
        FrameProblems problems;
        for (const std::string& warmUp : warmUps) {
            if (decodeFramePair(warmUp, warmUp, /*twoFolderMode=*/0, problems).left.empty()) return "";
        }
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to VmRSS
        const unsigned long long before = statusBytes("VmRSS");
        const FramePair pair = decodeFramePair(path, path, /*twoFolderMode=*/0, problems);
        if (pair.left.empty()) return "";
        return std::to_string(statusBytes("VmHWM") - before);
    });
}

TEST(DecodeNeed, CoversWhatEachDecodeTakesAtItsPeak) {
    if (!fileExists("/proc/self/clear_refs")) GTEST_SKIP() << "no /proc/self/clear_refs to reset the peak with";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine are part of every resident figure";
#endif
    TempFolder folder;
    const cv::Mat image = texturedImage(2000, 1500, 5);
    const cv::Mat small = texturedImage(16, 16, 5);
    std::vector<std::string> warmUps = {folder.file("w.jpg"), folder.file("wp.jpg"), folder.file("w.png"),
                                        folder.file("w.tif")};
    writeFileBytes(warmUps[0], encodedBytes(".jpg", small));
    writeFileBytes(warmUps[1], encodedBytes(".jpg", small, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    writeFileBytes(warmUps[2], encodedBytes(".png", small));
    writeTiffFixture(warmUps[3], TiffFixture{16, 16});
    struct Case {
        const char* what;
        std::string name;
        TiffFixture tiff;  // written when its width is set
        std::string bytes;  // else these bytes
    };
    const Case cases[] = {
        {"TIFF, one Deflate strip", "strip.tif", {2000, 1500}, ""},
        {"TIFF, Deflate strips of 16 rows", "strips.tif", {2000, 1500, 3, 8, /*rowsPerStrip=*/16}, ""},
        {"TIFF, Deflate tiles of 256 x 256", "tiles.tif", {2000, 1500, 3, 8, 0, /*tileWidth=*/256, 256}, ""},
        {"TIFF, one uncompressed strip, which libtiff reads in 8 KiB strips", "plain.tif", {2000, 1500, 3, 1}, ""},
        {"TIFF, grey, one Deflate strip", "grey.tif", {2000, 1500, 1}, ""},
        {"TIFF, a 24 MB private tag", "tag.tif", {2000, 1500, 3, 8, 16, 0, 0, /*privateTagBytes=*/24000000}, ""},
        {"JPEG, baseline", "plain.jpg", {}, encodedBytes(".jpg", image)},
        {"JPEG, progressive", "progressive.jpg", {}, encodedBytes(".jpg", image, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"JPEG, baseline, a scan for each component", "scans.jpg", {}, jpegOfOneComponentScans(image)},
        {"PNG", "frame.png", {}, encodedBytes(".png", image, {cv::IMWRITE_PNG_COMPRESSION, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file(c.name);
        if (c.tiff.width != 0) {
            writeTiffFixture(path, c.tiff);
        } else {
            writeFileBytes(path, c.bytes);
        }
        const unsigned long long need = decodeNeed(factsOfFile(path));
        const std::string measured = decodePeak(path, warmUps);
        ASSERT_FALSE(measured.empty()) << "the child could not decode it";
        const unsigned long long peak = std::stoull(measured);
        printf("%-70s need %6.2f MiB  peak %6.2f MiB\n", c.what, need / double(MiB), peak / double(MiB));
        // The codecs' small buffers (libjpeg's rows, zlib's state, libtiff's
        // structures, the header walk's window), under 1 MiB together, are
        // not counted; nothing is counted that the decode does not take.
        EXPECT_GE(need + MiB, peak);
        EXPECT_LE(need, peak + MiB);
    }
}

}  // namespace

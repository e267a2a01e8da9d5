// The memory a decode may take: a file whose decode needs more than the room
// it is given is reported, not decoded; the need of a file whose header
// tells no size is the largest image OpenCV decodes, as its environment sets it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "frames/decode_need.h"
#include "frames/frame_source.h"
#include "support/test_support.h"

namespace {

std::string notDecoded(int width, int height, int mebibytes) {
    return cv::format("its image of %dx%d pixels needs %d MiB to decode, more than the memory left; it was not decoded",
                      width, height, mebibytes);
}

TEST(DecodeRoom, ADecodeThatCannotFitIsNotTried) {
    TempFolder folder;
    const cv::Mat image = texturedImage(40, 23, 1);
    const uint64_t imageBytes = 40 * 23 * 3;
    // Progressive 4:2:0 at 40 x 23: luma 6 x 4 blocks, chroma 3 x 2 each.
    const uint64_t coefficients = (24 + 6 + 6) * 128;
    const std::string view = encodedBytes(".png", texturedImage(20, 23, 2));
    const uint64_t viewBytes = 20 * 23 * 3;
    const std::string ppm = encodedBytes(".ppm", image);
    const std::string tiff = encodedBytes(".tiff", image, {cv::IMWRITE_TIFF_COMPRESSION, 1});
    const std::string unknownSize = "its header does not tell its image size, which could need up to 3072 MiB to "
                                    "decode, more than the memory left; it was not decoded";
    struct Case {
        const char* what;
        int twoFolderMode;
        std::string left;
        std::string right;
        uint64_t room;
        std::string leftProblem;
        std::string rightProblem;
    };
    const Case cases[] = {
        {"PNG, room for its image", 0, encodedBytes(".png", image), "", imageBytes, "", ""},
        {"PNG, a byte less", 0, encodedBytes(".png", image), "", imageBytes - 1, notDecoded(40, 23, 1), ""},
        {"baseline JPEG, room for its image", 0, encodedBytes(".jpg", image), "", imageBytes, "", ""},
        {"progressive JPEG, room for its image, not its coefficients", 0,
         encodedBytes(".jpg", image, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), "", imageBytes + coefficients - 1,
         notDecoded(40, 23, 1), ""},
        {"progressive JPEG, room for both", 0, encodedBytes(".jpg", image, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), "",
         imageBytes + coefficients, "", ""},
        {"a 30 KB TIFF announcing 30000 x 30000 as SSHORT, 1 GiB left", 0,
         tiffWithEntries({{256, 8, 1, 30000}, {257, 8, 1, 30000}}, /*rows=*/30000, /*stripBytes=*/30000,
                         /*littleEndian=*/true, /*bigTiff=*/false), "", 1ull << 30,
         notDecoded(30000, 30000, 2575), ""},
        {"an RLE8 BMP with a 36-byte header announcing 18900 x 18900, 512 MiB left", 0,
         bmpWithHeader(36, 18900, 18900, 8, 1, 1000), "", 512ull << 20, notDecoded(18900, 18900, 1022), ""},
        {"uncompressed TIFF, a byte short of its image", 0, tiff, "", imageBytes - 1, notDecoded(40, 23, 1), ""},
        {"a PPM (no size told here), 1 GiB left", 0, ppm, "", 1ull << 30, unknownSize, ""},
        {"the same PPM without a bound", 0, ppm, "", kUnboundedDecodeRoom, "", ""},
        {"text, which no decoder takes, 1 GiB left", 0, "not an image\n", "", 1ull << 30,
         "no image could be decoded from it", ""},
        {"two folders, room for both views", 1, view, view, 2 * viewBytes, "", ""},
        // The left view's image is held while the right one is decoded.
        {"two folders, room for one view", 1, view, view, 2 * viewBytes - 1, "", notDecoded(20, 23, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameProblems problems;
        const FramePair pair = decodeWrittenPair(folder, c.left, c.right, c.twoFolderMode, /*viewWidth=*/0,
                                                 /*viewHeight=*/0, c.room, problems);
        EXPECT_EQ(problems.left, c.leftProblem);
        EXPECT_EQ(problems.right, c.rightProblem);
        const bool refused = c.leftProblem.find("memory left") != std::string::npos ||
                             c.rightProblem.find("memory left") != std::string::npos;
        EXPECT_EQ(problems.noRoomToDecode, refused);
        EXPECT_EQ(pair.left.empty(), !c.leftProblem.empty());
        if (c.twoFolderMode != 0) {
            EXPECT_EQ(pair.right.empty(), !c.rightProblem.empty());
        }
    }
}

// The process of TheLargestDecodeFollowsOpenCVsEnvironment: this test
// program started again with kLargestDecode set; prints largestDecodedPixels.
constexpr const char* kLargestDecode = "OSTRIMEL_TEST_LARGEST_DECODE";

[[maybe_unused]] const int largestDecodeChild = [] {
    if (getenv(kLargestDecode) == nullptr) return 0;
    printf("%llu", largestDecodedPixels());
    fflush(stdout);
    _exit(0);
}();

// OpenCV reads its limits on the image size from the environment when it
// loads; the bound of a decode whose size is unknown reads them as it does.
TEST(DecodeRoom, TheLargestDecodeFollowsOpenCVsEnvironment) {
    struct Case {
        std::vector<std::string> environment;
        const char* pixels;
    };
    const Case cases[] = {
        {{}, "1073741824"},                                     // 2^30, OpenCV's own default
        {{"OPENCV_IO_MAX_IMAGE_PIXELS=5000"}, "5000"},
        {{"OPENCV_IO_MAX_IMAGE_PIXELS=2Mb"}, "2097152"},        // suffixes count in 2^10 and 2^20
        {{"OPENCV_IO_MAX_IMAGE_PIXELS=16KB"}, "16384"},
        {{"OPENCV_IO_MAX_IMAGE_PIXELS=2000000000000"}, "1099511627776"},  // the sides, 2^20 each, bound it
        {{"OPENCV_IO_MAX_IMAGE_WIDTH=100", "OPENCV_IO_MAX_IMAGE_HEIGHT=30"}, "3000"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> environment = {std::string(kLargestDecode) + "=1", "OPENCV_IO_MAX_IMAGE_PIXELS=",
                                                "OPENCV_IO_MAX_IMAGE_WIDTH=", "OPENCV_IO_MAX_IMAGE_HEIGHT="};
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        const ProgramResult child = runProgram("/proc/self/exe", {"test_frames"}, "", environment);
        EXPECT_EQ(child.exitStatus, 0) << child.err;
        EXPECT_EQ(child.out, c.pixels) << (c.environment.empty() ? "" : c.environment.front());
    }
}

}  // namespace

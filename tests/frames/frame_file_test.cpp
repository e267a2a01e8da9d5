// One frame file read through one descriptor: what its header tells without
// a decode, a name that is never opened twice, a header of the wrong size
// that is never decoded, and a decode short of memory told as such.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "frames/frame_file.h"
#include "frames/frame_source.h"
#include "support/test_support.h"

namespace {

std::string encoded(const char* ending, const cv::Mat& image, const std::vector<int>& parameters = {}) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(ending, image, bytes, parameters)) << ending;
    return std::string(bytes.begin(), bytes.end());
}

FrameFileFacts factsOf(const std::string& path) {
    unsigned long long size = 0;
    std::string problem;
    const int descriptor = openFrameFile(path, size, problem);
    EXPECT_GE(descriptor, 0) << problem;
    if (descriptor < 0) return FrameFileFacts();
    const FrameFileFacts facts = inspectFrameFile(descriptor, size);
    close(descriptor);
    return facts;
}

TEST(FrameFile, HeadersTellTheSizeAndHowMuchTheDecoderNeeds) {
    TempFolder folder;
    const cv::Mat image = texturedImage(37, 23, 4);
    const std::string jpeg = encoded(".jpg", image);
    const std::string png = encoded(".png", image);
    const std::string trailing = std::string("\xFF\xD8 appended data, never read", 29);
    struct Case {
        const char* what;
        std::string bytes;
        const char* format;
        int width;
        int height;
        bool truncated;
        size_t decodeBytes;
    };
    const Case cases[] = {
        {"JPEG", jpeg, "JPEG", 37, 23, false, jpeg.size()},
        {"JPEG with data after its end marker", jpeg + trailing, "JPEG", 37, 23, false, jpeg.size()},
        {"PNG", png, "PNG", 37, 23, false, png.size()},
        {"PNG with data after IEND", png + trailing, "PNG", 37, 23, false, png.size()},
        {"PNG cut inside a chunk", png.substr(0, png.size() - 20), "PNG", 37, 23, true, png.size() - 20},
        {"PNG cut after a chunk", png.substr(0, png.size() - 12), "PNG", 37, 23, true, png.size() - 12},
        {"BMP", encoded(".bmp", image), "BMP", 37, 23, false, encoded(".bmp", image).size()},
        {"BMP stored top-down", bmpAnnouncing(37, -23), "BMP", 37, 23, false, 54},
        {"TIFF", encoded(".tiff", image), "TIFF", 37, 23, false, encoded(".tiff", image).size()},
        {"a PNG header announcing 30000 x 30000", pngAnnouncing(30000, 30000), "PNG", 30000, 30000, false, 57},
        {"text", "not an image\n", "", 0, 0, false, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file("f.img");
        writeFileBytes(path, c.bytes);
        const FrameFileFacts facts = factsOf(path);
        EXPECT_STREQ(facts.format, c.format);
        EXPECT_EQ(facts.width, c.width);
        EXPECT_EQ(facts.height, c.height);
        EXPECT_EQ(facts.truncated, c.truncated);
        EXPECT_EQ(facts.decodeBytes, c.decodeBytes);
    }
}

// The name is swapped for a FIFO the moment the file is open, as a watcher
// renaming files in the folder can: the truncation check and the decode
// work from the one descriptor, so nothing blocks on the FIFO and the frame
// is the file that was opened. A hang ends the child (and fails the row).
TEST(FrameFile, TheNameIsOpenedOnceWhateverItBecomes) {
    TempFolder folder;
    const cv::Mat image = texturedImage(64, 24, 8);
    for (const char* ending : {".jpg", ".png", ".bmp", ".tiff"}) {
        SCOPED_TRACE(ending);
        const std::string path = folder.file(std::string("frame") + ending);
        ASSERT_TRUE(cv::imwrite(path, image));
        const cv::Mat expected = cv::imread(path, cv::IMREAD_COLOR);
        const std::string fifo = folder.file("fifo");
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        static std::string swapFrom;
        static std::string swapTo;
        swapFrom = fifo;
        swapTo = path;
        const std::string told = textFromChild([&path, &expected] {
            alarm(/*seconds=*/20);
            frameFileOpenedHook = [](const std::string&) { rename(swapFrom.c_str(), swapTo.c_str()); };
            FrameProblems problems;
            const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
            frameFileOpenedHook = nullptr;
            struct stat info;
            const bool swapped = stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
            cv::Mat joined;
            if (!pair.left.empty()) cv::hconcat(pair.left, pair.right, joined);
            const bool same = !joined.empty() && cv::norm(joined, expected(cv::Rect(0, 0, 64, 24)), cv::NORM_INF) == 0;
            return problems.left + (swapped ? "|swapped" : "|not swapped") + (same ? "|the opened file" : "|other pixels");
        });
        EXPECT_EQ(told, "|swapped|the opened file");
        unlink(path.c_str());
    }
}

// Frames of 48 x 32 per view: a file whose header cannot give such views is
// not decoded; the sizes it announces are reported. An orientation tag can
// turn an image, so a header of the turned size is left to the decode.
TEST(FrameFile, AHeaderOfAnotherSizeIsNeverDecoded) {
    TempFolder folder;
    const std::string good = encoded(".png", texturedImage(96, 32, 3));
    const std::string goodView = encoded(".png", texturedImage(48, 32, 3));
    struct Case {
        const char* what;
        int twoFolderMode;
        std::string left;
        std::string right;
        bool wrongSize;
        cv::Size leftSize;
        cv::Size rightSize;
        bool decoded;
    };
    const Case cases[] = {
        {"side by side, fits", 0, good, "", false, {}, {}, true},
        {"side by side, odd width fits", 0, encoded(".png", texturedImage(97, 32, 3)), "", false, {}, {}, true},
        {"side by side, 30000 x 30000 PNG", 0, pngAnnouncing(30000, 30000), "", true, {15000, 30000}, {15000, 30000}, false},
        {"side by side, 30000 x 30000 BMP", 0, bmpAnnouncing(30000, 30000), "", true, {15000, 30000}, {15000, 30000}, false},
        {"side by side, 30000 x 30000 JPEG", 0, jpegAnnouncing(encoded(".jpg", texturedImage(96, 32, 3)), 30000, 30000),
         "", true, {15000, 30000}, {15000, 30000}, false},
        {"side by side, turned size left to the decode", 0, encoded(".png", texturedImage(32, 96, 3)), "", false, {}, {},
         true},
        {"two folders, both fit", 1, goodView, goodView, false, {}, {}, true},
        {"two folders, the right announces 30000 x 30000", 1, goodView, pngAnnouncing(30000, 30000), true, {48, 32},
         {30000, 30000}, false},
        {"two folders, the left is text, the right of another size: the text is told", 1, "text",
         encoded(".png", texturedImage(50, 32, 1)), false, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFileBytes(folder.file("l.img"), c.left);
        writeFileBytes(folder.file("r.img"), c.right);
        FrameBuffers buffers;
        FrameProblems problems;
        const FramePair pair = decodeFramePair(folder.file("l.img"), folder.file("r.img"), c.twoFolderMode,
                                               /*viewWidth=*/48, /*viewHeight=*/32, buffers, problems);
        EXPECT_EQ(problems.wrongSize, c.wrongSize);
        if (c.wrongSize) {
            EXPECT_EQ(problems.leftSize, c.leftSize);
            EXPECT_EQ(problems.rightSize, c.rightSize);
            EXPECT_EQ(problems.left, "");
            EXPECT_EQ(problems.right, "");
        }
        EXPECT_EQ(!pair.left.empty(), c.decoded);
    }
}

// The process of ADecodeShortOfMemoryIsToldAsSuch: this test program started
// again with kDecodeShortOfMemory naming the file. A fork of the test process
// would not do: the heaps left by earlier tests' threads hold free space that
// no limit takes back, and the codec would get it. The file is decoded once
// in full; then the address space ends where the decoded image still fits
// but not libjpeg's buffers for a progressive image of that size.
// Prints the problem of the second decode.
constexpr const char* kDecodeShortOfMemory = "OSTRIMEL_TEST_DECODE_SHORT_OF_MEMORY";

int decodeShortOfMemory(const std::string& path) {
    FrameBuffers buffers;
    FrameProblems problems;
    if (decodeFramePair(path, "", /*twoFolderMode=*/0, 0, 0, buffers, problems).left.empty()) return 3;
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    const unsigned long long imageBytes = 8000ull * 4000 * 3;
    limit.rlim_cur = static_cast<rlim_t>(mappedBytes() + imageBytes + (16ull << 20));
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, 0, 0, buffers, problems);
    printf("%s", problems.left.c_str());
    fflush(stdout);
    return pair.left.empty() ? 0 : 1;
}

[[maybe_unused]] const int decodeShortOfMemoryChild = [] {
    const char* path = getenv(kDecodeShortOfMemory);
    if (path != nullptr) _exit(decodeShortOfMemory(path));
    return 0;
}();

// libjpeg that cannot get the working memory of a large progressive image
// gives up, and the decode comes back empty: a shortage of memory, which the
// batch answers by trying again with fewer workers, not a broken file.
TEST(FrameFile, ADecodeShortOfMemoryIsToldAsSuch) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator ends the process instead of failing an allocation";
#endif
    TempFolder folder;
    const std::string path = folder.file("big.jpg");
    ASSERT_TRUE(cv::imwrite(path, texturedImage(8000, 4000, 5), {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    const ProgramResult child = runProgram("/proc/self/exe", {"test_frames"}, "",
                                           {std::string(kDecodeShortOfMemory) + "=" + path});
    EXPECT_EQ(child.exitStatus, 0) << child.err;
    EXPECT_EQ(child.out, "not enough memory to decode it");
}

}  // namespace

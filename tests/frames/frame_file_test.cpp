// One frame file read through one descriptor: a name that is never opened
// twice, a header of the wrong size that is never decoded, a decode short
// of memory told as such, memory that follows the image and not the file, a
// file changed while it is read that is never used, and a reopen that is
// refused told in its own words.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frames/frame_file.h"
#include "frames/frame_source.h"
#include "support/test_support.h"

namespace {

constexpr const char* kChanged = "the file changed while it was read; it was not used";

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
            frameFileStageHook = [](const std::string&, FrameFileStage stage) {
                if (stage == FrameFileStage::kOpened) rename(swapFrom.c_str(), swapTo.c_str());
            };
            FrameProblems problems;
            const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
            frameFileStageHook = nullptr;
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
    const std::string good = encodedBytes(".png", texturedImage(96, 32, 3));
    const std::string goodView = encodedBytes(".png", texturedImage(48, 32, 3));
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
        {"side by side, odd width fits", 0, encodedBytes(".png", texturedImage(97, 32, 3)), "", false, {}, {}, true},
        {"side by side, 30000 x 30000 PNG", 0, pngAnnouncing(30000, 30000), "", true, {15000, 30000}, {15000, 30000}, false},
        {"side by side, 30000 x 30000 BMP", 0, bmpAnnouncing(30000, 30000), "", true, {15000, 30000}, {15000, 30000}, false},
        {"side by side, 30000 x 30000 JPEG", 0, jpegAnnouncing(encodedBytes(".jpg", texturedImage(96, 32, 3)), 30000, 30000),
         "", true, {15000, 30000}, {15000, 30000}, false},
        {"side by side, turned size left to the decode", 0, encodedBytes(".png", texturedImage(32, 96, 3)), "", false, {}, {},
         true},
        {"two folders, both fit", 1, goodView, goodView, false, {}, {}, true},
        {"two folders, the right announces 30000 x 30000", 1, goodView, pngAnnouncing(30000, 30000), true, {48, 32},
         {30000, 30000}, false},
        {"two folders, the left is text, the right of another size: the text is told", 1, "text",
         encodedBytes(".png", texturedImage(50, 32, 1)), false, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameProblems problems;
        const FramePair pair = decodeWrittenPair(folder, c.left, c.right, c.twoFolderMode, /*viewWidth=*/48,
                                                 /*viewHeight=*/32, kUnboundedDecodeRoom, problems);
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
    FrameProblems problems;
    if (decodeFramePair(path, "", /*twoFolderMode=*/0, problems).left.empty()) return 3;
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    const unsigned long long imageBytes = 8000ull * 4000 * 3;
    limit.rlim_cur = static_cast<rlim_t>(mappedBytes() + imageBytes + (16ull << 20));
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;
    const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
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

// Writes bytes, then count zero bytes (a hole: no disk, no page cache), then
// tail.
void writeWithHole(const std::string& path, const std::string& bytes, unsigned long long count,
                   const std::string& tail) {
    writeFileBytes(path, bytes);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() + count)), 0) << path;
    const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(write(descriptor, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    close(descriptor);
}

// A PNG chunk header of type with count zero bytes of data (a hole), its CRC
// and the rest: png with that chunk put before its IEND chunk.
void writePngWithZeroChunk(const std::string& path, const std::string& png, const char* type,
                           unsigned long long count) {
    const std::string head = png.substr(0, png.size() - 12);
    std::string chunk;
    for (int k = 3; k >= 0; --k) chunk += static_cast<char>((count >> (8 * k)) & 0xFF);
    chunk += type;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    const std::vector<Bytef> zeros(1 << 20, 0);
    for (unsigned long long done = 0; done < count;) {
        const uInt step = static_cast<uInt>(std::min<unsigned long long>(zeros.size(), count - done));
        crc = crc32(crc, zeros.data(), step);
        done += step;
    }
    std::string tail;
    for (int k = 3; k >= 0; --k) tail += static_cast<char>((crc >> (8 * k)) & 0xFF);
    writeWithHole(path, head + chunk, count, tail + png.substr(png.size() - 12));
}

// A multi-page TIFF whose first page is the frame, a TIFF padded with a
// gigabyte after its data, a PNG with a large private chunk before IEND and
// a JPEG of zeros between its headers and its end marker: the decoder reads
// them as it goes, so a decode costs what the frame's image costs, not what
// the file holds. Each is measured in a fork of its own, from a peak reset
// just before the decode.
TEST(FrameFile, MemoryFollowsTheImageNotTheFile) {
    TempFolder folder;
    const cv::Mat frame = texturedImage(64, 48, 3);
    const cv::Mat page(2000, 2000, CV_8UC3, cv::Scalar(10, 20, 30));
    const unsigned long long big = 96ull << 20;
    const std::vector<cv::Mat> pages = {frame, page, page, page};
    ASSERT_TRUE(cv::imwritemulti(folder.file("pages.tiff"), pages, {cv::IMWRITE_TIFF_COMPRESSION, 1}));
    const std::string tiff = encodedBytes(".tiff", frame);
    writeWithHole(folder.file("padded.tiff"), tiff, 1ull << 30, "");
    writePngWithZeroChunk(folder.file("chunk.png"), encodedBytes(".png", frame), "prVt", big);
    const std::string jpeg = encodedBytes(".jpg", frame);
    const size_t scan = jpeg.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    const size_t scanData = scan + 2 + ((static_cast<unsigned char>(jpeg[scan + 2]) << 8) |
                                        static_cast<unsigned char>(jpeg[scan + 3]));
    writeWithHole(folder.file("zeros.jpg"), jpeg.substr(0, scanData), big, "\xFF\xD9");
    struct Case {
        const char* name;
        bool samePixels;  // the frame's own pixels, or (garbage decoded from zeros) only its size
    };
    const Case cases[] = {
        {"pages.tiff", true},
        {"padded.tiff", true},
        {"chunk.png", true},
        {"zeros.jpg", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file(c.name);
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        ASSERT_GT(info.st_size, 30 << 20);
        const std::string told = textFromChild([&path, &frame, &c] {
            FILE* clear = fopen("/proc/self/clear_refs", "w");
            if (clear == nullptr) return std::string("no clear_refs");
            fputs("5", clear);  // the peak starts again from here
            fclose(clear);
            const unsigned long long start = statusBytes("VmRSS");
            FrameProblems problems;
            const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
            const unsigned long long peak = statusBytes("VmHWM");
            cv::Mat joined;
            if (!pair.left.empty()) cv::hconcat(pair.left, pair.right, joined);
            const bool same = joined.size() == cv::Size(64, 48) &&
                              (!c.samePixels || cv::norm(joined, frame, cv::NORM_INF) == 0);
            return problems.left + (same ? "|the frame" : "|not the frame") +
                   cv::format("|%llu MiB", (peak - start) >> 20);
        });
        // Far below each file's size (above 30 MB): the image is 9 KB.
        const size_t mib = told.rfind('|');
        ASSERT_NE(mib, std::string::npos) << told;
        EXPECT_EQ(told.substr(0, mib), "|the frame");
        EXPECT_LT(atoi(told.c_str() + mib + 1), 16) << told;
    }
}

// What a test does to the file at one stage of its read.
enum class Change { kCut, kRewrite };

struct PlannedChange {
    std::string path;
    FrameFileStage stage;
    Change change;
};
PlannedChange planned;

void makePlannedChange(const std::string& path, FrameFileStage stage) {
    if (path != planned.path || stage != planned.stage) return;
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    if (planned.change == Change::kCut) {
        ASSERT_EQ(truncate(path.c_str(), info.st_size * 6 / 10), 0);
        return;
    }
    // A rewrite in place: the same size, another modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {info.st_mtim.tv_sec + 1, info.st_mtim.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A frame file cut to 60 % (as a real-time watcher may cut it) or rewritten
// at each point of its read, from just after the open's fstat to just before
// the second fstat after the decode: whatever the decoder made of it is not
// used, and the view is reported; in two folders the other view stands.
TEST(FrameFile, AFileChangedWhileItIsReadIsNotUsed) {
    TempFolder folder;
    const cv::Mat image = texturedImage(400, 300, 6);
    struct Case {
        const char* what;
        const char* ending;
        FrameFileStage stage;
        Change change;
        int twoFolderMode;
    };
    const Case cases[] = {
        {"JPEG cut after its open, before its header walk", ".jpg", FrameFileStage::kOpened, Change::kCut, 0},
        {"JPEG cut after its header walk", ".jpg", FrameFileStage::kHeaderRead, Change::kCut, 0},
        {"JPEG cut just before its decode", ".jpg", FrameFileStage::kDecodeStarting, Change::kCut, 0},
        {"JPEG cut after its decode, before the second look", ".jpg", FrameFileStage::kDecoded, Change::kCut, 0},
        {"JPEG rewritten after its decode: same size, another time", ".jpg", FrameFileStage::kDecoded,
         Change::kRewrite, 0},
        {"PNG cut after its header walk", ".png", FrameFileStage::kHeaderRead, Change::kCut, 0},
        {"BMP cut after its header walk", ".bmp", FrameFileStage::kHeaderRead, Change::kCut, 0},
        {"TIFF cut after its header walk", ".tiff", FrameFileStage::kHeaderRead, Change::kCut, 0},
        {"TIFF cut just before its page is read", ".tiff", FrameFileStage::kDecodeStarting, Change::kCut, 0},
        {"two folders, the right view cut after its decode", ".jpg", FrameFileStage::kDecoded, Change::kCut, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string left = folder.file(std::string("l") + c.ending);
        const std::string right = folder.file(std::string("r") + c.ending);
        ASSERT_TRUE(cv::imwrite(left, image));
        ASSERT_TRUE(cv::imwrite(right, image));
        planned = {c.twoFolderMode != 0 ? right : left, c.stage, c.change};
        frameFileStageHook = makePlannedChange;
        FrameProblems problems;
        const FramePair pair = decodeFramePair(left, right, c.twoFolderMode, problems);
        frameFileStageHook = nullptr;
        EXPECT_TRUE(problems.changedWhileRead);
        EXPECT_TRUE(pair.right.empty());
        if (c.twoFolderMode == 0) {
            EXPECT_EQ(problems.left, kChanged);
            EXPECT_TRUE(pair.left.empty());
        } else {
            EXPECT_EQ(problems.left, "");
            EXPECT_EQ(problems.right, kChanged);
            EXPECT_EQ(pair.left.size(), image.size());
        }
    }
}

// A watcher that cuts a file to 60 % on the first read of it after the
// watch is set (inotify reports each read call), from a thread of its own.
struct CutOnRead {
    int inotify = -1;
    FrameFileStage armAt = FrameFileStage::kOpened;
    std::mutex lock;
    std::condition_variable done;
    bool cut = false;
    bool stop = false;
};
CutOnRead* watcher = nullptr;

void watchAndCut(const std::string& path) {
    char events[4096];
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(watcher->lock);
            if (watcher->stop) return;
        }
        struct pollfd ready = {watcher->inotify, POLLIN, 0};
        if (poll(&ready, 1, /*timeout ms=*/20) <= 0 || read(watcher->inotify, events, sizeof events) <= 0) continue;
        struct stat info;
        if (stat(path.c_str(), &info) == 0 && truncate(path.c_str(), info.st_size * 6 / 10) == 0) {
            std::lock_guard<std::mutex> guard(watcher->lock);
            watcher->cut = true;
        }
        watcher->done.notify_all();
        return;
    }
}

// The watch is set at the row's stage; the decode's end waits until the
// watcher has cut the file, so a slow watcher cannot make the row pass by
// cutting too late to matter.
void armWatcher(const std::string& path, FrameFileStage stage) {
    if (stage == watcher->armAt) inotify_add_watch(watcher->inotify, path.c_str(), IN_ACCESS);
    if (stage != FrameFileStage::kDecoded) return;
    std::unique_lock<std::mutex> guard(watcher->lock);
    watcher->done.wait_for(guard, std::chrono::seconds(20), [] { return watcher->cut; });
}

// A 1 MB JPEG cut by a real watcher on its first read after the open (the
// header walk's) or after the header walk (the decoder's): however far the
// reads had gone when the cut came, the frame is not used.
TEST(FrameFile, AFileCutByAWatcherWhileItIsReadIsNotUsed) {
    TempFolder folder;
    const std::string path = folder.file("frame.jpg");
    const cv::Mat image = texturedImage(1920, 1080, 9);
    struct Case {
        const char* what;
        FrameFileStage armAt;
    };
    const Case cases[] = {
        {"cut during the header walk", FrameFileStage::kOpened},
        {"cut during the decode", FrameFileStage::kHeaderRead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cv::imwrite(path, image, {cv::IMWRITE_JPEG_QUALITY, 98}));
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        ASSERT_GT(info.st_size, 1 << 20);
        CutOnRead cutter;
        cutter.inotify = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(cutter.inotify, 0);
        cutter.armAt = c.armAt;
        watcher = &cutter;
        std::thread thread(watchAndCut, path);
        frameFileStageHook = armWatcher;
        FrameProblems problems;
        const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
        frameFileStageHook = nullptr;
        {
            std::lock_guard<std::mutex> guard(cutter.lock);
            cutter.stop = true;
        }
        thread.join();
        close(cutter.inotify);
        watcher = nullptr;
        EXPECT_TRUE(cutter.cut);
        EXPECT_EQ(problems.left, kChanged);
        EXPECT_TRUE(problems.changedWhileRead);
        EXPECT_TRUE(pair.left.empty());
    }
}

// Runs body in a forked child and returns its text, or how the child ended
// when it gave none ("killed by signal 7" for a SIGBUS).
std::string textOrEndOfChild(const std::function<std::string()>& body) {
    int channel[2];
    if (pipe(channel) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const std::string text = body();
        const ssize_t written = write(channel[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(channel[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return text;
}

// True when the process maps the file at path (a line of /proc/self/maps
// ends with it).
bool mapsFile(const std::string& path) {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return false;
    std::string text;
    char chunk[1 << 16];
    for (ssize_t n; (n = read(maps, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
    close(maps);
    return text.find(" " + path + "\n") != std::string::npos;
}

// The cutter of ATiffCutWhileItIsDecodedEndsNothing: from the decode's
// start it watches for a mapping of the file and cuts the file to a quarter
// the moment one appears, when the decoder is about to touch its pages. A
// decode that never maps the file is cut once it returns, before the second
// look, so that it meets a changed file as well.
struct MappingCutter {
    std::string path;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> sawMapping{false};
};
MappingCutter* mappingCutter = nullptr;

void cutQuarter(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) truncate(path.c_str(), info.st_size / 4);
}

void cutOnceMapped(const std::string& path, FrameFileStage stage) {
    MappingCutter& cutter = *mappingCutter;
    if (path != cutter.path) return;
    if (stage == FrameFileStage::kDecodeStarting) {
        cutter.thread = std::thread([&cutter] {
            while (!cutter.stop) {
                if (!mapsFile(cutter.path)) continue;
                cutter.sawMapping = true;
                cutQuarter(cutter.path);
                return;
            }
        });
    }
    if (stage != FrameFileStage::kDecoded) return;
    cutter.stop = true;
    cutter.thread.join();
    if (!cutter.sawMapping) cutQuarter(path);
}

// A 4K TIFF cut to a quarter while it is decoded. A decoder that maps the
// file would touch pages past the new end and die of SIGBUS, and with it
// every later frame of a batch; the frame is reported instead, and nothing
// maps the file. Each row runs in a child, so a SIGBUS ends only that.
TEST(FrameFile, ATiffCutWhileItIsDecodedEndsNothing) {
    TempFolder folder;
    const cv::Mat image = texturedImage(3840, 2160, 4);
    struct Case {
        const char* what;
        int compression;  // libtiff's number: 1 none, 5 LZW
    };
    const Case cases[] = {
        {"uncompressed", 1},
        {"LZW", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file("frame.tiff");
        ASSERT_TRUE(cv::imwrite(path, image, {cv::IMWRITE_TIFF_COMPRESSION, c.compression}));
        const std::string told = textOrEndOfChild([&path] {
            alarm(/*seconds=*/60);
            MappingCutter cutter;
            cutter.path = path;
            mappingCutter = &cutter;
            frameFileStageHook = cutOnceMapped;
            FrameProblems problems;
            const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
            frameFileStageHook = nullptr;
            return problems.left + (pair.left.empty() ? "|empty" : "|decoded") +
                   (cutter.sawMapping ? "|mapped" : "|never mapped");
        });
        EXPECT_EQ(told, std::string(kChanged) + "|empty|never mapped");
    }
}

// The decoder reopens the open file; when that is refused (its permissions
// taken away after the open) the view is reported with the refusal's own
// words, not as a file without an image. Root opens files whatever their
// permissions say, so the child becomes an ordinary user owning the file.
TEST(FrameFile, AReopenRefusedIsToldInItsOwnWords) {
    TempFolder folder;
    const std::string path = folder.file("frame.png");
    for (const bool lockOut : {false, true}) {
        SCOPED_TRACE(lockOut ? "permissions taken away after the open" : "permissions left as they are");
        ASSERT_TRUE(cv::imwrite(path, texturedImage(64, 24, 2)));
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        static bool takeAway;
        takeAway = lockOut;
        const std::string told = textFromChild([&folder, &path] {
            if (geteuid() == 0) {
                const uid_t nobody = 65534;
                if (chmod(folder.path.c_str(), 0755) != 0 || chown(path.c_str(), nobody, nobody) != 0 ||
                    setgid(nobody) != 0 || setuid(nobody) != 0) {
                    return std::string("no ordinary user");
                }
                // A changed user makes the process undumpable, and its
                // /proc/self/fd root's: that would refuse the reopen anyway.
                prctl(PR_SET_DUMPABLE, 1);
            }
            frameFileStageHook = [](const std::string& p, FrameFileStage stage) {
                if (takeAway && stage == FrameFileStage::kHeaderRead) chmod(p.c_str(), 0);
            };
            FrameProblems problems;
            const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
            frameFileStageHook = nullptr;
            return problems.left + (pair.left.empty() ? "|empty" : "|decoded");
        });
        EXPECT_EQ(told, lockOut ? "Permission denied|empty" : "|decoded");
    }
}

}  // namespace

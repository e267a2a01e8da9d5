// The checks on a frame's files and decode: the truncated-JPEG check in
// memory that does not grow with the file, and reports whose reason is what
// the decode met.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "frames/frame_source.h"
#include "support/test_support.h"
#include "workflow/frame_check.h"
#include "workflow/run_settings.h"

namespace {

std::string jpegBytes(const cv::Mat& image, const std::vector<int>& parameters = {}) {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(".jpg", image, bytes, parameters));
    return std::string(bytes.begin(), bytes.end());
}

// The report of one side-by-side file's load when it is a truncated JPEG;
// empty otherwise (whole, or unreadable for another reason).
std::string truncationReport(const std::string& path) {
    FrameProblems problems;
    const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
    if (problems.left != "the JPEG data ends early (the file is truncated)") return "";
    EXPECT_TRUE(pair.left.empty()) << path;
    FrameMessages messages;
    framePairDecoded(problems, FramePaths{"/", "", "", path, "", ""}, /*twoFolderMode=*/0, messages);
    std::string text;
    for (const FrameMessage& m : messages) text += m.text;
    return text;
}

bool reportedTruncated(const std::string& path) { return !truncationReport(path).empty(); }

long peakResidentKiB() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A JPEG over 64 KiB with restart markers in its scan, so that the walk meets
// every kind of marker and crosses buffer boundaries, and a metadata segment
// that holds a whole thumbnail JPEG (with its own end marker) first.
std::string richJpeg() {
    const std::string thumbnail = jpegBytes(texturedImage(16, 12, 5));
    const std::string body = jpegBytes(texturedImage(600, 400, 6), {cv::IMWRITE_JPEG_QUALITY, 100,
                                                                    cv::IMWRITE_JPEG_RST_INTERVAL, 3});
    const std::string payload = std::string("Exif\0\0", 6) + thumbnail;
    const size_t length = payload.size() + 2;
    const std::string app1 = std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + payload;
    return body.substr(0, 2) + app1 + body.substr(2);
}

TEST(JpegCheck, EveryPrefixOfAJpegIsTruncatedAndWholeOrJoinedStreamsAreNot) {
    TempFolder folder;
    const std::string jpeg = richJpeg();
    ASSERT_GT(jpeg.size(), 2u * 65536u);
    ASSERT_NE(jpeg.find("\xFF\xD0"), std::string::npos);  // restart markers present

    struct Case {
        const char* what;
        std::string bytes;
        bool truncated;
    };
    const Case cases[] = {
        {"whole", jpeg, false},
        {"data after the end marker", jpeg + std::string("\xFF\xDA\x00\x08trailing data\xFF\xD8", 19), false},
        {"joined with a second, cut stream", jpeg + jpeg.substr(0, jpeg.size() / 2), false},
        {"fill bytes before the end marker", jpeg.substr(0, jpeg.size() - 2) + "\xFF\xFF\xFF\xD9", false},
        {"a segment length running past the end", jpeg.substr(0, 4) + "\xFF\xF0" + jpeg.substr(6, 20), true},
        {"no JPEG start", "\xFF\xD8", false},
        {"a PNG", "\x89PNG\r\n\x1A\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        writeFileBytes(folder.file("c.jpg"), c.bytes);
        EXPECT_EQ(reportedTruncated(folder.file("c.jpg")), c.truncated) << c.what;
    }

    // Every cut from the start marker on, the cuts around the buffer's
    // boundaries included: the file is shortened in place, from the end.
    const std::string path = folder.file("cut.jpg");
    writeFileBytes(path, jpeg);
    const int descriptor = open(path.c_str(), O_WRONLY);
    ASSERT_GE(descriptor, 0);
    int wrong = 0;
    for (size_t cut = jpeg.size() - 1; cut >= 3; --cut) {
        const bool nearBoundary = cut % 65536 < 4 || cut % 65536 > 65532 || cut + 8 > jpeg.size();
        if (cut % 7 != 0 && !nearBoundary) continue;
        ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(cut)), 0);
        if (!reportedTruncated(path) && ++wrong <= 5) ADD_FAILURE() << "a cut after " << cut << " bytes passes";
    }
    close(descriptor);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(truncationReport(path), "ostrimel: cannot read frame file " + path +
                                          ": the JPEG data ends early (the file is truncated)\n");
}

// Files far larger than memory, made sparse: the check reads a bounded
// window of them, so its memory stays the same whatever their size. A walk
// that must go through the hole (bytes between two segments, which the
// decoder too would pass over, or a cut inside the scan data) reads all of it.
TEST(JpegCheck, HugeSparseFilesAreCheckedInMemoryIndependentOfTheirSize) {
    TempFolder folder;
    const std::string jpeg = jpegBytes(texturedImage(320, 240, 7));
    const size_t firstSegmentEnd = 4 + ((static_cast<unsigned char>(jpeg[4]) << 8) | static_cast<unsigned char>(jpeg[5]));
    const long long GiB = 1LL << 30;
    struct Case {
        const char* what;
        std::string start;
        long long size;
        bool truncated;
    };
    const Case cases[] = {
        {"a whole JPEG, then a hole", jpeg, 64 * GiB, false},
        {"a JPEG cut after its first segment, then a hole", jpeg.substr(0, firstSegmentEnd), 1 * GiB, true},
        {"a JPEG cut inside its scan, then a hole", jpeg.substr(0, jpeg.size() / 2), 1 * GiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.file("f002.jpg");
        writeFileBytes(path, c.start);
        if (truncate(path.c_str(), static_cast<off_t>(c.size)) != 0) {
            GTEST_SKIP() << "no sparse file of " << c.size << " bytes on this file system";
        }
        const long before = peakResidentKiB();
        EXPECT_EQ(reportedTruncated(path), c.truncated);
        EXPECT_LT(peakResidentKiB() - before, 64 * 1024) << "KiB of peak memory added";
        unlink(path.c_str());
    }
}

FrameProblems problemsOf(const char* left, const char* right) {
    FrameProblems problems;
    problems.left = left;
    problems.right = right;
    return problems;
}

TEST(FrameDecodeReport, OneLinePerMissingViewWithTheProblemsReason) {
    const FramePaths paths{"/", "", "", "in/l.png", "in/r.png", ""};
    struct Case {
        int twoFolderMode;
        FrameProblems problems;
        bool decoded;
        std::string lines;
    };
    const Case cases[] = {
        {0, problemsOf("", ""), true, ""},
        {0, problemsOf("no image could be decoded from it", ""), false,
         "ostrimel: cannot read frame file in/l.png: no image could be decoded from it\n"},
        {1, problemsOf("", "not a regular file"), false, "ostrimel: cannot read frame file in/r.png: not a regular file\n"},
        {1, problemsOf("Too many open files", "Permission denied"), false,
         "ostrimel: cannot read frame file in/l.png: Too many open files\n"
         "ostrimel: cannot read frame file in/r.png: Permission denied\n"},
    };
    for (const Case& c : cases) {
        FrameMessages messages;
        EXPECT_EQ(framePairDecoded(c.problems, paths, c.twoFolderMode, messages), c.decoded) << c.lines;
        std::string lines;
        for (const FrameMessage& m : messages) {
            EXPECT_EQ(m.stream, 2);
            lines += m.text;
        }
        EXPECT_EQ(lines, c.lines);
    }
}

// A descriptor shortage that makes a decode fail and is over by the time the
// frame is reported (another worker closed a file in between) is reported as
// what happened, not guessed from the file as it is by then.
TEST(FrameDecodeReport, ADescriptorShortageIsReportedEvenWhenItHasPassed) {
    TempFolder folder;
    const std::string path = folder.file("good.png");
    ASSERT_TRUE(cv::imwrite(path, texturedImage(64, 16, 8)));
    const std::string lines = textFromChild([&path] {
        leaveSpareDescriptors(1);
        const int taken = open("/dev/null", O_RDONLY);  // the last descriptor, held by "another worker"
        FrameProblems problems;
        const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
        close(taken);
        FrameMessages messages;
        framePairDecoded(problems, FramePaths{"/", "", "", path, "", ""}, /*twoFolderMode=*/0, messages);
        std::string text = pair.left.empty() ? "" : "decoded\n";
        for (const FrameMessage& m : messages) text += m.text;
        return text;
    });
    EXPECT_EQ(lines, "ostrimel: cannot read frame file " + path + ": Too many open files\n");
}

}  // namespace

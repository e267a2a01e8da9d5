/*
 * Tests how image files become a left and a right view. loadFramePair reads framePaths and
 * runSettings.twoFolderMode, then writes currentPair and currentPairProblems. decodeFramePair
 * takes the paths and the mode as arguments, returns the pair, and fills a FrameProblems with a
 * reason for each view. In one-folder mode a single file is split into two halves that share one
 * buffer; in two-folder mode each view comes from its own file. The fixture resets the mode and
 * currentPair around each test because both are globals.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "frames/frame_source.h"
#include "support/test_support.h"
#include "workflow/run_settings.h"

namespace {

struct FramePairTest : ::testing::Test {
    void SetUp() override {
        runSettings.twoFolderMode = 0;
        currentPair = FramePair();
    }
    void TearDown() override {
        runSettings.twoFolderMode = 0;
        currentPair = FramePair();
    }
    // Each test gets a fresh temporary folder for the image files it writes.
    TempFolder folder;
};

TEST_F(FramePairTest, SideBySideSplitsIntoTwoHalvesForEvenAndOddWidths) {
    struct Case {
        int width;
        int expectedHalf;
    };
    // For width 65 the half is 65 / 2 = 32, so the left view is columns 0-31, the right is 32-63,
    // and column 64 is dropped.
    const Case cases[] = {
        {64, 32},  // even: the right half starts where the left ends
        {65, 32},  // odd: the last column belongs to neither view
    };
    for (const Case& c : cases) {
        const cv::Mat image = texturedImage(c.width, 20, 7);
        const std::string path = folder.file("sbs.png");
        ASSERT_TRUE(cv::imwrite(path, image));
        framePaths.leftFile = path;
        // With twoFolderMode 0, loadFramePair reads only framePaths.leftFile and splits it into
        // currentPair.
        loadFramePair();
        ASSERT_EQ(currentPair.left.size(), cv::Size(c.expectedHalf, 20));
        ASSERT_EQ(currentPair.right.size(), cv::Size(c.expectedHalf, 20));
        // A tolerance of 0 requires each half to equal its region of the written image exactly.
        EXPECT_TRUE(imagesNear(currentPair.left, image(cv::Rect(0, 0, c.expectedHalf, 20)), 0));
        EXPECT_TRUE(imagesNear(currentPair.right, image(cv::Rect(c.expectedHalf, 0, c.expectedHalf, 20)), 0));
        EXPECT_EQ(currentPair.left.type(), CV_8UC3);
    }
}

TEST_F(FramePairTest, EditingOneHalfInPlaceLeavesTheOther) {
    const cv::Mat image = texturedImage(40, 10, 3);
    ASSERT_TRUE(cv::imwrite(folder.file("sbs.png"), image));
    framePaths.leftFile = folder.file("sbs.png");
    loadFramePair();
    // The halves are separate regions of one buffer, so setTo on one must not change the other.
    const cv::Mat rightBefore = currentPair.right.clone();
    currentPair.left.setTo(cv::Scalar(1, 2, 3));
    EXPECT_TRUE(imagesNear(currentPair.right, rightBefore, 0));
    const cv::Mat leftBefore = currentPair.left.clone();
    currentPair.right.setTo(cv::Scalar(9, 9, 9));
    EXPECT_TRUE(imagesNear(currentPair.left, leftBefore, 0));
}

TEST_F(FramePairTest, OnePixelWideOrMissingFileGivesEmptyViews) {
    ASSERT_TRUE(cv::imwrite(folder.file("thin.png"), texturedImage(1, 10, 1)));
    // A 1-pixel-wide file halves to width 0 and is expected to give empty views, just as a missing
    // file does.
    for (const std::string& path : {folder.file("thin.png"), folder.file("missing.png")}) {
        // Filling both views first shows that loadFramePair clears them rather than keeping
        // earlier views.
        currentPair.left = texturedImage(4, 4, 1);
        currentPair.right = texturedImage(4, 4, 1);
        framePaths.leftFile = path;
        loadFramePair();
        EXPECT_TRUE(currentPair.left.empty()) << path;
        EXPECT_TRUE(currentPair.right.empty()) << path;
    }
}

TEST_F(FramePairTest, TwoFolderModeLoadsEachFileAndAMissingRightLeavesTheLeft) {
    runSettings.twoFolderMode = 1;
    const cv::Mat left = texturedImage(30, 20, 1);
    const cv::Mat right = texturedImage(30, 20, 2);
    ASSERT_TRUE(cv::imwrite(folder.file("l.png"), left));
    ASSERT_TRUE(cv::imwrite(folder.file("r.png"), right));
    framePaths.leftFile = folder.file("l.png");
    framePaths.rightFile = folder.file("r.png");
    loadFramePair();
    EXPECT_TRUE(imagesNear(currentPair.left, left, 0));
    EXPECT_TRUE(imagesNear(currentPair.right, right, 0));

    // With the right file missing, the left view still loads from its own file and only the right
    // view is empty.
    framePaths.rightFile = folder.file("missing.png");
    loadFramePair();
    EXPECT_TRUE(imagesNear(currentPair.left, left, 0));
    EXPECT_TRUE(currentPair.right.empty());
}

TEST_F(FramePairTest, GreySixteenBitAndAlphaFilesLoadAsEightBitThreeChannels) {
    cv::Mat grey(8, 16, CV_8UC1, cv::Scalar(77));
    cv::Mat deep(8, 16, CV_16UC3, cv::Scalar(1000, 20000, 65535));
    cv::Mat alpha(8, 16, CV_8UC4, cv::Scalar(10, 20, 30, 128));
    ASSERT_TRUE(cv::imwrite(folder.file("grey.png"), grey));
    ASSERT_TRUE(cv::imwrite(folder.file("deep.png"), deep));
    ASSERT_TRUE(cv::imwrite(folder.file("alpha.png"), alpha));
    // Each 16-wide file is read as 8-bit, three channels and halves to 8 x 8 views.
    for (const char* name : {"grey.png", "deep.png", "alpha.png"}) {
        framePaths.leftFile = folder.file(name);
        loadFramePair();
        EXPECT_EQ(currentPair.left.type(), CV_8UC3) << name;
        EXPECT_EQ(currentPair.left.size(), cv::Size(8, 8)) << name;
    }
    framePaths.leftFile = folder.file("grey.png");
    loadFramePair();
    // The grey value 77 is repeated into all three channels.
    EXPECT_EQ(currentPair.left.at<cv::Vec3b>(0, 0), cv::Vec3b(77, 77, 77));
}

// Why a view is empty comes from the decode attempt itself: what stat, the
// open and first read, or the decoder met. With a descriptor limit the one
// open meets it (0 spare), or the decoder's reopen of the open file does
// (1 spare); 2 spare are enough for a decode.
TEST_F(FramePairTest, EmptyViewsAreToldWhyFromTheAttemptItself) {
    ASSERT_TRUE(cv::imwrite(folder.file("good.png"), texturedImage(40, 10, 1)));
    ASSERT_TRUE(cv::imwrite(folder.file("thin.png"), texturedImage(1, 10, 2)));
    ASSERT_TRUE(cv::imwrite(folder.file("locked.png"), texturedImage(40, 10, 3)));
    // Mode 0 removes read permission, so opening the file fails for any user but root.
    ASSERT_EQ(chmod(folder.file("locked.png").c_str(), 0), 0);
    writeFileBytes(folder.file("text.png"), "not an image, just some text\n");
    writeFileBytes(folder.file("empty.png"), "");
    ASSERT_EQ(mkdir(folder.file("sub.png").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(folder.file("fifo.png").c_str(), 0644), 0);
    struct Case {
        const char* name;
        int spareDescriptors;  // -1: no limit
        const char* problem;
    };
    // Each row gives the reason expected in problems.left. An empty reason means both views were
    // decoded.
    const Case cases[] = {
        {"good.png", -1, ""},
        {"missing.png", -1, "No such file or directory"},
        {"sub.png", -1, "it is a folder, not an image file"},
        {"fifo.png", -1, "not a regular file"},  // never opened: the test would hang
        {"text.png", -1, "no image could be decoded from it"},
        {"empty.png", -1, "no image could be decoded from it"},
        {"thin.png", -1, "the image is 1 pixel wide, too narrow to hold a left and a right view"},
        {"locked.png", -1, "Permission denied"},
        {"good.png", 0, "Too many open files"},
        {"good.png", 1, "Too many open files"},
        {"good.png", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.spareDescriptors) + " spare descriptors");
        // Root opens a file of mode 0000, so there the row tells nothing.
        if (std::string(c.name) == "locked.png" && geteuid() == 0) continue;
        const std::string path = folder.file(c.name);
        const auto decode = [&path, &c] {
            // The limit is applied only inside the lambda, which textFromChild runs whenever a row
            // asks for a limit. Rows without a limit run it directly.
            if (c.spareDescriptors >= 0) leaveSpareDescriptors(c.spareDescriptors);
            FrameProblems problems;
            // Presetting both reasons to stale shows that decodeFramePair sets each of them,
            // clearing any reason it does not report.
            problems.left = problems.right = "stale";
            const FramePair pair = decodeFramePair(path, "", /*twoFolderMode=*/0, problems);
            // In one-folder mode both views come from one file whose reason goes to problems.left,
            // so each view must be empty exactly when that reason is set.
            const bool viewsMatchTheProblem =
                pair.left.empty() == !problems.left.empty() && pair.right.empty() == !problems.left.empty();
            // Joining both reasons and the agreement into one string lets a single comparison
            // cover all three, and gives textFromChild one text to carry back.
            return problems.left + "|" + problems.right + "|" + (viewsMatchTheProblem ? "views agree" : "views disagree");
        };
        const std::string told = c.spareDescriptors >= 0 ? textFromChild(decode) : decode();
        // The right reason is expected empty because one-folder mode reports only on the left.
        EXPECT_EQ(told, std::string(c.problem) + "||views agree");
    }

    // Two folders: each view's file is told on its own.
    FrameProblems problems;
    // good.png keeps its full 40 x 10 size as the left view, since two-folder mode does not split.
    FramePair pair = decodeFramePair(folder.file("good.png"), folder.file("missing.png"), /*twoFolderMode=*/1, problems);
    EXPECT_EQ(problems.left, "");
    EXPECT_EQ(problems.right, "No such file or directory");
    EXPECT_EQ(pair.left.size(), cv::Size(40, 10));
    EXPECT_TRUE(pair.right.empty());
    // problems is reused, so the empty right reason also shows that the earlier "No such file" was
    // overwritten.
    pair = decodeFramePair(folder.file("fifo.png"), folder.file("thin.png"), /*twoFolderMode=*/1, problems);
    EXPECT_EQ(problems.left, "not a regular file");
    EXPECT_EQ(problems.right, "");  // one view per file: 1 pixel wide is a view
    // In two-folder mode the 1-pixel-wide file is a whole view, not a file too narrow to split.
    EXPECT_EQ(pair.right.size(), cv::Size(1, 10));
}

// decodeFramePair, run on a worker thread as the batch runs it, gives the
// views loadFramePair leaves in currentPair and touches no process-wide record.
TEST_F(FramePairTest, DecodeOnAWorkerThreadEqualsLoadAndLeavesTheRecordsAlone) {
    ASSERT_TRUE(cv::imwrite(folder.file("sbs.png"), texturedImage(65, 12, 4)));
    ASSERT_TRUE(cv::imwrite(folder.file("l.png"), texturedImage(30, 20, 5)));
    ASSERT_TRUE(cv::imwrite(folder.file("r.png"), texturedImage(30, 20, 6)));
    struct Case {
        int twoFolderMode;
        const char* left;
        const char* right;
    };
    const Case cases[] = {
        {0, "sbs.png", ""},             // side-by-side, odd width: two region views of one buffer
        {0, "missing.png", ""},         // nothing decoded: two empty views
        {1, "l.png", "r.png"},          // one file per view
        {1, "l.png", "missing.png"},    // an unreadable right file leaves only the left view
        {0, "sbs.png", "r.png"},        // one-folder mode never reads the right file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.left) + " " + c.right);
        const std::string left = folder.file(c.left);
        const std::string right = *c.right != 0 ? folder.file(c.right) : "";
        runSettings.twoFolderMode = c.twoFolderMode;
        // Unrelated paths and a marker image put values in the globals that decodeFramePair must
        // leave unchanged.
        framePaths.leftFile = "unrelated-left.png";
        framePaths.rightFile = "unrelated-right.png";
        const cv::Mat marker = texturedImage(4, 4, 9);
        currentPair.left = marker;
        currentPair.right = marker;

        FrameProblems problems;
        // The worker writes into problems by reference. get() waits for the task, so problems is
        // read only after the worker has written it.
        const FramePair decoded = std::async(std::launch::async, [&] {
                                      return decodeFramePair(left, right, c.twoFolderMode, problems);
                                  }).get();
        EXPECT_EQ(framePaths.leftFile, "unrelated-left.png");
        EXPECT_EQ(framePaths.rightFile, "unrelated-right.png");
        // Matching data pointers show currentPair still holds the marker itself, not a copy or a
        // new image.
        EXPECT_EQ(currentPair.left.data, marker.data);
        EXPECT_EQ(currentPair.right.data, marker.data);

        // loadFramePair then runs on the same inputs through the globals, and its views and
        // reasons are compared with the worker's.
        framePaths.leftFile = left;
        framePaths.rightFile = right;
        loadFramePair();
        EXPECT_EQ(problems.left, currentPairProblems.left);
        EXPECT_EQ(problems.right, currentPairProblems.right);
        for (const auto& [got, loaded] : {std::pair<cv::Mat, cv::Mat>{decoded.left, currentPair.left},
                                          std::pair<cv::Mat, cv::Mat>{decoded.right, currentPair.right}}) {
            // Both views must be empty or both present; empty views are compared no further.
            ASSERT_EQ(got.empty(), loaded.empty());
            if (got.empty()) continue;
            EXPECT_EQ(got.type(), loaded.type());
            EXPECT_TRUE(imagesNear(got, loaded, 0));
        }
        if (c.twoFolderMode == 0 && !decoded.left.empty()) {
            EXPECT_EQ(decoded.left.datastart, decoded.right.datastart);  // one shared buffer
            // For the 65 x 12 file the half is 32 columns, so the right view starts 3 * 32 = 96
            // bytes after the left one in the same rows of a three-channel 8-bit buffer.
            EXPECT_EQ(decoded.right.data - decoded.left.data, 3 * decoded.left.cols);
        }
    }
}

}  // namespace

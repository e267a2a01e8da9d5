#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "matching/match_table.h"
#include "rectify/colour_matching.h"
#include "rectify/rectification.h"
#include "support/test_support.h"
#include "workflow/run_settings.h"

namespace {

const char kNoCommonArea[] = "Unfortunately, these are image pairs that cannot be automatically aligned !\n";

// Sets up the records one call reads and puts them back afterwards.
class Rectification : public ::testing::Test {
protected:
    void SetUp() override {
        savedSettings = runSettings;
        savedPaths = framePaths;
        savedWidth = frameWidth;
        savedHeight = frameHeight;
        for (int i = 0; i < 4; ++i) savedCorners[i] = matchTable.points[i];
        savedPair = rectifiedPair;
        savedOutputFolder = outputFolder;
        outputFolder = {-1, 0};
        useOutputFolder(folder.path);
        runSettings.colourMatchMode = 0;
        runSettings.keepCropSize = 0;
        runSettings.twoFolderMode = 0;
        frameWidth = 48;
        frameHeight = 32;
        framePaths.leftFile = "in/frame_007.png";
        framePaths.rightFile.clear();
        framePaths.outputFile = folder.file("frame_007.png");
        setIdentityCorners();
        rectifiedPair.left = cv::Mat();
        rectifiedPair.right = cv::Mat();
    }
    void TearDown() override {
        runSettings = savedSettings;
        framePaths = savedPaths;
        frameWidth = savedWidth;
        frameHeight = savedHeight;
        for (int i = 0; i < 4; ++i) matchTable.points[i] = savedCorners[i];
        rectifiedPair = savedPair;
        if (outputFolder.descriptor >= 0) close(outputFolder.descriptor);
        outputFolder = savedOutputFolder;
    }

    // Holds path open as the run's output folder, as runAlignment does.
    void useOutputFolder(const std::string& path) {
        if (outputFolder.descriptor >= 0) close(outputFolder.descriptor);
        const int descriptor = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        outputFolder = {descriptor, descriptor < 0 ? errno : 0};
    }

    // Corners of an uncorrected frame: the identity for both views.
    void setIdentityCorners() {
        const double hw = frameWidth / 2;
        const double hh = frameHeight / 2;
        const double xs[4] = {-hw, frameWidth - hw, frameWidth - hw, -hw};
        const double ys[4] = {-hh, -hh, frameHeight - hh, frameHeight - hh};
        for (int i = 0; i < 4; ++i) matchTable.points[i] = {0, xs[i], ys[i], xs[i], ys[i]};
    }

    // Calls rectifyAndWrite and keeps what it printed.
    bool run(const cv::Mat& left, const cv::Mat& right) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool written = rectifyAndWrite(left, right);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return written;
    }

    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        DIR* d = opendir(folder.path.c_str());
        while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        }
        if (d != nullptr) closedir(d);
        return names;
    }

    TempFolder folder;
    std::string out;
    std::string err;

private:
    RunSettings savedSettings;
    FramePaths savedPaths;
    int savedWidth = 0;
    int savedHeight = 0;
    MatchPoint savedCorners[4];
    FramePair savedPair;
    OutputFolder savedOutputFolder;
};

TEST_F(Rectification, IdentityCornersGiveTheInputPairSideBySide) {
    // The views are halves of one side-by-side image, as the frame source loads them.
    const cv::Mat sideBySide = texturedImage(2 * frameWidth + 1, frameHeight, 21);
    const cv::Mat before = sideBySide.clone();
    const cv::Mat left = sideBySide(cv::Rect(0, 0, frameWidth, frameHeight));
    const cv::Mat right = sideBySide(cv::Rect(frameWidth, 0, frameWidth, frameHeight));
    ASSERT_TRUE(run(left, right)) << err;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    const cv::Mat written = cv::imread(framePaths.outputFile, cv::IMREAD_COLOR);
    EXPECT_EQ(written.cols, 2 * frameWidth);
    EXPECT_TRUE(imagesNear(written, before(cv::Rect(0, 0, 2 * frameWidth, frameHeight)), 0));
    EXPECT_TRUE(imagesNear(rectifiedPair.left, left, 0));
    EXPECT_TRUE(imagesNear(rectifiedPair.right, right, 0));
    EXPECT_TRUE(imagesNear(sideBySide, before, 0));  // inputs only read
    // Only the output is left in the folder (no partial file).
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"frame_007.png"});
    // A second frame of the same size reuses the kept buffers; the first
    // frame's rectified pair, still held by a caller, is not overwritten.
    const FramePair first = rectifiedPair;
    const cv::Mat firstLeft = first.left.clone();
    const cv::Mat other = texturedImage(frameWidth, frameHeight, 22);
    ASSERT_TRUE(run(other, other));
    EXPECT_TRUE(imagesNear(first.left, firstLeft, 0));
    EXPECT_TRUE(imagesNear(rectifiedPair.right, other, 0));
}

TEST_F(Rectification, NoCommonAreaPrintsTheLineAndChangesNothing) {
    const cv::Mat keptLeft = texturedImage(5, 4, 1);
    const cv::Mat keptRight = texturedImage(5, 4, 2);
    struct Case {
        int corner;   // record whose left view's x or y is moved
        double dx, dy;
    };
    const Case cases[] = {
        {0, 48.001, 0},   // top-left x past the right edge
        {1, -48.5, 0},    // top-right x before the left edge
        {3, 0, -32.25},   // bottom-left y above the top
        {0, 0, 40},       // top-left y below the bottom
    };
    for (const Case& c : cases) {
        setIdentityCorners();
        matchTable.points[c.corner].leftX += c.dx;
        matchTable.points[c.corner].leftY += c.dy;
        writeFileBytes(framePaths.outputFile, "earlier output");
        rectifiedPair.left = keptLeft;
        rectifiedPair.right = keptRight;
        const cv::Mat view = texturedImage(frameWidth, frameHeight, 3);
        EXPECT_FALSE(run(view, view));
        EXPECT_EQ(out, kNoCommonArea);
        EXPECT_EQ(err, "ostrimel: in/frame_007.png: the corrected views have no common area; no output written\n");
        EXPECT_EQ(readFileBytes(framePaths.outputFile), "earlier output");
        EXPECT_EQ(rectifiedPair.left.data, keptLeft.data);
        EXPECT_EQ(rectifiedPair.right.data, keptRight.data);
    }
}

TEST_F(Rectification, ColourMatchModeChangesOnlyItsView) {
    const cv::Mat left = texturedImage(frameWidth, frameHeight, 31);
    cv::Mat right = texturedImage(frameWidth, frameHeight, 32);
    right = right / 2 + cv::Scalar(40, 10, 90);  // another colour rendering
    cv::Mat rightFollowsLeft = right.clone();
    matchColours(left, rightFollowsLeft);
    cv::Mat leftFollowsRight = left.clone();
    matchColours(right, leftFollowsRight);
    struct Case {
        int mode;
        cv::Mat expectedLeft, expectedRight;
    };
    const Case cases[] = {
        {0, left, right},
        {1, left, rightFollowsLeft},
        {2, leftFollowsRight, right},
    };
    for (const Case& c : cases) {
        runSettings.colourMatchMode = c.mode;
        const cv::Mat leftBefore = left.clone();
        const cv::Mat rightBefore = right.clone();
        ASSERT_TRUE(run(left, right)) << err;
        EXPECT_TRUE(imagesNear(rectifiedPair.left, c.expectedLeft, 0)) << "mode " << c.mode;
        EXPECT_TRUE(imagesNear(rectifiedPair.right, c.expectedRight, 0)) << "mode " << c.mode;
        cv::Mat joined;
        cv::hconcat(c.expectedLeft, c.expectedRight, joined);
        EXPECT_TRUE(imagesNear(cv::imread(framePaths.outputFile, cv::IMREAD_COLOR), joined, 0));
        EXPECT_TRUE(imagesNear(left, leftBefore, 0));
        EXPECT_TRUE(imagesNear(right, rightBefore, 0));
    }
}

// The colour matching works on the views as they are written: after the
// warp, the crop and the scale-back. With corners that rotate, scale and
// pull in both views, matching the input views before the warp gives other
// levels than matching the scaled-back crops.
TEST_F(Rectification, ColourMatchingFollowsTheScaleBack) {
    frameWidth = 96;
    frameHeight = 64;
    setIdentityCorners();
    const double angle = 2.0 * CV_PI / 180.0;
    for (int i = 0; i < 4; ++i) {
        MatchPoint& p = matchTable.points[i];
        p.leftX *= 0.93;
        p.leftY *= 0.95;
        const double x = p.rightX;
        const double y = p.rightY;
        p.rightX = 1.04 * (std::cos(angle) * x - std::sin(angle) * y) + 2.5;
        p.rightY = 1.04 * (std::sin(angle) * x + std::cos(angle) * y) - 1.5;
    }
    // Views whose level distributions differ between the whole view and its
    // middle: the left view gets a bright frame around its border.
    cv::Mat left = texturedImage(frameWidth, frameHeight, 61);
    cv::rectangle(left, cv::Rect(0, 0, frameWidth, frameHeight), cv::Scalar(250, 240, 230), /*thickness=*/6);
    const cv::Mat right = texturedImage(frameWidth, frameHeight, 62) / 2 + cv::Scalar(60, 20, 100);
    runSettings.colourMatchMode = 0;
    ASSERT_TRUE(run(left, right)) << err;
    const cv::Mat plainLeft = rectifiedPair.left.clone();
    const cv::Mat plainRight = rectifiedPair.right.clone();
    ASSERT_EQ(plainLeft.size(), cv::Size(frameWidth, frameHeight));
    for (int mode : {1, 2}) {
        cv::Mat expectedLeft = plainLeft.clone();
        cv::Mat expectedRight = plainRight.clone();
        if (mode == 1) matchColours(expectedLeft, expectedRight);
        if (mode == 2) matchColours(expectedRight, expectedLeft);
        runSettings.colourMatchMode = mode;
        ASSERT_TRUE(run(left, right)) << err;
        EXPECT_TRUE(imagesNear(rectifiedPair.left, expectedLeft, 0)) << "mode " << mode;
        EXPECT_TRUE(imagesNear(rectifiedPair.right, expectedRight, 0)) << "mode " << mode;
        cv::Mat joined;
        cv::hconcat(expectedLeft, expectedRight, joined);
        EXPECT_TRUE(imagesNear(cv::imread(framePaths.outputFile, cv::IMREAD_COLOR), joined, 0)) << "mode " << mode;
    }
}

TEST_F(Rectification, KeptCropSizeIsEvenAndTheOutputTwiceAsWide) {
    // Corners pulled in by fractions: the common area is 42.6 x 26.2 pixels.
    setIdentityCorners();
    for (int i = 0; i < 4; ++i) {
        MatchPoint& p = matchTable.points[i];
        const double sx = p.leftX < 0 ? 1 : -1;
        const double sy = p.leftY < 0 ? 1 : -1;
        p.leftX += sx * 2.7;
        p.leftY += sy * 2.9;
        p.rightX += sx * 1.0;
        p.rightY += sy * 1.0;
    }
    const cv::Mat left = texturedImage(frameWidth, frameHeight, 41);
    const cv::Mat right = texturedImage(frameWidth, frameHeight, 42);
    for (int keep : {1, 0}) {
        runSettings.keepCropSize = keep;
        ASSERT_TRUE(run(left, right)) << err;
        const cv::Mat written = cv::imread(framePaths.outputFile, cv::IMREAD_COLOR);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.cols, 2 * rectifiedPair.left.cols);
        EXPECT_EQ(written.rows, rectifiedPair.left.rows);
        EXPECT_EQ(rectifiedPair.right.size(), rectifiedPair.left.size());
        if (keep != 0) {
            // 45.3 - 2.7 = 42.6 -> 42; 29.1 - 2.9 = 26.2 -> 26.
            EXPECT_EQ(rectifiedPair.left.size(), cv::Size(42, 26));
            EXPECT_EQ(written.cols % 2, 0);
            EXPECT_EQ(written.rows % 2, 0);
        } else {
            EXPECT_EQ(rectifiedPair.left.size(), cv::Size(frameWidth, frameHeight));
        }
    }
}

TEST_F(Rectification, WarpAgreesWithThePointMapping) {
    // A small bright block in the right view; the right view is rotated,
    // scaled and shifted by its corners. The warped block's centre of mass
    // lies where the perspective transform maps the block's centre.
    frameWidth = 96;
    frameHeight = 64;
    setIdentityCorners();
    const double angle = 3.0 * CV_PI / 180.0;
    const double scale = 0.95;
    for (int i = 0; i < 4; ++i) {
        MatchPoint& p = matchTable.points[i];
        p.rightX = scale * (std::cos(angle) * p.leftX - std::sin(angle) * p.leftY) + 1.5;
        p.rightY = scale * (std::sin(angle) * p.leftX + std::cos(angle) * p.leftY) - 2.0;
    }
    runSettings.keepCropSize = 1;  // no scaling back: the crop is a view of the warp
    cv::Mat right(frameHeight, frameWidth, CV_8UC3, cv::Scalar(0, 0, 0));
    right(cv::Rect(60, 20, 3, 3)).setTo(cv::Scalar(255, 255, 255));
    const cv::Mat left = texturedImage(frameWidth, frameHeight, 51);
    ASSERT_TRUE(run(left, right)) << err;

    const float hw = static_cast<float>(frameWidth / 2);
    const float hh = static_cast<float>(frameHeight / 2);
    std::vector<cv::Point2f> frameRect = {{0, 0}, {96, 0}, {96, 64}, {0, 64}};
    std::vector<cv::Point2f> corners;
    for (int i = 0; i < 4; ++i) corners.emplace_back(static_cast<float>(matchTable.points[i].rightX + hw), static_cast<float>(matchTable.points[i].rightY + hh));
    const cv::Mat transform = cv::getPerspectiveTransform(frameRect, corners, cv::DECOMP_LU);
    std::vector<cv::Point2f> source = {{61.0f, 21.0f}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(source, mapped, transform);

    cv::Size whole;
    cv::Point origin;
    rectifiedPair.right.locateROI(whole, origin);
    cv::Mat grey;
    cv::cvtColor(rectifiedPair.right, grey, cv::COLOR_BGR2GRAY);
    const cv::Moments m = cv::moments(grey);
    ASSERT_GT(m.m00, 0.0);
    EXPECT_NEAR(origin.x + m.m10 / m.m00, mapped[0].x, 0.25);
    EXPECT_NEAR(origin.y + m.m01 / m.m00, mapped[0].y, 0.25);
}

TEST_F(Rectification, EmptyCropIsReportedAndWritesNothing) {
    // Left view narrowed to half a pixel: the bounds pass the area test but
    // leave no column.
    for (int i = 0; i < 4; ++i) {
        MatchPoint& p = matchTable.points[i];
        p.leftX = (i == 0 || i == 3) ? -4.0 : -3.5;
    }
    const cv::Mat keptLeft = texturedImage(5, 4, 1);
    rectifiedPair.left = keptLeft;
    rectifiedPair.right = keptLeft;
    const cv::Mat view = texturedImage(frameWidth, frameHeight, 3);
    EXPECT_FALSE(run(view, view));
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("in/frame_007.png"), std::string::npos) << err;
    EXPECT_NE(err.find("empty crop"), std::string::npos) << err;
    EXPECT_FALSE(fileExists(framePaths.outputFile));
    EXPECT_EQ(rectifiedPair.left.data, keptLeft.data);
    EXPECT_EQ(rectifiedPair.right.data, keptLeft.data);
}

TEST_F(Rectification, ViewsNotOfTheFrameSizeAreReportedAndNeverCut) {
    struct Case {
        int twoFolderMode;
        cv::Size leftSize, rightSize;  // 0 x 0: an empty (unreadable) view
    };
    const Case cases[] = {
        {0, {40, 32}, {40, 32}},  // a batch frame narrower than the selected one
        {0, {48, 36}, {48, 36}},  // taller
        {1, {48, 32}, {47, 32}},  // two folders, right view of another size
        {1, {0, 0}, {48, 32}},    // left file unreadable
        {0, {0, 0}, {0, 0}},      // side-by-side file unreadable
    };
    for (const Case& c : cases) {
        runSettings.twoFolderMode = c.twoFolderMode;
        framePaths.rightFile = c.twoFolderMode != 0 ? "right/frame_007.png" : "";
        const cv::Mat kept = texturedImage(5, 4, 1);
        rectifiedPair.left = kept;
        rectifiedPair.right = kept;
        const cv::Mat left = c.leftSize.area() > 0 ? texturedImage(c.leftSize.width, c.leftSize.height, 5) : cv::Mat();
        const cv::Mat right = c.rightSize.area() > 0 ? texturedImage(c.rightSize.width, c.rightSize.height, 6) : cv::Mat();
        EXPECT_FALSE(run(left, right));
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find("in/frame_007.png"), std::string::npos) << err;
        if (c.twoFolderMode != 0) {
            EXPECT_NE(err.find("right/frame_007.png"), std::string::npos) << err;
        }
        const std::string sizes = std::to_string(c.leftSize.width) + "x" + std::to_string(c.leftSize.height);
        EXPECT_NE(err.find(sizes), std::string::npos) << err;
        EXPECT_NE(err.find("48x32"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(fileExists(framePaths.outputFile));
        EXPECT_EQ(rectifiedPair.left.data, kept.data);
        EXPECT_EQ(rectifiedPair.right.data, kept.data);
    }
}

// The warp keeps pixel coordinates in 16 bits: views of 32,767 pixels or
// more along a side are reported plainly instead of with the library's
// assertion, and 32,766 still warp.
TEST_F(Rectification, ViewsTooLargeForTheWarpAreReportedPlainly) {
    struct Case {
        cv::Size view;
        bool written;
    };
    const Case cases[] = {
        {{32767, 2}, false},  // one pixel wider than the warp takes
        {{2, 32767}, false},  // one pixel taller
        {{32766, 2}, true},   // the widest view it corrects
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.view.width) + "x" + std::to_string(c.view.height));
        frameWidth = c.view.width;
        frameHeight = c.view.height;
        setIdentityCorners();
        runSettings.keepCropSize = 1;
        const cv::Mat view(c.view, CV_8UC3, cv::Scalar(10, 20, 30));
        EXPECT_EQ(run(view, view), c.written);
        const std::string expected =
            c.written ? "" : cv::format("ostrimel: in/frame_007.png: views of %dx%d pixels; views up to 32766 pixels "
                                        "wide and high can be corrected; no output written\n",
                                        c.view.width, c.view.height);
        EXPECT_EQ(err, expected);
    }
}

TEST_F(Rectification, OutputsThatCannotBeWrittenAreReported) {
    writeFileBytes(folder.file("plain"), "a file, not a folder");
    struct Case {
        std::string outputFile;
        std::string reason;  // part of the report
    };
    std::vector<Case> cases = {
        {folder.file("missing/frame.png"), "No such file or directory"},  // out folder not made
        {folder.file("plain/frame.png"), "Not a directory"},             // folder is a regular file
        {folder.file("framePNG"), "no image format follows from the file name"},  // ending without a dot
        {folder.file("frame."), "no image format follows from the file name"},
    };
    if (geteuid() != 0) {
        // chmod does not stop root from writing, so this case needs another user.
        mkdir(folder.file("readonly").c_str(), 0555);
        cases.push_back({folder.file("readonly/frame.png"), "Permission denied"});
    }
    const cv::Mat view = texturedImage(frameWidth, frameHeight, 7);
    for (const Case& c : cases) {
        framePaths.outputFile = c.outputFile;
        useOutputFolder(c.outputFile.substr(0, c.outputFile.rfind('/')));
        EXPECT_FALSE(run(view, view)) << c.outputFile;
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(c.outputFile), std::string::npos) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_FALSE(fileExists(c.outputFile));
        // The pair is still rectified for the depth preview.
        EXPECT_TRUE(imagesNear(rectifiedPair.left, view, 0));
    }
    for (const std::string& name : folderEntries()) EXPECT_NE(name[0], '.') << name;
}

TEST_F(Rectification, WriteReplacesAnEarlierOutputInItsFormat) {
    const cv::Mat left = texturedImage(frameWidth, frameHeight, 61);
    const cv::Mat right = texturedImage(frameWidth, frameHeight, 62);
    cv::Mat joined;
    cv::hconcat(left, right, joined);
    struct Case {
        std::string name;
        bool lossless;
    };
    const Case cases[] = {{"a.png", true}, {"b.BMP", true}, {"c.tif", true}, {"d.jpg", false}, {"ePNG.jpeg", false}};
    for (const Case& c : cases) {
        framePaths.outputFile = folder.file(c.name);
        writeFileBytes(framePaths.outputFile, "earlier output of the same name");
        ASSERT_TRUE(writeSideBySide(left, right)) << c.name;
        std::vector<uchar> expectedBytes;
        const std::string ext = c.name.substr(c.name.rfind('.'));
        cv::imencode(ext, joined, expectedBytes);
        const std::string bytes = readFileBytes(framePaths.outputFile);
        // The same bytes the encoder gives for that format with its defaults.
        EXPECT_EQ(bytes, std::string(expectedBytes.begin(), expectedBytes.end())) << c.name;
        if (c.lossless) {
            EXPECT_TRUE(imagesNear(cv::imread(framePaths.outputFile, cv::IMREAD_COLOR), joined, 0)) << c.name;
        }
    }
    EXPECT_EQ(folderEntries().size(), 5u);
}

}  // namespace

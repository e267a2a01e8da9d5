// The preview's arithmetic and text helpers, the offset folding and the
// output path, without a window.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "alignment/alignment_params.h"
#include "frames/frame_source.h"
#include "support/test_support.h"
#include "workflow/alignment_run.h"
#include "workflow/depth_adjustment.h"
#include "workflow/preview.h"
#include "workflow/run_settings.h"

namespace {

// Standard output written by f, byte for byte.
template <typename F>
std::string captureStdout(F f) {
    TempFolder folder;
    const std::string path = folder.file("out");
    fflush(stdout);
    const int saved = dup(1);
    FILE* file = fopen(path.c_str(), "wb");
    dup2(fileno(file), 1);
    f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(file);
    return readFileBytes(path);
}

}  // namespace

TEST(PreviewScale, FitsTheViewInto800By800) {
    struct Case {
        int cols, rows;
        double scale;
    } cases[] = {
        {1920, 1080, 800.0 / 1920},  // the width decides
        {640, 360, 1.25},            // small views are enlarged
        {800, 800, 1.0},
        {480, 1000, 0.8},            // the height decides
        {640, 480, 1.25},            // the sample's views
    };
    for (const Case& c : cases) EXPECT_EQ(previewScale(cv::Mat(c.rows, c.cols, CV_8UC3)), c.scale) << c.cols;
}

TEST(EchoKeyCode, FlushesBeforeAndWritesNoNewline) {
    const std::string out = captureStdout([] {
        printf("before");
        echoKeyCode(13);
        echoKeyCode(-1);
    });
    EXPECT_EQ(out, "before                         \rPressed key code -> 13\r"
                   "                         \rPressed key code -> -1\r");
}

TEST(DrawOverlayLine, BlackTextOverAWhiteRimAtTheLowerRight) {
    cv::Mat canvas = cv::Mat::zeros(60, 200, CV_8UC3);
    cv::Mat grey(60, 200, CV_8UC3, cv::Scalar(128, 128, 128));
    drawOverlayLine(canvas, "I", 50);
    drawOverlayLine(grey, "I", 50);
    // White shows only where the black copy, 2 px up and left, does not cover it.
    int white = 0, black = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 200; ++x) {
            const cv::Vec3b p = grey.at<cv::Vec3b>(y, x);
            if (p == cv::Vec3b(255, 255, 255)) ++white;
            if (p == cv::Vec3b(0, 0, 0)) ++black;
        }
    EXPECT_GT(white, 0);
    EXPECT_GT(black, white);
    // Nothing is drawn above the black text's top or left of x = 23 - thickness.
    EXPECT_EQ(cv::countNonZero(cv::Mat(canvas(cv::Rect(0, 0, 20, 60)).reshape(1))), 0);
}

// Fixed pixels, recorded once: a changed font, scale, thickness, line type
// (anti-aliasing gives intermediate levels) or offset fails here, whatever
// the other tests draw their expected canvases with.
TEST(DrawOverlayLine, GivesTheRecordedPixels) {
    const cv::Vec3b grey(128, 128, 128), white(255, 255, 255), black(0, 0, 0);
    // "I" at baseline 40: '#' black, 'W' white, '.' untouched; top left (25, 15).
    const char* const glyph[] = {
        "..#....", ".###...", "#####..", "#####W.", "#####WW", "#####WW", "#####WW",
        "#####WW", "#####WW", "#####WW", "#####WW", "#####WW", "#####WW", "#####WW",
        "#####WW", "#####WW", "#####WW", "#####WW", "#####WW", "#####WW", "#####WW",
        "#####WW", "#####WW", "#####WW", ".###WWW", "..#WWWW", "...WWW.", "....W..",
    };
    cv::Mat canvas(60, 300, CV_8UC3, cv::Scalar::all(128));
    drawOverlayLine(canvas, "I", 40);
    cv::Mat expected(60, 300, CV_8UC3, cv::Scalar::all(128));
    for (int y = 0; y < 28; ++y)
        for (int x = 0; x < 7; ++x)
            expected.at<cv::Vec3b>(15 + y, 25 + x) = glyph[y][x] == '#' ? black : glyph[y][x] == 'W' ? white : grey;
    EXPECT_TRUE(imagesNear(canvas, expected, 0));

    // A whole line: pixel counts and the boxes of the two copies.
    struct Counts {
        int white, black, other;
        cv::Rect whiteBox, blackBox;
    };
    canvas.setTo(cv::Scalar::all(128));
    drawOverlayLine(canvas, "dx=-3, dy=2", 40);
    Counts c{0, 0, 0, cv::Rect(), cv::Rect()};
    for (int y = 0; y < canvas.rows; ++y)
        for (int x = 0; x < canvas.cols; ++x) {
            const cv::Vec3b p = canvas.at<cv::Vec3b>(y, x);
            const cv::Rect at(x, y, 1, 1);
            if (p == white) {
                c.whiteBox = c.white++ == 0 ? at : (c.whiteBox | at);
            } else if (p == black) {
                c.blackBox = c.black++ == 0 ? at : (c.blackBox | at);
            } else if (p != grey) {
                ++c.other;
            }
        }
    EXPECT_EQ(c.white, 753);
    EXPECT_EQ(c.black, 1958);
    EXPECT_EQ(c.other, 0);
    EXPECT_EQ(c.whiteBox, cv::Rect(27, 18, 213, 32));
    EXPECT_EQ(c.blackBox, cv::Rect(24, 15, 214, 33));
}

TEST(FoldDepthOffsets, TruncatesTheFullResolutionShiftTowardZero) {
    struct Case {
        int dx, dy;
        double s;
        int convergenceDelta, verticalDelta;
    } cases[] = {
        {3, -3, 1.25, -2, -2},  // 2.4 and -2.4 truncate to 2 and -2
        {1, 0, 1.25, 0, 0},     // 0.8 truncates to 0
        {1, 1, 2.0, 0, 0},      // half a pixel folds to nothing
        {3, 3, 2.0, -1, 1},
        {-3, -3, 2.0, 1, -1},
        {0, 0, 0.4, 0, 0},      // Enter without offsets changes nothing
        {-5, 7, 800.0 / 1920, 12, 16},  // -12.000000000000002 and 16.8 toward zero
    };
    for (const Case& c : cases) {
        alignmentParams.convergenceShift = 100;
        alignmentParams.verticalShift = -100;
        foldDepthOffsets(c.dx, c.dy, c.s);
        EXPECT_EQ(alignmentParams.convergenceShift, 100 + c.convergenceDelta) << c.dx << "," << c.dy;
        EXPECT_EQ(alignmentParams.verticalShift, -100 + c.verticalDelta) << c.dx << "," << c.dy;
    }
    alignmentParams = AlignmentParams{};
}

TEST(SetOutputPath, JoinsTheOutFolderAndTheInputName) {
    TempFolder folder;
    writeFileBytes(folder.file("a.png"), "x");
    writeFileBytes(folder.file("b.jpg"), "x");
    const FramePaths saved = framePaths;
    framePaths.separator = "/";
    framePaths.inputFolder = folder.path + "/";
    listFrames(framePaths.inputFolder.c_str());
    ASSERT_EQ(inputFrames.count, 2);
    setOutputPath(1);
    EXPECT_EQ(framePaths.outputFile, folder.path + "/out/b.jpg");
    releaseFrameLists();
    inputFrames.count = 0;
    framePaths = saved;
}

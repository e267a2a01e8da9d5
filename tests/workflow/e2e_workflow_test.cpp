// The whole program as a person uses it: the real binary in a window on its
// own virtual X server, keys sent with xdotool, outputs read back from disk.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/alignment_params.h"
#include "alignment/estimation.h"
#include "frames/frame_source.h"
#include "gui_session.h"
#include "matching/feature_matching.h"
#include "rectify/anaglyph.h"
#include "rectify/colour_matching.h"
#include "rectify/rectification.h"
#include "support/test_support.h"
#include "workflow/alignment_run.h"
#include "workflow/preview.h"
#include "workflow/program_state.h"
#include "workflow/run_settings.h"

namespace {

const std::string kSampleDir = std::string(OSTRIMEL_SOURCE_DIR) + "/sample/";

void copySampleFrames(const std::string& folder, int count) {
    for (int i = 1; i <= count; ++i) {
        const std::string name = cv::format("frame_%03d.jpg", i);
        writeFileBytes(folder + "/" + name, readFileBytes(kSampleDir + name));
    }
}

std::string echo(int code) { return "                         \rPressed key code -> " + std::to_string(code) + "\r"; }

std::string progress(int i, int n) {
    return "                         \rFrame Number -> " + std::to_string(i) + "/" + std::to_string(n) + "\r";
}

std::string startupLines(const std::string& folder) { return "Ostrimel Ver0.1\ninput folder -> " + folder + "/\n"; }

// Splits stdout at the matching's count line, "Algorythm(SIFT) Number of
// detections(N)" and a newline, whose N depends on the matcher: what comes
// before it and after it.
bool splitAtCountLine(const std::string& out, std::string& before, std::string& after) {
    const std::string head = "Algorythm(SIFT) Number of detections(";
    const size_t start = out.find(head);
    if (start == std::string::npos) return false;
    size_t i = start + head.size();
    const size_t digits = i;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') ++i;
    if (i == digits || out.compare(i, 2, ")\n") != 0) return false;
    before = out.substr(0, start);
    after = out.substr(i + 2);
    return true;
}

// The canvas that the selection preview shows for frame index of a one-folder
// sequence, drawn here from the frame file with the preview's own operations.
cv::Mat expectedSelectionCanvas(const std::string& file, int index, int count, int colourMode) {
    cv::Mat frame = cv::imread(file, cv::IMREAD_COLOR);
    const int half = frame.cols / 2;
    cv::Mat left = frame(cv::Rect(0, 0, half, frame.rows)).clone();
    cv::Mat right = frame(cv::Rect(half, 0, half, frame.rows)).clone();
    const double s = previewScale(left);
    cv::resize(left, left, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::resize(right, right, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::Mat canvas = cv::Mat::zeros(left.rows, left.cols, CV_8UC3);
    if (colourMode == 1) matchColours(left, right);
    if (colourMode == 2) matchColours(right, left);
    composeAnaglyph(left, right, canvas, 0, 0);
    const char* labels[] = {"C:AutoColor(OFF)", "C:AutoColor(Left)", "C:AutoColor(Right)"};
    drawOverlayLine(canvas, "[Selecting the adjustment frame]", 50);
    drawOverlayLine(canvas, cv::format("%d / %d", index + 1, count), 90);
    drawOverlayLine(canvas, "Space:Next", 130);
    drawOverlayLine(canvas, "BS:Prev", 170);
    drawOverlayLine(canvas, labels[colourMode], 210);
    drawOverlayLine(canvas, "Enter:Select", 250);
    drawOverlayLine(canvas, "Esc:Quit", 290);
    return canvas;
}

// Mean absolute vertical disparity, in pixels, between the left and the right
// half of a side-by-side image, over the SIFT matches (ratio test 0.75) that
// agree within 1.5 px with one plane dy = a + b x + c y found by RANSAC. The
// plane covers what a rotation, a scale change and a vertical offset leave;
// the wallpaper's repeats give ratio-test matches a whole pattern period off,
// which the plane keeps out of the mean.
double meanVerticalDisparity(const cv::Mat& sideBySide) {
    const int half = sideBySide.cols / 2;
    cv::Mat left, right;
    cv::cvtColor(sideBySide(cv::Rect(0, 0, half, sideBySide.rows)), left, cv::COLOR_BGR2GRAY);
    cv::cvtColor(sideBySide(cv::Rect(half, 0, half, sideBySide.rows)), right, cv::COLOR_BGR2GRAY);
    cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
    std::vector<cv::KeyPoint> kl, kr;
    cv::Mat dl, dr;
    sift->detectAndCompute(left, cv::noArray(), kl, dl);
    sift->detectAndCompute(right, cv::noArray(), kr, dr);
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> knn;
    matcher.knnMatch(dl, dr, knn, 2);
    std::vector<cv::Point2f> at;  // left position
    std::vector<double> dy;       // right y - left y
    for (const auto& pair : knn) {
        if (pair.size() < 2 || pair[0].distance >= 0.75f * pair[1].distance) continue;
        at.push_back(kl[pair[0].queryIdx].pt);
        dy.push_back(kr[pair[0].trainIdx].pt.y - kl[pair[0].queryIdx].pt.y);
    }
    if (at.size() < 50) return 1e9;
    const double tolerance = 1.5;
    auto fits = [&](const cv::Vec3d& plane, size_t j) {
        return std::fabs(dy[j] - (plane[0] + plane[1] * at[j].x + plane[2] * at[j].y)) < tolerance;
    };
    cv::RNG rng(12345);
    cv::Vec3d best;
    size_t bestCount = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        cv::Matx33d a;
        cv::Vec3d b;
        for (int k = 0; k < 3; ++k) {
            const int j = rng.uniform(0, static_cast<int>(at.size()));
            a(k, 0) = 1.0;
            a(k, 1) = at[j].x;
            a(k, 2) = at[j].y;
            b[k] = dy[j];
        }
        cv::Vec3d plane;
        if (!cv::solve(a, b, plane)) continue;
        size_t count = 0;
        for (size_t j = 0; j < at.size(); ++j) count += fits(plane, j) ? 1 : 0;
        if (count > bestCount) {
            bestCount = count;
            best = plane;
        }
    }
    double sum = 0;
    for (size_t j = 0; j < at.size(); ++j) sum += fits(best, j) ? std::fabs(dy[j]) : 0.0;
    return bestCount > 0 ? sum / static_cast<double>(bestCount) : 1e9;
}

bool folderExists(const std::string& path) {
    struct stat s;
    return stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// Makes a left-view and a right-view folder from the halves of the first
// sample frames: leftCount left views named by leftName ("/l%d.png", numbered
// from 1) and rightCount right views named by rightName.
void writeViewFolders(const std::string& leftDir, const char* leftName, int leftCount, const std::string& rightDir,
                      const char* rightName, int rightCount) {
    mkdir(leftDir.c_str(), 0700);
    mkdir(rightDir.c_str(), 0700);
    for (int i = 1; i <= std::max(leftCount, rightCount); ++i) {
        const cv::Mat frame = cv::imread(kSampleDir + cv::format("frame_%03d.jpg", i));
        if (i <= leftCount) cv::imwrite(leftDir + cv::format(leftName, i), frame(cv::Rect(0, 0, 640, 480)));
        if (i <= rightCount) cv::imwrite(rightDir + cv::format(rightName, i), frame(cv::Rect(640, 0, 640, 480)));
    }
}

// The depth preview's overlay for offsets dx, dy.
void drawDepthOverlay(cv::Mat canvas, int dx, int dy) {
    drawOverlayLine(canvas, "[Depth adjustment]", 50);
    drawOverlayLine(canvas, cv::format("dx=%d, dy=%d", dx, dy), 90);
    drawOverlayLine(canvas, "A:left S:right W:up Z:down", 130);
    drawOverlayLine(canvas, "R:Reset", 170);
    drawOverlayLine(canvas, "Enter:Start", 210);
    drawOverlayLine(canvas, "Esc:Quit", 250);
}

// What the program computes for a one-folder sequence in folder when frame
// selected is chosen, done here in this process with the library's steps:
// the parameters estimated from that frame and its first corrected pair.
struct SelectedFrameAlignment {
    AlignmentParams params;
    cv::Mat rectifiedLeft, rectifiedRight;  // full frame size
};

SelectedFrameAlignment alignHere(const std::string& folder, int selected, const std::string& scratch) {
    runSettings = RunSettings{};
    runSettings.convergenceMethod = 1;
    runSettings.convergenceParamPerMille = 30;
    runSettings.convergenceParamPixels = 100;
    runSettings.convergenceParamMargin = 20;
    framePaths.separator = "/";
    framePaths.inputFolder = folder + "/";
    listFrames(framePaths.inputFolder.c_str());
    setFramePaths(selected);
    loadFramePair();
    frameWidth = currentPair.left.cols;
    frameHeight = currentPair.left.rows;
    const double s = previewScale(currentPair.left);
    cv::Mat scaledLeft, scaledRight;
    cv::resize(currentPair.left, scaledLeft, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::resize(currentPair.right, scaledRight, cv::Size(), s, s, cv::INTER_LINEAR);
    testing::internal::CaptureStdout();
    extractMatches(scaledLeft, scaledRight, s);
    estimateAlignment();
    mapFrameCorners();
    framePaths.outputFile = scratch + "/selected.png";
    openOutputFolder(scratch);
    EXPECT_TRUE(rectifyAndWrite(currentPair.left, currentPair.right));
    testing::internal::GetCapturedStdout();
    return {alignmentParams, rectifiedPair.left.clone(), rectifiedPair.right.clone()};
}

// The pixels the program writes for frame index with params, from this process.
cv::Mat correctedFrameHere(int index, const AlignmentParams& params, const std::string& scratch) {
    alignmentParams = params;
    setFramePaths(index);
    loadFramePair();
    mapFrameCorners();
    framePaths.outputFile = scratch + "/" + frameName(inputFrames, index);
    openOutputFolder(scratch);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(rectifyAndWrite(currentPair.left, currentPair.right));
    testing::internal::GetCapturedStdout();
    return cv::imread(framePaths.outputFile, cv::IMREAD_UNCHANGED);
}

class WorkflowE2E : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(display.name.empty()) << "Xvfb did not start"; }
    GuiRun start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ostrimel"};
        argv.insert(argv.end(), args.begin(), args.end());
        return startGui(argv, display.name, capture.path);
    }
    VirtualDisplay display;
    TempFolder capture;
    TempFolder work;
};

}  // namespace

// Space and Backspace/Delete browse with wrap-around, C cycles the colour
// matching, another key redraws; every pass shows the frame read anew; Esc
// ends with status 0 and writes nothing.
TEST_F(WorkflowE2E, SelectionBrowsesWrapsCyclesColourAndEscWritesNothing) {
    copySampleFrames(work.path, 6);
    const std::string f = work.path + "/frame_%03d.jpg";
    GuiRun run = start({work.path});
    struct Step {
        const char* key;  // xdotool key name; empty: only look
        int index;        // frame shown afterwards (0-based)
        int colourMode;
    };
    const Step steps[] = {
        {"", 3, 0},           // starts on the middle frame: 4 / 6
        {"space", 4, 0},
        {"space", 5, 0},
        {"space", 0, 0},      // wraps from the last to the first
        {"BackSpace", 5, 0},  // wraps from the first to the last
        {"Delete", 4, 0},     // Delete steps back like Backspace
        {"x", 4, 0},          // any other key redraws the same frame
        {"c", 4, 1},
        {"C", 4, 2},          // upper case acts alike
        {"c", 4, 0},
    };
    for (const Step& step : steps) {
        if (*step.key != '\0') {
            ASSERT_TRUE(sendKey(run, step.key)) << step.key;
        }
        const cv::Mat shot = grabWindow(run, capture.file("shot.png"));
        const cv::Mat expected =
            expectedSelectionCanvas(cv::format(f.c_str(), step.index + 1), step.index, 6, step.colourMode);
        EXPECT_TRUE(containsExactly(shot, expected)) << "after " << step.key << ": frame " << step.index + 1;
    }
    ASSERT_TRUE(sendKey(run, "Escape"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The Shift that xdotool holds for "C" is a key of its own (225) when the
    // program reads it before the C, as when a person types Shift+C: its echo
    // and redraw are left out of the comparison.
    std::string out = r.out;
    for (size_t at; (at = out.find(echo(225))) != std::string::npos;) out.erase(at, echo(225).size());
    // Delete arrives from this window system as 255; letters arrive in lower case.
    EXPECT_EQ(out, startupLines(work.path) + echo(32) + echo(32) + echo(32) + echo(8) + echo(255) + echo(120) +
                         echo(99) + echo(99) + echo(99) + echo(27));
    EXPECT_FALSE(folderExists(work.file("out")));
}

// Enter selects, Esc in the depth adjustment ends without a batch: only the
// selected frame's first output exists, exit status 0.
TEST_F(WorkflowE2E, EscInDepthAdjustmentWritesOnlyTheSelectedFrame) {
    copySampleFrames(work.path, 3);
    GuiRun run = start({work.path});
    ASSERT_TRUE(sendKey(run, "Return"));
    ASSERT_TRUE(sendKey(run, "Escape"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string before, after;
    ASSERT_TRUE(splitAtCountLine(r.out, before, after)) << r.out;
    EXPECT_EQ(before, startupLines(work.path) + echo(13));
    EXPECT_EQ(after, echo(27));
    EXPECT_FALSE(fileExists(work.file("out/frame_001.jpg")));
    EXPECT_TRUE(fileExists(work.file("out/frame_002.jpg")));
    EXPECT_FALSE(fileExists(work.file("out/frame_003.jpg")));
    const cv::Mat written = cv::imread(work.file("out/frame_002.jpg"));
    EXPECT_EQ(written.size(), cv::Size(1280, 480));
}

// "out" is a plain file: the selected frame's first output fails and is
// reported; Esc then leaves no output at all, which the status says.
TEST_F(WorkflowE2E, EscAfterAFailedFirstOutputEndsWithStatusOne) {
    copySampleFrames(work.path, 3);
    writeFileBytes(work.file("out"), "a plain file");
    GuiRun run = start({work.path});
    ASSERT_TRUE(sendKey(run, "Return"));
    ASSERT_TRUE(sendKey(run, "Escape"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_NE(r.err.find("out/frame_002.jpg: the output could not be written"), std::string::npos) << r.err;
    EXPECT_EQ(readFileBytes(work.file("out")), "a plain file");
}

// S three times and W twice: the depth preview shows the left view moved
// by (3, 2) preview pixels over a canvas that keeps the earlier passes'
// picture in the margins, and Enter folds the net offsets into the
// parameters: every output equals the frame corrected with the convergence
// shift lowered by 3 / s and the vertical shift raised by 2 / s (truncated;
// s the preview scale), as computed here in this process.
TEST_F(WorkflowE2E, DepthNudgeIsShownAndReachesEveryOutput) {
    copySampleFrames(work.path, 3);
    TempFolder scratch;
    const SelectedFrameAlignment aligned = alignHere(work.path, 1, scratch.path);
    cv::Mat left, right;
    const double s = previewScale(aligned.rectifiedLeft);
    cv::resize(aligned.rectifiedLeft, left, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::resize(aligned.rectifiedRight, right, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::Mat canvas = cv::Mat::zeros(left.rows, left.cols, CV_8UC3);
    const int passes[][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}};
    for (const auto& pass : passes) {
        composeAnaglyph(left, right, canvas, pass[0], pass[1]);
        drawDepthOverlay(canvas, pass[0], pass[1]);
    }

    GuiRun run = start({work.path});
    ASSERT_TRUE(sendKey(run, "Return"));
    for (const char* key : {"s", "S", "s", "w", "W"}) ASSERT_TRUE(sendKey(run, key)) << key;
    const cv::Mat shot = grabWindow(run, capture.file("shot.png"));
    EXPECT_TRUE(containsExactly(shot, canvas));
    ASSERT_TRUE(sendKey(run, "Return"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;

    AlignmentParams folded = aligned.params;
    folded.convergenceShift -= static_cast<int>(3 / s);
    folded.verticalShift += static_cast<int>(2 / s);
    ASSERT_EQ(s, 1.25);  // 640 x 480 views: the nudge folds to 2 and 1 frame pixels
    for (int i = 0; i < 3; ++i) {
        const std::string name = cv::format("frame_%03d.jpg", i + 1);
        const cv::Mat expected = correctedFrameHere(i, folded, scratch.path);
        EXPECT_TRUE(imagesNear(cv::imread(work.file("out/" + name), cv::IMREAD_UNCHANGED), expected, 0)) << name;
    }
    releaseFrameLists();
}

// The adjustment keys in either case, then Enter: every frame is written at
// twice the view width, the exact echo and progress bytes appear, and the
// outputs are really aligned (vertical disparity far below the input's).
TEST_F(WorkflowE2E, EnterRunsTheBatchAndAlignsEveryFrame) {
    copySampleFrames(work.path, 3);
    GuiRun run = start({work.path});
    for (const char* key : {"Return", "a", "s", "w", "z", "r", "Return"}) ASSERT_TRUE(sendKey(run, key)) << key;
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string before, after;
    ASSERT_TRUE(splitAtCountLine(r.out, before, after)) << r.out;
    EXPECT_EQ(before, startupLines(work.path) + echo(13));
    EXPECT_EQ(after, echo(97) + echo(115) + echo(119) + echo(122) + echo(114) + echo(13) + progress(1, 3) +
                         progress(2, 3) + progress(3, 3));
    for (int i = 1; i <= 3; ++i) {
        const std::string name = cv::format("frame_%03d.jpg", i);
        const cv::Mat written = cv::imread(work.file("out/" + name));
        ASSERT_EQ(written.size(), cv::Size(1280, 480)) << name;
        const double input = meanVerticalDisparity(cv::imread(work.file(name)));
        const double output = meanVerticalDisparity(written);
        EXPECT_GT(input, 3.0) << name;
        EXPECT_LT(output, 1.0) << name << " input " << input;
    }
}

// O starts the batch like Enter but keeps each output at its cropped size,
// cut to even sides.
TEST_F(WorkflowE2E, OKeepsTheCroppedSizeWithEvenSides) {
    copySampleFrames(work.path, 2);
    GuiRun run = start({work.path});
    ASSERT_TRUE(sendKey(run, "Return"));
    ASSERT_TRUE(sendKey(run, "o"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string before, after;
    ASSERT_TRUE(splitAtCountLine(r.out, before, after)) << r.out;
    EXPECT_EQ(after, echo(111) + progress(1, 2) + progress(2, 2));
    const cv::Mat first = cv::imread(work.file("out/frame_001.jpg"));
    const cv::Mat second = cv::imread(work.file("out/frame_002.jpg"));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.size(), second.size());
    EXPECT_EQ(first.cols % 4, 0) << first.cols;  // twice an even view width
    EXPECT_EQ(first.rows % 2, 0) << first.rows;
    EXPECT_LT(first.cols, 1280);  // the correction crops something off
}

// Two folders: the outputs go into LEFT/out under the left views' names.
TEST_F(WorkflowE2E, TwoFolderModeWritesIntoTheLeftFolder) {
    const std::string leftDir = work.file("L"), rightDir = work.file("R");
    writeViewFolders(leftDir, "/left_%d.png", 2, rightDir, "/right_%d.png", 2);
    GuiRun run = start({leftDir, rightDir});
    ASSERT_TRUE(sendKey(run, "Return"));
    ASSERT_TRUE(sendKey(run, "Return"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Ostrimel Ver0.1\ninput folder right -> " + rightDir + "/\ninput folder -> " + leftDir + "/\n",
                          0),
              0u)
        << r.out;
    for (int i = 1; i <= 2; ++i) {
        const cv::Mat written = cv::imread(leftDir + cv::format("/out/left_%d.png", i));
        EXPECT_EQ(written.size(), cv::Size(1280, 480)) << i;
    }
    EXPECT_FALSE(folderExists(rightDir + "/out"));
}

// Two folders of 5 left and 3 right views: 3 frames, the first three of
// each list paired; l4 and l5 are named as left out and never read or
// written, and nothing past the right list is read.
TEST_F(WorkflowE2E, TwoFoldersOfDifferentLengthsProcessTheShorterCount) {
    const std::string leftDir = work.file("L"), rightDir = work.file("R");
    writeViewFolders(leftDir, "/l%d.png", 5, rightDir, "/r%d.png", 3);
    GuiRun run = start({leftDir, rightDir});
    ASSERT_TRUE(sendKey(run, "Return"));
    ASSERT_TRUE(sendKey(run, "Return"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string before, after;
    ASSERT_TRUE(splitAtCountLine(r.out, before, after)) << r.out;
    EXPECT_EQ(before, "Ostrimel Ver0.1\ninput folder right -> " + rightDir + "/\ninput folder -> " + leftDir + "/\n" +
                          echo(13));
    EXPECT_EQ(after, echo(13) + progress(1, 3) + progress(2, 3) + progress(3, 3));
    EXPECT_NE(r.err.find(leftDir + "/l4.png is not processed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(leftDir + "/l5.png is not processed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot read"), std::string::npos) << r.err;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(cv::imread(leftDir + cv::format("/out/l%d.png", i)).size(), cv::Size(1280, 480)) << i;
    }
    EXPECT_FALSE(fileExists(leftDir + "/out/l4.png"));
    EXPECT_FALSE(fileExists(leftDir + "/out/l5.png"));
    EXPECT_EQ(r.out.find("/5"), std::string::npos);
}

// A frame that cannot be decoded and a frame of another size: the preview
// reports the unreadable file and shows the overlay on black, the batch
// reports both, writes the others, still writes every progress line, says
// how many were lost and ends with a non-zero status.
TEST_F(WorkflowE2E, DamagedFramesAreReportedSkippedAndCounted) {
    copySampleFrames(work.path, 2);
    writeFileBytes(work.file("frame_003.jpg"), "this is not a JPEG file");
    cv::Mat other = cv::imread(kSampleDir + "frame_004.jpg");
    cv::resize(other, other, cv::Size(1200, 450));
    cv::imwrite(work.file("frame_004.jpg"), other);
    GuiRun run = start({work.path});  // starts on frame_003, the damaged one
    const cv::Mat shot = grabWindow(run, capture.file("shot.png"));
    cv::Mat black = cv::Mat::zeros(800, 800, CV_8UC3);
    drawOverlayLine(black, "[Selecting the adjustment frame]", 50);
    drawOverlayLine(black, "3 / 4", 90);
    EXPECT_TRUE(containsExactly(shot, black(cv::Rect(0, 0, 800, 100))));
    for (const char* key : {"BackSpace", "Return", "Return"}) ASSERT_TRUE(sendKey(run, key)) << key;
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    std::string before, after;
    ASSERT_TRUE(splitAtCountLine(r.out, before, after)) << r.out;
    EXPECT_EQ(after, echo(13) + progress(1, 4) + progress(2, 4) + progress(3, 4) + progress(4, 4));
    EXPECT_NE(r.err.find("frame_003.jpg: no image could be decoded from it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame_004.jpg"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2 of 4 frames were not written"), std::string::npos) << r.err;
    EXPECT_TRUE(fileExists(work.file("out/frame_001.jpg")));
    EXPECT_TRUE(fileExists(work.file("out/frame_002.jpg")));
    EXPECT_FALSE(fileExists(work.file("out/frame_003.jpg")));
    EXPECT_FALSE(fileExists(work.file("out/frame_004.jpg")));
}

// Enter on a frame that cannot be read: nothing to adjust, said plainly,
// the window closes, no batch, non-zero status.
TEST_F(WorkflowE2E, UnreadableSelectedFrameEndsWithoutBatch) {
    copySampleFrames(work.path, 1);
    writeFileBytes(work.file("frame_002.jpg"), "");
    GuiRun run = start({work.path});  // starts on frame_002
    ASSERT_TRUE(sendKey(run, "Return"));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(r.out, startupLines(work.path) + echo(13));
    EXPECT_NE(r.err.find("gave no corrected views to adjust"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(work.file("out/frame_001.jpg")));
    EXPECT_FALSE(fileExists(work.file("out/frame_002.jpg")));
}

// Closing the window ends either loop as Esc does, without an echo, instead
// of leaving the program waiting for ever.
TEST_F(WorkflowE2E, ClosingTheWindowEndsTheSelection) {
    copySampleFrames(work.path, 2);
    GuiRun run = start({work.path});
    ASSERT_TRUE(closeWindow(run));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, startupLines(work.path));
    EXPECT_FALSE(folderExists(work.file("out")));
}

TEST_F(WorkflowE2E, ClosingTheWindowEndsTheDepthAdjustment) {
    copySampleFrames(work.path, 2);
    GuiRun run = start({work.path});
    ASSERT_TRUE(sendKey(run, "Return"));
    ASSERT_TRUE(closeWindow(run));
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::string before, after;
    ASSERT_TRUE(splitAtCountLine(r.out, before, after)) << r.out;
    EXPECT_EQ(after, "");
    EXPECT_FALSE(fileExists(work.file("out/frame_001.jpg")));
    EXPECT_TRUE(fileExists(work.file("out/frame_002.jpg")));
}

// No window system at all: a clear message and status 2 instead of the
// window library's abort.
TEST(WorkflowNoDisplay, EndsWithAMessageInsteadOfAborting) {
    TempFolder capture, work;
    copySampleFrames(work.path, 1);
    GuiRun run = startGui({"ostrimel", work.path}, "", capture.path);
    const GuiResult r = finishGui(run);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, startupLines(work.path));
    EXPECT_NE(r.err.find("ostrimel: no display available"), std::string::npos) << r.err;
}

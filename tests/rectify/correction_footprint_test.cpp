// The bound the program checks before a frame's correction against the
// buffers the correction really fills: never above them (a frame that fits
// must never be refused), and nothing for the buffers a worker already holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rectify/correction_footprint.h"
#include "rectify/rectification.h"
#include "support/test_support.h"

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 32;

// Corners of the frame rectangle pulled in by inset pixels on every side
// (both views alike): the common area, and the kept crop, shrink with it.
RectifyJob jobWithInset(float inset, int keepCropSize, int outputFolder) {
    RectifyJob job{};
    const float w = kWidth;
    const float h = kHeight;
    const ViewCorners corners = {{{inset, inset}, {w - inset, inset}, {w - inset, h - inset}, {inset, h - inset}}};
    job.leftCorners = corners;
    job.rightCorners = corners;
    job.frameWidth = kWidth;
    job.frameHeight = kHeight;
    job.keepCropSize = keepCropSize;
    job.colourMatchMode = 1;
    job.outputFolder = {outputFolder, 0};
    return job;
}

uint64_t storeBytes(const cv::Mat& m) { return m.u != nullptr ? static_cast<uint64_t>(m.u->size) : 0; }

// The pixel buffers correctAndWrite left filled.
uint64_t filledBytes(const RectifyBuffers& b) {
    return storeBytes(b.warpedLeft) + storeBytes(b.warpedRight) + storeBytes(b.scaledLeft) +
           storeBytes(b.scaledRight) + storeBytes(b.sideBySide);
}

TEST(CorrectionFootprint, BoundIsWhatTheCorrectionFillsLessWhatIsHeld) {
    TempFolder folder;
    const int descriptor = open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const cv::Mat left = texturedImage(kWidth, kHeight, 5);
    const cv::Mat right = texturedImage(kWidth, kHeight, 6);
    const uint64_t view = kWidth * kHeight * 3;
    struct Row {
        const char* name;
        float inset;
        int keepCropSize;
        uint64_t firstBound;  // with fresh buffers
    };
    const Row rows[] = {
        // Two warped, two scaled back, and the joined output of two views.
        {"scaled back", 0.0f, 0, 6 * view},
        {"scaled back, corners pulled in", 3.4f, 0, 6 * view},
        // Two warped views and the joined crop (2 x 40x24, even, the frame's
        // aspect cut from 41.2 x 25.2), nothing scaled back.
        {"kept crop", 3.4f, 1, 2 * view + 2 * 40 * 24 * 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RectifyJob job = jobWithInset(row.inset, row.keepCropSize, descriptor);
        FramePaths paths;
        paths.leftFile = "f.png";
        paths.outputFile = folder.file("f.png");
        RectifyBuffers buffers;
        EXPECT_EQ(correctionBytesToAllocate(left, right, job, buffers), row.firstBound);
        FramePair corrected;
        FrameMessages messages;
        ASSERT_TRUE(correctAndWrite(left, right, job, paths, buffers, corrected, messages));
        EXPECT_LE(row.firstBound, filledBytes(buffers)) << "the bound counts more than the correction fills";
        // The worker's next frame of the same size is written into its
        // buffers, once the views of the last one are let go.
        corrected = FramePair();
        EXPECT_EQ(correctionBytesToAllocate(left, right, job, buffers), 0u);
        // A store another matrix shares is not written again: a fresh one is made.
        const cv::Mat sharer = buffers.sideBySide;
        EXPECT_EQ(correctionBytesToAllocate(left, right, job, buffers), storeBytes(buffers.sideBySide));
    }
    close(descriptor);
}

TEST(CorrectionFootprint, FramesThatAreNeverWarpedNeedNothing) {
    const cv::Mat view = texturedImage(kWidth, kHeight, 7);
    const cv::Mat narrower = texturedImage(kWidth - 2, kHeight, 8);
    struct Row {
        const char* name;
        float inset;
        cv::Mat right;
    };
    const Row rows[] = {
        {"no common area", kWidth, view},
        {"a view not of the frame size", 0.0f, narrower},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(correctionBytesToAllocate(view, row.right, jobWithInset(row.inset, 0, -1), RectifyBuffers()), 0u);
    }
}

}  // namespace

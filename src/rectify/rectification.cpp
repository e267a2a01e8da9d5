#include "rectify/rectification.h"

#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "rectify/colour_matching.h"
#include "rectify/correction_footprint.h"
#include "rectify/crop_geometry.h"
#include "rectify/reusable_buffer.h"
#include "workflow/run_settings.h"

namespace {

// The buffers of the corrections that run on the program's thread (the
// selected frame, tools, tests). rectifiedPair holds views of them; a store
// that any other matrix shares is let go before it is written again.
RectifyBuffers programBuffers;

bool viewHasFrameSize(const cv::Mat& view, const RectifyJob& job) {
    return !view.empty() && view.cols == job.frameWidth && view.rows == job.frameHeight;
}

// Views that do not have the frame size would be cut outside their pixels by
// the frame-sized crop; such a frame is reported and skipped.
bool viewsFitFrame(const cv::Mat& left, const cv::Mat& right, const RectifyJob& job, const FramePaths& paths,
                   FrameMessages& messages) {
    if (viewHasFrameSize(left, job) && viewHasFrameSize(right, job)) return true;
    reportViewSizes(left.size(), right.size(), job, paths, messages);
    return false;
}

std::string frameFiles(const RectifyJob& job, const FramePaths& paths) {
    return job.twoFolderMode != 0 ? paths.leftFile + " and " + paths.rightFile : paths.leftFile;
}

void warpView(const cv::Mat& view, const ViewCorners& corners, const RectifyJob& job, cv::Mat& warped) {
    const float w = static_cast<float>(job.frameWidth);
    const float h = static_cast<float>(job.frameHeight);
    const cv::Point2f frameRect[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
    // The forward map from the view as loaded onto its mapped corners.
    const cv::Mat transform = cv::getPerspectiveTransform(frameRect, corners.points, cv::DECOMP_LU);
    cv::warpPerspective(view, unsharedStore(warped), transform, view.size(), cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS,
                        cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
}

// Scales a crop back to the frame size. The result lands in a kept buffer
// when nothing else shares it; the pixels are those of an in-place resize.
void scaleBack(cv::Mat& view, cv::Mat& store, const RectifyJob& job) {
    cv::resize(view, unsharedStore(store), cv::Size(job.frameWidth, job.frameHeight), /*fx=*/0, /*fy=*/0,
               cv::INTER_LINEAR);
    view = store;
}

}  // namespace

void reportViewSizes(cv::Size left, cv::Size right, const RectifyJob& job, const FramePaths& paths,
                     FrameMessages& messages) {
    if (job.twoFolderMode != 0) {
        messages.push_back({2, cv::format("ostrimel: %s (%dx%d) and %s (%dx%d): the views must both have the frame "
                                          "size %dx%d; no output written\n",
                                          paths.leftFile.c_str(), left.width, left.height, paths.rightFile.c_str(),
                                          right.width, right.height, job.frameWidth, job.frameHeight)});
    } else {
        messages.push_back({2, cv::format("ostrimel: %s: views of %dx%d and %dx%d pixels, but the frame size is "
                                          "%dx%d; no output written\n",
                                          paths.leftFile.c_str(), left.width, left.height, right.width, right.height,
                                          job.frameWidth, job.frameHeight)});
    }
}

RectifyJob currentRectifyJob() {
    RectifyJob job;
    mappedCorners(job.leftCorners, job.rightCorners);
    job.frameWidth = frameWidth;
    job.frameHeight = frameHeight;
    job.keepCropSize = runSettings.keepCropSize;
    job.colourMatchMode = runSettings.colourMatchMode;
    job.twoFolderMode = runSettings.twoFolderMode;
    job.outputFolder = outputFolder;
    return job;
}

bool correctAndWrite(const cv::Mat& left, const cv::Mat& right, const RectifyJob& job, const FramePaths& paths,
                     RectifyBuffers& buffers, FramePair& corrected, FrameMessages& messages) {
    const CropBounds bounds = commonAreaBounds(job.leftCorners, job.rightCorners, job.frameWidth, job.frameHeight);
    if (!hasCommonArea(bounds)) {
        messages.push_back({1, "Unfortunately, these are image pairs that cannot be automatically aligned !\n"});
        messages.push_back(
            {2, "ostrimel: " + frameFiles(job, paths) + ": the corrected views have no common area; no output written\n"});
        return false;
    }
    if (!viewsFitFrame(left, right, job, paths, messages)) return false;
    if (job.frameWidth > kWidestView || job.frameHeight > kWidestView) {
        messages.push_back({2, cv::format("ostrimel: %s: views of %dx%d pixels; views up to %d pixels wide and high "
                                          "can be corrected; no output written\n",
                                          frameFiles(job, paths).c_str(), job.frameWidth, job.frameHeight,
                                          kWidestView)});
        return false;
    }
    // The rectangle depends on the geometry only, so a crop that leaves no
    // pixel is known before any warp is made.
    const cv::Rect crop = cropRectangle(bounds, job.frameWidth, job.frameHeight, job.keepCropSize);
    if (crop.width <= 0 || crop.height <= 0) {
        messages.push_back({2, cv::format("ostrimel: %s: the common area of the corrected views gives an empty crop "
                                          "(%dx%d pixels); no output written\n",
                                          paths.leftFile.c_str(), crop.width, crop.height)});
        return false;
    }

    // The previous views let go of the buffers, which are then written in place.
    corrected = FramePair();
    warpView(left, job.leftCorners, job, buffers.warpedLeft);
    warpView(right, job.rightCorners, job, buffers.warpedRight);

    // Region views of the warped pixels; no copy.
    corrected.left = buffers.warpedLeft(crop);
    corrected.right = buffers.warpedRight(crop);
    if (job.keepCropSize == 0) {
        scaleBack(corrected.left, buffers.scaledLeft, job);
        scaleBack(corrected.right, buffers.scaledRight, job);
    }

    if (job.colourMatchMode == 1) {
        matchColours(corrected.left, corrected.right);
    } else if (job.colourMatchMode == 2) {
        matchColours(corrected.right, corrected.left);
    }
    return writeSideBySideTo(job.outputFolder, corrected.left, corrected.right, paths.outputFile, buffers, messages);
}

bool rectifyAndWrite(cv::Mat left, cv::Mat right) {
    FrameMessages messages;
    // rectifiedPair holds views of programBuffers; handed over, they are let
    // go of before the warps write the buffers again.
    FramePair corrected = rectifiedPair;
    rectifiedPair = FramePair();
    const bool written = correctAndWrite(left, right, currentRectifyJob(), framePaths, programBuffers, corrected, messages);
    rectifiedPair = corrected;
    printFrameMessages(messages);
    return written;
}

uint64_t rectifyAndWriteBytesToAllocate(cv::Mat left, cv::Mat right) {
    // As in rectifyAndWrite: rectifiedPair's views of the buffers are let go
    // of before the warps, so what they share counts as the buffers' own.
    FramePair corrected = rectifiedPair;
    rectifiedPair = FramePair();
    const uint64_t bytes = correctionBytesToAllocate(left, right, currentRectifyJob(), programBuffers);
    rectifiedPair = corrected;
    return bytes;
}

bool writeSideBySide(cv::Mat left, cv::Mat right) {
    FrameMessages messages;
    const bool written = writeSideBySideTo(outputFolder, left, right, framePaths.outputFile, programBuffers, messages);
    printFrameMessages(messages);
    return written;
}

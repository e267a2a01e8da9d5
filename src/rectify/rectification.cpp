#include "rectify/rectification.h"

#include <cstdio>

#include <opencv2/imgproc.hpp>

#include "rectify/colour_matching.h"
#include "rectify/crop_geometry.h"
#include "rectify/reusable_buffer.h"
#include "workflow/run_settings.h"

namespace {

// Warped views and scaled-back views, kept between frames (see
// unsharedStore). They are never handed out while this subsystem still
// writes into them: rectifiedPair only ever holds views of them, and a store
// that any other matrix shares is let go before it is written again.
cv::Mat warpedLeftStore;
cv::Mat warpedRightStore;
cv::Mat scaledLeftStore;
cv::Mat scaledRightStore;

bool viewHasFrameSize(const cv::Mat& view) {
    return !view.empty() && view.cols == frameWidth && view.rows == frameHeight;
}

// Views that do not have the frame size would be cut outside their pixels by
// the frame-sized crop; such a frame is reported and skipped.
bool viewsFitFrame(const cv::Mat& left, const cv::Mat& right) {
    if (viewHasFrameSize(left) && viewHasFrameSize(right)) return true;
    if (runSettings.twoFolderMode != 0) {
        fprintf(stderr, "ostrimel: %s (%dx%d) and %s (%dx%d): the views must both have the frame size %dx%d; no output written\n",
                framePaths.leftFile.c_str(), left.cols, left.rows, framePaths.rightFile.c_str(), right.cols,
                right.rows, frameWidth, frameHeight);
    } else {
        fprintf(stderr, "ostrimel: %s: views of %dx%d and %dx%d pixels, but the frame size is %dx%d; no output written\n",
                framePaths.leftFile.c_str(), left.cols, left.rows, right.cols, right.rows, frameWidth, frameHeight);
    }
    return false;
}

void warpView(const cv::Mat& view, const ViewCorners& corners, cv::Mat& warped) {
    const float w = static_cast<float>(frameWidth);
    const float h = static_cast<float>(frameHeight);
    const cv::Point2f frameRect[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
    // The forward map from the view as loaded onto its mapped corners.
    const cv::Mat transform = cv::getPerspectiveTransform(frameRect, corners.points, cv::DECOMP_LU);
    cv::warpPerspective(view, unsharedStore(warped), transform, view.size(), cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS,
                        cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
}

// Scales a crop back to the frame size. The result lands in a kept buffer
// when nothing else shares it; the pixels are those of an in-place resize.
void scaleBack(cv::Mat& view, cv::Mat& store) {
    cv::resize(view, unsharedStore(store), cv::Size(frameWidth, frameHeight), /*fx=*/0, /*fy=*/0, cv::INTER_LINEAR);
    view = store;
}

}  // namespace

bool rectifyAndWrite(cv::Mat left, cv::Mat right) {
    ViewCorners leftCorners;
    ViewCorners rightCorners;
    mappedCorners(leftCorners, rightCorners);
    const CropBounds bounds = commonAreaBounds(leftCorners, rightCorners, frameWidth, frameHeight);
    if (!hasCommonArea(bounds)) {
        printf("Unfortunately, these are image pairs that cannot be automatically aligned !\n");
        return false;
    }
    if (!viewsFitFrame(left, right)) return false;
    // The rectangle depends on the geometry only, so a crop that leaves no
    // pixel is known before any warp is made.
    const cv::Rect crop = cropRectangle(bounds, frameWidth, frameHeight, runSettings.keepCropSize);
    if (crop.width <= 0 || crop.height <= 0) {
        fprintf(stderr, "ostrimel: %s: the common area of the corrected views gives an empty crop (%dx%d pixels); no output written\n",
                framePaths.leftFile.c_str(), crop.width, crop.height);
        return false;
    }

    warpView(left, leftCorners, warpedLeftStore);
    warpView(right, rightCorners, warpedRightStore);

    // Region views of the warped pixels; no copy.
    rectifiedPair.left = warpedLeftStore(crop);
    rectifiedPair.right = warpedRightStore(crop);
    if (runSettings.keepCropSize == 0) {
        scaleBack(rectifiedPair.left, scaledLeftStore);
        scaleBack(rectifiedPair.right, scaledRightStore);
    }

    if (runSettings.colourMatchMode == 1) {
        matchColours(rectifiedPair.left, rectifiedPair.right);
    } else if (runSettings.colourMatchMode == 2) {
        matchColours(rectifiedPair.right, rectifiedPair.left);
    }
    return writeSideBySide(rectifiedPair.left, rectifiedPair.right);
}

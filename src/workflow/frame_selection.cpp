#include "workflow/frame_selection.h"

#include <exception>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "frames/frame_source.h"
#include "rectify/anaglyph.h"
#include "rectify/colour_matching.h"
#include "workflow/frame_check.h"
#include "workflow/preview.h"
#include "workflow/program_state.h"
#include "workflow/run_settings.h"

namespace {

// Canvas shown for a frame that gave no views: black, the size of a preview
// that fills the 800 x 800 box, so that the overlay lines can still be read.
constexpr int kFallbackCanvasSide = 800;

// Loads the frame at index, scales and colour-matches it in place and draws
// its anaglyph into a new canvas. A frame that cannot be loaded or processed
// is reported and gives a black canvas.
cv::Mat previewFrame(int index) {
    try {
        setFramePaths(index);
        if (loadCurrentPair()) {
            const double s = previewScale(currentPair.left);
            cv::resize(currentPair.left, currentPair.left, cv::Size(), s, s, cv::INTER_LINEAR);
            cv::resize(currentPair.right, currentPair.right, cv::Size(), s, s, cv::INTER_LINEAR);
            cv::Mat canvas = cv::Mat::zeros(currentPair.left.rows, currentPair.left.cols, CV_8UC3);
            if (runSettings.colourMatchMode == 1) {
                matchColours(currentPair.left, currentPair.right);
            } else if (runSettings.colourMatchMode == 2) {
                matchColours(currentPair.right, currentPair.left);
            }
            composeAnaglyph(currentPair.left, currentPair.right, canvas, /*dx=*/0, /*dy=*/0);
            return canvas;
        }
    } catch (const cv::Exception& e) {
        reportFrameFailure(e.what());
    } catch (const std::exception& e) {
        reportFrameFailure(e.what());
    }
    return cv::Mat::zeros(kFallbackCanvasSide, kFallbackCanvasSide, CV_8UC3);
}

const char* colourMatchLabel() {
    if (runSettings.colourMatchMode == 2) return "C:AutoColor(Right)";
    if (runSettings.colourMatchMode == 1) return "C:AutoColor(Left)";
    return "C:AutoColor(OFF)";
}

}  // namespace

int selectFrame() {
    const int frameCount = inputFrames.count;
    int index = frameCount / 2;
    for (;;) {
        cv::Mat canvas = previewFrame(index);
        drawOverlayLine(canvas, "[Selecting the adjustment frame]", 50);
        drawOverlayLine(canvas, cv::format("%d / %d", index + 1, frameCount), 90);
        drawOverlayLine(canvas, "Space:Next", 130);
        drawOverlayLine(canvas, "BS:Prev", 170);
        drawOverlayLine(canvas, colourMatchLabel(), 210);
        drawOverlayLine(canvas, "Enter:Select", 250);
        drawOverlayLine(canvas, "Esc:Quit", 290);
        cv::imshow(kPreviewWindow, canvas);

        const int key = waitPreviewKey();
        // A closed window ends the selection as Esc does; no key was pressed,
        // so nothing is echoed.
        if (key == kPreviewClosed) return -1;
        echoKeyCode(key);

        // Delete arrives as 127 on some window systems and as 255 under Qt.
        if (key == 8 || key == 127 || key == 255) {
            index = index == 0 ? frameCount - 1 : index - 1;
        } else if (key == 32) {
            index = index + 1 == frameCount ? 0 : index + 1;
        } else if ((key & ~32) == 67) {
            runSettings.colourMatchMode = runSettings.colourMatchMode > 1 ? 0 : runSettings.colourMatchMode + 1;
        } else if (key == 13) {
            return index;
        } else if (key == 27) {
            return -1;
        }
    }
}

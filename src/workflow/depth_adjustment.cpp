/*
 * Runs the interactive depth adjustment on the selected frame's corrected views. It shrinks both
 * views to preview scale once, then loops: it redraws the anaglyph at the current offsets with the
 * key help and turns each key into a one-pixel step, a reset or an exit. Enter, O, Esc and a
 * closed window leave the loop, and only an accepted result is folded back into alignmentParams,
 * divided by the preview scale.
 */
#include "workflow/depth_adjustment.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/alignment_params.h"
#include "rectify/anaglyph.h"
#include "workflow/preview.h"
#include "workflow/run_settings.h"

void foldDepthOffsets(int dx, int dy, double s) {
    alignmentParams.convergenceShift -= static_cast<int>(static_cast<double>(dx) / s);
    // Example: dx=3, dy=-3, s=0.4 gives 7.5 and -7.5, truncated to 7 and -7, so convergenceShift
    // drops by 7 and verticalShift drops by 7.
    alignmentParams.verticalShift += static_cast<int>(static_cast<double>(dy) / s);
}

int adjustDepth() {
    // From here dx and dy count preview pixels, which is why the fold divides by s.
    const double s = previewScale(rectifiedPair.left);
    cv::resize(rectifiedPair.left, rectifiedPair.left, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::resize(rectifiedPair.right, rectifiedPair.right, cv::Size(), s, s, cv::INTER_LINEAR);
    // One canvas for the whole loop: the margins that a shifted anaglyph
    // leaves keep the earlier passes' picture.
    cv::Mat canvas = cv::Mat::zeros(rectifiedPair.left.rows, rectifiedPair.left.cols, CV_8UC3);
    int dx = 0;
    int dy = 0;
    int key = 0;
    for (;;) {
        composeAnaglyph(rectifiedPair.left, rectifiedPair.right, canvas, dx, dy);
        drawOverlayLine(canvas, "[Depth adjustment]", 50);
        drawOverlayLine(canvas, cv::format("dx=%d, dy=%d", dx, dy), 90);
        drawOverlayLine(canvas, "A:left S:right W:up Z:down", 130);
        drawOverlayLine(canvas, "R:Reset", 170);
        drawOverlayLine(canvas, "Enter:Start", 210);
        drawOverlayLine(canvas, "Esc:Quit", 250);
        cv::imshow(kPreviewWindow, canvas);

        key = waitPreviewKey();
        // A closed window ends the adjustment as Esc does, without an echo.
        if (key == kPreviewClosed) {
            // Forcing 27 makes the return and the fold check treat the closed window as Esc.
            key = 27;
            break;
        }
        echoKeyCode(key);

        // Clearing bit 5 maps lower-case ASCII letters to upper case ('a' 0x61 becomes 'A' 0x41),
        // so either case works.
        const int letter = key & ~0x20;
        if (letter == 'A') {
            --dx;
        } else if (letter == 'S') {
            ++dx;
        } else if (letter == 'W') {
            ++dy;
        } else if (letter == 'Z') {
            --dy;
        } else if (letter == 'R') {
            dx = 0;
            dy = 0;
        } else if (letter == 'O') {
            runSettings.keepCropSize = 1;
            // Rewritten to 13 so the fold below runs and the caller sees Enter.
            key = 13;
            break;
        } else if (key == 13 || key == 27) {
            break;
        }
    }
    if (key == 13) foldDepthOffsets(dx, dy, s);
    return key;
}

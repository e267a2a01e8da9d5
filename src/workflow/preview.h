// Drawing and key helpers shared by the two preview loops (frame selection and
// depth adjustment), which show their pictures in one window.
#pragma once

#include <string>

#include <opencv2/core.hpp>

// Name of the one preview window.
constexpr const char* kPreviewWindow = "Anaglyph Preview";

// Factor that fits a view into 800 x 800 pixels: min(800.0 / rows, 800.0 / cols),
// each quotient in double from the integer sizes. Greater than 1 for views
// smaller than 800 on both sides. The view must not be empty.
double previewScale(const cv::Mat& view);

// Draws one line of preview text into image (a handle sharing the caller's
// pixels) with its baseline at y (top-left origin, pixels): first in white at
// (25, y), then in black at (23, y - 2), Hershey simplex, scale 1.0,
// thickness 3, 8-connected. Parts outside the image are cut off.
void drawOverlayLine(cv::Mat image, const std::string& text, int baseline);

// Echoes a key code on standard output: flushes stdout first, then writes
// 25 spaces, "\r", "Pressed key code -> <code>" and "\r"; no newline and no
// flush afterwards.
void echoKeyCode(int code);

// Result of waitPreviewKey when the user closed the preview window.
constexpr int kPreviewClosed = -2;

// Waits without a time-out for a key in the preview window and returns its
// code as cv::waitKey gives it (0 .. 255), or kPreviewClosed as soon as the
// window has been closed (a plain cv::waitKey(0) would never return then).
// Polls in steps of 50 ms; a key pressed meanwhile is kept by the library.
int waitPreviewKey();

// Red-cyan anaglyph composition for the previews.
#pragma once

#include <opencv2/core.hpp>

// Draws into canvas (CV_8UC3, at least the views' size): at every (x, y) where
// the right view's (x, y) and the left view's (x + dx, y + dy) exist, blue and
// green get the right luminance and red the left luminance; other canvas
// pixels keep what they held. Luminance = trunc(0.114 b + (0.587 g + 0.299 r)).
// Does nothing when the views differ in size. Offsets of any size are safe.
// Rows are reached through each matrix's own stride (region views work).
// A canvas smaller than the views, or any matrix other than CV_8UC3, draws
// nothing. The views are only read; canvas shares the caller's pixels.
void composeAnaglyph(cv::Mat left, cv::Mat right, cv::Mat canvas, int dx, int dy);

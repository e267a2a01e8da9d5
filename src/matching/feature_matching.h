// Feature detection and matching on the selected frame.
#pragma once

#include <opencv2/core.hpp>

// Detects SIFT key points in the two views (already scaled by scale from full
// resolution), pairs them by a FLANN two-nearest-neighbour search with a 0.75
// ratio test, prints "Algorythm(SIFT) Number of detections(%d)\n" and fills
// matchTable with up to 10,000 matches in full-resolution, centre-origin pixels.
// The views are only read. Reads frameWidth, frameHeight, runSettings.showMatches;
// writes matchTable and one line on standard output.
void extractMatches(cv::Mat left, cv::Mat right, double scale);

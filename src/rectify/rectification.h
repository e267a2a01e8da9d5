// Rectification and output of one frame.
#pragma once

#include <opencv2/core.hpp>

// Warps the two full-resolution views by the corners that mapFrameCorners left
// in matchTable (records 0..3), crops them to their common area, scales them
// back to the frame size (unless runSettings.keepCropSize), applies the colour
// matching of runSettings.colourMatchMode, keeps the result in rectifiedPair
// and writes it side by side to framePaths.outputFile.
// Returns true when the output file was written. Every reason for not writing
// is reported here: no common area on standard output (the system's own line),
// the others on standard error naming the file. On every failure rectifiedPair
// keeps what it held. The views are only read.
// Reads matchTable, frameWidth, frameHeight, runSettings, framePaths; writes
// rectifiedPair and the output file.
bool rectifyAndWrite(cv::Mat left, cv::Mat right);

// Joins the two views side by side and writes them to framePaths.outputFile.
// Returns true when the file was written; a failure is reported on standard
// error with the path and the reason.
bool writeSideBySide(cv::Mat left, cv::Mat right);

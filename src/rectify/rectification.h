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
// the others on standard error naming the file: views that are empty or not
// both of the frame size (frameWidth x frameHeight; they are never cut), a crop
// of zero width or height, and the failures of writeSideBySide. On every
// failure before the write rectifiedPair keeps what it held; a failed write
// leaves the new rectifiedPair in place. The views are only read.
// The warped and scaled-back pixels live in buffers of this subsystem that are
// reused for the next frame once no other matrix shares them; rectifiedPair
// holds views of them.
// Reads matchTable, frameWidth, frameHeight, runSettings, framePaths; writes
// rectifiedPair and the output file.
bool rectifyAndWrite(cv::Mat left, cv::Mat right);

// Joins the two views (same height and type) side by side and writes them to
// framePaths.outputFile, in the format its extension names, with the
// encoder's default parameters. The image is first written to a hidden file
// beside the output (".<name>.ostrimel-tmp.<ext>") and renamed over the output
// only when complete, so a failure never leaves a partial file or harms an
// earlier output. Returns true when the file was written; a failure (no image
// format follows from the name, the encoder or the rename failed) is reported
// on standard error with the path and the reason. The views are only read.
// Reads framePaths.outputFile.
bool writeSideBySide(cv::Mat left, cv::Mat right);

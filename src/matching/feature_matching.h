// Feature detection and matching on the selected frame.
#pragma once

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/types.hpp>

// Detects SIFT key points in the two views (already scaled by scale from full
// resolution), pairs them by a FLANN two-nearest-neighbour search with a 0.75
// ratio test, prints "Algorythm(SIFT) Number of detections(%d)\n" and fills
// matchTable with up to 10,000 matches in full-resolution, centre-origin pixels.
// left, right: 8-bit three-channel views, shallow copies, only read.
// scale: the factor the copies were scaled by from full resolution (> 0; may exceed 1).
// Reads frameWidth, frameHeight (full-resolution size of the selected frame's left
// view), runSettings.showMatches; writes matchTable (count and records
// 0..count-1; later records are left as they were), the calling thread's
// cv::theRNG() (set to the default state 0xffffffff first, so that the same
// views always give the same table) and one line on standard output; with
// showMatches == 2 also shows the matches in the window "SIFT" (no key wait). When the left view has no key point or the right view fewer
// than two, the matcher is not run: the line shows 0 and count is 0.
// OpenCV exceptions from detection or matching pass to the caller.
void extractMatches(cv::Mat left, cv::Mat right, double scale);

// Ratio test over two-nearest-neighbour lists, in list order. A list passes when
// it holds at least two entries and list[0].distance < 0.75f * list[1].distance,
// multiplied and compared in float (equality and NaN fail; the second entry is
// not read for shorter lists). accepted is cleared, then receives the first entry
// of every passing list, in list order. Returns the number accepted (no limit).
int acceptRatioMatches(const std::vector<std::vector<cv::DMatch>>& lists,
                       std::vector<cv::DMatch>& accepted);

// Rewrites matchTable from the accepted matches: count is set to 0, then record j
// gets rejected 0 and the positions of leftKeys[accepted[j].queryIdx] and
// rightKeys[accepted[j].trainIdx] (pixels of the scaled copies, origin top left)
// divided by scale and minus frameWidth * 0.5 / frameHeight * 0.5 (exact halves,
// in double), and count becomes j + 1; it stops after 10,000 records. Every
// queryIdx must index leftKeys and every trainIdx rightKeys (the first 10,000
// entries are read). Reads frameWidth, frameHeight; writes matchTable; allocates
// nothing.
void fillMatchTable(const std::vector<cv::DMatch>& accepted, const std::vector<cv::KeyPoint>& leftKeys,
                    const std::vector<cv::KeyPoint>& rightKeys, double scale);

// The steps after the neighbour search: acceptRatioMatches into accepted, then
// prints "Algorythm(SIFT) Number of detections(%d)\n" with the full number
// accepted, then fillMatchTable. Returns the number accepted. Same index
// requirements and records read and written as fillMatchTable, plus one line on
// standard output.
int recordMatches(const std::vector<std::vector<cv::DMatch>>& lists, const std::vector<cv::KeyPoint>& leftKeys,
                  const std::vector<cv::KeyPoint>& rightKeys, double scale, std::vector<cv::DMatch>& accepted);

// Colour matching by per-channel histogram matching.
#pragma once

#include <opencv2/core.hpp>

// Changes the levels of target (8-bit, 3 channels) in place so that each
// channel's distribution follows that of reference. Does nothing when the two
// differ in rows or columns, or when either is not CV_8UC3. Rows are reached
// through each matrix's own stride, so region views work; the caller's
// matrices sharing target's pixels see the change. reference is only read.
// Nothing is allocated and nothing is kept between calls.
void matchColours(cv::Mat reference, cv::Mat target);

// Fills mapping[0 .. highest target value] by the cumulative walk. The two
// count arrays should have the same total (they do for two views of one
// size). With unequal totals the walk never writes past mapping[255]; values
// it does not reach keep their entries.
void buildLevelMapping(const int targetCounts[256], const int referenceCounts[256], int mapping[256]);

// As matchColours, with the mapping smoothed (absent values map to themselves,
// then fillMappingGaps). Not used by the workflow.
void matchColoursSmoothed(cv::Mat reference, cv::Mat target);

// Makes the mapping non-decreasing and ramps the runs of equal entries.
void fillMappingGaps(int mapping[256]);

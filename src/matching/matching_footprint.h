// What the feature matching still has to allocate, told before it starts, so
// that a matching that cannot fit in the memory left is refused instead of
// ending in the kernel's out-of-memory kill.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

// A lower bound of the bytes that extractMatches adds to what the process
// holds for views of leftView and rightView pixels (as it gets them, already
// scaled): the largest scale space that SIFT's detection builds for one of
// them, the Gaussian images and their differences of the first octave, each
// of twice the view's width and height in floats (the detection doubles the
// view first and keeps all of them while it looks for extrema). The smaller
// octaves, the key points, the descriptors and the neighbour search are not
// counted, so the bound stays below what is measured whatever the picture
// holds. No process-wide record.
uint64_t matchingBytesToAllocate(cv::Size leftView, cv::Size rightView);

// What a run of the binary left on disk: snapshots of a folder tree before
// and after, and the checks that every end-to-end run shares (inputs
// untouched, every output whole, nothing hidden left behind).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Every entry below a root by its path relative to the root: regular files by
// their bytes, links by their target, folders and other entries (FIFOs,
// sockets, devices) by their kind; nothing is opened but regular files.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshotTree(const std::string& root);

// Every entry of before is unchanged in after, and after has nothing new
// outside the folder outRelative (relative to the snapshots' root).
void expectInputsUnchanged(const TreeSnapshot& before, const TreeSnapshot& after, const std::string& outRelative);

// The entries directly in the folder outRelative that are new or changed in
// after, each checked to be a whole, readable 8-bit colour image in a
// regular file under a name that is not hidden; by name, with their size.
std::map<std::string, cv::Size> checkNewOutputs(const TreeSnapshot& before, const TreeSnapshot& after,
                                                const std::string& root, const std::string& outRelative);

// Why the image file at path is not whole, or "" when it is: it decodes and
// ends where its format says it ends (JPEG with its end marker, PNG with its
// IEND chunk, BMP at the file size its header gives).
std::string notWholeReason(const std::string& path);

// The output the program writes for a side-by-side frame that got no
// correction (all alignment parameters 0): the keystone model cuts x to
// 1/1024 pixel and so moves the right corners inwards by that much, the
// common area is that rectangle, and the crop is the largest rectangle of the
// frame's aspect in it (centred by less than a pixel, which truncates to 0),
// scaled back to the frame size; with keepCrop, the common area cut to even
// sides, not scaled.
cv::Mat uncorrectedOutput(const cv::Mat& input, bool keepCrop);

// Pids of the processes (other than this one) whose command line mentions text.
std::vector<pid_t> processesMentioning(const std::string& text);

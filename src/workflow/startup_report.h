// Standard-error reports of the start-up about the frame lists: folders that
// gave no frames and two-folder lists of different lengths. Standard output
// is not touched.
#pragma once

#include <string>

#include "frames/frame_source.h"

// For a folder whose list came out empty: reports on standard error that it
// cannot be opened (with the opendir error) and returns 1, or that it holds
// no image frames and returns 0. folder is the path as framePaths holds it;
// the empty folder (the program started without arguments under a name
// without "/") is reported as having no input folder and returns 0.
int reportFolderWithoutFrames(const std::string& folder);

// Two-folder mode, both lists filled: when their lengths differ, warns with
// both counts and names every frame of the longer list that has no partner
// at its position and so is not processed. Nothing when they are equal.
void reportUnpairedFrames(const FrameList& left, const std::string& leftFolder, const FrameList& right,
                          const std::string& rightFolder);

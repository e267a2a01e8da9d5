// The workflow's own operations on the process-wide records of run_settings.h.
#pragma once

#include "workflow/run_settings.h"

// A copy of framePaths with leftFile and rightFile set as setFramePaths(index)
// would set them; framePaths itself is left as it is.
// 0 <= index < inputFrames.count. Reads runSettings, framePaths, inputFrames, rightFrames.
FramePaths framePathsAt(int index);

// Sets framePaths.leftFile to inputFolder + the index-th name of inputFrames and,
// in two-folder mode, rightFile to rightFolder + the index-th name of rightFrames.
// 0 <= index < inputFrames.count. Reads runSettings, inputFrames, rightFrames.
void setFramePaths(int index);

// The workflow's own operations on the process-wide records of run_settings.h.
#pragma once

// Sets framePaths.leftFile to inputFolder + the index-th name of inputFrames and,
// in two-folder mode, rightFile to rightFolder + the index-th name of rightFrames.
// 0 <= index < inputFrames.count. Reads runSettings, inputFrames, rightFrames.
void setFramePaths(int index);

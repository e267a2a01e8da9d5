// Checks on the current frame and the messages that name a failed frame.
#pragma once

#include <string>

// True when both views of currentPair hold pixels and no view comes from a
// truncated JPEG file. Otherwise writes one line on standard error per view
// that is missing or damaged, naming its file and the reason (the file cannot
// be opened, it is a folder, the side-by-side image is under 2 pixels wide, it
// holds no decodable image, or its JPEG data ends early), and returns false.
// Reads each view's file again for the JPEG check, and on the failure path
// decodes it again to name the reason.
// Reads runSettings.twoFolderMode, framePaths, currentPair.
bool currentPairLoaded();

// The file or files of the current frame for a message: leftFile, and in
// two-folder mode "leftFile and rightFile". Reads runSettings, framePaths.
std::string currentFrameFiles();

// Writes "ostrimel: <files>: <reason>" on standard error for the current frame.
void reportFrameFailure(const std::string& reason);

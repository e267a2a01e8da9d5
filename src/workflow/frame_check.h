// Checks on the current frame and the messages that name a failed frame.
#pragma once

#include <string>

// True when both views of currentPair hold pixels. Otherwise writes one line
// on standard error per view that is missing, naming its file and the reason
// (the file cannot be opened, or it holds no decodable image), and returns
// false. Reads runSettings.twoFolderMode, framePaths, currentPair.
bool currentPairLoaded();

// The file or files of the current frame for a message: leftFile, and in
// two-folder mode "leftFile and rightFile". Reads runSettings, framePaths.
std::string currentFrameFiles();

// Writes "ostrimel: <files>: <reason>" on standard error for the current frame.
void reportFrameFailure(const std::string& reason);

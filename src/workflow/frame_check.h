// Checks on the current frame and the messages that name a failed frame.
#pragma once

#include <string>

#include "workflow/run_settings.h"

// True unless a view's file (a regular file) is a JPEG stream that stops
// before its end marker: the decoder would fill the missing rows with grey and
// only warn, naming no file. Each such file gets a line (stream 2) naming it.
// Needs no decode, so a damaged frame can be skipped before it is decoded.
// Reads the files; no process-wide record, safe on a worker thread.
bool frameFilesWhole(const FramePaths& paths, int twoFolderMode, FrameMessages& messages);

// True when both views of pair hold pixels. Otherwise appends one line
// (stream 2) per view that is missing, naming its file and the reason (the
// file cannot be reached, it is a folder, it is not a regular file, the
// side-by-side image is under 2 pixels wide, it holds no decodable image) and
// returns false; the reason is found by inspecting the file again. No
// process-wide record, safe on a worker thread.
bool framePairDecoded(const FramePair& pair, const FramePaths& paths, int twoFolderMode, FrameMessages& messages);

// "leftFile", or in two-folder mode "leftFile and rightFile".
std::string frameFilesOf(const FramePaths& paths, int twoFolderMode);

// framePairDecoded and then frameFilesWhole on currentPair and framePaths,
// their messages printed at once.
// Reads runSettings.twoFolderMode, framePaths, currentPair.
bool currentPairLoaded();

// The file or files of the current frame for a message: leftFile, and in
// two-folder mode "leftFile and rightFile". Reads runSettings, framePaths.
std::string currentFrameFiles();

// Writes "ostrimel: <files>: <reason>" on standard error for the current frame.
void reportFrameFailure(const std::string& reason);

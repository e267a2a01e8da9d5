// Checks on the current frame and the messages that name a failed frame.
#pragma once

#include <string>

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

// True unless a view's file (a regular file) is a JPEG stream that stops
// before its end marker: the decoder would fill the missing rows with grey and
// only warn, naming no file. Each such file gets a line (stream 2) naming it.
// Needs no decode, so a damaged frame can be skipped before it is decoded.
// The file is read through one fixed buffer up to the end of its first image,
// segment payloads skipped, so the memory used does not grow with the file.
// Reads the files; no process-wide record, safe on a worker thread.
bool frameFilesWhole(const FramePaths& paths, int twoFolderMode, FrameMessages& messages);

// True when problems (from decodeFramePair on paths) name no missing view.
// Otherwise appends one line (stream 2) per view that is missing, naming its
// file and the reason its decode found, and returns false. In one-folder
// mode only problems.left counts. Never opens or decodes a file. No
// process-wide record, safe on a worker thread.
bool framePairDecoded(const FrameProblems& problems, const FramePaths& paths, int twoFolderMode,
                      FrameMessages& messages);

// "leftFile", or in two-folder mode "leftFile and rightFile".
std::string frameFilesOf(const FramePaths& paths, int twoFolderMode);

// Loads the current frame and tells whether both views hold pixels: a file
// that is a truncated JPEG is reported and not decoded (so the decoder's own
// warnings, which name no file, are not printed) and leaves currentPair
// empty; otherwise loadFramePair, and framePairDecoded on the problems it
// found. The messages are printed at once. OpenCV exceptions of the decode
// propagate.
// Reads runSettings.twoFolderMode, framePaths, currentPairProblems; writes
// currentPair (and currentPairProblems through loadFramePair).
bool loadCurrentPair();

// The file or files of the current frame for a message: leftFile, and in
// two-folder mode "leftFile and rightFile". Reads runSettings, framePaths.
std::string currentFrameFiles();

// Writes "ostrimel: <files>: <reason>" on standard error for the current frame.
void reportFrameFailure(const std::string& reason);

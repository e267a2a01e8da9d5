// Checks on the current frame and the messages that name a failed frame.
#pragma once

#include <cstdint>
#include <string>

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

// True when problems (from decodeFramePair on paths) name no missing view.
// Otherwise appends one line (stream 2) per view that is missing, naming its
// file and the reason its decode found ("ostrimel: cannot read frame file
// <file>: <reason>"), and returns false. A frame of the wrong size
// (problems.wrongSize) is not told here. In one-folder
// mode only problems.left counts. Never opens or decodes a file. No
// process-wide record, safe on a worker thread.
bool framePairDecoded(const FrameProblems& problems, const FramePaths& paths, int twoFolderMode,
                      FrameMessages& messages);

// "leftFile", or in two-folder mode "leftFile and rightFile".
std::string frameFilesOf(const FramePaths& paths, int twoFolderMode);

// loadFramePair(decodeRoom) with what the libraries print on this thread
// meanwhile captured (LibraryCapture) and put first into messages, naming the
// frame's files (putLibraryLinesFirst), so that it is printed with the
// frame's report. An exception from the load passes on, the text kept in
// messages. Reads runSettings.twoFolderMode, framePaths, currentPairProblems;
// writes currentPair and currentPairProblems (through loadFramePair).
void loadFramePairKeepingLibraryLines(uint64_t decodeRoom, FrameMessages& messages);

// Loads the current frame (loadFramePair: each file opened once, a truncated
// JPEG found before its decode, so the decoder's own warnings, which name no
// file, are not printed; a decode that needs more memory than memoryLeft()
// tells is not tried) and tells whether both views hold pixels, with
// framePairDecoded on the problems it found; a frame that is not usable
// leaves currentPair empty. The messages are printed at once, the libraries'
// lines of the decode first (loadFramePairKeepingLibraryLines). OpenCV
// exceptions and std::bad_alloc of the decode propagate, once those lines
// are printed.
// Reads runSettings.twoFolderMode, framePaths, currentPairProblems; writes
// currentPair (and currentPairProblems through loadFramePair).
bool loadCurrentPair();

// The file or files of the current frame for a message: leftFile, and in
// two-folder mode "leftFile and rightFile". Reads runSettings, framePaths.
std::string currentFrameFiles();

// Writes "ostrimel: <files>: <reason>" on standard error for the current frame.
void reportFrameFailure(const std::string& reason);

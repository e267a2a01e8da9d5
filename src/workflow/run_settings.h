// Process-wide records shared by every subsystem from start-up to exit:
// the run settings, the frame paths, the frame size and the two frame pairs.
// Declarations only; this header may be included from any layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Settings of one run. Every field is a 32-bit signed integer.
struct RunSettings {
    int twoFolderMode;            // 0: one folder of side-by-side frames; 1: a left and a right folder
    int colourMatchMode;          // 0 off; 1 right follows left; 2 left follows right
    int keepCropSize;             // 1: outputs keep their cropped size (even-cut)
    int correctRightOnly;         // 1: the estimation moves the right view only
    int convergenceSide;          // 0, 1, or any other value for the automatic choice
    int convergenceMethod;        // 1 to 5
    int convergenceParamPerMille; // method 3 target, per mille of the frame width
    int convergenceParamPixels;   // method 4 target, pixels
    int convergenceParamMargin;   // method 5 margin, pixels
    int showMatches;              // 2 shows the matches in a window "SIFT"; stays 0
};

// Paths of the run. Folders end in "/".
struct FramePaths {
    std::string separator;   // "/"
    std::string inputFolder; // input folder (the left-view folder in two-folder mode)
    std::string rightFolder; // right-view folder; empty in one-folder mode
    std::string leftFile;    // current left-view (or side-by-side) frame file
    std::string rightFile;   // current right-view frame file; empty in one-folder mode
    std::string outputFile;  // current output file
};

// The two views of one frame: 8-bit, three-channel BGR matrices.
struct FramePair {
    cv::Mat left;
    cv::Mat right;
};

// One line that the program reports about a frame, kept in order until the
// program's thread prints it: the text as it is to appear, newline included.
struct FrameMessage {
    int stream;        // 1 standard output, 2 standard error
    std::string text;
    // A line naming a hidden file that a failed write left: the file's slot in
    // the writer's registry, released once the line is printed, and the
    // value of its name. -1 and 0 for any other line.
    int partialSlot = -1;
    uint64_t partialName = 0;
};
using FrameMessages = std::vector<FrameMessage>;

// The run's output folder, opened once after it is made and checked against
// the input folders, then held for the whole run: every write goes into the
// folder that was checked, wherever its path points later.
struct OutputFolder {
    int descriptor;  // O_PATH | O_DIRECTORY | O_CLOEXEC; -1 when not open
    int openError;   // errno of the open that failed; 0
};

extern RunSettings runSettings;   // start values: convergenceMethod 1, per mille 30, pixels 100, margin 20, rest 0
extern FramePaths framePaths;
extern int frameWidth;            // full-resolution width of the selected frame's left view; 0 until recorded
extern int frameHeight;           // full-resolution height of the selected frame's left view; 0 until recorded
extern FramePair currentPair;     // the current frame's views (defined in workflow)
extern FramePair rectifiedPair;   // the last corrected views (defined in rectify)
extern OutputFolder outputFolder; // start value {-1, 0}; opened by runAlignment

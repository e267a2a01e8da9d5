// Rectification and output of one frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "rectify/crop_geometry.h"
#include "workflow/run_settings.h"

// Everything the correction of a frame reads, by value, so that frames can be
// corrected away from the process-wide records (on worker threads).
struct RectifyJob {
    ViewCorners leftCorners;   // mapped corners, top-left origin (mappedCorners)
    ViewCorners rightCorners;
    int frameWidth;
    int frameHeight;
    int keepCropSize;          // runSettings.keepCropSize
    int colourMatchMode;       // runSettings.colourMatchMode
    int twoFolderMode;         // runSettings.twoFolderMode, for the wording of reports
    OutputFolder outputFolder; // the process-wide outputFolder; its descriptor stays open for the run
};

// The perspective warp keeps its pixel coordinates in 16-bit integers, so a
// view must stay below 32,767 pixels along each side.
constexpr int kWidestView = 32766;

// Large image buffers of one caller, kept from frame to frame: a fresh page
// costs far more here than the pixels written into it. One set per thread.
struct RectifyBuffers {
    cv::Mat warpedLeft;
    cv::Mat warpedRight;
    cv::Mat scaledLeft;
    cv::Mat scaledRight;
    cv::Mat sideBySide;
    std::vector<unsigned char> encoded;
};

// The job of the current records: the corners that mapFrameCorners left in
// matchTable, the frame size, the run settings and the output folder.
// Reads matchTable, frameWidth, frameHeight, runSettings, outputFolder.
RectifyJob currentRectifyJob();

// Corrects one frame as job describes and writes it side by side to
// paths.outputFile: warps both views by their corners, crops them to the
// common area (keepCropSize: the even-cut bounds; otherwise the frame's aspect),
// scales them back to the frame size unless keepCropSize, applies the colour
// matching, and writes with writeImageFile into job.outputFolder under the
// last component of paths.outputFile (a shortage of memory in the write is
// thrown as std::bad_alloc, nothing written). The corrected views are left in
// corrected (views of buffers), also when the write fails; on every failure
// before the warps corrected is untouched.
// Returns true when the output file was written. Every reason for not writing
// is appended to messages, naming the frame by paths.leftFile (and
// paths.rightFile in two-folder mode) or the output by paths.outputFile: no
// common area (the system's own line on standard output, then a line on
// standard error), views that are empty or not both of the frame size (they
// are never cut), a frame size over 32,766 pixels along a side (the warp's
// limit), a crop of zero width or height, and the write failures.
// left and right are only read. Reads and writes no process-wide record, so
// it may run on several threads at once, each with its own buffers.
bool correctAndWrite(const cv::Mat& left, const cv::Mat& right, const RectifyJob& job, const FramePaths& paths,
                     RectifyBuffers& buffers, FramePair& corrected, FrameMessages& messages);

// The report of a frame whose views (left, right: their sizes, as loaded or
// as their files' headers announce them) are not both of the frame size:
// one line (stream 2) naming the file or files, the sizes and the frame
// size. No process-wide record.
void reportViewSizes(cv::Size left, cv::Size right, const RectifyJob& job, const FramePaths& paths,
                     FrameMessages& messages);

// correctAndWrite on the process-wide records: the views passed (the caller
// passes currentPair's), currentRectifyJob(), framePaths and this subsystem's
// own buffers; the corrected views go to rectifiedPair, and the messages are
// printed at once with printFrameMessages. Returns true when the output file
// was written.
// Reads matchTable, frameWidth, frameHeight, runSettings, framePaths,
// outputFolder; writes rectifiedPair and the output file.
bool rectifyAndWrite(cv::Mat left, cv::Mat right);

// correctionBytesToAllocate (correction_footprint.h) for rectifyAndWrite(left,
// right): the job of the current records and this subsystem's own buffers.
// Reads matchTable, frameWidth, frameHeight, runSettings, outputFolder,
// rectifiedPair (handed back as it was).
uint64_t rectifyAndWriteBytesToAllocate(cv::Mat left, cv::Mat right);

// Joins the two views (same height and type) side by side into
// buffers.sideBySide and writes them with writeImageFile into folder under
// the last component of outputFile (the whole path names it in reports).
// Returns true when the file was written; the reasons of a failure are
// appended to messages. The views are only read. No process-wide record.
bool writeSideBySideTo(const OutputFolder& folder, const cv::Mat& left, const cv::Mat& right,
                       const std::string& outputFile, RectifyBuffers& buffers, FrameMessages& messages);

// writeSideBySideTo outputFolder and framePaths.outputFile with this
// subsystem's own buffers, printing its messages at once.
// Reads outputFolder, framePaths.outputFile.
bool writeSideBySide(cv::Mat left, cv::Mat right);

// Prints messages in order: standard output lines as they are; before each
// standard error line standard output is flushed, so that in a combined
// stream every report comes after the line it follows. A line naming a hidden
// file that a failed write left (partialSlot not negative) is printed only
// while the writer's registry still holds that file, and the file's slot is
// released then: once printed here, a terminating signal no longer names it,
// and after a signal named it, it is not printed again.
// Reads and writes the partial-output slot registry.
void printFrameMessages(const FrameMessages& messages);

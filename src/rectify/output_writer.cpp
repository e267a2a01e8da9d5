/*
 * Joins a frame's two views side by side and writes them, and prints a frame's queued messages in
 * order, with standard output flushed before each standard error line.
 */
#include <cstdio>

#include "rectify/output_file.h"
#include "rectify/rectification.h"
#include "rectify/reusable_buffer.h"

bool writeSideBySideTo(const OutputFolder& folder, const cv::Mat& left, const cv::Mat& right,
                       const std::string& outputFile, RectifyBuffers& buffers, FrameMessages& messages) {
    // The kept sideBySide buffer is reused in place unless another matrix still shares its pixels.
    cv::hconcat(left, right, unsharedStore(buffers.sideBySide));
    return writeImageFile(folder, outputFile, buffers.sideBySide, buffers.encoded, messages);
}

void printFrameMessages(const FrameMessages& messages) {
    for (const FrameMessage& m : messages) {
        if (m.stream == 2) {
            fflush(stdout);
            // A non-negative slot marks a line naming a left hidden file; it prints only while the
            // registry still holds that file.
            if (m.partialSlot >= 0) {
                printLeftPartialLine(m.partialSlot, m.partialName, m.text);
            } else {
                fputs(m.text.c_str(), stderr);
            }
        } else {
            fputs(m.text.c_str(), stdout);
        }
    }
}

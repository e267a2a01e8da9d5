#include <unistd.h>

#include <cerrno>
#include <climits>

#include <opencv2/imgcodecs.hpp>

#include "frames/frame_file.h"
#include "frames/frame_source.h"
#include "workflow/run_settings.h"

FrameProblems currentPairProblems;

namespace {

// One view's file between its open and its decode.
struct ViewFile {
    int descriptor = -1;
    unsigned long long size = 0;
    FrameFileFacts facts;
};

// The files of one frame; their descriptors are closed however the decode
// ends, an exception included.
struct ViewFiles {
    ViewFile left;
    ViewFile right;
    ViewFiles() = default;
    ViewFiles(const ViewFiles&) = delete;
    ViewFiles& operator=(const ViewFiles&) = delete;
    ~ViewFiles() {
        if (left.descriptor >= 0) close(left.descriptor);
        if (right.descriptor >= 0) close(right.descriptor);
    }
};

// Opens path and reads its header; problem is set when it cannot be used.
void openView(const std::string& path, ViewFile& file, std::string& problem) {
    file.descriptor = openFrameFile(path, file.size, problem);
    if (file.descriptor < 0) return;
    file.facts = inspectFrameFile(file.descriptor, file.size);
    if (file.facts.truncated) problem = std::string("the ") + file.facts.format + " data ends early (the file is truncated)";
}

// The size of the views an image of columns x rows gives: itself in
// two-folder mode, each of its two halves in one-folder mode.
cv::Size viewsOf(int columns, int rows, int twoFolderMode) {
    return cv::Size(twoFolderMode != 0 ? columns : columns / 2, rows);
}

// True unless the file's header announces an image that cannot give views of
// viewWidth x viewHeight, as it stands or turned by an orientation tag
// (which the decoder applies). A header that says nothing, and no size asked
// for (0 x 0), leave it to the decode.
bool headerFits(const FrameFileFacts& facts, int viewWidth, int viewHeight, int twoFolderMode) {
    if ((viewWidth == 0 && viewHeight == 0) || facts.width == 0) return true;
    // A side-by-side image too narrow to cut, and no larger than a frame, is
    // decoded and told as such.
    if (twoFolderMode == 0 && facts.width < 2 &&
        static_cast<long long>(facts.height) <= 2LL * viewWidth * viewHeight) {
        return true;
    }
    const cv::Size wanted(viewWidth, viewHeight);
    return viewsOf(facts.width, facts.height, twoFolderMode) == wanted ||
           viewsOf(facts.height, facts.width, twoFolderMode) == wanted;
}

// Decodes the open file, from the bytes its header says the decoder needs,
// as 8-bit BGR. On an empty result problem says why, from what this attempt
// met.
cv::Mat decodeView(const ViewFile& file, std::vector<unsigned char>& bytes, std::string& problem,
                   FrameProblems& problems) {
    // cv::imdecode takes its input as one matrix row of int columns.
    if (file.facts.decodeBytes > static_cast<unsigned long long>(INT_MAX)) {
        problem = "its image data is larger than 2 GiB, more than can be decoded";
        return cv::Mat();
    }
    size_t got = 0;
    const int readError = readFrameBytes(file.descriptor, file.facts.decodeBytes, bytes, got);
    if (readError != 0) {
        problem = frameErrorText(readError);
        return cv::Mat();
    }
    errno = 0;
    // A new image for every frame: decoding into a kept one would leave the
    // previous frame's pixels in it when the decoder gives up before its
    // first row.
    cv::Mat image;
    if (got > 0) image = cv::imdecode(cv::Mat(1, static_cast<int>(got), CV_8U, bytes.data()), cv::IMREAD_COLOR);
    // A codec that cannot allocate gives up with an empty image; the
    // allocator's ENOMEM is what tells that from damaged data (glibc's free
    // keeps errno, so the clean-up after the failure does not hide it).
    const int decodeError = errno;
    if (!image.empty()) return image;
    if (got > 0 && decodeError == ENOMEM) {
        problem = "not enough memory to decode it";
        problems.memoryShort = true;
        return image;
    }
    problem = "no image could be decoded from it";
    if (file.facts.width != 0) problems.headerReadDecodeEmpty = true;
    return image;
}

}  // namespace

FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode,
                          int viewWidth, int viewHeight, FrameBuffers& buffers, FrameProblems& problems) {
    FramePair pair;
    problems = FrameProblems();
    ViewFiles files;
    openView(leftFile, files.left, problems.left);
    if (twoFolderMode != 0) openView(rightFile, files.right, problems.right);
    // Both sizes first, so that neither file of a frame of the wrong size is
    // decoded.
    const bool opened = problems.left.empty() && problems.right.empty();
    if (opened && (!headerFits(files.left.facts, viewWidth, viewHeight, twoFolderMode) ||
                   (twoFolderMode != 0 && !headerFits(files.right.facts, viewWidth, viewHeight, twoFolderMode)))) {
        problems.wrongSize = true;
        for (ViewFile* file : {&files.left, &files.right}) {
            if (file == &files.right && twoFolderMode == 0) break;
            cv::Size& size = file == &files.left ? problems.leftSize : problems.rightSize;
            if (file->facts.width != 0) {
                size = viewsOf(file->facts.width, file->facts.height, twoFolderMode);
                continue;
            }
            // Only the other file's header says it is of the wrong size; one
            // that cannot be decoded is reported as such instead, as without
            // the other's header.
            std::string& problem = file == &files.left ? problems.left : problems.right;
            size = decodeView(*file, buffers.fileBytes, problem, problems).size();
            if (!problem.empty()) problems.wrongSize = false;
        }
        if (twoFolderMode == 0) problems.rightSize = problems.leftSize;
        return pair;
    }
    if (twoFolderMode != 0) {
        if (problems.left.empty()) pair.left = decodeView(files.left, buffers.fileBytes, problems.left, problems);
        if (problems.right.empty()) pair.right = decodeView(files.right, buffers.fileBytes, problems.right, problems);
        return pair;
    }
    if (!problems.left.empty()) return pair;
    const cv::Mat sideBySide = decodeView(files.left, buffers.fileBytes, problems.left, problems);
    if (sideBySide.empty()) return pair;
    const int half = sideBySide.cols / 2;
    // Less than two columns: no view to cut.
    if (half == 0) {
        problems.left = cv::format("the image is %d pixel%s wide, too narrow to hold a left and a right view",
                                   sideBySide.cols, sideBySide.cols == 1 ? "" : "s");
        return pair;
    }
    // Region views: both halves share the decoded buffer; with an odd width
    // the last column belongs to neither.
    pair.left = sideBySide(cv::Rect(0, 0, half, sideBySide.rows));
    pair.right = sideBySide(cv::Rect(half, 0, half, sideBySide.rows));
    return pair;
}

FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode,
                          FrameProblems& problems) {
    FrameBuffers buffers;
    return decodeFramePair(leftFile, rightFile, twoFolderMode, /*viewWidth=*/0, /*viewHeight=*/0, buffers, problems);
}

void loadFramePair() {
    // The previous frame's views let go of their pixels before the next
    // decode needs memory.
    currentPair = FramePair();
    currentPair = decodeFramePair(framePaths.leftFile, framePaths.rightFile, runSettings.twoFolderMode,
                                  currentPairProblems);
}

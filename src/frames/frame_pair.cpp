#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "frames/frame_source.h"
#include "workflow/run_settings.h"

FrameProblems currentPairProblems;

namespace {

// The words of an errno value. This runs on the batch's worker threads:
// std::generic_category().message is, in this libstdc++ (GCC 12),
// std::string(strerror(error)), and glibc's strerror (2.32 and later)
// returns fixed text for the numbers it knows and formats any other number in
// a buffer of the calling thread, so no thread sees another's text. The text
// is copied into the string at once, before the thread's next strerror.
std::string errorText(int error) { return std::generic_category().message(error); }

// Decodes path as 8-bit BGR; on an empty result problem says why, from what
// this attempt met. Only a regular file (or a link to one) is opened: reading
// a FIFO, socket or device under an image name would block for ever or
// consume someone's data.
cv::Mat decodeView(const std::string& path, std::string& problem) {
    problem.clear();
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        problem = errorText(errno);
        return cv::Mat();
    }
    if (S_ISDIR(info.st_mode)) {
        problem = "it is a folder, not an image file";
        return cv::Mat();
    }
    if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        return cv::Mat();
    }
    // Opened and read here first, so that a file that cannot be opened or
    // read (permissions, a descriptor limit, an I/O error) is told by its own
    // error rather than by a decoder that just gives nothing. The descriptor
    // stays open until the decode is done, also when the decode throws.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        problem = errorText(errno);
        return cv::Mat();
    }
    const auto closeDescriptor = [](const int* held) { close(*held); };
    const std::unique_ptr<const int, decltype(closeDescriptor)> held(&descriptor, closeDescriptor);
    unsigned char firstByte;
    if (pread(descriptor, &firstByte, 1, 0) < 0) {
        problem = errorText(errno);
        return cv::Mat();
    }
    errno = 0;
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    // The decoder opens the file again by its path. Other errno values left
    // after a decode mean nothing (a successful first decode leaves ENOENT
    // here); a descriptor limit is the one failure of its own open that can
    // meet a file this open just read, when another thread takes the last
    // descriptor in between.
    const int decodeError = errno;
    if (image.empty()) {
        problem = decodeError == EMFILE || decodeError == ENFILE ? errorText(decodeError)
                                                                 : "no image could be decoded from it";
    }
    return image;
}

}  // namespace

FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode,
                          FrameProblems& problems) {
    FramePair pair;
    problems.right.clear();
    if (twoFolderMode != 0) {
        pair.left = decodeView(leftFile, problems.left);
        pair.right = decodeView(rightFile, problems.right);
        return pair;
    }
    cv::Mat sideBySide = decodeView(leftFile, problems.left);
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

void loadFramePair() {
    currentPair = decodeFramePair(framePaths.leftFile, framePaths.rightFile, runSettings.twoFolderMode,
                                  currentPairProblems);
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <opencv2/imgcodecs.hpp>

#include "frames/decode_need.h"
#include "frames/frame_file.h"
#include "frames/frame_header.h"
#include "frames/frame_source.h"
#include "workflow/run_settings.h"

FrameProblems currentPairProblems;

namespace {

constexpr const char* kChangedWhileRead = "the file changed while it was read; it was not used";

// One view's file between its open and its decode.
struct ViewFile {
    const std::string* path = nullptr;
    int descriptor = -1;
    FrameFileStamp stamp;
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

void markChanged(std::string& problem, FrameProblems& problems) {
    problem = kChangedWhileRead;
    problems.changedWhileRead = true;
}

// Opens path and reads its header; problem is set when it cannot be used.
void openView(const std::string& path, ViewFile& file, std::string& problem, FrameProblems& problems) {
    file.path = &path;
    file.descriptor = openFrameFile(path, file.stamp, problem);
    if (file.descriptor < 0) return;
    file.facts = inspectFrameFile(file.descriptor, file.stamp.size);
    frameFileStage(path, FrameFileStage::kHeaderRead);
    if (file.facts.readError != 0) {
        problem = frameErrorText(file.facts.readError);
    } else if (file.facts.shortRead) {
        markChanged(problem, problems);
    } else if (file.facts.truncated) {
        problem = std::string("the ") + file.facts.format + " data ends early (the file is truncated)";
    }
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

// True when the decode of the file, under name, fits in room bytes; otherwise
// problem says how much it needs. A file whose header tells no size and that
// no decoder of OpenCV takes (text, say) decodes to nothing, which fits.
bool decodeFits(const ViewFile& file, const std::string& name, uint64_t room, std::string& problem,
                FrameProblems& problems) {
    const unsigned long long need = decodeNeed(file.facts);
    if (need <= room) return true;
    if (file.facts.width == 0 && !cv::haveImageReader(name)) return true;
    // Whole MiB, rounded up; the figure depends on the file alone, so a
    // batch's reports are the same for any number of workers.
    const unsigned long long mebibytes = need / (1ull << 20) + (need % (1ull << 20) != 0 ? 1 : 0);
    problem = file.facts.width != 0
                  ? cv::format("its image of %dx%d pixels needs %llu MiB to decode, more than the memory left; it "
                               "was not decoded",
                               file.facts.width, file.facts.height, mebibytes)
                  : cv::format("its header does not tell its image size, which could need up to %llu MiB to decode, "
                               "more than the memory left; it was not decoded",
                               mebibytes);
    problems.noRoomToDecode = true;
    return false;
}

// Decodes the open file by a reopen of the descriptor's file
// (frameDecodeName); an empty image with problem set when the reopen is
// refused. errno is what the decode left.
cv::Mat decodeByReopen(const std::string& name, std::string& problem) {
    // The decoder opens name itself and tells nothing when that fails: the
    // same open first, so that a reopen refused (the file's permissions
    // changed since the open, no descriptor left) is told in its own words.
    const int reopened = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (reopened < 0) {
        problem = frameErrorText(errno);
        return cv::Mat();
    }
    close(reopened);
    errno = 0;
    return cv::imread(name, cv::IMREAD_COLOR);
}

// Decodes the open file as 8-bit BGR, through a reopen of the descriptor's
// file, when its decode fits in room bytes, and checks after the decode that
// the file is as its open found it. Every decoder reads the file with read
// calls (a TIFF too: see tiff_open.cpp), so a file cut meanwhile gives it
// short reads, never a fault. On an empty result problem says why, from what
// this attempt met.
cv::Mat decodeView(const ViewFile& file, uint64_t room, std::string& problem, FrameProblems& problems) {
    const std::string name = frameDecodeName(file.descriptor, *file.path);
    if (!decodeFits(file, name, room, problem, problems)) return cv::Mat();
    frameFileStage(*file.path, FrameFileStage::kDecodeStarting);
    // A new image for every frame: decoding into a kept one would leave the
    // previous frame's pixels in it when the decoder gives up before its
    // first row.
    cv::Mat image = decodeByReopen(name, problem);
    if (!problem.empty()) return image;
    // A codec that cannot allocate gives up with an empty image; the
    // allocator's ENOMEM is what tells that from damaged data (glibc's free
    // keeps errno, so the clean-up after the failure does not hide it).
    const int decodeError = errno;
    frameFileStage(*file.path, FrameFileStage::kDecoded);
    // A file cut, grown or rewritten between the open and now may have given
    // the decoder a part of it, or parts of two versions: nothing of it is
    // used.
    if (!frameFileUnchanged(file.descriptor, file.stamp)) {
        markChanged(problem, problems);
        return cv::Mat();
    }
    if (!image.empty()) return image;
    if (decodeError == ENOMEM) {
        problem = "not enough memory to decode it";
        problems.memoryShort = true;
        return image;
    }
    problem = "no image could be decoded from it";
    if (file.facts.width != 0) problems.headerReadDecodeEmpty = true;
    return image;
}

uint64_t imageBytes(const cv::Mat& image) { return static_cast<uint64_t>(image.total()) * image.elemSize(); }

}  // namespace

FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode,
                          int viewWidth, int viewHeight, uint64_t decodeRoom, FrameProblems& problems) {
    FramePair pair;
    problems = FrameProblems();
    ViewFiles files;
    openView(leftFile, files.left, problems.left, problems);
    if (twoFolderMode != 0) openView(rightFile, files.right, problems.right, problems);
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
            size = decodeView(*file, decodeRoom, problem, problems).size();
            if (!problem.empty()) problems.wrongSize = false;
        }
        if (twoFolderMode == 0) problems.rightSize = problems.leftSize;
        return pair;
    }
    if (twoFolderMode != 0) {
        if (problems.left.empty()) pair.left = decodeView(files.left, decodeRoom, problems.left, problems);
        // The left view's image stays in memory while the right is decoded.
        const uint64_t rightRoom = decodeRoom - std::min(decodeRoom, imageBytes(pair.left));
        if (problems.right.empty()) pair.right = decodeView(files.right, rightRoom, problems.right, problems);
        return pair;
    }
    if (!problems.left.empty()) return pair;
    const cv::Mat sideBySide = decodeView(files.left, decodeRoom, problems.left, problems);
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
    return decodeFramePair(leftFile, rightFile, twoFolderMode, /*viewWidth=*/0, /*viewHeight=*/0,
                           kUnboundedDecodeRoom, problems);
}

void loadFramePair(uint64_t decodeRoom) {
    // The previous frame's views let go of their pixels before the next
    // decode needs memory.
    currentPair = FramePair();
    currentPair = decodeFramePair(framePaths.leftFile, framePaths.rightFile, runSettings.twoFolderMode,
                                  /*viewWidth=*/0, /*viewHeight=*/0, decodeRoom, currentPairProblems);
}

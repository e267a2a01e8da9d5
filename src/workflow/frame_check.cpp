#include "workflow/frame_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "rectify/rectification.h"
#include "workflow/run_settings.h"

namespace {

// Why a file gave no view: the error when it cannot be reached, a folder or
// another kind of entry that is not a regular file under an image name (never
// opened: a FIFO would block), a side-by-side image too narrow to be cut into
// two views, otherwise its content is not an image the decoders accept.
// Runs on the batch's worker threads: the error text comes from the
// thread-safe system category, the same words strerror gives.
std::string unreadableReason(const std::string& path, int twoFolderMode) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return std::generic_category().message(errno);
    if (S_ISDIR(info.st_mode)) return "it is a folder, not an image file";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return std::generic_category().message(errno);
    fclose(file);
    if (twoFolderMode == 0) {
        // Decoded again only on this failure path, to tell the two causes apart.
        const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        if (!image.empty()) {
            return cv::format("the image is %d pixel%s wide, too narrow to hold a left and a right view", image.cols,
                              image.cols == 1 ? "" : "s");
        }
    }
    return "no image could be decoded from it";
}

void reportUnreadable(const std::string& path, const std::string& reason, FrameMessages& messages) {
    messages.push_back({2, "ostrimel: cannot read frame file " + path + ": " + reason + "\n"});
}

void reportUnreadable(const std::string& path, int twoFolderMode, FrameMessages& messages) {
    reportUnreadable(path, unreadableReason(path, twoFolderMode), messages);
}

// The whole file when it starts like a JPEG stream (FF D8 FF), otherwise the
// bytes read so far: only JPEG files are read to their end.
std::string jpegFileBytes(const std::string& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char start[3];
    const size_t got = fread(start, 1, sizeof start, file);
    bytes.assign(start, got);
    if (got == 3 && static_cast<unsigned char>(start[0]) == 0xFF && static_cast<unsigned char>(start[1]) == 0xD8 &&
        static_cast<unsigned char>(start[2]) == 0xFF) {
        char block[1 << 16];
        for (size_t n; (n = fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
    }
    fclose(file);
    return bytes;
}

// True when the file is a JPEG stream that stops before its end marker. The
// decoder then fills the missing rows with grey and only warns, without
// naming the file. The segments are walked by their lengths from the start
// marker on, so that thumbnails inside metadata segments and data appended
// after the end marker play no part; inside entropy-coded data a 0xFF byte is
// followed by 0x00 or a restart code unless a marker begins there.
bool jpegTruncated(const std::string& path) {
    const std::string bytes = jpegFileBytes(path);
    const size_t n = bytes.size();
    const auto at = [&bytes](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (n < 3 || at(0) != 0xFF || at(1) != 0xD8 || at(2) != 0xFF) return false;
    size_t i = 2;
    for (;;) {
        if (i + 1 >= n || at(i) != 0xFF) return true;
        while (i + 1 < n && at(i + 1) == 0xFF) ++i;  // fill bytes before a marker
        if (i + 1 >= n) return true;
        const unsigned char marker = at(i + 1);
        i += 2;
        if (marker == 0xD9) return false;                                    // end of image
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length field
        if (i + 1 >= n) return true;
        const size_t length = (static_cast<size_t>(at(i)) << 8) | at(i + 1);
        if (length < 2 || i + length > n) return true;
        i += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data of the scan, up to the next marker.
        while (i + 1 < n && !(at(i) == 0xFF && at(i + 1) != 0x00 && !(at(i + 1) >= 0xD0 && at(i + 1) <= 0xD7))) ++i;
    }
}

// Reports a file that is a truncated JPEG; true when it is one. Only regular
// files are read.
bool reportTruncated(const std::string& path, FrameMessages& messages) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !jpegTruncated(path)) return false;
    reportUnreadable(path, "the JPEG data ends early (the file is truncated)", messages);
    return true;
}

}  // namespace

bool frameFilesWhole(const FramePaths& paths, int twoFolderMode, FrameMessages& messages) {
    bool whole = !reportTruncated(paths.leftFile, messages);
    if (twoFolderMode != 0) whole = !reportTruncated(paths.rightFile, messages) && whole;
    return whole;
}

bool framePairDecoded(const FramePair& pair, const FramePaths& paths, int twoFolderMode, FrameMessages& messages) {
    if (!pair.left.empty() && !pair.right.empty()) return true;
    if (twoFolderMode == 0) {
        reportUnreadable(paths.leftFile, twoFolderMode, messages);
        return false;
    }
    if (pair.left.empty()) reportUnreadable(paths.leftFile, twoFolderMode, messages);
    if (pair.right.empty()) reportUnreadable(paths.rightFile, twoFolderMode, messages);
    return false;
}

bool currentPairLoaded() {
    FrameMessages messages;
    // A damaged frame is not corrected and written as if it were whole.
    const bool usable = framePairDecoded(currentPair, framePaths, runSettings.twoFolderMode, messages) &&
                        frameFilesWhole(framePaths, runSettings.twoFolderMode, messages);
    printFrameMessages(messages);
    return usable;
}

std::string frameFilesOf(const FramePaths& paths, int twoFolderMode) {
    if (twoFolderMode == 0) return paths.leftFile;
    return paths.leftFile + " and " + paths.rightFile;
}

std::string currentFrameFiles() { return frameFilesOf(framePaths, runSettings.twoFolderMode); }

void reportFrameFailure(const std::string& reason) {
    printFrameMessages({{2, "ostrimel: " + currentFrameFiles() + ": " + reason + "\n"}});
}

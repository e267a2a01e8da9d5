#include "workflow/frame_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rectify/rectification.h"
#include "workflow/run_settings.h"

namespace {

void reportUnreadable(const std::string& path, const std::string& reason, FrameMessages& messages) {
    messages.push_back({2, "ostrimel: cannot read frame file " + path + ": " + reason + "\n"});
}

// The bytes of a file seen through one fixed buffer placed at any offset: a
// walk over a file of any size needs this much memory and no more, and a
// jump over a segment reads at the new offset, not what lies between.
struct FileWindow {
    int descriptor;
    unsigned long long size;   // bytes in the file; lowered to where a read ends early
    unsigned long long start;  // file offset of buffer[0]
    size_t filled;             // bytes of buffer that hold the file's data
    unsigned char buffer[1 << 16];
};

// True when offset lies in the file, with its byte in byte; the window is
// moved to start at offset when it does not hold it. A read that ends early
// (an error, or a file that shrank) ends the file there, as reading the whole
// file would have.
bool byteAt(FileWindow& window, unsigned long long offset, unsigned char& byte) {
    if (offset >= window.size) return false;
    if (offset < window.start || offset - window.start >= window.filled) {
        const size_t wanted = static_cast<size_t>(std::min<unsigned long long>(sizeof window.buffer, window.size - offset));
        size_t got = 0;
        while (got < wanted) {
            const ssize_t n = pread(window.descriptor, window.buffer + got, wanted - got,
                                    static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        window.start = offset;
        window.filled = got;
        if (got < wanted) window.size = offset + got;
        if (got == 0) return false;
    }
    byte = window.buffer[offset - window.start];
    return true;
}

// The bytes at offset and offset + 1; false when the file ends before both.
bool pairAt(FileWindow& window, unsigned long long offset, unsigned char& first, unsigned char& second) {
    return byteAt(window, offset, first) && byteAt(window, offset + 1, second);
}

bool isRestart(unsigned char marker) { return marker >= 0xD0 && marker <= 0xD7; }

// True when the file behind window starts like a JPEG stream (FF D8 FF) and
// stops before its end marker. The decoder then fills the missing rows with
// grey and only warns, without naming the file. The segments are walked by
// their lengths from the start marker on, so that thumbnails inside metadata
// segments and data appended after the end marker play no part, and the walk
// stops at the first end marker; inside entropy-coded data a 0xFF byte is
// followed by 0x00 or a restart code unless a marker begins there.
bool jpegStreamTruncated(FileWindow& window) {
    unsigned char a;
    unsigned char b;
    unsigned char c;
    if (!pairAt(window, 0, a, b) || !byteAt(window, 2, c) || a != 0xFF || b != 0xD8 || c != 0xFF) return false;
    unsigned long long i = 2;
    for (;;) {
        if (!pairAt(window, i, a, b) || a != 0xFF) return true;
        while (b == 0xFF) {  // fill bytes before a marker
            ++i;
            if (!byteAt(window, i + 1, b)) return true;
        }
        const unsigned char marker = b;
        i += 2;
        if (marker == 0xD9) return false;                       // end of image
        if (marker == 0x01 || isRestart(marker)) continue;      // no length field
        if (!pairAt(window, i, a, b)) return true;
        const unsigned long long length = (static_cast<unsigned long long>(a) << 8) | b;
        if (length < 2 || !byteAt(window, i + length - 1, a)) return true;  // the segment runs past the end
        i += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data of the scan, up to the next marker. Only a 0xFF
        // byte can begin one, so the bytes up to the next 0xFF in the buffer
        // are passed at once.
        while (pairAt(window, i, a, b) && !(a == 0xFF && b != 0x00 && !isRestart(b))) {
            ++i;
            if (i - window.start >= window.filled) continue;
            const unsigned char* from = window.buffer + (i - window.start);
            const void* next = memchr(from, 0xFF, window.filled - (i - window.start));
            i = next != nullptr ? window.start + static_cast<unsigned long long>(static_cast<const unsigned char*>(next) - window.buffer)
                                : window.start + window.filled;
        }
    }
}

// True when the file at path is a truncated JPEG stream (see
// jpegStreamTruncated); a file that cannot be opened is not one.
bool jpegTruncated(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat info;
    bool truncated = false;
    if (fstat(descriptor, &info) == 0 && info.st_size > 0) {
        // 64 KiB on the caller's stack: no allocation per file, and far below
        // the stack of any thread that runs the check.
        FileWindow window;
        window.descriptor = descriptor;
        window.size = static_cast<unsigned long long>(info.st_size);
        window.start = 0;
        window.filled = 0;
        truncated = jpegStreamTruncated(window);
    }
    close(descriptor);
    return truncated;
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

bool framePairDecoded(const FrameProblems& problems, const FramePaths& paths, int twoFolderMode,
                      FrameMessages& messages) {
    if (!problems.left.empty()) reportUnreadable(paths.leftFile, problems.left, messages);
    if (twoFolderMode == 0) return problems.left.empty();
    if (!problems.right.empty()) reportUnreadable(paths.rightFile, problems.right, messages);
    return problems.left.empty() && problems.right.empty();
}

bool loadCurrentPair() {
    FrameMessages messages;
    // A damaged frame is not corrected and written as if it were whole, and
    // it is found before its decode, as in the batch.
    bool usable = frameFilesWhole(framePaths, runSettings.twoFolderMode, messages);
    if (usable) {
        loadFramePair();
        usable = framePairDecoded(currentPairProblems, framePaths, runSettings.twoFolderMode, messages);
    } else {
        currentPair = FramePair();
    }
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

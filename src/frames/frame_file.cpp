#include "frames/frame_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

void (*frameFileStageHook)(const std::string& path, FrameFileStage stage) = nullptr;

namespace {

// The modification time of a stat record: st_mtim on Linux, st_mtimespec on
// macOS.
void modificationTime(const struct stat& info, FrameFileStamp& stamp) {
#if defined(__APPLE__)
    stamp.modifiedSeconds = info.st_mtimespec.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtimespec.tv_nsec;
#else
    stamp.modifiedSeconds = info.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = info.st_mtim.tv_nsec;
#endif
}

FrameFileStamp stampOf(const struct stat& info) {
    FrameFileStamp stamp;
    stamp.size = info.st_size > 0 ? static_cast<unsigned long long>(info.st_size) : 0;
    modificationTime(info, stamp);
    return stamp;
}

}  // namespace

void frameFileStage(const std::string& path, FrameFileStage stage) {
    if (frameFileStageHook != nullptr) frameFileStageHook(path, stage);
}

std::string frameErrorText(int error) {
    // std::generic_category().message is, in this libstdc++ (GCC 12),
    // std::string(strerror(error)); glibc's strerror (2.32 and later) returns
    // fixed text for the numbers it knows and formats any other number in a
    // buffer of the calling thread, so no thread sees another's text. The
    // text is copied into the string at once.
    return std::generic_category().message(error);
}

int openFrameFile(const std::string& path, FrameFileStamp& stamp, std::string& problem) {
    problem.clear();
    stamp = FrameFileStamp();
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        problem = frameErrorText(errno);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        problem = "it is a folder, not an image file";
        return -1;
    }
    // Reading a FIFO, socket or device under an image name would block for
    // ever or consume someone's data: such a name is never opened.
    if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        return -1;
    }
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        problem = frameErrorText(errno);
        return -1;
    }
    // The name may have been swapped since the stat: what counts is what
    // was opened.
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = S_ISDIR(info.st_mode) ? "it is a folder, not an image file" : "not a regular file";
        close(descriptor);
        return -1;
    }
    stamp = stampOf(info);
    frameFileStage(path, FrameFileStage::kOpened);
    return descriptor;
}

bool frameFileUnchanged(int descriptor, const FrameFileStamp& stamp) {
    struct stat info;
    if (fstat(descriptor, &info) != 0) return false;
    const FrameFileStamp now = stampOf(info);
    return now.size == stamp.size && now.modifiedSeconds == stamp.modifiedSeconds &&
           now.modifiedNanoseconds == stamp.modifiedNanoseconds;
}

std::string frameDecodeName(int descriptor, const std::string& path) {
#if defined(__linux__)
    (void)path;
    return "/proc/self/fd/" + std::to_string(descriptor);
#else
    (void)descriptor;
    return path;
#endif
}

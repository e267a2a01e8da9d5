#include "frames/frame_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

void (*frameFileStageHook)(const std::string& path, FrameFileStage stage) = nullptr;
bool frameDecodeWithoutProc = false;

namespace {

// The modification and status-change times of a stat record: st_mtim and
// st_ctim on Linux, st_mtimespec and st_ctimespec on macOS.
void fileTimes(const struct stat& info, FrameFileStamp& stamp) {
#if defined(__APPLE__)
    const struct timespec& modified = info.st_mtimespec;
    const struct timespec& statusChanged = info.st_ctimespec;
#else
    const struct timespec& modified = info.st_mtim;
    const struct timespec& statusChanged = info.st_ctim;
#endif
    stamp.modifiedSeconds = modified.tv_sec;
    stamp.modifiedNanoseconds = modified.tv_nsec;
    stamp.statusChangedSeconds = statusChanged.tv_sec;
    stamp.statusChangedNanoseconds = statusChanged.tv_nsec;
}

FrameFileStamp stampOf(const struct stat& info) {
    FrameFileStamp stamp;
    stamp.size = info.st_size > 0 ? static_cast<unsigned long long>(info.st_size) : 0;
    fileTimes(info, stamp);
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
           now.modifiedNanoseconds == stamp.modifiedNanoseconds &&
           now.statusChangedSeconds == stamp.statusChangedSeconds &&
           now.statusChangedNanoseconds == stamp.statusChangedNanoseconds;
}

bool frameNameOpensFile(const std::string& name, int descriptor) {
    struct stat named;
    struct stat open;
    return stat(name.c_str(), &named) == 0 && fstat(descriptor, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

std::string frameDecodeName(int descriptor, const std::string& path) {
#if defined(__linux__)
    // Looked at for every decode rather than once: the look is a stat and an
    // fstat, nothing beside a decode, and it needs no state shared by the
    // workers.
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    if (!frameDecodeWithoutProc && frameNameOpensFile(link, descriptor)) return link;
#else
    (void)descriptor;
#endif
    return path;
}

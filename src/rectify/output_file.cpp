#include "rectify/output_file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace {

// A write in progress, as the signal handler sees it. The handler may run on
// any thread at any moment, so it reads only these lock-free fields.
enum SlotState : int {
    kSlotFree = 0,
    kSlotFilling = 1,   // the name is being written; not a file yet
    kSlotCreating = 2,  // the file may be created at any moment
    kSlotCreated = 3,   // the file exists (or existed) under name
};

struct PartialSlot {
    std::atomic<int> state;
    // The thread of the write, set before the slot can reach kSlotCreating:
    // a handler that runs on that very thread has interrupted the open, which
    // then never completes while it waits.
    std::atomic<pid_t> writer;
    int folder;    // descriptor of the output folder (not owned)
    char name[32]; // ".ostrimel-" + 16 hex digits + NUL
};

PartialSlot partialSlots[kMaxConcurrentWrites];
std::atomic<int> interrupted{0};
std::atomic<uint64_t> nameCounter{0};
std::atomic<uint64_t (*)()> partialNameSource{nullptr};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads the slot writers");

// The longest that removePartialOutputs waits for other threads' opens: an
// open on a local file system takes microseconds, on network storage it may
// take longer, but a terminating signal must still end the process promptly.
constexpr long kCreateWaitNanoseconds = 100L * 1000 * 1000;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A name no other run is likely to pick: the process's random seed mixed with
// a counter. Uniqueness does not rest on it: the file is created exclusively.
void makePartialName(char (&name)[32]) {
    static const uint64_t seed = (static_cast<uint64_t>(std::random_device()()) << 32) ^ std::random_device()() ^
                                 static_cast<uint64_t>(getpid());
    uint64_t (*const source)() = partialNameSource.load();
    const uint64_t value = source != nullptr ? source() : mix(seed ^ mix(nameCounter.fetch_add(1)));
    snprintf(name, sizeof name, ".ostrimel-%016llx", static_cast<unsigned long long>(value));
}

PartialSlot* claimSlot(int folder) {
    for (PartialSlot& slot : partialSlots) {
        int expected = kSlotFree;
        if (slot.state.compare_exchange_strong(expected, kSlotFilling)) {
            slot.writer.store(gettid());
            slot.folder = folder;
            return &slot;
        }
    }
    return nullptr;
}

std::string reasonText(int error) { return std::generic_category().message(error); }

void report(FrameMessages& messages, const std::string& path, const std::string& reason) {
    messages.push_back({2, "ostrimel: " + path + ": the output could not be written (" + reason + ")\n"});
}

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string("it reported a failure") : line;
}

enum class Encoding { kDone, kNoFormat, kRefused };

// Encodes image for path's ending. An encoder that returns false or throws
// (a JPEG wider than 65,500 pixels throws) is a refusal whose reason is left
// in refusal; a shortage of memory is rethrown as std::bad_alloc.
Encoding encodeImage(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded,
                     std::string& refusal) {
    try {
        // Without an encoder for the name OpenCV would throw; such a name (an
        // ending without a dot before it) has its own report.
        if (!cv::haveImageWriter(path)) return Encoding::kNoFormat;
        // imencode picks the encoder from the name's extension as imwrite does.
        if (cv::imencode(path, image, encoded, std::vector<int>())) return Encoding::kDone;
        refusal = "it reported a failure";
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        // e.err is the library's own message, without its source location.
        refusal = firstLine(e.err);
    } catch (const std::exception& e) {
        refusal = firstLine(e.what());
    }
    return Encoding::kRefused;
}

// Creates the hidden file in the slot's folder under a fresh name; -1 with
// errno set when it cannot.
int createPartialFile(PartialSlot& slot) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        makePartialName(slot.name);
        slot.state.store(kSlotCreating);
        if (interrupted.load() != 0) {
            slot.state.store(kSlotFilling);
            errno = EINTR;
            return -1;
        }
        const int fd = openat(slot.folder, slot.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            slot.state.store(kSlotCreated);
            return fd;
        }
        const int error = errno;
        slot.state.store(kSlotFilling);
        errno = error;
        if (error != EEXIST) return -1;
    }
    return -1;
}

// Writes every byte; short writes continue, interrupted writes are repeated.
bool writeAll(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

long nanosecondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

}  // namespace

bool writeImageFile(const OutputFolder& folder, const std::string& path, const cv::Mat& image,
                    std::vector<unsigned char>& encoded, FrameMessages& messages) {
    if (folder.descriptor < 0) {
        report(messages, path, folder.openError != 0 ? reasonText(folder.openError) : "the output folder is not open");
        return false;
    }
    std::string refusal;
    const Encoding encoding = encodeImage(path, image, encoded, refusal);
    if (encoding == Encoding::kNoFormat) {
        messages.push_back({2, "ostrimel: " + path + ": no image format follows from the file name; no output written\n"});
        return false;
    }
    if (encoding == Encoding::kRefused) {
        report(messages, path, "the encoder refused the image: " + refusal);
        return false;
    }

    const size_t slash = path.rfind('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(folderPart.size());
    PartialSlot* slot = claimSlot(folder.descriptor);
    if (slot == nullptr) {
        report(messages, path, "too many writes at once");
        return false;
    }

    int error = 0;
    int removeError = 0;
    char hidden[sizeof slot->name] = {};
    const int fd = createPartialFile(*slot);
    if (fd < 0) {
        error = errno;
    } else {
        if (!writeAll(fd, encoded.data(), encoded.size())) error = errno;
        // close reports what a file system defers (quota, network storage).
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && renameat(folder.descriptor, slot->name, folder.descriptor, name.c_str()) != 0) error = errno;
        // Gone already (a signal handler, or the folder was removed) is fine.
        if (error != 0 && unlinkat(folder.descriptor, slot->name, 0) != 0 && errno != ENOENT) {
            removeError = errno;
            memcpy(hidden, slot->name, sizeof hidden);
        }
    }
    slot->state.store(kSlotFree);
    if (error != 0) report(messages, path, reasonText(error));
    if (removeError != 0) {
        messages.push_back({2, "ostrimel: " + folderPart + hidden + ": a partial output could not be removed (" +
                                   reasonText(removeError) + "); delete it by hand\n"});
    }
    return error == 0;
}

void removePartialOutputs() {
    const int savedErrno = errno;
    interrupted.store(1);
    const pid_t self = gettid();
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (PartialSlot& slot : partialSlots) {
        // Another thread inside its open gets a moment to finish it, so that
        // its file is caught too. On this very thread the open either
        // completed (the file exists) or never started: no wait.
        while (slot.state.load() == kSlotCreating && slot.writer.load() != self &&
               nanosecondsSince(start) < kCreateWaitNanoseconds) {
        }
        const int state = slot.state.load();
        if (state == kSlotCreating || state == kSlotCreated) unlinkat(slot.folder, slot.name, 0);
    }
    errno = savedErrno;
}

void setPartialNameSource(uint64_t (*source)()) { partialNameSource.store(source); }

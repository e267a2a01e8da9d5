#include "rectify/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
    int folder;    // descriptor of the output folder
    char name[32]; // ".ostrimel-" + 16 hex digits + NUL
};

PartialSlot partialSlots[kMaxConcurrentWrites];
std::atomic<int> interrupted{0};
std::atomic<uint64_t> nameCounter{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");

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
    const uint64_t value = mix(seed ^ mix(nameCounter.fetch_add(1)));
    snprintf(name, sizeof name, ".ostrimel-%016llx", static_cast<unsigned long long>(value));
}

PartialSlot* claimSlot(int folder) {
    for (PartialSlot& slot : partialSlots) {
        int expected = kSlotFree;
        if (slot.state.compare_exchange_strong(expected, kSlotFilling)) {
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

// Creates the hidden file in the slot's folder under a fresh name; -1 with
// errno set when it cannot.
int createPartialFile(PartialSlot& slot) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        makePartialName(slot.name);
        slot.state.store(kSlotCreating);
        if (interrupted.load() != 0) {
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

}  // namespace

bool writeImageFile(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded,
                    FrameMessages& messages) {
    // Without an encoder for the name OpenCV would throw; such a name (an
    // ending without a dot before it) is reported and skipped instead.
    if (!cv::haveImageWriter(path)) {
        messages.push_back({2, "ostrimel: " + path + ": no image format follows from the file name; no output written\n"});
        return false;
    }
    // imencode picks the encoder from the name's extension as imwrite does.
    if (!cv::imencode(path, image, encoded, std::vector<int>())) {
        report(messages, path, "the encoder could not encode the image");
        return false;
    }

    const size_t slash = path.rfind('/');
    const std::string folderPath = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int folder = open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        report(messages, path, reasonText(errno));
        return false;
    }
    PartialSlot* slot = claimSlot(folder);
    if (slot == nullptr) {
        close(folder);
        report(messages, path, "too many writes at once");
        return false;
    }

    int error = 0;
    const int fd = createPartialFile(*slot);
    if (fd < 0) {
        error = errno;
    } else {
        if (!writeAll(fd, encoded.data(), encoded.size())) error = errno;
        // close reports what a file system defers (quota, network storage).
        if (close(fd) != 0 && error == 0) error = errno;
        if (error == 0 && renameat(folder, slot->name, folder, name.c_str()) != 0) error = errno;
        if (error != 0) unlinkat(folder, slot->name, 0);
    }
    slot->state.store(kSlotFree);
    close(folder);
    if (error != 0) {
        report(messages, path, reasonText(error));
        return false;
    }
    return true;
}

void removePartialOutputs() {
    interrupted.store(1);
    for (PartialSlot& slot : partialSlots) {
        // A thread that is inside its open gets a moment to finish it; when the
        // handler runs on that very thread, the open never completes and the
        // wait simply runs out.
        for (long spin = 0; spin < 20000000 && slot.state.load() == kSlotCreating; ++spin) {
        }
        const int state = slot.state.load();
        if (state == kSlotCreating || state == kSlotCreated) unlinkat(slot.folder, slot.name, 0);
    }
}

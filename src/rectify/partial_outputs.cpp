#include "rectify/partial_outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

namespace {

// Who holds a slot. A writer moves its own slot between kSlotFilling,
// kSlotCreating and kSlotCreated; the program's thread moves a kSlotLeft slot
// through kSlotPrinting back to kSlotFree; a signal handler takes a slot in
// kSlotCreating, kSlotCreated, kSlotLeft or (after its wait) kSlotPrinting
// for good. Every move out of a state that a handler may take is a
// compare-exchange, so exactly one side wins it.
enum SlotState : int {
    kSlotFree = 0,
    kSlotFilling = 1,   // the writer's alone: no file, the name may change
    kSlotCreating = 2,  // the file may be created at any moment
    kSlotCreated = 3,   // the file exists (or existed) under the slot's name
    kSlotLeft = 4,      // a failed write could not remove it; its line is not printed yet
    kSlotPrinting = 5,  // the line naming it is being printed
    kSlotCleaning = 6,  // a signal handler is removing or naming it
    kSlotCleaned = 7,   // a signal handler is done with it; the process is ending
};

struct PartialSlot {
    std::atomic<int> state;
    // The thread of the write, set before the slot can reach kSlotCreating:
    // a handler that runs on that very thread has interrupted the open, which
    // then never completes while it waits.
    std::atomic<pid_t> writer;
    std::atomic<int> folder;     // descriptor of the output folder (not owned)
    std::atomic<uint64_t> name;  // value of the hidden name, written in kSlotFilling only
    // The folder part of the output's path for the reports: written by the
    // writer in kSlotFilling only, read by whoever holds the slot later. The
    // buffer is kept from write to write and grows for a longer path.
    char* folderText;
    size_t folderLength;
    size_t folderCapacity;
};

PartialSlot partialSlots[kMaxConcurrentWrites];
std::atomic<int> interrupted{0};
std::atomic<uint64_t> nameCounter{0};
std::atomic<uint64_t (*)()> partialNameSource{nullptr};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slot states");
static_assert(std::atomic<pid_t>::is_always_lock_free, "the signal handler reads the slot writers");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the signal handler reads the slot names");

// The longest that removePartialOutputs waits for other threads: an open on
// a local file system takes microseconds, on network storage it may take
// longer, a report line is one write to standard error; but a terminating
// signal must still end the process promptly.
constexpr long kWaitNanoseconds = 100L * 1000 * 1000;

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A name no other run is likely to pick: the process's random seed mixed with
// a counter. Uniqueness does not rest on it: the file is created exclusively.
uint64_t nextNameValue() {
    static const uint64_t seed = (static_cast<uint64_t>(std::random_device()()) << 32) ^ std::random_device()() ^
                                 static_cast<uint64_t>(getpid());
    uint64_t (*const source)() = partialNameSource.load();
    return source != nullptr ? source() : mix(seed ^ mix(nameCounter.fetch_add(1)));
}

bool moveSlot(PartialSlot& slot, int from, int to) { return slot.state.compare_exchange_strong(from, to); }

long nanosecondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// Names slot's file on standard error once, for its holder: the slot is
// moved from `from` to kSlotPrinting (failing when a handler took it first,
// or when it was freed already), print runs with the terminating signals held
// off on this thread, and the slot is freed. A slot that holds another name
// than nameValue is put back as it was: its line belongs to a later write. A
// handler on another thread waits while the line is printed.
template <typename Print>
void nameOnceAndFree(PartialSlot& slot, int from, uint64_t nameValue, const Print& print) {
    sigset_t terminating;
    sigset_t previous;
    sigemptyset(&terminating);
    for (const int blocked : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&terminating, blocked);
    pthread_sigmask(SIG_BLOCK, &terminating, &previous);
    if (moveSlot(slot, from, kSlotPrinting)) {
        if (slot.name.load() != nameValue) {
            moveSlot(slot, kSlotPrinting, from);
        } else {
            print();
            // Fails only when a handler gave up waiting and took the slot.
            moveSlot(slot, kSlotPrinting, kSlotFree);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// For a handler that holds slot: removes its file, or names it when that
// fails, with the handler's own words for the error.
void cleanSlot(PartialSlot& slot) {
    PartialName name;
    formatPartialName(slot.name.load(), name);
    if (unlinkat(slot.folder.load(), name, 0) != 0 && errno != ENOENT) {
        char number[24];
        writeUnremovedLine(slot.folderText, slot.folderLength, name, signalSafeErrorText(errno, number));
    }
}

}  // namespace

int claimPartialSlot(int folder, const std::string& folderText) {
    for (int k = 0; k < kMaxConcurrentWrites; ++k) {
        PartialSlot& slot = partialSlots[k];
        if (!moveSlot(slot, kSlotFree, kSlotFilling)) continue;
        if (folderText.size() > slot.folderCapacity) {
            char* const grown = new (std::nothrow) char[folderText.size()];
            if (grown == nullptr) {
                slot.state.store(kSlotFree);
                throw std::bad_alloc();
            }
            delete[] slot.folderText;
            slot.folderText = grown;
            slot.folderCapacity = folderText.size();
        }
        // A path without a folder part leaves a slot that never had a buffer.
        if (!folderText.empty()) memcpy(slot.folderText, folderText.data(), folderText.size());
        slot.folderLength = folderText.size();
        slot.writer.store(gettid());
        slot.folder.store(folder);
        return k;
    }
    return -1;
}

int createPartialFile(int slotNumber, PartialName& name) {
    PartialSlot& slot = partialSlots[slotNumber];
    for (int attempt = 0; attempt < 16; ++attempt) {
        const uint64_t value = nextNameValue();
        slot.name.store(value);
        formatPartialName(value, name);
        slot.state.store(kSlotCreating);
        // Paired with the handler, which sets interrupted before it reads
        // the states: either this sees it, or the handler sees kSlotCreating.
        if (interrupted.load() != 0) {
            moveSlot(slot, kSlotCreating, kSlotFilling);
            errno = EINTR;
            return -1;
        }
        const int fd =
            openat(slot.folder.load(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (moveSlot(slot, kSlotCreating, kSlotCreated)) return fd;
            // A handler gave up waiting for this open and took the slot: its
            // unlink may have come before the file existed.
            close(fd);
            unlinkat(slot.folder.load(), name, 0);
            errno = EINTR;
            return -1;
        }
        const int error = errno;
        // A slot a handler took is never filled with another name again.
        if (!moveSlot(slot, kSlotCreating, kSlotFilling) || error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    return -1;
}

void releasePartialSlot(int slotNumber) {
    PartialSlot& slot = partialSlots[slotNumber];
    if (!moveSlot(slot, kSlotCreated, kSlotFree)) moveSlot(slot, kSlotFilling, kSlotFree);
}

bool keepLeftPartial(int slotNumber) { return moveSlot(partialSlots[slotNumber], kSlotCreated, kSlotLeft); }

uint64_t partialNameValue(int slotNumber) { return partialSlots[slotNumber].name.load(); }

void printLeftPartialLine(int slotNumber, uint64_t nameValue, const std::string& text) {
    if (slotNumber < 0 || slotNumber >= kMaxConcurrentWrites) return;
    nameOnceAndFree(partialSlots[slotNumber], kSlotLeft, nameValue, [&text] { fputs(text.c_str(), stderr); });
}

void reportLeftPartialNow(int slotNumber, int error) {
    PartialSlot& slot = partialSlots[slotNumber];
    nameOnceAndFree(slot, kSlotCreated, slot.name.load(), [&slot, error] {
        fflush(stdout);
        PartialName name;
        formatPartialName(slot.name.load(), name);
        // strerror's words, as every other report gives them, for any error:
        // the GNU strerror_r is thread-safe and leaves them in a constant or
        // in words, allocating nothing.
        char words[128];
        writeUnremovedLine(slot.folderText, slot.folderLength, name, strerror_r(error, words, sizeof words));
    });
}

void removePartialOutputs() {
    const int savedErrno = errno;
    interrupted.store(1);
    const pid_t self = gettid();
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (PartialSlot& slot : partialSlots) {
        for (;;) {
            int state = slot.state.load();
            // Another thread inside its open gets a moment to finish it, so
            // that its file is caught too; on this very thread the open
            // either completed or never started. A line being printed, or a
            // slot another handler is cleaning, is waited for as well, so
            // that the file is named once and before the process ends.
            const bool mayWait = nanosecondsSince(start) < kWaitNanoseconds;
            if (mayWait && ((state == kSlotCreating && slot.writer.load() != self) || state == kSlotPrinting ||
                            state == kSlotCleaning)) {
                continue;
            }
            if (state != kSlotCreating && state != kSlotCreated && state != kSlotLeft && state != kSlotPrinting) break;
            if (slot.state.compare_exchange_strong(state, kSlotCleaning)) {
                cleanSlot(slot);
                slot.state.store(kSlotCleaned);
                break;
            }
        }
    }
    errno = savedErrno;
}

void setPartialNameSource(uint64_t (*source)()) { partialNameSource.store(source); }

#include "workflow/library_threads.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core/parallel/parallel_backend.hpp>

namespace {

// What TBB gives each worker on 64-bit systems, on which OpenCV's loop
// bodies ran here before: the same address space per helper as then.
constexpr size_t kHelperStackBytes = size_t{4} << 20;

// Stripes are handed out in chunks, about this many per thread taking part:
// a thread that finishes early takes more, and a loop of many small stripes
// (OpenCV cuts one per row when not told otherwise) does not pay one
// hand-out per stripe.
constexpr int kChunksPerThread = 8;

using LoopBody = cv::parallel::ParallelForAPI::FN_parallel_for_body_cb_t;

struct Helper {
    pthread_t thread;
    void* mapping;  // its guard page and stack, mapped here
    size_t mappingBytes;
};

struct Pool {
    // Held by the loop in progress and by a change of the count; guards
    // helpers and the loop's fields, which the helpers read only while the
    // loop is open.
    std::mutex entry;
    std::vector<Helper> helpers;  // numbered by their position
    std::atomic<int> threads{1};  // OpenCV's count, the loop's caller included

    std::mutex lock;  // guards what follows
    std::condition_variable wake;      // helpers: a new loop, or their end
    std::condition_variable leftLoop;  // the loop's caller: the last helper is out
    size_t endFrom = SIZE_MAX;         // helpers numbered from here end
    unsigned long generation = 0;      // counts the loops opened
    bool open = false;                 // the current loop takes helpers
    int inLoop = 0;                    // helpers working on it
    std::exception_ptr failure;        // the first exception of one of its stripes

    LoopBody body = nullptr;
    void* data = nullptr;
    long long tasks = 0;
    long long chunk = 1;
    std::atomic<long long> next{0};  // the first stripe no thread has taken
};

// Never destroyed: at exit the helpers still wait on it.
Pool& pool() {
    static Pool* const shared = new Pool;
    return *shared;
}

thread_local int helperNumber = 0;      // 1 and up on a helper, 0 on any other thread
thread_local bool openedALoop = false;  // this thread's loop is open: it holds entry

void runStripes(Pool& p) {
    for (;;) {
        const long long start = p.next.fetch_add(p.chunk);
        if (start >= p.tasks) return;
        const long long end = std::min(p.tasks, start + p.chunk);
        try {
            p.body(static_cast<int>(start), static_cast<int>(end), p.data);
        } catch (...) {
            std::lock_guard<std::mutex> guard(p.lock);
            if (!p.failure) p.failure = std::current_exception();
        }
    }
}

void* helperMain(void* argument) {
    const size_t number = reinterpret_cast<uintptr_t>(argument);
    helperNumber = static_cast<int>(number) + 1;
    Pool& p = pool();
    std::unique_lock<std::mutex> guard(p.lock);
    // A loop open already is one this helper may join: its caller started it
    // for that loop, or a later one.
    unsigned long seen = p.open ? p.generation - 1 : p.generation;
    for (;;) {
        p.wake.wait(guard, [&p, &seen, number] { return number >= p.endFrom || p.generation != seen; });
        if (number >= p.endFrom) return nullptr;
        seen = p.generation;
        if (!p.open) continue;
        ++p.inLoop;
        guard.unlock();
        runStripes(p);
        guard.lock();
        if (--p.inLoop == 0) p.leftLoop.notify_one();
    }
}

// Starts helper number helpers.size() on a stack of its own; false, with
// nothing left behind, when its stack or its thread cannot be had. The
// caller holds entry.
bool startHelper(Pool& p) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = kHelperStackBytes + page;
    void* const mapping = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    char* const stack = static_cast<char*>(mapping) + page;  // the page below stays the guard
    bool started = false;
    try {
        p.helpers.reserve(p.helpers.size() + 1);
        pthread_attr_t attributes;
        if (mprotect(stack, kHelperStackBytes, PROT_READ | PROT_WRITE) == 0 && pthread_attr_init(&attributes) == 0) {
            pthread_t thread;
            started = pthread_attr_setstack(&attributes, stack, kHelperStackBytes) == 0 &&
                      pthread_create(&thread, &attributes, helperMain,
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(p.helpers.size()))) == 0;
            pthread_attr_destroy(&attributes);
            if (started) p.helpers.push_back({thread, mapping, bytes});
        }
    } catch (...) {
        // No room for its entry: no helper.
    }
    if (!started) munmap(mapping, bytes);
    return started;
}

// Ends the helpers numbered keep and up, and unmaps their stacks once they
// have ended. The caller holds entry, so no loop is open.
void endHelpersFrom(Pool& p, size_t keep) {
    if (p.helpers.size() <= keep) return;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.endFrom = keep;
    }
    p.wake.notify_all();
    for (size_t k = keep; k < p.helpers.size(); ++k) {
        pthread_join(p.helpers[k].thread, nullptr);
        munmap(p.helpers[k].mapping, p.helpers[k].mappingBytes);
    }
    p.helpers.resize(keep);
    std::lock_guard<std::mutex> guard(p.lock);
    p.endFrom = SIZE_MAX;
}

struct OwnThreads : cv::parallel::ParallelForAPI {
    void parallel_for(int tasks, LoopBody body, void* data) override {
        Pool& p = pool();
        // OpenCV runs one parallel loop at a time and none inside another;
        // a loop that finds the pool busy all the same, or that a stripe
        // started, runs on its caller.
        if (helperNumber != 0 || openedALoop) {
            body(0, tasks, data);
            return;
        }
        std::unique_lock<std::mutex> entry(p.entry, std::try_to_lock);
        const int wanted = std::min(p.threads.load(), tasks) - 1;
        if (!entry.owns_lock() || wanted <= 0) {
            body(0, tasks, data);
            return;
        }
        while (p.helpers.size() < static_cast<size_t>(wanted) && startHelper(p)) {
        }
        if (p.helpers.empty()) {
            body(0, tasks, data);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(p.lock);
            p.body = body;
            p.data = data;
            p.tasks = tasks;
            const long long parts = static_cast<long long>(p.helpers.size() + 1) * kChunksPerThread;
            p.chunk = std::max(1LL, tasks / parts);
            p.next = 0;
            p.failure = nullptr;
            p.open = true;
            ++p.generation;
        }
        p.wake.notify_all();
        openedALoop = true;
        runStripes(p);
        openedALoop = false;
        std::exception_ptr failure;
        {
            std::unique_lock<std::mutex> guard(p.lock);
            p.open = false;
            p.leftLoop.wait(guard, [&p] { return p.inLoop == 0; });
            failure = p.failure;
            p.failure = nullptr;
        }
        if (failure) std::rethrow_exception(failure);
    }

    int getThreadNum() const override { return helperNumber; }

    // OpenCV's own framework counts a count of 0 (no parallel loops) as 1.
    int getNumThreads() const override { return std::max(pool().threads.load(), 1); }

    int setNumThreads(int count) override {
        Pool& p = pool();
        std::lock_guard<std::mutex> entry(p.entry);
        const int previous = p.threads.exchange(count);
        endHelpersFrom(p, static_cast<size_t>(std::max(count, 1) - 1));
        return previous;
    }

    const char* getName() const override { return "ostrimel"; }
};

}  // namespace

void useOwnLibraryThreads() {
    // OpenCV hands its current count (the CPUs of the affinity mask) on.
    cv::parallel::setParallelForBackend(std::make_shared<OwnThreads>(), /*propagateNumThreads=*/true);
}

int libraryHelperThreads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> entry(p.entry);
    return static_cast<int>(p.helpers.size());
}

bool underMappingLimit() {
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit;
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
    }
    return false;
}

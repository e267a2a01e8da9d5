// The program's own threads (the batch's workers among them) get the stack
// the program chooses, whatever the soft stack limit the process was started
// with: glibc would give a thread started without a size a stack of that
// limit's size.
#include <pthread.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "workflow/batch_scheduler.h"
#include "workflow/program_thread.h"

namespace {

// The size of the calling thread's stack as glibc set it up.
size_t ownStackBytes() {
    pthread_attr_t attributes;
    size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    pthread_attr_getstacksize(&attributes, &bytes);
    pthread_attr_destroy(&attributes);
    return bytes;
}

struct LimitRow {
    const char* name;
    size_t startupStack;  // the soft stack limit the process started with
};

TEST(ProgramThread, StackIsItsOwnWhateverTheStackLimit) {
    const LimitRow rows[] = {
        // prlimit --stack=131072: far too small for a frame's work.
        {"128 KiB", 128 * 1024},
        // A large limit would take address space from the frames.
        {"1 GiB", size_t{1} << 30},
    };
    const std::string expected = std::to_string(kProgramThreadStackBytes);
    for (const LimitRow& row : rows) {
        SCOPED_TRACE(row.name);
        // In a child, so the default does not stay on the test process.
        const std::string answer = textFromChild([&row] {
            // glibc takes a new thread's default stack from the soft limit
            // once, at start-up; this sets that default as such a start would.
            pthread_attr_t startup;
            pthread_attr_init(&startup);
            pthread_attr_setstacksize(&startup, row.startupStack);
            const bool set = pthread_setattr_default_np(&startup) == 0;
            pthread_attr_destroy(&startup);
            if (!set) return std::string("no default");
            size_t started = 0;
            joinProgramThread(startProgramThread([&started] { started = ownStackBytes(); }));
            // Each batch worker, as it corrects a frame.
            std::atomic<size_t> worker{0};
            runFrameJobs(
                /*frameCount=*/2, /*workerCount=*/2, [](int i) { return BatchFrameJob{i, {}, {}}; },
                [](int, const FrameOutcome&) {},
                [&worker](const BatchFrameJob&, BatchBuffers&) {
                    worker = ownStackBytes();
                    return FrameOutcome{true, false, {}};
                });
            return std::to_string(started) + " " + std::to_string(worker.load());
        });
        EXPECT_EQ(answer, expected + " " + expected);
    }
}

}  // namespace

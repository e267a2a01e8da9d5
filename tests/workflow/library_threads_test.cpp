// OpenCV's parallel loops on the program's own helper threads: every stripe
// once, helpers that end with their stacks when the count drops, and a loop
// that still runs when no helper can be started.
#include "workflow/library_threads.h"

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "support/test_support.h"

namespace {

constexpr unsigned long long kHelperStackBytes = 4ULL << 20;

// The stripes of one loop over 0 .. count-1: how often each index was run,
// and on how many threads.
struct LoopRecord {
    std::vector<int> runs;
    size_t threads;
};

LoopRecord runCountingLoop(int count) {
    std::vector<std::atomic<int>> runs(count);
    std::mutex lock;
    std::set<std::thread::id> threads;
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& range) {
        {
            std::lock_guard<std::mutex> guard(lock);
            threads.insert(std::this_thread::get_id());
        }
        for (int i = range.start; i < range.end; ++i) {
            ++runs[i];
            // Long enough for the helpers to take their share.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    LoopRecord record{std::vector<int>(count), threads.size()};
    for (int i = 0; i < count; ++i) record.runs[i] = runs[i];
    return record;
}

TEST(LibraryThreads, HelpersRunEveryStripeOnceAndEndWithTheirStacks) {
    useOwnLibraryThreads();
    cv::setNumThreads(/*nthreads=*/4);
    EXPECT_EQ(cv::getNumThreads(), 4);
    // Counts of stripes around the chunking: fewer than the threads, one
    // chunk per thread, not a multiple of it.
    for (const int count : {1, 3, 32, 1001}) {
        const LoopRecord record = runCountingLoop(count);
        EXPECT_EQ(record.runs, std::vector<int>(count, 1)) << count << " stripes";
        if (count >= 32) {
            EXPECT_GT(record.threads, 1u) << count << " stripes";
        }
    }
    EXPECT_EQ(libraryHelperThreads(), 3);

    const unsigned long long withHelpers = mappedBytes();
    cv::setNumThreads(/*nthreads=*/1);
    EXPECT_EQ(libraryHelperThreads(), 0);
    EXPECT_GE(withHelpers - mappedBytes(), 3 * kHelperStackBytes) << "their stacks are still mapped";
    EXPECT_EQ(runCountingLoop(100).threads, 1u);

    // They come back with the count.
    cv::setNumThreads(/*nthreads=*/3);
    EXPECT_EQ(runCountingLoop(100).runs, std::vector<int>(100, 1));
    EXPECT_EQ(libraryHelperThreads(), 2);
    // None left behind for a child forked later, which would not have them.
    cv::setNumThreads(/*nthreads=*/1);
    cv::setNumThreads(/*nthreads=*/-1);
}

// Under an address-space limit that leaves no room for a helper's stack, the
// loop runs on its caller alone, whole.
TEST(LibraryThreads, NoRoomForAHelperLeavesTheLoopToItsCaller) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of addresses for its shadow memory";
#endif
    const std::string answer = textFromChild([] {
        useOwnLibraryThreads();
        cv::setNumThreads(/*nthreads=*/4);
        // Room for the loop's own small blocks, not for a 4 MiB stack.
        const rlim_t room = static_cast<rlim_t>(mappedBytes() + (2ULL << 20));
        const rlimit limit{room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
        const LoopRecord record = runCountingLoop(64);
        if (record.runs != std::vector<int>(64, 1)) return std::string("stripes lost or run twice");
        return "threads " + std::to_string(record.threads) + ", helpers " + std::to_string(libraryHelperThreads());
    });
    EXPECT_EQ(answer, "threads 1, helpers 0");
}

}  // namespace

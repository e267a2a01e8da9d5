// The allocator's set-up as glibc is left with it, read back by what it does
// in a re-executed test program: with and without an address-space or data
// limit, and with the user's own malloc settings in the environment, which
// glibc reads only when a program starts.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "support/test_support.h"
#include "workflow/memory_release.h"

namespace {

// The child's environment entry: which limit to set before the set-up.
const char* const kAllocatorProbe = "OSTRIMEL_TEST_ALLOCATOR_PROBE";

constexpr size_t kMiB = size_t{1} << 20;

#if defined(__GLIBC__)
// A block whose pointer escapes, so the compiler keeps the allocation (it may
// drop a malloc whose block is only freed again).
void* volatile escapedBlock = nullptr;

void* allocate(size_t bytes) {
    void* block = malloc(bytes);
    escapedBlock = block;
    return block;
}

// Arenas in use: malloc_info writes one <heap> element per arena.
int arenaCount() {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr) return -1;
    malloc_info(/*options=*/0, stream);
    fclose(stream);
    int heaps = 0;
    for (const char* at = text; (at = strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
    free(text);
    return heaps;
}

// The arenas that four threads allocating at once are given.
int arenasOfFourThreads() {
    std::atomic<int> allocated{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&allocated, &release] {
            void* block = allocate(64);
            ++allocated;
            while (!release.load()) std::this_thread::yield();
            free(block);
        });
    }
    while (allocated.load() < 4) std::this_thread::yield();
    const int arenas = arenaCount();
    release = true;
    for (std::thread& thread : threads) thread.join();
    return arenas;
}

// "mapped" when a block of bytes is mapped on its own, "heap" when it comes
// from an arena.
const char* placeOf(size_t bytes) {
    const size_t before = mallinfo2().hblks;
    void* block = allocate(bytes);
    const bool mapped = mallinfo2().hblks > before;
    free(block);
    return mapped ? "mapped" : "heap";
}

// Whether 3 MiB freed at the top of the main heap stay there ("kept") or go
// back to the system ("given back"), as the trim threshold says; only told
// where such a block comes from the heap.
const char* freedTop() {
    void* block = allocate(3 * kMiB);
    memset(block, 1, 3 * kMiB);
    free(block);
    return mallinfo2().keepcost >= 2 * kMiB ? "kept" : "given back";
}

// The set-up under the limit named by limit ("none", "data", "address"), as
// "arenas=N 1MiB=... 8MiB=... top=...".
std::string probeAllocator(const std::string& limit) {
    const int resource = limit == "data" ? RLIMIT_DATA : RLIMIT_AS;
    if (limit != "none") {
        // Far above anything the probe uses: only that a limit is set counts.
        rlimit bound{};
        getrlimit(resource, &bound);
        bound.rlim_cur = rlim_t{1} << 42;
        if (setrlimit(resource, &bound) != 0) return "no limit";
    }
    setUpAllocator();
    const std::string top = freedTop();
    const std::string small = placeOf(kMiB);
    const std::string large = placeOf(8 * kMiB);
    return "arenas=" + std::to_string(arenasOfFourThreads()) + " 1MiB=" + small + " 8MiB=" + large + " top=" + top;
}

[[maybe_unused]] const int allocatorProbeChild = [] {
    const char* limit = getenv(kAllocatorProbe);
    if (limit != nullptr) {
        const std::string answer = probeAllocator(limit);
        fputs(answer.c_str(), stdout);
        fflush(stdout);
        _exit(0);
    }
    return 0;
}();
#endif

struct AllocatorCase {
    const char* name;
    const char* limit;                 // "none", "data" or "address"
    std::vector<std::string> setting;  // the user's environment entries
    const char* expected;
};

TEST(Allocator, SetUpForTheLimitsLeavesTheUsersSettings) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "the settings read back are glibc's";
#endif
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator takes the place of glibc's and ignores its settings";
#endif
    const char* const limited = "arenas=2 1MiB=mapped 8MiB=mapped top=given back";
    const char* const keepingFrames = "arenas=5 1MiB=heap 8MiB=heap top=kept";
    const std::vector<AllocatorCase> cases = {
        // Frame buffers stay in one arena per thread between frames.
        {"no limit", "none", {}, keepingFrames},
        // Every frame buffer is unmapped when freed, in two arenas.
        {"an address-space limit", "address", {}, limited},
        {"a data limit", "data", {}, limited},
        // The user's own settings, each alone; the others are still set.
        {"the user's arena count", "address", {"MALLOC_ARENA_MAX=1"}, "arenas=1 1MiB=mapped 8MiB=mapped top=given back"},
        {"the user's mapping threshold under a limit", "address", {"MALLOC_MMAP_THRESHOLD_=4194304"},
         "arenas=2 1MiB=heap 8MiB=mapped top=given back"},
        {"the user's mapping threshold without a limit", "none", {"MALLOC_MMAP_THRESHOLD_=4194304"},
         "arenas=5 1MiB=heap 8MiB=mapped top=kept"},
        {"the user's trim threshold", "none", {"MALLOC_TRIM_THRESHOLD_=1048576"},
         "arenas=5 1MiB=heap 8MiB=heap top=given back"},
        {"GLIBC_TUNABLES naming two", "data", {"GLIBC_TUNABLES=glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=4194304"},
         "arenas=1 1MiB=heap 8MiB=mapped top=given back"},
        {"GLIBC_TUNABLES naming the trim threshold", "none", {"GLIBC_TUNABLES=glibc.malloc.trim_threshold=1048576"},
         "arenas=5 1MiB=heap 8MiB=heap top=given back"},
        // A tunable of another name is no setting of these.
        {"GLIBC_TUNABLES naming another", "address", {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}, limited},
    };
    for (const AllocatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing of the test run's own environment takes part.
        std::vector<std::string> environment = {"MALLOC_ARENA_MAX=", "MALLOC_MMAP_THRESHOLD_=", "MALLOC_TRIM_THRESHOLD_=",
                                                "MALLOC_MMAP_MAX_=", "MALLOC_TOP_PAD_=",
                                                "GLIBC_TUNABLES="};
        environment.insert(environment.end(), c.setting.begin(), c.setting.end());
        environment.push_back(std::string(kAllocatorProbe) + "=" + c.limit);
        const ProgramResult child = runProgram("/proc/self/exe", {"test_workflow"}, "", environment);
        EXPECT_EQ(child.exitStatus, 0) << child.err;
        EXPECT_EQ(child.out, c.expected);
    }
}

}  // namespace

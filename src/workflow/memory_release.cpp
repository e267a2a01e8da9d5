#include "workflow/memory_release.h"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Under a limit on mapped memory, address space (RLIMIT_AS) or private
// writable mappings (RLIMIT_DATA, which counts the heap, the arenas' used
// part and every thread stack): frame-sized blocks that a worker frees must
// leave the mapping count at once. Under a real RLIMIT_DATA, threads that
// allocate and free the blocks of full frames fit in a smaller limit with
// these settings than with glibc's defaults, and far smaller than with the
// thresholds that keep frames in the arenas.
//
// Two arenas: the threads that decode, warp and encode at once take turns
// on a lock for their small blocks only, as every large block is mapped on
// its own; two reserve at most 64 MiB of addresses beyond the main heap.
constexpr int kArenasUnderMappingLimit = 2;

// glibc's own starting threshold: image rows, codec work buffers and every
// frame buffer are above it, the small bookkeeping blocks below.
constexpr int kMapThresholdUnderMappingLimit = 128 * 1024;

// Without such a limit: the largest mapping threshold glibc
// accepts (half its 64 MiB heap) keeps full-HD frame buffers (6-25 MB) in the
// arenas, and a trim threshold above a batch worker's working set keeps them
// there between frames, so no frame faults its buffers in afresh; the peak
// resident memory stays what it was (bench_batch compares both).
constexpr int kMapThresholdKeepingFrames = 32 * 1024 * 1024;
constexpr int kTrimThresholdKeepingFrames = 256 * 1024 * 1024;

// Nor is any block mapped on its own, whatever its size: glibc caps the
// mapping threshold at 32 MiB, so a larger block (the decoded side-by-side
// frame of 4K views, say) was mapped for every frame and faulted in page by
// page again. Without mapped blocks it
// comes from the worker's arena, whose heaps take blocks up to 64 MiB; a
// block that no heap can take is still mapped.
constexpr int kMappedBlocksKeepingFrames = 0;

// A thread's arena grows by heaps of at most 64 MiB, and glibc unmaps its
// newest heap as soon as a free leaves it empty, whatever the trim
// threshold, unless the heap before it has room for this padding. A frame
// buffer that fills a heap of its own (a 4K decode) was then unmapped at the
// end of every frame and mapped and faulted in afresh for the next. Padding
// as large as a heap keeps every heap; it reserves addresses and makes them
// writable, it touches no memory.
constexpr int kTopPadKeepingHeaps = 64 * 1024 * 1024;

#if defined(__GLIBC__)
// Whether the user set a malloc tunable of glibc's, by its environment name
// (MALLOC_ARENA_MAX) or in GLIBC_TUNABLES ("name=value:name=value"): glibc
// took it at start-up, and the user's choice stands over this program's.
bool userSetTunable(const char* environmentName, const char* tunableName) {
    if (getenv(environmentName) != nullptr) return true;
    const size_t length = strlen(tunableName);
    const char* item = getenv("GLIBC_TUNABLES");
    while (item != nullptr) {
        if (strncmp(item, tunableName, length) == 0 && item[length] == '=') return true;
        item = strchr(item, ':');
        if (item != nullptr) ++item;
    }
    return false;
}
#endif

bool softLimitSet(int resource) {
    struct rlimit limit;
    return getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void giveFreedMemoryBack() {
#if defined(__GLIBC__)
    malloc_trim(/*pad=*/0);
#endif
}

bool setUpAllocator() {
    const bool mappingLimit = softLimitSet(RLIMIT_AS) || softLimitSet(RLIMIT_DATA);
#if defined(__GLIBC__)
    const bool ownArenas = !userSetTunable("MALLOC_ARENA_MAX", "glibc.malloc.arena_max");
    const bool ownMapThreshold = !userSetTunable("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold");
    const bool ownTrimThreshold = !userSetTunable("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold");
    if (mappingLimit) {
        if (ownArenas) mallopt(M_ARENA_MAX, kArenasUnderMappingLimit);
        // Setting the threshold also stops it from rising, and keeps the trim
        // threshold at its default, so the main heap's free top is given back.
        if (ownMapThreshold) mallopt(M_MMAP_THRESHOLD, kMapThresholdUnderMappingLimit);
    } else {
        if (ownMapThreshold) mallopt(M_MMAP_THRESHOLD, kMapThresholdKeepingFrames);
        if (ownTrimThreshold) mallopt(M_TRIM_THRESHOLD, kTrimThresholdKeepingFrames);
        // A user's mapping threshold means blocks above it are to be mapped,
        // and a user's trim threshold that a free top above it is given back:
        // turning mapping off or padding the top would undo either (a padded
        // top serves a large block before glibc ever asks whether to map it).
        if (ownMapThreshold && !userSetTunable("MALLOC_MMAP_MAX_", "glibc.malloc.mmap_max")) {
            mallopt(M_MMAP_MAX, kMappedBlocksKeepingFrames);
        }
        if (ownMapThreshold && ownTrimThreshold && !userSetTunable("MALLOC_TOP_PAD_", "glibc.malloc.top_pad")) {
            mallopt(M_TOP_PAD, kTopPadKeepingHeaps);
        }
    }
#endif
    return mappingLimit;
}

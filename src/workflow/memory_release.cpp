#include "workflow/memory_release.h"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

// Two arenas: the threads that decode, warp and encode at once take turns
// on a lock for their small blocks only, as every large block is mapped on
// its own; two reserve at most 64 MiB of addresses beyond the main heap.
constexpr int kArenasUnderAddressLimit = 2;

// glibc's own starting threshold: image rows, codec work buffers and every
// frame buffer are above it, the small bookkeeping blocks below.
constexpr int kMapThresholdUnderAddressLimit = 128 * 1024;

// Without an address-space limit: the largest mapping threshold glibc
// accepts (half its 64 MiB heap) keeps full-HD frame buffers (6-25 MB) in the
// arenas, and a trim threshold above a batch worker's working set keeps them
// there between frames. bench_batch, 8 workers, 1920x1080 views: JPEG 43-47
// fps with the default thresholds, 73-77 with these; PNG 18-19 and 23-25;
// peak resident memory the same.
constexpr int kMapThresholdKeepingFrames = 32 * 1024 * 1024;
constexpr int kTrimThresholdKeepingFrames = 256 * 1024 * 1024;

// Nor is any block mapped on its own, whatever its size: glibc caps the
// mapping threshold at 32 MiB, so a larger block (the decoded side-by-side
// frame of 4K views is 49.8 MB) was mapped for every frame and faulted in
// page by page again (12,150 fresh pages a frame). Without mapped blocks it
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

}  // namespace

void giveFreedMemoryBack() {
#if defined(__GLIBC__)
    malloc_trim(/*pad=*/0);
#endif
}

bool setUpAllocator() {
    struct rlimit limit;
    const bool addressLimit = getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
#if defined(__GLIBC__)
    if (addressLimit) {
        mallopt(M_ARENA_MAX, kArenasUnderAddressLimit);
        // Setting the threshold also stops it from rising, and keeps the trim
        // threshold at its default, so the main heap's free top is given back.
        mallopt(M_MMAP_THRESHOLD, kMapThresholdUnderAddressLimit);
    } else {
        mallopt(M_MMAP_THRESHOLD, kMapThresholdKeepingFrames);
        mallopt(M_TRIM_THRESHOLD, kTrimThresholdKeepingFrames);
        mallopt(M_MMAP_MAX, kMappedBlocksKeepingFrames);
        mallopt(M_TOP_PAD, kTopPadKeepingHeaps);
    }
#endif
    return addressLimit;
}

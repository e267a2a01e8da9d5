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

}  // namespace

void giveFreedMemoryBack() {
#if defined(__GLIBC__)
    malloc_trim(/*pad=*/0);
#endif
}

bool fitAllocatorToAddressLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, kArenasUnderAddressLimit);
    // Setting the threshold also stops it from rising, and keeps the trim
    // threshold at its default, so the main heap's free top is given back.
    mallopt(M_MMAP_THRESHOLD, kMapThresholdUnderAddressLimit);
    return true;
#else
    return false;
#endif
}

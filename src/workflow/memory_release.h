// The C library's allocator under real limits: what a shortage of memory
// must make it give back, and how it is set up under an address-space or
// data limit.
#pragma once

// Returns the memory that the allocator holds freed (in every thread's
// arena) to the system, so that a limit on resident memory or on address
// space no longer counts it. Costs a walk over the free lists: called when a
// shortage of memory has been met, never per frame. Writes no record.
void giveFreedMemoryBack();

// Sets the C library's allocator up for the run; called first thing in main
// (and by the benchmarks that measure the batch as the program runs it),
// before any thread allocates: the arena count is fixed when the first
// extra arena is made.
// - Under a limit on mapped memory, a soft RLIMIT_AS (address space, as some
//   batch schedulers set) or a soft RLIMIT_DATA (private writable mappings:
//   the heap, the arenas' used part, thread stacks), which count what the
//   process holds mapped whether it is used or not: all threads share two
//   arenas (by default each thread that allocates gets one, reserving 64 MiB
//   of addresses that are never given back), and every block of 128 KiB or
//   more is mapped on its own, so what a worker frees is unmapped at once.
// - Otherwise: blocks come from the arenas, whatever their size (glibc maps
//   only a block that no heap of a thread's arena can take, over 64 MiB),
//   freed memory up to 256 MiB stays in them, and no heap of a thread's
//   arena is unmapped when it falls empty. The batch frees and allocates the
//   same frame-sized buffers for every frame, and the first touch of a fresh
//   page costs far more than the pixels written into it; with the default
//   settings the allocator hands such blocks back between frames.
//   What stays is given back when memory runs short (giveFreedMemoryBack).
// A setting the user made for glibc's allocator, by MALLOC_ARENA_MAX,
// MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_MAX_ or
// MALLOC_TOP_PAD_ or by its glibc.malloc. name in GLIBC_TUNABLES, is left as
// glibc took it; the others are still set as above. Reads the environment
// and the process's limits. Returns true when an address-space or data limit
// was found. Writes no record.
bool setUpAllocator();

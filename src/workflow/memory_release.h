// The C library's allocator under real limits: what a shortage of memory
// must make it give back, and how it is set up under an address-space limit.
#pragma once

// Returns the memory that the allocator holds freed (in every thread's
// arena) to the system, so that a limit on resident memory or on address
// space no longer counts it. Costs a walk over the free lists: called when a
// shortage of memory has been met, never per frame. Writes no record.
void giveFreedMemoryBack();

// Under an address-space limit (RLIMIT_AS, as some batch schedulers set),
// which counts every address the process has reserved, whether used or not:
// the allocator is set to share two arenas among all threads (by default
// each thread that allocates gets one, reserving 64 MiB of addresses that
// are never given back) and to map every block of 128 KiB or more on its own
// (by default the threshold rises after large blocks are freed, and freed
// frame buffers then stay reserved inside an arena). Blocks a worker frees
// are then unmapped at once. Without such a limit nothing changes. Must run
// before any thread allocates (first thing in main): the arena count is
// fixed when the first extra arena is made. Returns true when the allocator
// was set up so. Writes no record.
bool fitAllocatorToAddressLimit();

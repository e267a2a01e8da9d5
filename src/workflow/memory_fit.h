// Whether a step whose footprint is known before it starts fits in what the
// limits leave. In a memory cgroup an allocation never fails (the kernel's
// out-of-memory kill ends the process instead), so a step that cannot fit
// must be refused before it allocates.
#pragma once

#include <cstdint>

// True when bytes more (a lower bound of the step's footprint: a step that
// fits must never be refused) fit in what the limits the kernel enforces by
// killing leave now, residentMemoryLeft() (system_limits.h): MemAvailable and
// the memory cgroups; an address-space or data limit makes an allocation
// fail instead, which the steps already meet. When they do not fit, the
// memory the allocator holds freed is first given back to the system
// (giveFreedMemoryBack) and the limits read again: a cgroup counts those
// pages as used, the step could reuse them. Safe on any thread. Reads the
// limits files; writes no record.
bool fitsInMemoryLeft(uint64_t bytes) noexcept;

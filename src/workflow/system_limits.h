// What the limits of a system leave the process, read from the files of its
// root: the cgroups' CPU quotas and memory, MemAvailable, and the process's
// address-space, data and descriptor limits.
#pragma once

#include <cstdint>
#include <string>

// A reading that nothing limits.
constexpr uint64_t kNoLimit = UINT64_MAX;

// The readings of one look at the files below a system root; each is kNoLimit
// where nothing limits it, or where its file or line is missing or cannot be
// read.
struct SystemLimits {
    // CPUs: the tightest CPU quota of the process's cgroup and its ancestors,
    // rounded up (v2 cpu.max "<quota> <period>", "max" for none; v1
    // cpu.cfs_quota_us, -1 for none, / cpu.cfs_period_us).
    uint64_t cpuQuota = kNoLimit;
    // Bytes: MemAvailable of proc/meminfo.
    uint64_t memoryAvailable = kNoLimit;
    // Bytes: the least, over the process's memory cgroup and its ancestors,
    // of the cgroup's limit less its working set, 0 where the working set is
    // over the limit. v2: memory.max ("max" for none) and memory.current; v1:
    // memory.limit_in_bytes (2^62 and above for none) and
    // memory.usage_in_bytes. The working set is the usage less the clean file
    // cache of the memory.stat beside it, never below 0: the file pages,
    // active and inactive (v2 "active_file", "inactive_file"; v1 the
    // hierarchical "total_active_file", "total_inactive_file"), less those
    // that are dirty or being written back (v2 "file_dirty",
    // "file_writeback"; v1 "total_dirty", "total_writeback"). A usage that
    // cannot be read counts as none, a missing stat line as 0.
    uint64_t cgroupRoom = kNoLimit;
    // Bytes: the soft column of proc/self/limits's "Max address space" line
    // ("unlimited" for none) less the "VmSize: N kB" of proc/self/status, 0
    // when more is mapped; VmSize counts as 0 when it cannot be read.
    uint64_t addressRoom = kNoLimit;
    // Bytes: the soft "Max data size" less "VmData: N kB", as addressRoom.
    uint64_t dataRoom = kNoLimit;
    // Descriptors: the soft "Max open files" less the entries of
    // proc/self/fd whose numbers are below it (the listing's own descriptor
    // not counted); all of them when the folder cannot be listed, 0 when no
    // descriptor was free to read the limits or list the folder.
    uint64_t freeDescriptors = kNoLimit;
};

// Reads the limits below systemRoot ("" or "/" for the running system; a test
// passes a folder laid out like one). The process's cgroups are found through
// proc/self/cgroup and proc/self/mountinfo (the mount's root field taken into
// account); each cgroup reading is the tightest of the process's cgroup and
// its ancestors up to the mount point, since a parent's limit binds its
// children too, and a cgroup path that is not below the mount's root (a
// container's view), not absolute or with a ".." step counts as the mount
// point itself. cpuQuota and freeDescriptors are read only when
// withCpuAndDescriptors is set (kNoLimit otherwise), which keeps a look at
// the memory alone cheap. May throw std::bad_alloc. Reads those files; no
// process-wide record.
SystemLimits readSystemLimits(const std::string& systemRoot, bool withCpuAndDescriptors);

// The bytes the limits below systemRoot leave the process now: the least of
// memoryAvailable, cgroupRoom, addressRoom and dataRoom of readSystemLimits
// (not halved: it tells whether an allocation of that size can fit at all),
// kNoLimit when none of them limits. kNoLimit too when the readings cannot be
// taken (a failed allocation): an unknown limit must not refuse work that may
// fit. Reads those files; no process-wide record.
uint64_t memoryLeftWithin(const std::string& systemRoot) noexcept;

// memoryLeftWithin with the folders of the process's memory cgroups below
// systemRoot found on the first call that could read proc/self/cgroup and
// proc/self/mountinfo, and kept for the process's life (a process moved to
// another cgroup afterwards is still measured in the first); a call whose
// reads of them failed (no descriptor free) keeps nothing, and the next call
// looks again. MemAvailable, the limits, the cgroups' usage and
// VmSize/VmData are read at every call. Costs a few small reads of proc and
// cgroup files (bench_limits measures it). Safe on any thread. Writes, once
// per root, and reads that process-wide record of cgroup folders.
uint64_t memoryLeftKeeping(const std::string& systemRoot) noexcept;

// memoryLeftKeeping on the running system, for a check before each decode.
uint64_t memoryLeft() noexcept;

// The least of MemAvailable and each memory cgroup's room (memoryLeft
// without RLIMIT_AS and RLIMIT_DATA): the limits the kernel enforces with
// its out-of-memory kill, where an allocation never fails. Under an
// address-space or data limit an allocation fails instead, which the
// program meets by freeing and trying again, and what VmSize counts
// (reserved heaps, thread stacks) says little about what that leaves.
// Reads and writes the record of memoryLeftKeeping.
uint64_t residentMemoryLeft() noexcept;

// How many batch workers the process's limits allow: its cores, its CPU
// quota, its memory and its address space.
#pragma once

#include <cstdint>
#include <string>

// Bytes one batch worker holds at its peak for frames of frameWidth x
// frameHeight pixels per view, with a margin (measured by bench_footprint).
// No process-wide record.
uint64_t batchWorkerBytes(int frameWidth, int frameHeight);

// The worker threads that fit the limits the files below systemRoot tell
// ("" or "/" for the running system; a test passes a folder laid out like
// one): the smallest of
// - affinityCpus, the CPUs the process may run on;
// - the CPU quota of the process's cgroups, rounded up: cgroup v2 cpu.max
//   ("max" for none), v1 cpu.cfs_quota_us (-1 for none) / cpu.cfs_period_us;
// - the workers of perWorkerBytes each that fit in half the memory available:
//   MemAvailable of proc/meminfo, and each cgroup's limit less its working
//   set (v2 memory.max ("max" for none) less memory.current, v1
//   memory.limit_in_bytes (2^62 and above for none) less
//   memory.usage_in_bytes), where the working set is the usage less the
//   reclaimable file cache of the same folder's memory.stat (v2 line
//   "inactive_file N", v1 the hierarchical "total_inactive_file N"), never
//   below 0, and the usage as it is without that file or line;
// - the workers that fit in half the address space left under the soft
//   RLIMIT_AS: the soft column of proc/self/limits's "Max address space" line
//   ("unlimited" for none) less the "VmSize: N kB" of proc/self/status (none
//   when unreadable), each worker costing perWorkerBytes plus its thread's
//   stack, the soft "Max stack size" (8 MiB when "unlimited" or unreadable).
// The process's cgroups are found through proc/self/cgroup and
// proc/self/mountinfo (the mount's root field taken into account); each limit
// is the tightest of the process's cgroup and its ancestors up to the mount
// point, since a parent's limit binds its children too, and a cgroup path that
// is not below the mount's root (a container's view), not absolute or with a
// ".." step counts as the mount point itself. A missing or unreadable file
// sets no limit. The result is 1 .. kMaxBatchWorkers; should anything throw
// (a failed allocation), it is affinityCpus clamped to that range. Reads those
// files; no process-wide record.
int batchWorkersWithin(const std::string& systemRoot, int affinityCpus, uint64_t perWorkerBytes) noexcept;

// batchWorkersWithin on the running system with the CPUs of the process's
// affinity mask (the hardware threads where the platform does not tell) and
// batchWorkerBytes(frameWidth, frameHeight); never throws. No process-wide
// record.
int defaultBatchWorkers(int frameWidth, int frameHeight) noexcept;

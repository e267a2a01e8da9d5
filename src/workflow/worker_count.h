// How many batch workers the process's limits allow: its cores, its CPU
// quota and its memory.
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
//   MemAvailable of proc/meminfo, and each cgroup's limit less its usage
//   (v2 memory.max ("max" for none) - memory.current, v1
//   memory.limit_in_bytes (2^62 and above for none) - memory.usage_in_bytes).
// The process's cgroups are found through proc/self/cgroup and
// proc/self/mountinfo (the mount's root field taken into account); each limit
// is the tightest of the process's cgroup and its ancestors up to the mount
// point, since a parent's limit binds its children too, and a cgroup path that
// is not below the mount's root (a container's view) counts as the mount
// point itself. A missing or unreadable file sets no limit. The result is 1 ..
// kMaxBatchWorkers. Reads those files; no process-wide record.
int batchWorkersWithin(const std::string& systemRoot, int affinityCpus, uint64_t perWorkerBytes);

// batchWorkersWithin on the running system with the CPUs of the process's
// affinity mask (the hardware threads where the platform does not tell) and
// batchWorkerBytes(frameWidth, frameHeight). No process-wide record.
int defaultBatchWorkers(int frameWidth, int frameHeight);

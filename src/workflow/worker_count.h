// How many batch workers the process's limits allow: its cores, its CPU
// quota, its memory, its address space and data limits, and its descriptors.
#pragma once

#include <cstdint>
#include <string>

// Bytes one batch worker holds at its peak for frames of frameWidth x
// frameHeight pixels per view, with a margin (measured by bench_footprint).
// No process-wide record.
uint64_t batchWorkerBytes(int frameWidth, int frameHeight);

// The worker threads that fit the limits the files below systemRoot tell
// ("" or "/" for the running system; a test passes a folder laid out like
// one), from one look of readSystemLimits (system_limits.h), whose readings
// say what each file and line is: the smallest of
// - affinityCpus, the CPUs the process may run on;
// - cpuQuota, the CPU quota of the process's cgroups, rounded up;
// - the workers of perWorkerBytes each that fit in half the memory available:
//   memoryAvailable (MemAvailable) and cgroupRoom (each memory cgroup's limit
//   less its working set, clean file cache, active or inactive, not counted
//   as used);
// - the workers that fit in half of addressRoom (the soft RLIMIT_AS less
//   VmSize) and in half of dataRoom (the soft RLIMIT_DATA less VmData), each
//   costing perWorkerBytes plus what its thread's stack reserves
//   (programThreadReservation: a size of the program's own, whatever
//   RLIMIT_STACK says): a thread's stack is a private writable mapping,
//   which both limits count;
// - the workers that fit in freeDescriptors (the descriptor numbers below the
//   soft RLIMIT_NOFILE not open now) at 3 each, after one kept for the
//   program's thread.
// A missing or unreadable file sets no limit. The result is
// 1 .. kMaxBatchWorkers; should anything throw (a failed allocation), it is
// affinityCpus clamped to that range. Reads those files; no process-wide
// record.
int batchWorkersWithin(const std::string& systemRoot, int affinityCpus, uint64_t perWorkerBytes) noexcept;

// batchWorkersWithin on the running system with the CPUs of the process's
// affinity mask (the hardware threads where the platform does not tell) and
// batchWorkerBytes(frameWidth, frameHeight); never throws. No process-wide
// record.
int defaultBatchWorkers(int frameWidth, int frameHeight) noexcept;

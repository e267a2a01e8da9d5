#include "workflow/worker_count.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

#include "workflow/batch_scheduler.h"
#include "workflow/program_thread.h"
#include "workflow/system_limits.h"

namespace {

// Descriptors one batch worker holds at once, measured with strace on
// batches of JPEG, PNG, TIFF and BMP frames from one folder and from two: the
// frame's two files in two-folder mode (its one side-by-side file
// otherwise), held from the header walk to the end of the decode, and one
// more at a time: the decoder opening the frame file once more (imread
// through /proc/self/fd/N opens and closes it twice in a row, never both at
// once) or a read of the limits files. The hidden output file is made only
// once the frame's files are closed, and the codecs open nothing else (TIFF
// is encoded in memory).
constexpr uint64_t kDescriptorsPerWorker = 3;

// Kept for the program's thread while the workers run: the one file it may
// have open at a time (a limits file it reads, a report) besides those open
// when the count is taken, which the count leaves out already.
constexpr uint64_t kDescriptorsOfProgramThread = 1;

// The workers of perWorker bytes each that fit in half of room, kNoLimit
// when nothing limits it.
uint64_t workersInHalf(uint64_t room, uint64_t perWorker) {
    if (room == kNoLimit || perWorker == 0) return kNoLimit;
    return room / 2 / perWorker;
}

int clampWorkers(uint64_t workers) {
    return static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(workers, kMaxBatchWorkers)));
}

}  // namespace

uint64_t batchWorkerBytes(int frameWidth, int frameHeight) {
    const uint64_t viewBytes = static_cast<uint64_t>(std::max(frameWidth, 0)) * std::max(frameHeight, 0) * 3;
    // bench_footprint (peak resident memory of the batch over its start, per
    // worker; JPEG and PNG, scaled back and keep-crop, colour matching on, 1
    // to 8 workers) measured at most, in MiB per worker: 36.9 at 1280x720
    // (view 2.6 MiB), 67.5 at 1920x1080 (5.9), 234 at 3840x2160 (23.7), 837 at
    // 7680x4320 (94.9), all PNG scaled back with one worker, the largest case;
    // keep-crop needs about 25 % less, more workers slightly less each. The
    // decoded side-by-side frame, the two warped views, the two scaled views,
    // the joined output and the codec's own buffers make about 9.4 views and
    // a fixed 12-16 MiB. 11 views and 24 MiB leave about 20 % for other
    // libraries' allocators and other images.
    return 11 * viewBytes + (uint64_t{24} << 20);
}

int batchWorkersWithin(const std::string& systemRoot, int affinityCpus, uint64_t perWorkerBytes) noexcept {
    const uint64_t cpus = static_cast<uint64_t>(std::max(affinityCpus, 1));
    // The count is asked for after the user's Enter, with nothing around it to
    // catch: a short string allocation or a surprise in a file must cost the
    // limits, not the run.
    try {
        const SystemLimits limits = readSystemLimits(systemRoot, /*withCpuAndDescriptors=*/true);
        uint64_t workers = std::min(cpus, limits.cpuQuota);
        workers = std::min(workers, workersInHalf(std::min(limits.memoryAvailable, limits.cgroupRoom), perWorkerBytes));
        // Each worker maps its buffers and its stack (a private writable
        // mapping) inside the same address-space and data limits, so there
        // the memory free in the system is no bound at all.
        const uint64_t stack = programThreadReservation();
        const uint64_t withStack = perWorkerBytes > kNoLimit - stack ? kNoLimit : perWorkerBytes + stack;
        workers = std::min(workers, workersInHalf(limits.addressRoom, withStack));
        workers = std::min(workers, workersInHalf(limits.dataRoom, withStack));
        if (limits.freeDescriptors != kNoLimit) {
            const uint64_t forWorkers = limits.freeDescriptors > kDescriptorsOfProgramThread
                                            ? limits.freeDescriptors - kDescriptorsOfProgramThread
                                            : 0;
            workers = std::min(workers, forWorkers / kDescriptorsPerWorker);
        }
        return clampWorkers(workers);
    } catch (...) {
        return clampWorkers(cpus);
    }
}

int defaultBatchWorkers(int frameWidth, int frameHeight) noexcept {
    int cpus = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
    // The cores this process may run on (taskset, a container's cpuset), not
    // all the machine has: more workers than cores only hold more frames.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
#endif
    return batchWorkersWithin(/*systemRoot=*/"/", cpus, batchWorkerBytes(frameWidth, frameHeight));
}

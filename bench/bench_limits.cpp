// What the limits of the running process give: the batch's worker count for
// a view size, the memory left now with each reading it comes from, and the
// cost of one look at the memory left (memoryLeft), which the batch may take
// once per frame. Run it where the limits are: inside a memory cgroup, under
// prlimit.
// Usage: bench_limits [view width=1920] [view height=2160] [looks=2000]
// Prints one line: workers=N left_MiB=N (or "none") and the readings in MiB,
// then the mean and the slowest look in microseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "workflow/system_limits.h"
#include "workflow/worker_count.h"

namespace {

std::string mibText(uint64_t bytes) { return bytes == kNoLimit ? std::string("none") : std::to_string(bytes >> 20); }

}  // namespace

int main(int argc, char** argv) {
    const int width = argc > 1 ? atoi(argv[1]) : 1920;
    const int height = argc > 2 ? atoi(argv[2]) : 2160;
    const int looks = argc > 3 ? atoi(argv[3]) : 2000;
    const SystemLimits limits = readSystemLimits(/*systemRoot=*/"/", /*withCpuAndDescriptors=*/true);
    printf("view=%dx%d per_worker_MiB=%llu workers=%d left_MiB=%s available_MiB=%s cgroup_room_MiB=%s "
           "address_room_MiB=%s data_room_MiB=%s free_descriptors=%s\n",
           width, height, static_cast<unsigned long long>(batchWorkerBytes(width, height) >> 20),
           defaultBatchWorkers(width, height), mibText(memoryLeft()).c_str(), mibText(limits.memoryAvailable).c_str(),
           mibText(limits.cgroupRoom).c_str(), mibText(limits.addressRoom).c_str(), mibText(limits.dataRoom).c_str(),
           limits.freeDescriptors == kNoLimit ? "none" : std::to_string(limits.freeDescriptors).c_str());
    using Clock = std::chrono::steady_clock;
    double total = 0;
    double slowest = 0;
    uint64_t sink = 0;
    for (int i = 0; i < looks; ++i) {
        const auto start = Clock::now();
        sink += memoryLeft();
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        total += micros;
        if (micros > slowest) slowest = micros;
    }
    printf("memoryLeft: looks=%d mean_us=%.1f slowest_us=%.1f (sum %llu)\n", looks, looks > 0 ? total / looks : 0.0,
           slowest, static_cast<unsigned long long>(sink & 1));
    return 0;
}

// The batch's worker count from the limits a system tree tells: CPU quotas
// and memory limits of cgroup v1 and v2, the process's place in its cgroups,
// MemAvailable, and missing files.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "workflow/batch_scheduler.h"
#include "workflow/worker_count.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // path below the root, contents

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPerWorker = 100 * kMiB;

// MemAvailable with room for hundreds of workers of kPerWorker.
const char* const kLargeMeminfo = "MemTotal:       67108864 kB\nMemFree:        60000000 kB\nMemAvailable:   65000000 kB\n";

const char* const kV2Mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
const char* const kV1Mounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:7 - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char* const kV1Cgroup = "5:memory:/job\n3:cpuset:/\n2:cpu,cpuacct:/job\n0::/job\n";

std::string mib(uint64_t n) { return std::to_string(n * kMiB); }

struct CountCase {
    const char* name;
    Files files;
    int affinity;
    int expected;
};

TEST(WorkerCount, SmallestOfCoresQuotaAndMemory) {
    const std::string v2Root = "sys/fs/cgroup/";
    const std::string v1Cpu = "sys/fs/cgroup/cpu,cpuacct/";
    const std::string v1Memory = "sys/fs/cgroup/memory/";
    const std::vector<CountCase> cases = {
        {"no limits: the affinity", {{"proc/meminfo", kLargeMeminfo}}, 8, 8},
        {"no limits, many cores: the cap", {{"proc/meminfo", kLargeMeminfo}}, 200, kMaxBatchWorkers},
        {"no affinity count: one", {{"proc/meminfo", kLargeMeminfo}}, 0, 1},
        {"v2 quota of 2 CPUs",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/cpu.max", "200000 100000\n"}},
         64, 2},
        {"v2 no quota",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/cpu.max", "max 100000\n"}},
         8, 8},
        {"v1 quota of 1.5 CPUs rounds up",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Cpu + "job/cpu.cfs_quota_us", "150000\n"}, {v1Cpu + "job/cpu.cfs_period_us", "100000\n"}},
         64, 2},
        {"v1 no quota",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Cpu + "job/cpu.cfs_quota_us", "-1\n"}, {v1Cpu + "job/cpu.cfs_period_us", "100000\n"}},
         8, 8},
        {"v2 memory for 3 workers",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/memory.max", mib(800) + "\n"}, {v2Root + "app/memory.current", mib(150) + "\n"}},
         8, 3},
        {"v2 memory.max max",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/memory.max", "max\n"}, {v2Root + "app/memory.current", mib(150) + "\n"}},
         8, 8},
        {"v1 memory for 3 workers",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", mib(700) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(90) + "\n"}},
         8, 3},
        {"v1 no memory limit (the kernel's page-aligned maximum)",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", "9223372036854771712\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(90) + "\n"}},
         8, 8},
        {"usage over the limit: still one",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", mib(100) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(120) + "\n"}},
         8, 1},
        {"MemAvailable below the cgroup's room",
         {{"proc/meminfo", "MemTotal: 2097152 kB\nMemAvailable: 409600 kB\n"}, {"proc/self/cgroup", kV1Cgroup},
          {"proc/self/mountinfo", kV1Mounts}, {v1Memory + "job/memory.limit_in_bytes", mib(8000) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", "0\n"}},
         8, 2},
        {"the parent's quota and memory are tighter",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/outer/inner\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "outer/cpu.max", "300000 100000\n"}, {v2Root + "outer/inner/cpu.max", "max 100000\n"},
          {v2Root + "outer/memory.max", mib(1000) + "\n"}, {v2Root + "outer/memory.current", mib(400) + "\n"},
          {v2Root + "outer/inner/memory.max", "max\n"}, {v2Root + "outer/inner/memory.current", mib(300) + "\n"}},
         8, 3},
        {"the child's quota is tighter",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/outer/inner\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "outer/cpu.max", "300000 100000\n"}, {v2Root + "outer/inner/cpu.max", "100000 100000\n"}},
         8, 1},
        {"container: the mount shows the process's own cgroup as its root",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "4:memory:/docker/abc\n2:cpu:/docker/abc\n"},
          {"proc/self/mountinfo",
           "40 31 0:29 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n"
           "41 31 0:30 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n"}, {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", mib(500) + "\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "0\n"}},
         8, 2},
        {"cgroup path not below the mount: the mount point's files",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/user.slice/session-2.scope\n"},
          {"proc/self/mountinfo", kV2Mount}, {v2Root + "cpu.max", "200000 100000\n"}},
         8, 2},
        {"hybrid: the controllers on v1, an empty v2 beside",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {"sys/fs/cgroup/unified/job/cgroup.procs", "1\n"}, {v1Cpu + "cpu.cfs_quota_us", "-1\n"},
          {v1Cpu + "cpu.cfs_period_us", "100000\n"}, {v1Cpu + "job/cpu.cfs_quota_us", "250000\n"},
          {v1Cpu + "job/cpu.cfs_period_us", "100000\n"}},
         8, 3},
        {"an escaped space in the mount point",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", "30 1 0:26 / /my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
          {"my cgroup/cpu.max", "100000 100000\n"}},
         8, 1},
        {"missing mountinfo and meminfo: no limit from them",
         {{"proc/self/cgroup", "0::/app\n"}, {v2Root + "app/cpu.max", "200000 100000\n"}}, 6, 6},
        {"unreadable values: no limit from them",
         {{"proc/meminfo", "MemAvailable: lots kB\n"}, {"proc/self/cgroup", kV1Cgroup},
          {"proc/self/mountinfo", kV1Mounts}, {v1Cpu + "job/cpu.cfs_quota_us", "150000\n"},
          {v1Memory + "job/memory.limit_in_bytes", "none\n"}},
         8, 8},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        for (const auto& file : c.files) {
            const std::string path = root.path + "/" + file.first;
            for (size_t slash = path.find('/', root.path.size() + 1); slash != std::string::npos;
                 slash = path.find('/', slash + 1)) {
                mkdir(path.substr(0, slash).c_str(), 0777);
            }
            writeFileBytes(path, file.second);
        }
        EXPECT_EQ(batchWorkersWithin(root.path, c.affinity, kPerWorker), c.expected);
        EXPECT_EQ(batchWorkersWithin(root.path + "/", c.affinity, kPerWorker), c.expected);
    }
}

}  // namespace

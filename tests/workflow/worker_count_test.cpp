// The batch's worker count and the memory left from the limits a system tree
// tells: CPU quotas and memory limits of cgroup v1 and v2 (clean page cache
// not counted as used), the process's place in its cgroups, MemAvailable, the
// address-space, data and descriptor limits (each worker's own thread stack
// counted, whatever the stack limit), missing and malformed
// files; and under real address-space, data and descriptor limits.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "workflow/batch_scheduler.h"
#include "workflow/program_thread.h"
#include "workflow/system_limits.h"
#include "workflow/worker_count.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;  // path below the root, contents

// Bytes in one mebibyte. The shift is done in int, which holds 1 << 20 without overflow, and then
// widened to uint64_t.
constexpr uint64_t kMiB = 1 << 20;
// Memory each worker needs, passed to batchWorkersWithin. The cases expect the room a limit leaves
// to be halved and then divided by this. For example, 800 MiB less 150 MiB of cgroup usage is 650
// MiB, which halves to 325 MiB and so to the expected three workers of 100 MiB.
constexpr uint64_t kPerWorker = 100 * kMiB;

// MemAvailable with room for hundreds of workers of kPerWorker.
const char* const kLargeMeminfo = "MemTotal:       67108864 kB\nMemFree:        60000000 kB\nMemAvailable:   65000000 kB\n";

// A single cgroup2 mount at /sys/fs/cgroup whose root is /. A v2 path such as /app from
// proc/self/cgroup therefore lands at sys/fs/cgroup/app below the fake root.
const char* const kV2Mount = "30 1 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid layout: a tmpfs at /sys/fs/cgroup, v1 mounts for cpu,cpuacct, cpuset and memory, and a
// cgroup2 at unified. Each mount's root is /, so a controller's cgroup path lands directly under
// its mount point.
const char* const kV1Mounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime shared:7 - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// Puts memory and cpu,cpuacct in /job, cpuset at /, and the v2 line at /job. Paired with
// kV1Mounts, quota files sit under sys/fs/cgroup/cpu,cpuacct/job and memory files under
// sys/fs/cgroup/memory/job.
const char* const kV1Cgroup = "5:memory:/job\n3:cpuset:/\n2:cpu,cpuacct:/job\n0::/job\n";

// Decimal bytes of n MiB as text, the form that cgroup and limits files hold: mib(800) is
// "838860800".
std::string mib(uint64_t n) { return std::to_string(n * kMiB); }

// proc/self/limits as the kernel lays it out, with the soft columns given by
// line name; the other memory lines unlimited, 1024 open files, every hard
// column unlimited.
std::string limitsFile(const std::vector<std::pair<std::string, std::string>>& softColumns) {
    // soft is taken by value so that a matching pair can replace the default. When a name appears
    // more than once in softColumns, the last pair wins.
    const auto line = [&softColumns](const std::string& name, std::string soft, const std::string& units) {
        for (const auto& column : softColumns) {
            if (column.first == name) soft = column.second;
        }
        char text[128];
        // Widths of 26, 21, 21 and 10 line each row up under the header, 78 characters plus the
        // newline. snprintf cuts anything past 127 bytes rather than overrunning text.
        snprintf(text, sizeof text, "%-26s%-21s%-21s%-10s\n", name.c_str(), soft.c_str(), "unlimited", units.c_str());
        return std::string(text);
    };
    // The header and eight rows. A case that passes no pairs gets unlimited address space and
    // data, an 8 MiB stack and 1024 open files.
    return "Limit                     Soft Limit           Hard Limit           Units     \n" +
           line("Max cpu time", "unlimited", "seconds") + line("Max data size", "unlimited", "bytes") +
           line("Max stack size", "8388608", "bytes") + line("Max resident set", mib(50), "bytes") +
           line("Max open files", "1024", "files") + line("Max locked memory", "8388608", "bytes") +
           line("Max address space", "unlimited", "bytes") + line("Max file locks", "unlimited", "locks");
}

// proc/self/status with VmSize and VmData as given.
std::string statusFile(uint64_t vmSizeMiB, uint64_t vmDataMiB = 50) {
    // Sizes are in kB, so MiB times 1024, and VmPeak sits 4096 kB above VmSize. statusFile(200)
    // gives VmSize 204800 kB and the default VmData 51200 kB.
    return "Name:\tostrimel\nVmPeak:\t" + std::to_string(vmSizeMiB * 1024 + 4096) + " kB\nVmSize:\t" +
           std::to_string(vmSizeMiB * 1024) + " kB\nVmRSS:\t   20480 kB\nVmData:\t" + std::to_string(vmDataMiB * 1024) +
           " kB\nVmStk:\t     132 kB\n";
}

// A soft limit, in bytes, that leaves usedMiB mapped and, halved, room for
// four workers of kPerWorker and their thread stacks, less shortBytes.
std::string roomForFour(uint64_t usedMiB, uint64_t shortBytes) {
    // The room above usedMiB is doubled because the count halves it. It is multiplied by four for
    // four workers, each costing kPerWorker plus programThreadReservation(). With shortBytes of 2,
    // halving leaves one byte less than four workers need, so the cases expect three; with 0 they
    // expect exactly four.
    return std::to_string(usedMiB * kMiB + 2 * 4 * (kPerWorker + programThreadReservation()) - shortBytes);
}

// Entries of a fake proc/self/fd for the descriptor numbers given.
Files openDescriptors(std::initializer_list<int> numbers) {
    Files files;
    // Only the entry names matter, so each file is empty. The numbers need not be contiguous, as
    // the case with 251 and 1000 shows.
    for (const int number : numbers) files.push_back({"proc/self/fd/" + std::to_string(number), ""});
    return files;
}

// files is taken by value, so the caller's list is copied and more is appended to the copy.
Files joined(Files files, const Files& more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

// The folder path below root, made with its parents.
void makeParents(const std::string& root, const std::string& path) {
    // The search starts one past root's length, which skips root's own slashes and the slash
    // joining it to path, so only folders below root are made. The part after the last slash is
    // the file and is not made. mkdir's result is ignored, so a folder that already exists is no
    // error.
    for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0777);
    }
}

// Writes each file below root, with the folders it needs.
void layOut(const std::string& root, const Files& files) {
    // Parents are made before each write, so a file nested several folders deep, like
    // sys/fs/cgroup/outer/inner/cpu.max, needs no separate folder entries.
    for (const auto& file : files) {
        const std::string path = root + "/" + file.first;
        makeParents(root, path);
        writeFileBytes(path, file.second);
    }
}

// Sets the soft limit of resource; false when it cannot be set.
bool setSoftLimit(int resource, rlim_t bytes) {
    // Only rlim_cur changes, and the hard limit read by getrlimit goes back unchanged. setrlimit
    // therefore fails, and this returns false, when bytes exceeds that hard limit.
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return false;
    limit.rlim_cur = bytes;
    return setrlimit(resource, &limit) == 0;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer; Clang is checked through __has_feature.
// Any other compiler counts as not sanitized.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// One worker-count case: files laid out under a fresh root, affinity passed as the CPUs the
// process may run on, and expected as the count batchWorkersWithin must return.
struct CountCase {
    const char* name;
    Files files;
    int affinity;
    int expected;
};

// Each case expects the smallest of the affinity, the cap kMaxBatchWorkers, the CPU quota, and
// what each memory, descriptor and mapping limit allows. Every expected count is at least one,
// even with zero affinity or usage above a limit.
TEST(WorkerCount, SmallestOfCoresQuotaAndMemory) {
    const std::string v2Root = "sys/fs/cgroup/";
    const std::string v1Cpu = "sys/fs/cgroup/cpu,cpuacct/";
    const std::string v1Memory = "sys/fs/cgroup/memory/";
    // cpu.max "200000 100000" is a quota of two periods, so two CPUs; the v1 quota 150000 over
    // 100000 is 1.5 and rounds up to 2. In nested cgroups the smaller quota wins: outer 3 against
    // inner max gives 3, and outer 3 against inner 1 gives 1. A cgroup path not below the mount,
    // without a leading slash, or climbing with /../ falls back to the mount point's own files.
    // The mountinfo escape \040 names the folder "my cgroup".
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
        {"a MemAvailable too large for bytes: no limit from it",
         {{"proc/meminfo", "MemAvailable: 18014398509686784 kB\n"}}, 8, 8},
        {"a cgroup path without a leading /: the mount point's files",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::foo\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "cpu.max", "200000 100000\n"}},
         8, 2},
        {"a cgroup path outside the namespace: the mount point's files, nothing beside the mount",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/../outside\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "cpu.max", "300000 100000\n"}, {"sys/fs/outside/cpu.max", "100000 100000\n"}},
         8, 3},
        {"v2 page cache is not used memory",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/memory.max", mib(800) + "\n"}, {v2Root + "app/memory.current", mib(750) + "\n"},
          {v2Root + "app/memory.stat",
           "anon " + mib(50) + "\nfile " + mib(700) + "\nactive_file " + mib(100) + "\ninactive_file " + mib(600) + "\n"}},
         8, 3},
        {"v2 cache above the usage: no usage",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/memory.max", mib(800) + "\n"}, {v2Root + "app/memory.current", mib(100) + "\n"},
          {v2Root + "app/memory.stat", "inactive_file " + mib(300) + "\n"}},
         8, 4},
        {"v1 page cache is not used memory: the hierarchical total",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", mib(700) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(690) + "\n"},
          {v1Memory + "job/memory.stat", "cache " + mib(620) + "\ninactive_file " + mib(10) +
                                             "\ntotal_cache " + mib(620) + "\ntotal_inactive_file " + mib(600) + "\n"}},
         8, 3},
        {"v2 warm cache: active file pages are reclaimed too",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/memory.max", mib(800) + "\n"}, {v2Root + "app/memory.current", mib(750) + "\n"},
          {v2Root + "app/memory.stat", "anon " + mib(50) + "\nfile " + mib(700) + "\nactive_file " + mib(500) +
                                           "\ninactive_file " + mib(200) + "\nfile_dirty 0\nfile_writeback 0\n"}},
         8, 3},
        {"v2 dirty and writeback file pages must be written first: used",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {v2Root + "app/memory.max", mib(800) + "\n"}, {v2Root + "app/memory.current", mib(750) + "\n"},
          {v2Root + "app/memory.stat", "anon " + mib(50) + "\nactive_file " + mib(300) + "\ninactive_file " +
                                           mib(400) + "\nfile_dirty " + mib(300) + "\nfile_writeback " + mib(100) + "\n"}},
         8, 1},
        {"v1 warm cache: the hierarchical active and inactive file pages",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", mib(900) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(890) + "\n"},
          {v1Memory + "job/memory.stat", "active_file " + mib(5) + "\ninactive_file " + mib(5) + "\ntotal_rss " +
                                             mib(190) + "\ntotal_inactive_file " + mib(100) + "\ntotal_active_file " +
                                             mib(600) + "\ntotal_dirty 0\ntotal_writeback 0\n"}},
         8, 3},
        {"v1 dirty and writeback file pages: used",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", mib(900) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(890) + "\n"},
          {v1Memory + "job/memory.stat", "total_inactive_file " + mib(300) + "\ntotal_active_file " + mib(400) +
                                             "\ntotal_dirty " + mib(100) + "\ntotal_writeback " + mib(150) + "\n"}},
         8, 2},
        {"v1 under pressure: anonymous and shared memory are used, even where the cache counts them",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", mib(900) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(890) + "\n"},
          {v1Memory + "job/memory.stat", "total_cache " + mib(490) + "\ntotal_rss " + mib(400) + "\ntotal_shmem " +
                                             mib(290) + "\ntotal_inactive_file " + mib(100) + "\ntotal_active_file " +
                                             mib(100) + "\ntotal_dirty 0\n"}},
         8, 1},
        // Each worker's stack reserves programThreadReservation(), whatever
        // the stack limit: a limit of 128 KiB, 56 MiB or none counts the same.
        {"address space: half the soft limit less VmSize holds four workers with their stacks",
         {{"proc/meminfo", kLargeMeminfo},
          {"proc/self/limits", limitsFile({{"Max address space", roomForFour(200, 0)}, {"Max stack size", "unlimited"}})},
          {"proc/self/status", statusFile(200)}},
         8, 4},
        {"address space one byte short of four workers under a 128 KiB stack limit",
         {{"proc/meminfo", kLargeMeminfo},
          {"proc/self/limits", limitsFile({{"Max address space", roomForFour(200, 2)}, {"Max stack size", "131072"}})},
          {"proc/self/status", statusFile(200)}},
         8, 3},
        {"address space for four workers under a 56 MiB stack limit",
         {{"proc/meminfo", kLargeMeminfo},
          {"proc/self/limits", limitsFile({{"Max address space", roomForFour(200, 0)}, {"Max stack size", mib(56)}})},
          {"proc/self/status", statusFile(200)}},
         8, 4},
        {"address space unlimited: no limit from it",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/limits", limitsFile({})},
          {"proc/self/status", statusFile(100000)}},
         8, 8},
        {"mapped beyond the address-space limit: one",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/limits", limitsFile({{"Max address space", mib(1000)}})},
          {"proc/self/status", statusFile(1200)}},
         8, 1},
        {"data one byte short of four workers under a 128 KiB stack limit",
         {{"proc/meminfo", kLargeMeminfo},
          {"proc/self/limits", limitsFile({{"Max data size", roomForFour(200, 2)}, {"Max stack size", "131072"}})},
          {"proc/self/status", statusFile(/*vmSizeMiB=*/5000, /*vmDataMiB=*/200)}},
         8, 3},
        {"data for four workers under a 56 MiB stack limit",
         {{"proc/meminfo", kLargeMeminfo},
          {"proc/self/limits", limitsFile({{"Max data size", roomForFour(200, 0)}, {"Max stack size", mib(56)}})},
          {"proc/self/status", statusFile(/*vmSizeMiB=*/5000, /*vmDataMiB=*/200)}},
         8, 4},
        {"data tighter than the address space",
         {{"proc/meminfo", kLargeMeminfo},
          {"proc/self/limits", limitsFile({{"Max address space", mib(4000)}, {"Max data size", mib(1000)}})},
          {"proc/self/status", statusFile(/*vmSizeMiB=*/200, /*vmDataMiB=*/450)}},
         8, 2},
        {"data used beyond the data limit: one",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/limits", limitsFile({{"Max data size", mib(1000)}})},
          {"proc/self/status", statusFile(/*vmSizeMiB=*/200, /*vmDataMiB=*/1100)}},
         8, 1},
        {"descriptors: 13 allowed and 11 open leave one worker",
         joined({{"proc/meminfo", kLargeMeminfo}, {"proc/self/limits", limitsFile({{"Max open files", "13"}})}},
                openDescriptors({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})),
         8, 1},
        {"descriptors: 3 a worker after one for the program's thread",
         joined({{"proc/meminfo", kLargeMeminfo}, {"proc/self/limits", limitsFile({{"Max open files", "21"}})}},
                openDescriptors({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})),
         8, 3},
        {"descriptors numbered above the limit take no number below it",
         joined({{"proc/meminfo", kLargeMeminfo}, {"proc/self/limits", limitsFile({{"Max open files", "21"}})}},
                openDescriptors({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 251, 1000})),
         8, 3},
        {"descriptors that cannot be listed: the limit alone",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/limits", limitsFile({{"Max open files", "13"}})}}, 8, 4},
    };
    // A fresh TempFolder per case keeps one case's files from showing up in the next.
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        layOut(root.path, c.files);
        // Cases that subtract page cache: v2 current 750 MiB, with active_file 300 and
        // inactive_file 400 less dirty 300 and writeback 100, counts 450 MiB used. That leaves
        // 350, halved to 175, so one worker. The v1 pressure case expects one, which matches 890
        // less its 200 MiB of total file pages rather than less total_cache's 490.
        EXPECT_EQ(batchWorkersWithin(root.path, c.affinity, kPerWorker), c.expected);
        // The same count must come out whether or not the root ends in a slash.
        EXPECT_EQ(batchWorkersWithin(root.path + "/", c.affinity, kPerWorker), c.expected);
    }
}

// Like CountCase but for memoryLeftWithin: the room in bytes, or kNoLimit when no file limits it.
struct LeftCase {
    const char* name;
    Files files;
    uint64_t expected;  // bytes
};

// memoryLeftWithin gives the room itself, neither halved nor less a thread stack. The
// address-space case is 1000 MiB less VmSize 200, so 800 MiB, where the worker count would halve
// it first.
TEST(MemoryLeft, SmallestOfWhatEachLimitLeaves) {
    const std::string v1Memory = "sys/fs/cgroup/memory/";
    const std::string v1WarmCache = "total_rss " + mib(190) + "\ntotal_inactive_file " + mib(100) +
                                    "\ntotal_active_file " + mib(600) + "\ntotal_dirty 0\n";
    // Worked values: 409600 kB of MemAvailable is 400 MiB. The v1 warm cache leaves 900 less (890
    // less 600 active and 100 inactive), so 710 MiB. A VmSize above the limit gives 0 rather than
    // wrapping. With several limits the smallest wins: min(400, 710, 550) is 400 MiB.
    const std::vector<LeftCase> cases = {
        {"nothing limits", {}, kNoLimit},
        {"MemAvailable", {{"proc/meminfo", "MemTotal: 2097152 kB\nMemAvailable: 409600 kB\n"}}, 400 * kMiB},
        {"a cgroup with a warm cache: its limit less the working set",
         {{"proc/meminfo", kLargeMeminfo}, {"proc/self/cgroup", kV1Cgroup}, {"proc/self/mountinfo", kV1Mounts},
          {v1Memory + "job/memory.limit_in_bytes", mib(900) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(890) + "\n"}, {v1Memory + "job/memory.stat", v1WarmCache}},
         710 * kMiB},
        {"a v2 cgroup's dirty pages are used",
         {{"proc/self/cgroup", "0::/app\n"}, {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/app/memory.max", mib(800) + "\n"}, {"sys/fs/cgroup/app/memory.current", mib(750) + "\n"},
          {"sys/fs/cgroup/app/memory.stat", "active_file " + mib(300) + "\ninactive_file " + mib(400) +
                                                "\nfile_dirty " + mib(300) + "\nfile_writeback " + mib(100) + "\n"}},
         350 * kMiB},
        {"address space: the soft limit less VmSize, not halved, no stack",
         {{"proc/self/limits", limitsFile({{"Max address space", mib(1000)}})}, {"proc/self/status", statusFile(200)}},
         800 * kMiB},
        {"data tighter than the address space: the soft limit less VmData",
         {{"proc/self/limits", limitsFile({{"Max address space", mib(4000)}, {"Max data size", mib(1000)}})},
          {"proc/self/status", statusFile(/*vmSizeMiB=*/200, /*vmDataMiB=*/450)}},
         550 * kMiB},
        {"more mapped than the address-space limit: nothing",
         {{"proc/self/limits", limitsFile({{"Max address space", mib(1000)}})}, {"proc/self/status", statusFile(1200)}},
         0},
        {"MemAvailable below the cgroup's and the data limit's room",
         {{"proc/meminfo", "MemAvailable: 409600 kB\n"}, {"proc/self/cgroup", kV1Cgroup},
          {"proc/self/mountinfo", kV1Mounts}, {v1Memory + "job/memory.limit_in_bytes", mib(900) + "\n"},
          {v1Memory + "job/memory.usage_in_bytes", mib(890) + "\n"}, {v1Memory + "job/memory.stat", v1WarmCache},
          {"proc/self/limits", limitsFile({{"Max data size", mib(1000)}})},
          {"proc/self/status", statusFile(/*vmSizeMiB=*/200, /*vmDataMiB=*/450)}},
         400 * kMiB},
    };
    for (const LeftCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        layOut(root.path, c.files);
        // Compared exactly, so "nothing limits" must come out as kNoLimit itself, not merely as a
        // large value.
        EXPECT_EQ(memoryLeftWithin(root.path), c.expected);
    }
}

// A look at the cgroups that fails for want of descriptors keeps nothing:
// once descriptors are free again the cgroup's limit counts. Kept from the
// first look instead, the run would go on as if no cgroup limited it.
TEST(MemoryLeft, ALookOutOfDescriptorsIsNotKept) {
    // The cgroup room here is the 900 MiB limit less 300 MiB usage, so 600 MiB. That is far below
    // kLargeMeminfo's MemAvailable, so a result of 600 shows the cgroup was read.
    TempFolder root;
    const std::string v1Memory = "sys/fs/cgroup/memory/";
    layOut(root.path, {{"proc/meminfo", kLargeMeminfo},
                       {"proc/self/cgroup", kV1Cgroup},
                       {"proc/self/mountinfo", kV1Mounts},
                       {v1Memory + "job/memory.limit_in_bytes", mib(900) + "\n"},
                       {v1Memory + "job/memory.usage_in_bytes", mib(300) + "\n"}});
    // In a child, so the lowered limit does not stay on the test process.
    const std::string answer = textFromChild([&root] {
        rlimit descriptors{};
        // The current soft and hard limits, put back after the starved call.
        getrlimit(RLIMIT_NOFILE, &descriptors);
        // No descriptor number is left free below the soft limit.
        leaveSpareDescriptors(/*spare=*/0);
        // With no descriptor free, even meminfo cannot be opened, so the expected result is
        // kNoLimit.
        const uint64_t starved = memoryLeftKeeping(root.path);
        setrlimit(RLIMIT_NOFILE, &descriptors);
        // With descriptors restored, the look must be made afresh and find 600 MiB.
        const uint64_t again = memoryLeftKeeping(root.path);
        // A further call must keep the 600 MiB of the good look.
        const uint64_t kept = memoryLeftKeeping(root.path);
        // starved == kNoLimit prints as 1, and the byte counts print in MiB.
        return std::to_string(starved == kNoLimit) + " " + std::to_string(again / kMiB) + " " +
               std::to_string(kept / kMiB);
    });
    EXPECT_EQ(answer, "1 600 600");
}

// One real rlimit, and the proc/self/status line whose size that limit is measured against.
struct RealLimitCase {
    const char* name;
    int resource;
    const char* statusLine;  // what the limit counts, in proc/self/status
};

// Sets a real soft limit just 600 MiB above current use, then checks that the count drops and that
// memoryLeft reports about that room.
TEST(WorkerCount, RealMappingLimits) {
    const std::vector<RealLimitCase> cases = {
        {"address space against VmSize", RLIMIT_AS, "VmSize"},
        // Each worker's thread stack counts against it as well.
        {"data against VmData", RLIMIT_DATA, "VmData"},
    };
    for (const RealLimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child, so the limit does not stay on the test process.
        const std::string answer = textFromChild([&c] {
            rlimit limit{};
            // Raising the soft limit to the hard one first gives the unlimited count as much room
            // as the hard limit allows. If either call fails, the case is skipped.
            if (getrlimit(c.resource, &limit) != 0 || !setSoftLimit(c.resource, limit.rlim_max)) {
                return std::string("no limit");
            }
            // Both calls pass the same arguments, so only the soft limit differs between the two
            // counts.
            const int unlimited = defaultBatchWorkers(3840, 2160);
            // With fewer than two workers even unlimited, a tighter limit cannot show a smaller
            // count.
            if (unlimited < 2) return std::string("one");
            const uint64_t used = statusBytes(c.statusLine);
            // A result of 0 is taken as an unreadable status line. The new soft limit sits 600 MiB
            // above current use, the room the checks below expect.
            if (used == 0 || !setSoftLimit(c.resource, used + 600 * kMiB)) return std::string("no limit");
            return std::to_string(unlimited) + " " + std::to_string(defaultBatchWorkers(3840, 2160)) + " " +
                   std::to_string(memoryLeft() / kMiB);
        });
        if (answer == "one") GTEST_SKIP() << "a single worker fits this machine even without a limit";
        if (answer == "no limit") GTEST_SKIP() << "the limit cannot be set here";
        int unlimited = 0;
        int limited = 0;
        unsigned long long leftMiB = 0;
        // The child must answer with three numbers; any other text fails here and is printed.
        ASSERT_EQ(sscanf(answer.c_str(), "%d %d %llu", &unlimited, &limited, &leftMiB), 3) << answer;
        // 600 MiB of room must cut the count below the unlimited one, but never to zero.
        EXPECT_LT(limited, unlimited);
        EXPECT_GE(limited, 1);
        // What the reads of the limits files mapped meanwhile is gone from the room.
        EXPECT_LE(leftMiB, 600u);
        // Up to 40 MiB may have been mapped between setting the limit and memoryLeft's read, so
        // anything from 560 to 600 MiB passes.
        EXPECT_GE(leftMiB, 560u);
    }
}

// One descriptor case: how many numbers to leave free, and the count expected then.
struct DescriptorCase {
    const char* name;
    int spare;    // descriptor numbers left free below the soft limit
    int workers;  // the count, where the cores and the memory allow as many
};

TEST(WorkerCount, RealDescriptorLimit) {
    // The count under the test process's own descriptor limit. Each expected count is capped by
    // it, since cores or memory may allow fewer workers.
    const int unlimited = defaultBatchWorkers(64, 64);
    if (unlimited < 2) GTEST_SKIP() << "one worker on this machine even without a descriptor limit";
    const std::vector<DescriptorCase> cases = {
        // What a one-CPU batch needs, and no more than it can have.
        {"two free: one worker", 2, 1},
        // One kept for the program's thread, three for each worker; the
        // folder listing's own descriptor is not counted as open.
        {"seven free: two workers", 7, 2},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = textFromChild([&c] {
            // Done in a child, so the lowered descriptor limit ends with it.
            leaveSpareDescriptors(c.spare);
            return std::to_string(defaultBatchWorkers(64, 64));
        });
        // With two free, one goes to the program's thread and the one left still yields the
        // minimum of one worker. With seven free, one goes to the thread and six make two workers
        // of three each.
        EXPECT_EQ(answer, std::to_string(std::min(c.workers, unlimited)));
    }
}

// An allocation failure while reading cgroup files must drop every memory limit, leave the
// affinity, and let no exception out.
TEST(WorkerCount, FailedAllocationGivesTheCpus) {
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator aborts instead of throwing under RLIMIT_AS";
    // Without the failure, MemAvailable alone would allow one worker; a
    // mountinfo far larger than the address space left makes reading it fail.
    TempFolder root;
    // mountinfo's folder is made by hand because the file is grown with truncate rather than laid
    // out from a list.
    const std::string mountinfo = root.path + "/proc/self/mountinfo";
    makeParents(root.path, mountinfo);
    writeFileBytes(root.path + "/proc/self/cgroup", "0::/app\n");
    // 102400 kB is 100 MiB of MemAvailable; halved, it is less than one kPerWorker.
    writeFileBytes(root.path + "/proc/meminfo", "MemAvailable: 102400 kB\n");
    writeFileBytes(mountinfo, "");
    // truncate grows the empty file to 512 MiB without writing data. Where that fails, the case
    // cannot be set up and is skipped.
    if (truncate(mountinfo.c_str(), static_cast<off_t>(512 * kMiB)) != 0) GTEST_SKIP() << "no sparse file here";
    const std::string answer = textFromChild([&root] {
        const uint64_t vmSize = mappedBytes();
        // Leaves only 64 MiB of address space above the current mapping, far less than the 512 MiB
        // mountinfo.
        if (vmSize == 0 || !setSoftLimit(RLIMIT_AS, vmSize + 64 * kMiB)) return std::string("no limit");
        try {
            // The expected 5 is the affinity itself. Neither MemAvailable's single worker nor any
            // other memory limit may remain once the read fails.
            return std::to_string(batchWorkersWithin(root.path, /*affinityCpus=*/5, kPerWorker));
        } catch (...) {
            return std::string("an exception came out");
        }
    });
    if (answer == "no limit") GTEST_SKIP() << "the address-space limit cannot be set here";
    EXPECT_EQ(answer, "5");
}

}  // namespace

#include "workflow/worker_count.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "workflow/batch_scheduler.h"

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

// cgroup v1 says "no memory limit" with the largest page-aligned 64-bit value
// (9223372036854771712 here); anything from 2^62 on is no real limit.
constexpr uint64_t kV1NoMemoryLimit = uint64_t{1} << 62;

// A worker thread's stack reservation when RLIMIT_STACK is unlimited or cannot
// be read: the common 8 MiB default, more than glibc's own 2 MiB fallback, so
// the count errs towards fewer workers.
constexpr int64_t kDefaultStackBytes = int64_t{8} << 20;

// Where one cgroup hierarchy is mounted and the process's place in it.
struct CgroupPlace {
    bool found = false;
    std::string mountRoot;    // the hierarchy's folder that the mount shows (mountinfo field 4)
    std::string mountPoint;   // where it is mounted, without the system root
    std::string processPath;  // the process's cgroup in the hierarchy (proc/self/cgroup)
};

bool readText(const std::string& path, std::string& text) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    text.clear();
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

// The first whitespace-separated word of path's contents.
bool readWord(const std::string& path, std::string& word) {
    std::string text;
    if (!readText(path, text)) return false;
    std::istringstream in(text);
    return static_cast<bool>(in >> word);
}

bool parseInt(const std::string& word, int64_t& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = strtoll(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    value = parsed;
    return true;
}

bool readInt(const std::string& path, int64_t& value) {
    std::string word;
    return readWord(path, word) && parseInt(word, value);
}

// The count that follows name on the first "name N ..." line of a file's text
// (meminfo and status as "Name: N kB", memory.stat as "name N"), or -1 when
// there is no such line or its value is not a count.
int64_t lineValue(const std::string& text, const std::string& name) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string word;
        std::string value;
        int64_t parsed = 0;
        if (in >> word >> value && word == name) return parseInt(value, parsed) && parsed >= 0 ? parsed : -1;
    }
    return -1;
}

// A count of KiB in bytes; -1 for -1 or a count too large for bytes.
int64_t kibBytes(int64_t kib) { return kib >= 0 && kib <= kNoLimit / 1024 ? kib * 1024 : -1; }

// The soft column of proc/self/limits's line for limitName ("Max address
// space", "Max stack size"), or kNoLimit for "unlimited", a missing line or a
// value that is not a count of bytes.
int64_t softLimit(const std::string& limitsText, const std::string& limitName) {
    std::istringstream lines(limitsText);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, limitName.size(), limitName) != 0 || line.size() == limitName.size() ||
            line[limitName.size()] != ' ') {
            continue;
        }
        std::istringstream in(line.substr(limitName.size()));
        std::string soft;
        int64_t bytes = 0;
        if (in >> soft && soft != "unlimited" && parseInt(soft, bytes) && bytes >= 0) return bytes;
        return kNoLimit;
    }
    return kNoLimit;
}

bool hasToken(const std::string& list, const std::string& token) {
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == token) return true;
    }
    return false;
}

// mountinfo writes space, tab, newline and backslash in paths as \ and three
// octal digits.
std::string unescapeMountPath(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                path += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

// The process's cgroup v2 place and its v1 places of the cpu and memory
// controllers.
struct CgroupPlaces {
    CgroupPlace unified;
    CgroupPlace cpu;
    CgroupPlace memory;
};

CgroupPlaces findCgroups(const std::string& root) {
    CgroupPlaces places;
    std::string text;
    if (!readText(root + "/proc/self/cgroup", text)) return places;
    std::string v2Path;
    std::string cpuPath;
    std::string memoryPath;
    bool hasV2 = false;
    std::istringstream lines(text);
    std::string line;
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    while (std::getline(lines, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            hasV2 = true;
            v2Path = path;
        }
        if (hasToken(controllers, "cpu")) cpuPath = path;
        if (hasToken(controllers, "memory")) memoryPath = path;
    }

    if (!readText(root + "/proc/self/mountinfo", text)) return places;
    lines.clear();
    lines.str(text);
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word) fields.push_back(word);
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 2) continue;
        const std::string type = *(dash + 1);
        const std::string options = fields.end() - dash >= 4 ? *(dash + 3) : "";
        CgroupPlace place;
        place.found = true;
        place.mountRoot = unescapeMountPath(fields[3]);
        place.mountPoint = unescapeMountPath(fields[4]);
        if (type == "cgroup2" && hasV2 && !places.unified.found) {
            place.processPath = v2Path;
            places.unified = place;
        } else if (type == "cgroup") {
            if (hasToken(options, "cpu") && !cpuPath.empty() && !places.cpu.found) {
                place.processPath = cpuPath;
                places.cpu = place;
            }
            if (hasToken(options, "memory") && !memoryPath.empty() && !places.memory.found) {
                place.processPath = memoryPath;
                places.memory = place;
            }
        }
    }
    return places;
}

// Whether a cgroup path names a place inside the hierarchy: absolute and
// without a ".." step. The kernel shows a cgroup outside the reader's cgroup
// namespace as "/../..."; such a path, or a malformed one, must not lead out
// of the mount into other folders.
bool isPlaceInHierarchy(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::istringstream steps(path);
    std::string step;
    while (std::getline(steps, step, '/')) {
        if (step == "..") return false;
    }
    return true;
}

// The folders of the process's cgroup and its ancestors up to the mount
// point, deepest first, with the system root in front.
std::vector<std::string> cgroupLevels(const std::string& root, const CgroupPlace& place) {
    std::vector<std::string> levels;
    if (!place.found) return levels;
    std::string below;
    const std::string& mountRoot = place.mountRoot;
    const std::string& path = place.processPath;
    if (!isPlaceInHierarchy(path)) {
        // Counts as the mount point itself, like a path outside the mount's root.
    } else if (mountRoot == "/") {
        below = path;
    } else if (path.compare(0, mountRoot.size(), mountRoot) == 0 &&
               (path.size() == mountRoot.size() || path[mountRoot.size()] == '/')) {
        below = path.substr(mountRoot.size());
    }
    std::string mountPoint = root + place.mountPoint;
    while (mountPoint.size() > 1 && mountPoint.back() == '/') mountPoint.pop_back();
    while (!below.empty() && below.back() == '/') below.pop_back();
    for (;;) {
        levels.push_back(mountPoint + below);
        if (below.empty()) break;
        const size_t slash = below.rfind('/');
        below.erase(slash == std::string::npos ? 0 : slash);
    }
    return levels;
}

int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

int64_t cpuQuota(const std::string& root, const CgroupPlaces& places) {
    int64_t cpus = kNoLimit;
    for (const std::string& level : cgroupLevels(root, places.unified)) {
        // "max 100000" or "<quota> <period>".
        std::string text;
        if (!readText(level + "/cpu.max", text)) continue;
        std::istringstream in(text);
        std::string quotaWord;
        std::string periodWord = "100000";
        in >> quotaWord >> periodWord;
        int64_t quota = 0;
        int64_t period = 0;
        if (parseInt(quotaWord, quota) && parseInt(periodWord, period) && quota > 0 && period > 0) {
            cpus = std::min(cpus, ceilDiv(quota, period));
        }
    }
    for (const std::string& level : cgroupLevels(root, places.cpu)) {
        int64_t quota = 0;
        int64_t period = 0;
        if (readInt(level + "/cpu.cfs_quota_us", quota) && readInt(level + "/cpu.cfs_period_us", period) &&
            quota > 0 && period > 0) {
            cpus = std::min(cpus, ceilDiv(quota, period));
        }
    }
    return cpus;
}

// Limit less the cgroup's working set, 0 when that is over it. The working
// set is the usage of usageFile less the inactive file cache that the
// statLine of the memory.stat beside it counts, never below 0, as container
// runtimes count it: the usage includes page cache the kernel reclaims
// before it refuses memory, such as the outputs just written. A usage that
// cannot be read counts as none; a memory.stat or line that cannot be read,
// as no cache.
int64_t leftUnder(int64_t limit, const std::string& level, const std::string& usageFile, const std::string& statLine) {
    int64_t usage = 0;
    if (!readInt(level + "/" + usageFile, usage) || usage < 0) usage = 0;
    std::string stat;
    if (readText(level + "/memory.stat", stat)) {
        const int64_t inactiveFile = lineValue(stat, statLine);
        if (inactiveFile > 0) usage = inactiveFile < usage ? usage - inactiveFile : 0;
    }
    return limit > usage ? limit - usage : 0;
}

int64_t memoryAvailable(const std::string& root, const CgroupPlaces& places) {
    int64_t available = kNoLimit;
    std::string text;
    if (readText(root + "/proc/meminfo", text)) {
        const int64_t bytes = kibBytes(lineValue(text, "MemAvailable:"));
        if (bytes >= 0) available = std::min(available, bytes);
    }
    for (const std::string& level : cgroupLevels(root, places.unified)) {
        int64_t limit = 0;
        std::string word;
        if (readWord(level + "/memory.max", word) && parseInt(word, limit) && limit >= 0) {
            available = std::min(available, leftUnder(limit, level, "memory.current", "inactive_file"));
        }
    }
    for (const std::string& level : cgroupLevels(root, places.memory)) {
        int64_t limit = 0;
        if (readInt(level + "/memory.limit_in_bytes", limit) && limit >= 0 &&
            static_cast<uint64_t>(limit) < kV1NoMemoryLimit) {
            // usage_in_bytes counts the cgroup's children too, so the cache is
            // the hierarchical total_inactive_file, not inactive_file.
            available = std::min(available, leftUnder(limit, level, "memory.usage_in_bytes", "total_inactive_file"));
        }
    }
    return available;
}

// The workers of perWorkerBytes each, plus their thread's stack reservation
// (the soft RLIMIT_STACK, kDefaultStackBytes when unlimited or unknown), that
// fit in half the address space the soft RLIMIT_AS leaves above what the
// process has mapped (VmSize); kNoLimit without such a limit. Every worker
// maps its buffers and its stack inside the same RLIMIT_AS, so there the
// memory free in the system is no bound at all.
int64_t addressSpaceWorkers(const std::string& root, uint64_t perWorkerBytes) {
    std::string limits;
    if (!readText(root + "/proc/self/limits", limits)) return kNoLimit;
    const int64_t addressSpace = softLimit(limits, "Max address space");
    if (addressSpace == kNoLimit) return kNoLimit;
    int64_t stack = softLimit(limits, "Max stack size");
    if (stack == kNoLimit) stack = kDefaultStackBytes;
    int64_t mapped = 0;
    std::string status;
    if (readText(root + "/proc/self/status", status)) mapped = std::max<int64_t>(kibBytes(lineValue(status, "VmSize:")), 0);
    const uint64_t room = static_cast<uint64_t>(addressSpace > mapped ? addressSpace - mapped : 0);
    if (perWorkerBytes > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(stack)) return 0;
    const uint64_t perWorker = perWorkerBytes + static_cast<uint64_t>(stack);
    if (perWorker == 0) return kNoLimit;
    return static_cast<int64_t>(room / 2 / perWorker);
}

int clampWorkers(int64_t workers) {
    return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(workers, kMaxBatchWorkers)));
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
    // The count is asked for after the user's Enter, with nothing around it to
    // catch: a short string allocation or a surprise in a file must cost the
    // limits, not the run.
    try {
        std::string root = systemRoot;
        while (!root.empty() && root.back() == '/') root.pop_back();
        const CgroupPlaces places = findCgroups(root);
        int64_t workers = std::max(affinityCpus, 1);
        workers = std::min(workers, cpuQuota(root, places));
        const int64_t available = memoryAvailable(root, places);
        if (available != kNoLimit && perWorkerBytes > 0) {
            workers = std::min<int64_t>(workers, static_cast<int64_t>(static_cast<uint64_t>(available) / 2 / perWorkerBytes));
        }
        workers = std::min(workers, addressSpaceWorkers(root, perWorkerBytes));
        return clampWorkers(workers);
    } catch (...) {
        return clampWorkers(affinityCpus);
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

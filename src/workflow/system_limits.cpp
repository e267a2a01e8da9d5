#include "workflow/system_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <mutex>
#include <vector>

namespace {

// cgroup v1 says "no memory limit" with the largest page-aligned 64-bit value
// (9223372036854771712 here); anything from 2^62 on is no real limit.
constexpr uint64_t kV1NoMemoryLimit = uint64_t{1} << 62;

// Where one cgroup hierarchy is mounted and the process's place in it.
struct CgroupPlace {
    bool found = false;
    std::string mountRoot;    // the hierarchy's folder that the mount shows (mountinfo field 4)
    std::string mountPoint;   // where it is mounted, without the system root
    std::string processPath;  // the process's cgroup in the hierarchy (proc/self/cgroup)
};

// The process's cgroup v2 place and its v1 places of the cpu and memory
// controllers.
struct CgroupPlaces {
    CgroupPlace unified;
    CgroupPlace cpu;
    CgroupPlace memory;
    // proc/self/cgroup and proc/self/mountinfo were both read: what was not
    // found is not there. A read that failed (no descriptor free, a failed
    // allocation of the kernel) tells nothing about the cgroups.
    bool complete = false;
};

// The file's contents in text; false (errno set) when it cannot be opened or
// read. Plain reads into a stack buffer: proc and cgroup files are small, and
// a look at the memory left is taken once per batch frame.
bool readText(const std::string& path, std::string& text) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    text.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(descriptor, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            const int error = got < 0 ? errno : 0;
            close(descriptor);
            errno = error;
            return got == 0;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The whitespace-separated word of text that starts at or after from, and
// sets from past it; empty at the end of the line or text.
std::string nextWord(const std::string& text, size_t& from) {
    while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
    const size_t start = from;
    while (from < text.size() && !isBlank(text[from])) ++from;
    return text.substr(start, from - start);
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

// A count that is not negative, as a reading.
bool parseCount(const std::string& word, uint64_t& value) {
    int64_t parsed = 0;
    if (!parseInt(word, parsed) || parsed < 0) return false;
    value = static_cast<uint64_t>(parsed);
    return true;
}

// The first word of path's contents.
bool readWord(const std::string& path, std::string& word) {
    std::string text;
    if (!readText(path, text)) return false;
    size_t at = 0;
    while (at < text.size() && isBlank(text[at])) ++at;
    word = nextWord(text, at);
    return !word.empty();
}

bool readInt(const std::string& path, int64_t& value) {
    std::string word;
    return readWord(path, word) && parseInt(word, value);
}

// The offset just past name on the first line of text that starts with name
// followed by a space or tab, or npos.
size_t afterLineName(const std::string& text, const std::string& name) {
    for (size_t line = 0; line < text.size();) {
        if (text.compare(line, name.size(), name) == 0 && line + name.size() < text.size() &&
            (text[line + name.size()] == ' ' || text[line + name.size()] == '\t')) {
            return line + name.size();
        }
        const size_t end = text.find('\n', line);
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return std::string::npos;
}

// The count that follows name on the first "name N ..." line of a file's text
// (meminfo and status as "Name: N kB", memory.stat as "name N"); false when
// there is no such line or its value is not a count.
bool lineValue(const std::string& text, const std::string& name, uint64_t& value) {
    size_t at = afterLineName(text, name);
    return at != std::string::npos && parseCount(nextWord(text, at), value);
}

// A count of KiB in bytes; false for a count too large for bytes.
bool kibBytes(uint64_t kib, uint64_t& bytes) {
    if (kib > kNoLimit / 1024) return false;
    bytes = kib * 1024;
    return true;
}

// The soft column of proc/self/limits's line for limitName ("Max address
// space", "Max open files"), or kNoLimit for "unlimited", a missing line or a
// value that is not a count.
uint64_t softLimit(const std::string& limitsText, const std::string& limitName) {
    uint64_t value = 0;
    return lineValue(limitsText, limitName, value) ? value : kNoLimit;
}

// What is left of a limit above a use, 0 when the use is over it.
uint64_t roomUnder(uint64_t limit, uint64_t used) { return limit > used ? limit - used : 0; }

bool hasToken(const std::string& list, const std::string& token) {
    for (size_t from = 0;;) {
        const size_t comma = list.find(',', from);
        if (list.compare(from, comma == std::string::npos ? std::string::npos : comma - from, token) == 0) return true;
        if (comma == std::string::npos) return false;
        from = comma + 1;
    }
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

CgroupPlaces findCgroups(const std::string& root) {
    CgroupPlaces places;
    std::string text;
    if (!readText(root + "/proc/self/cgroup", text)) return places;
    std::string v2Path;
    std::string cpuPath;
    std::string memoryPath;
    bool hasV2 = false;
    // "hierarchy-id:controllers:path"; v2 is "0::path".
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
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
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    std::vector<std::string> fields;
    for (size_t at = 0; at < text.size();) {
        fields.clear();
        for (std::string word = nextWord(text, at); !word.empty(); word = nextWord(text, at)) fields.push_back(word);
        ++at;  // past the newline
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 2) continue;
        const std::string& type = *(dash + 1);
        const std::string options = fields.end() - dash >= 4 ? *(dash + 3) : "";
        const bool unified = type == "cgroup2" && hasV2 && !places.unified.found;
        const bool cpu = type == "cgroup" && hasToken(options, "cpu") && !cpuPath.empty() && !places.cpu.found;
        const bool memory = type == "cgroup" && hasToken(options, "memory") && !memoryPath.empty() && !places.memory.found;
        if (!unified && !cpu && !memory) continue;
        CgroupPlace place;
        place.found = true;
        place.mountRoot = unescapeMountPath(fields[3]);
        place.mountPoint = unescapeMountPath(fields[4]);
        if (unified) {
            places.unified = place;
            places.unified.processPath = v2Path;
        }
        if (cpu) {
            places.cpu = place;
            places.cpu.processPath = cpuPath;
        }
        if (memory) {
            places.memory = place;
            places.memory.processPath = memoryPath;
        }
    }
    places.complete = true;
    return places;
}

// Whether a cgroup path names a place inside the hierarchy: absolute and
// without a ".." step. The kernel shows a cgroup outside the reader's cgroup
// namespace as "/../..."; such a path, or a malformed one, must not lead out
// of the mount into other folders.
bool isPlaceInHierarchy(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (size_t step = 1; step <= path.size();) {
        size_t end = path.find('/', step);
        if (end == std::string::npos) end = path.size();
        if (path.compare(step, end - step, "..") == 0) return false;
        step = end + 1;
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

uint64_t cpuQuota(const std::string& root, const CgroupPlaces& places) {
    uint64_t cpus = kNoLimit;
    const auto take = [&cpus](int64_t quota, int64_t period) {
        if (quota > 0 && period > 0) cpus = std::min(cpus, static_cast<uint64_t>(quota / period + (quota % period != 0)));
    };
    for (const std::string& level : cgroupLevels(root, places.unified)) {
        // "max 100000" or "<quota> <period>".
        std::string text;
        if (!readText(level + "/cpu.max", text)) continue;
        size_t at = 0;
        const std::string quotaWord = nextWord(text, at);
        std::string periodWord = nextWord(text, at);
        if (periodWord.empty()) periodWord = "100000";
        int64_t quota = 0;
        int64_t period = 0;
        if (parseInt(quotaWord, quota) && parseInt(periodWord, period)) take(quota, period);
    }
    for (const std::string& level : cgroupLevels(root, places.cpu)) {
        int64_t quota = 0;
        int64_t period = 0;
        if (readInt(level + "/cpu.cfs_quota_us", quota) && readInt(level + "/cpu.cfs_period_us", period)) {
            take(quota, period);
        }
    }
    return cpus;
}

// The names of one cgroup version's files and memory.stat lines.
struct MemoryFiles {
    const char* usage;
    const char* activeFile;
    const char* inactiveFile;
    const char* dirty;
    const char* writeback;
};

// v1's usage_in_bytes counts the cgroup's children too, so its stat lines are
// the hierarchical totals.
constexpr MemoryFiles kV2MemoryFiles = {"memory.current", "active_file", "inactive_file", "file_dirty", "file_writeback"};
constexpr MemoryFiles kV1MemoryFiles = {"memory.usage_in_bytes", "total_active_file", "total_inactive_file",
                                        "total_dirty", "total_writeback"};

// Limit less the working set of the cgroup in folder level, 0 when that is
// over it. The usage counts the page cache; the kernel reclaims the clean
// part of it, active or inactive, before it refuses memory (the outputs just
// written, the frames read twice), so that part is room, not use. Dirty pages
// and those under writeback must first be written, and are counted as used.
uint64_t leftUnder(uint64_t limit, const std::string& level, const MemoryFiles& names) {
    int64_t read = 0;
    uint64_t usage = readInt(level + "/" + names.usage, read) && read > 0 ? static_cast<uint64_t>(read) : 0;
    std::string stat;
    if (readText(level + "/memory.stat", stat)) {
        const auto line = [&stat](const char* name) {
            uint64_t value = 0;
            return lineValue(stat, name, value) ? value : 0;
        };
        const uint64_t fileCache = line(names.activeFile) + line(names.inactiveFile);
        const uint64_t unwritten = line(names.dirty) + line(names.writeback);
        usage = roomUnder(usage, roomUnder(fileCache, unwritten));
    }
    return roomUnder(limit, usage);
}

// The folders of the process's memory cgroups and of their ancestors up to
// each mount point, deepest first.
struct MemoryCgroupFolders {
    std::vector<std::string> unified;
    std::vector<std::string> v1;
};

MemoryCgroupFolders memoryCgroupFolders(const std::string& root, const CgroupPlaces& places) {
    return {cgroupLevels(root, places.unified), cgroupLevels(root, places.memory)};
}

uint64_t cgroupRoom(const MemoryCgroupFolders& folders) {
    uint64_t room = kNoLimit;
    for (const std::string& level : folders.unified) {
        std::string word;
        uint64_t limit = 0;
        if (readWord(level + "/memory.max", word) && parseCount(word, limit)) {
            room = std::min(room, leftUnder(limit, level, kV2MemoryFiles));
        }
    }
    for (const std::string& level : folders.v1) {
        int64_t limit = 0;
        if (readInt(level + "/memory.limit_in_bytes", limit) && limit >= 0 &&
            static_cast<uint64_t>(limit) < kV1NoMemoryLimit) {
            room = std::min(room, leftUnder(static_cast<uint64_t>(limit), level, kV1MemoryFiles));
        }
    }
    return room;
}

// A "Name: N kB" line of proc/self/status in bytes; 0 when it cannot be read.
uint64_t statusBytes(const std::string& status, const char* name) {
    uint64_t kib = 0;
    uint64_t bytes = 0;
    return lineValue(status, name, kib) && kibBytes(kib, bytes) ? bytes : 0;
}

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The descriptor numbers below limit that no open descriptor has, counted in
// the folder fdFolder that lists the open ones by number. Listing the real
// proc/self/fd takes a descriptor itself, which the listing shows as a link
// to the folder; it is closed again at once and is not counted.
uint64_t freeDescriptorsBelow(const std::string& fdFolder, uint64_t limit) {
    DIR* folder = opendir(fdFolder.c_str());
    if (folder == nullptr) return outOfDescriptors(errno) ? 0 : limit;
    const int own = dirfd(folder);
    struct stat listing;
    const bool listingKnown = fstat(own, &listing) == 0;
    uint64_t open = 0;
    while (const dirent* entry = readdir(folder)) {
        uint64_t number = 0;
        if (!parseCount(entry->d_name, number) || number >= limit) continue;
        struct stat target;
        if (static_cast<int>(number) == own && listingKnown && fstatat(own, entry->d_name, &target, 0) == 0 &&
            target.st_dev == listing.st_dev && target.st_ino == listing.st_ino) {
            continue;
        }
        ++open;
    }
    closedir(folder);
    return roomUnder(limit, open);
}

// Every reading but cpuQuota into limits, from the files below root (without
// a trailing "/") and the memory cgroup folders given; freeDescriptors only
// with withDescriptors.
void readLimits(const std::string& root, const MemoryCgroupFolders& folders, bool withDescriptors,
                SystemLimits& limits) {
    std::string text;
    uint64_t kib = 0;
    if (readText(root + "/proc/meminfo", text) && lineValue(text, "MemAvailable:", kib)) {
        kibBytes(kib, limits.memoryAvailable);
    }
    limits.cgroupRoom = cgroupRoom(folders);
    if (!readText(root + "/proc/self/limits", text)) {
        if (withDescriptors && outOfDescriptors(errno)) limits.freeDescriptors = 0;
        return;
    }
    const uint64_t addressSpace = softLimit(text, "Max address space");
    const uint64_t data = softLimit(text, "Max data size");
    const uint64_t descriptors = softLimit(text, "Max open files");
    if (addressSpace != kNoLimit || data != kNoLimit) {
        std::string status;
        if (!readText(root + "/proc/self/status", status)) status.clear();
        if (addressSpace != kNoLimit) limits.addressRoom = roomUnder(addressSpace, statusBytes(status, "VmSize:"));
        if (data != kNoLimit) limits.dataRoom = roomUnder(data, statusBytes(status, "VmData:"));
    }
    if (withDescriptors && descriptors != kNoLimit) {
        limits.freeDescriptors = freeDescriptorsBelow(root + "/proc/self/fd", descriptors);
    }
}

std::string withoutTrailingSlash(std::string root) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

uint64_t leastMemoryRoom(const SystemLimits& limits) {
    return std::min({limits.memoryAvailable, limits.cgroupRoom, limits.addressRoom, limits.dataRoom});
}

}  // namespace

SystemLimits readSystemLimits(const std::string& systemRoot, bool withCpuAndDescriptors) {
    const std::string root = withoutTrailingSlash(systemRoot);
    const CgroupPlaces places = findCgroups(root);
    SystemLimits limits;
    if (withCpuAndDescriptors) limits.cpuQuota = cpuQuota(root, places);
    readLimits(root, memoryCgroupFolders(root, places), withCpuAndDescriptors, limits);
    return limits;
}

uint64_t memoryLeftWithin(const std::string& systemRoot) noexcept {
    try {
        return leastMemoryRoom(readSystemLimits(systemRoot, /*withCpuAndDescriptors=*/false));
    } catch (...) {
        return kNoLimit;
    }
}

namespace {

// memoryLeftKeeping, or with withMappingLimits unset the least of
// memoryAvailable and cgroupRoom alone.
uint64_t leftKeeping(const std::string& systemRoot, bool withMappingLimits) noexcept {
    // Where the process's memory cgroups are, kept once a look could read
    // proc/self/cgroup and proc/self/mountinfo: mountinfo is the dearest file
    // of a look (far more so in a container with hundreds of mounts), and a
    // process seldom moves to another cgroup during a run. A look whose reads
    // failed (a first look out of descriptors) is not kept, or the whole run
    // would go on as if no cgroup limited it. The limits and the usage in
    // those folders are read at every call. A list, so that a kept entry
    // stays where it is while another root is added.
    struct KeptFolders {
        std::string root;
        MemoryCgroupFolders folders;
    };
    static std::mutex keptLock;
    static std::list<KeptFolders> kept;
    try {
        const std::string root = withoutTrailingSlash(systemRoot);
        const MemoryCgroupFolders* folders = nullptr;
        MemoryCgroupFolders unkept;
        {
            std::lock_guard<std::mutex> guard(keptLock);
            for (const KeptFolders& entry : kept) {
                if (entry.root == root) folders = &entry.folders;
            }
            if (folders == nullptr) {
                const CgroupPlaces places = findCgroups(root);
                unkept = memoryCgroupFolders(root, places);
                if (places.complete) {
                    kept.push_back({root, std::move(unkept)});
                    folders = &kept.back().folders;
                }
            }
        }
        SystemLimits limits;
        readLimits(root, folders != nullptr ? *folders : unkept, /*withDescriptors=*/false, limits);
        return withMappingLimits ? leastMemoryRoom(limits) : std::min(limits.memoryAvailable, limits.cgroupRoom);
    } catch (...) {
        return kNoLimit;
    }
}

}  // namespace

uint64_t memoryLeftKeeping(const std::string& systemRoot) noexcept {
    return leftKeeping(systemRoot, /*withMappingLimits=*/true);
}

uint64_t memoryLeft() noexcept { return memoryLeftKeeping(/*systemRoot=*/""); }

uint64_t residentMemoryLeft() noexcept { return leftKeeping(/*systemRoot=*/"", /*withMappingLimits=*/false); }

#include "frames/tiff_page.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <opencv2/imgcodecs.hpp>

#include "frames/file_window.h"
#include "frames/tiff_directory.h"

namespace {

// Adds a range, extending the last one when it starts where that one ends
// (strips are mostly stored one after the other); false when the range
// runs past the end of the file.
bool addRange(TiffPage& page, unsigned long long offset, unsigned long long bytes, unsigned long long size) {
    if (offset > size || bytes > size - offset) return false;
    if (bytes == 0) return true;
    if (!page.ranges.empty() && page.ranges.back().offset + page.ranges.back().bytes == offset) {
        page.ranges.back().bytes += bytes;
        return true;
    }
    page.ranges.push_back({offset, bytes});
    return true;
}

// Sorts the ranges and merges those that overlap or touch, then sets end
// and bytes.
void mergeRanges(TiffPage& page) {
    std::sort(page.ranges.begin(), page.ranges.end(),
              [](const FileRange& a, const FileRange& b) { return a.offset < b.offset; });
    std::vector<FileRange> merged;
    for (const FileRange& range : page.ranges) {
        if (!merged.empty() && range.offset <= merged.back().offset + merged.back().bytes) {
            FileRange& last = merged.back();
            last.bytes = std::max(last.bytes, range.offset + range.bytes - last.offset);
            continue;
        }
        merged.push_back(range);
    }
    page.ranges.swap(merged);
    page.end = page.ranges.empty() ? 0 : page.ranges.back().offset + page.ranges.back().bytes;
    page.bytes = 0;
    for (const FileRange& range : page.ranges) page.bytes += range.bytes;
}

// The strip (or tile) ranges that offsets and counts list, the offsets read
// through window and the counts through counting; false when they cannot be
// worked out.
bool addStrips(FileWindow& window, FileWindow& counting, const TiffDirectory& directory,
               const TiffDirectoryEntry& offsets, const TiffDirectoryEntry& counts, TiffPage& page,
               unsigned long long size) {
    if (offsets.count == 0 || offsets.count != counts.count || offsets.count > kMostTiffStrips) return false;
    for (uint64_t k = 0; k < offsets.count; ++k) {
        uint64_t offset = 0;
        uint64_t bytes = 0;
        if (!tiffIntegerAt(window, directory, offsets, k, offset) ||
            !tiffIntegerAt(counting, directory, counts, k, bytes) || !addRange(page, offset, bytes, size)) {
            return false;
        }
    }
    return true;
}

// The entries of a first directory that tell where its pixel data is.
struct PixelEntries {
    TiffDirectoryEntry entry[4];  // StripOffsets, StripByteCounts, TileOffsets, TileByteCounts
    bool seen[4] = {false, false, false, false};
};

int pixelEntryIndex(uint64_t tag) {
    switch (tag) {
        case 273: return 0;
        case 279: return 1;
        case 324: return 2;
        case 325: return 3;
        default: return -1;
    }
}

// The ranges of TiffPage into page; false when they cannot be worked out.
bool findRanges(FileWindow& window, FileWindow& counting, unsigned long long size, TiffPage& page) {
    unsigned char order[2] = {0, 0};
    if (!byteAt(window, 0, order[0]) || !byteAt(window, 1, order[1])) return false;
    const bool little = order[0] == 'I' && order[1] == 'I';
    if (!little && !(order[0] == 'M' && order[1] == 'M')) return false;
    uint64_t version = 0;
    if (!numberAt(window, 2, 2, little, version) || (version != 42 && version != 43)) return false;
    TiffDirectory directory;
    if (!findTiffDirectory(window, little, /*big=*/version == 43, directory)) return false;
    // The entry count, the entries and the next directory's offset.
    const unsigned long long directoryBytes =
        (directory.big ? 8 : 2) + directory.entryBytes * directory.entries + directory.wordBytes;
    if (!addRange(page, 0, directory.headerBytes, size) || !addRange(page, directory.offset, directoryBytes, size)) {
        return false;
    }
    PixelEntries pixels;
    for (uint64_t k = 0; k < directory.entries; ++k) {
        TiffDirectoryEntry entry;
        if (!tiffEntryAt(window, directory, k, entry)) return false;
        // Old-style JPEG: libtiff reads the interchange stream this tag
        // points at, which no range here holds.
        if (entry.tag == 513) return false;
        if (entry.valueBytes > static_cast<unsigned long long>(directory.wordBytes) &&
            !addRange(page, entry.valueAt, entry.valueBytes, size)) {
            return false;
        }
        const int which = pixelEntryIndex(entry.tag);
        // libtiff takes the first of a tag listed twice.
        if (which >= 0 && !pixels.seen[which]) {
            pixels.seen[which] = true;
            pixels.entry[which] = entry;
        }
    }
    bool found = false;
    for (int pair = 0; pair < 4; pair += 2) {
        if (!pixels.seen[pair]) continue;
        if (!pixels.seen[pair + 1] ||
            !addStrips(window, counting, directory, pixels.entry[pair], pixels.entry[pair + 1], page, size)) {
            return false;
        }
        found = true;
    }
    return found;
}

// Unmaps a page buffer however the decode ends, leaving errno as the decode
// left it.
struct MappedBuffer {
    void* base;
    size_t bytes;
    ~MappedBuffer() {
        const int error = errno;
        munmap(base, bytes);
        errno = error;
    }
};

// Reads range into buffer at its own offset; false with shortRead or
// readError set when the read ends early or fails.
bool readRange(int descriptor, const FileRange& range, unsigned char* buffer, bool& shortRead, int& readError) {
    unsigned long long got = 0;
    while (got < range.bytes) {
        const ssize_t n = pread(descriptor, buffer + range.offset + got, static_cast<size_t>(range.bytes - got),
                                static_cast<off_t>(range.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readError = errno;
            return false;
        }
        if (n == 0) {
            shortRead = true;
            return false;
        }
        got += static_cast<unsigned long long>(n);
    }
    return true;
}

}  // namespace

TiffPage tiffFirstPage(int descriptor, unsigned long long size) {
    TiffPage page;
    FileWindow window;
    FileWindow counting;
    openWindow(window, descriptor, size);
    openWindow(counting, descriptor, size);
    if (!findRanges(window, counting, size, page)) return TiffPage();
    mergeRanges(page);
    // imdecode takes its buffer as one row of int columns.
    if (page.end > static_cast<unsigned long long>(INT_MAX)) return TiffPage();
    return page;
}

cv::Mat decodeTiffPage(int descriptor, const TiffPage& page, bool& shortRead, int& readError) {
    shortRead = false;
    readError = 0;
    // MAP_NORESERVE: the pages between the ranges are never touched, so no
    // commit charge is taken for them.
    void* base = mmap(nullptr, static_cast<size_t>(page.end), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        errno = ENOMEM;
        return cv::Mat();
    }
    const MappedBuffer buffer = {base, static_cast<size_t>(page.end)};
    // A 4K page is some 6,000 fresh 4 KiB pages, each fault costly here;
    // huge pages fault it in a few dozen times. A huge page that a range only
    // grazes costs up to 2 MiB untouched, little beside the image.
    madvise(base, static_cast<size_t>(page.end), MADV_HUGEPAGE);
    for (const FileRange& range : page.ranges) {
        if (!readRange(descriptor, range, static_cast<unsigned char*>(base), shortRead, readError)) return cv::Mat();
    }
    const cv::Mat stream(1, static_cast<int>(page.end), CV_8U, base);
    errno = 0;
    return cv::imdecode(stream, cv::IMREAD_COLOR);
}

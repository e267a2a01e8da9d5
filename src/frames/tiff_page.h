// The bytes of a TIFF that the decode of its first page reads, so that the
// page can be decoded from memory: libtiff maps a file it opens by name
// (MAP_SHARED), and a file cut while it is decoded then kills the process
// with SIGBUS when libtiff touches a page past the new end. A page decoded
// from an anonymous copy of those bytes can only find them missing.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

// A run of a file's bytes.
struct FileRange {
    unsigned long long offset = 0;
    unsigned long long bytes = 0;
};

// What the first page of a TIFF reads, at the file's own offsets.
struct TiffPage {
    // Sorted by offset, adjacent and overlapping ones merged; empty when
    // they could not be worked out (the page is then decoded from the file).
    std::vector<FileRange> ranges;
    unsigned long long end = 0;    // the end of the furthest range
    unsigned long long bytes = 0;  // the ranges' total
};

// The most strips or tiles a first page may have for its ranges to be
// worked out: a frame of 8192 rows stored a row per strip has 8192; some
// 262,000 keep the range list under 4 MiB however scattered they are.
constexpr unsigned long long kMostTiffStrips = 1ull << 18;

// The ranges of the first page of the TIFF (classic or BigTIFF, byte order
// as its header says) open on descriptor, of size bytes: the header, the
// first directory (its entry count, entries and next-directory offset),
// every entry's values that do not fit in the entry, and the byte ranges of
// the strips (StripOffsets 273 with StripByteCounts 279) or the tiles
// (TileOffsets 324 with TileByteCounts 325), in any integer type libtiff
// takes. Empty ranges when they cannot be worked out: a directory that
// cannot be read or that libtiff refuses, offsets without byte counts or
// counts of another number, a negative value, a range past the end of the
// file or one whose end imdecode cannot take (its buffer is one row of int
// columns: 2^31 - 1 bytes at most), more than kMostTiffStrips strips, or an
// old-style JPEG's interchange data (tag 513), which libtiff reads from
// outside the strips. Reads through two windows on the caller's stack
// (128 KiB), the strip offsets and byte counts each through its own.
// std::bad_alloc of the range list propagates; no process-wide record.
TiffPage tiffFirstPage(int descriptor, unsigned long long size);

// Decodes the first page as 8-bit BGR (cv::imdecode, IMREAD_COLOR) from a
// buffer of page.end bytes holding the page's ranges at their own offsets,
// read with pread through descriptor; the buffer is an anonymous private
// mapping unmapped before the return, so the bytes between and around the
// ranges are never touched and cost no memory, while the ranges cost
// page.bytes on top of the image. A read that ends early sets shortRead, a
// read that fails sets readError (its errno); either gives an empty image
// without a decode. A mapping refused gives an empty image with errno ENOMEM.
// On return errno is what the decode left (a codec's ENOMEM tells a failed
// allocation). OpenCV exceptions propagate, the buffer unmapped first. No
// process-wide record.
cv::Mat decodeTiffPage(int descriptor, const TiffPage& page, bool& shortRead, int& readError);

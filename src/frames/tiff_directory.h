// A TIFF's first directory read as libtiff reads it, through a FileWindow:
// where it lies, and each of its entries' tag, type, count and value.
// Classic TIFF: a 4-byte directory offset at 4, a 2-byte entry count,
// 12-byte entries with 4-byte counts and values. BigTIFF (offset size 8 at
// 4): an 8-byte offset at 8, an 8-byte entry count, 20-byte entries with
// 8-byte counts and values.
#pragma once

#include <cstdint>

#include "frames/file_window.h"

// Where the first directory lies.
struct TiffDirectory {
    bool littleEndian = true;
    bool big = false;                    // BigTIFF
    unsigned long long headerBytes = 0;  // 8 (classic) or 16 (BigTIFF)
    unsigned long long offset = 0;       // file offset of the entry count
    uint64_t entries = 0;
    unsigned long long entryBytes = 0;   // 12 or 20
    int wordBytes = 0;                   // bytes of a count, a value or an offset: 4 or 8
};

// One entry of a directory.
struct TiffDirectoryEntry {
    uint64_t tag = 0;
    uint64_t type = 0;
    uint64_t count = 0;
    // Bytes of its values (count x the type's size; 0 for a type libtiff
    // does not know, whose entry it ignores), saturating, and the file
    // offset where they start: inside the entry when they fit in its value
    // word, else the offset that word holds.
    uint64_t valueBytes = 0;
    uint64_t valueAt = 0;
};

// Reads the header of a TIFF in the given byte order and finds its first
// directory; false when libtiff would refuse it: BigTIFF's offset size not
// 8 or its reserved word not 0, a file that ends first, or more than 4096
// entries.
bool findTiffDirectory(FileWindow& window, bool littleEndian, bool big, TiffDirectory& directory);

// Entry k (0 .. entries - 1) of directory; false when the file ends first.
bool tiffEntryAt(FileWindow& window, const TiffDirectory& directory, uint64_t k, TiffDirectoryEntry& entry);

// Bytes of a TIFF field type that libtiff reads as an integer (BYTE, SHORT,
// LONG, SBYTE, SSHORT, SLONG, LONG8, SLONG8), 0 for any other type;
// signedType tells the S types.
int tiffIntegerBytes(uint64_t type, bool& signedType);

// Value index (0 .. count - 1) of an entry whose type tiffIntegerBytes
// takes, in value; false when the file ends first or the value is negative
// (libtiff refuses the entry then).
bool tiffIntegerAt(FileWindow& window, const TiffDirectory& directory, const TiffDirectoryEntry& entry,
                   uint64_t index, uint64_t& value);

/*
 * Locates a TIFF's first directory and reads its entries and their integer values through a
 * FileWindow, where any read can fail when the file ends first. findTiffDirectory must run first:
 * it fills the TiffDirectory whose byte order, offset and word size tiffEntryAt and tiffIntegerAt
 * then rely on. tiffEntryAt works out where an entry's values lie, and tiffIntegerAt reads one of
 * them by index.
 */
#include "frames/tiff_directory.h"

namespace {

// Bytes of one value of a TIFF field type, 0 for a type libtiff does not
// know (it ignores such an entry and reads none of its data).
unsigned long long tiffTypeBytes(uint64_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;     // BYTE, ASCII, SBYTE, UNDEFINED
        case 3: case 8: return 2;                     // SHORT, SSHORT
        case 4: case 9: case 11: case 13: return 4;   // LONG, SLONG, FLOAT, IFD
        case 5: case 10: case 12: return 8;           // RATIONAL, SRATIONAL, DOUBLE
        case 16: case 17: case 18: return 8;          // LONG8, SLONG8, IFD8
        default: return 0;
    }
}

}  // namespace

bool findTiffDirectory(FileWindow& window, bool littleEndian, bool big, TiffDirectory& directory) {
    directory = TiffDirectory();
    directory.littleEndian = littleEndian;
    directory.big = big;
    directory.headerBytes = big ? 16 : 8;
    directory.entryBytes = big ? 20 : 12;
    directory.wordBytes = big ? 8 : 4;
    if (big) {
        uint64_t offsetBytes = 0;
        uint64_t reserved = 0;
        // BigTIFF's header holds a 2-byte offset size at 4, which must be 8, and a 2-byte reserved
        // word at 6, which must be 0.
        if (!numberAt(window, 4, 2, littleEndian, offsetBytes) || !numberAt(window, 6, 2, littleEndian, reserved) ||
            offsetBytes != 8 || reserved != 0) {
            return false;
        }
    }
    uint64_t offset = 0;
    // The first directory's offset is a word at 4 (classic) or 8 (BigTIFF); the entry count found
    // there takes 2 or 8 bytes.
    if (!numberAt(window, big ? 8 : 4, directory.wordBytes, littleEndian, offset) ||
        !numberAt(window, offset, big ? 8 : 2, littleEndian, directory.entries) || directory.entries > 4096) {
        return false;
    }
    directory.offset = offset;
    return true;
}

bool tiffEntryAt(FileWindow& window, const TiffDirectory& directory, uint64_t k, TiffDirectoryEntry& entry) {
    entry = TiffDirectoryEntry();
    const bool little = directory.littleEndian;
    // Entries follow the count; for example, classic entry 3 starts at offset + 2 + 36.
    const unsigned long long at = directory.offset + (directory.big ? 8 : 2) + directory.entryBytes * k;
    if (!numberAt(window, at, 2, little, entry.tag) || !numberAt(window, at + 2, 2, little, entry.type) ||
        !numberAt(window, at + 4, directory.wordBytes, little, entry.count)) {
        return false;
    }
    const unsigned long long typeBytes = tiffTypeBytes(entry.type);
    // A count above UINT64_MAX / typeBytes saturates instead of wrapping; an unknown type gives 0,
    // so its entry keeps its values inline.
    entry.valueBytes = typeBytes != 0 && entry.count > UINT64_MAX / typeBytes ? UINT64_MAX : entry.count * typeBytes;
    entry.valueAt = at + 4 + directory.wordBytes;
    // Values too large for the value word lie elsewhere: the word holds their offset, read over
    // valueAt.
    if (entry.valueBytes > static_cast<unsigned long long>(directory.wordBytes)) {
        return numberAt(window, entry.valueAt, directory.wordBytes, little, entry.valueAt);
    }
    return true;
}

int tiffIntegerBytes(uint64_t type, bool& signedType) {
    signedType = type == 6 || type == 8 || type == 9 || type == 17;
    switch (type) {
        case 1: case 6: return 1;
        case 3: case 8: return 2;
        case 4: case 9: return 4;
        case 16: case 17: return 8;
        default: return 0;
    }
}

bool tiffIntegerAt(FileWindow& window, const TiffDirectory& directory, const TiffDirectoryEntry& entry,
                   uint64_t index, uint64_t& value) {
    bool signedType = false;
    const int bytes = tiffIntegerBytes(entry.type, signedType);
    if (bytes == 0 || !numberAt(window, entry.valueAt + index * bytes, bytes, directory.littleEndian, value)) {
        return false;
    }
    // The top bit of the value's width, such as 0x80 for SBYTE, marks a negative signed value.
    const uint64_t signBit = 1ull << (8 * bytes - 1);
    return !(signedType && (value & signBit) != 0);
}

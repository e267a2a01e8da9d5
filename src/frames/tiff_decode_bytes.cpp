#include "frames/tiff_decode_bytes.h"

#include <algorithm>
#include <bitset>

#include "frames/saturating.h"

namespace {

// libtiff's size for the strips it cuts a single uncompressed strip into.
constexpr unsigned long long kChoppedStripBytes = 8192;

// The directory fields the decode's buffers follow, with libtiff's defaults
// for the ones left out.
struct TiffLayout {
    unsigned long long bitsPerSample = 1;
    unsigned long long compression = 1;
    unsigned long long photometric = 0;
    unsigned long long samplesPerPixel = 1;
    unsigned long long rowsPerStrip = UINT32_MAX;
    unsigned long long planar = 1;
    unsigned long long tileWidth = 0;
    unsigned long long tileLength = 0;
    TiffDirectoryEntry chunkCounts;  // StripByteCounts or TileByteCounts
    bool haveChunkCounts = false;
    unsigned long long chunks = 0;   // values of StripOffsets or TileOffsets
    unsigned long long valueBytes = 0;    // the values libtiff keeps
    unsigned long long largestValue = 0;  // the largest of them, as read
};

bool isChunkArray(uint64_t tag) { return tag == 273 || tag == 279 || tag == 324 || tag == 325; }

// The bytes of entry's values that lie in a file of fileSize bytes.
unsigned long long bytesInFile(const TiffDirectoryEntry& entry, unsigned long long fileSize) {
    if (entry.valueAt >= fileSize) return 0;
    return std::min<unsigned long long>(entry.valueBytes, fileSize - entry.valueAt);
}

// The first value of an integer entry, into field; a value libtiff would
// refuse leaves the default.
void takeFirst(FileWindow& window, const TiffDirectory& directory, const TiffDirectoryEntry& entry,
               unsigned long long& field) {
    uint64_t value = 0;
    if (entry.count >= 1 && tiffIntegerAt(window, directory, entry, /*index=*/0, value)) field = value;
}

// Reads the first directory's fields; false when an entry cannot be read.
// Where a tag is listed twice the first entry counts, as in libtiff.
bool readLayout(FileWindow& window, const TiffDirectory& directory, unsigned long long fileSize, TiffLayout& layout) {
    std::bitset<1 << 16> seen;  // tags are 16-bit
    for (uint64_t k = 0; k < directory.entries; ++k) {
        TiffDirectoryEntry entry;
        if (!tiffEntryAt(window, directory, k, entry)) return false;
        if (seen.test(entry.tag)) continue;
        seen.set(entry.tag);
        if (entry.valueBytes > static_cast<unsigned long long>(directory.wordBytes)) {
            unsigned long long held = bytesInFile(entry, fileSize);
            layout.largestValue = std::max(layout.largestValue, held);
            // libtiff widens the strip and tile arrays to 8 bytes a value.
            if (isChunkArray(entry.tag)) held = saturatedProduct(held / (entry.valueBytes / entry.count), 8);
            layout.valueBytes = saturatedSum(layout.valueBytes, held);
        }
        switch (entry.tag) {
            case 258: takeFirst(window, directory, entry, layout.bitsPerSample); break;
            case 259: takeFirst(window, directory, entry, layout.compression); break;
            case 262: takeFirst(window, directory, entry, layout.photometric); break;
            case 277: takeFirst(window, directory, entry, layout.samplesPerPixel); break;
            case 278: takeFirst(window, directory, entry, layout.rowsPerStrip); break;
            case 284: takeFirst(window, directory, entry, layout.planar); break;
            case 322: takeFirst(window, directory, entry, layout.tileWidth); break;
            case 323: takeFirst(window, directory, entry, layout.tileLength); break;
            default: break;
        }
        const bool tiledTag = entry.tag == 324 || entry.tag == 325;
        if (entry.tag == 273 || entry.tag == 324) {
            layout.chunks = std::max<unsigned long long>(layout.chunks, entry.count);
        }
        if ((entry.tag == 279 || entry.tag == 325) && (tiledTag || !layout.haveChunkCounts)) {
            layout.chunkCounts = entry;
            layout.haveChunkCounts = true;
        }
    }
    return true;
}

// The largest stored strip or tile, as far as the file holds the counts; 0
// when there are none or every one is 0.
unsigned long long largestChunk(FileWindow& window, const TiffDirectory& directory, const TiffLayout& layout,
                                unsigned long long fileSize) {
    if (!layout.haveChunkCounts) return 0;
    const TiffDirectoryEntry& counts = layout.chunkCounts;
    const unsigned long long valueBytes = counts.count != 0 ? counts.valueBytes / counts.count : 0;
    if (valueBytes == 0) return 0;
    const unsigned long long held = bytesInFile(counts, fileSize) / valueBytes;
    unsigned long long largest = 0;
    for (unsigned long long k = 0; k < held; ++k) {
        uint64_t value = 0;
        if (!tiffIntegerAt(window, directory, counts, k, value)) break;
        largest = std::max<unsigned long long>(largest, value);
    }
    return largest;
}

unsigned long long roundUp(unsigned long long value, unsigned long long step) {
    return saturatedProduct(saturatedSum(value, step - 1) / step, step);
}

}  // namespace

unsigned long long tiffDecodeBytes(FileWindow& window, const TiffDirectory& directory, unsigned long long width,
                                   unsigned long long height, unsigned long long fileSize) {
    TiffLayout layout;
    if (!readLayout(window, directory, fileSize, layout)) return 0;
    const bool tiled = layout.tileWidth != 0 && layout.tileLength != 0;
    const unsigned long long columns = tiled ? layout.tileWidth : width;
    unsigned long long rows = tiled ? layout.tileLength
                                    : (layout.rowsPerStrip == 0 ? height : std::min(layout.rowsPerStrip, height));
    const unsigned long long bits = layout.bitsPerSample;
    const unsigned long long samples = layout.samplesPerPixel;
    // A row of a strip or tile: its samples packed, each plane on its own
    // when the planes are stored apart.
    const unsigned long long rowBytes =
        layout.planar == 2 ? saturatedProduct(samples, saturatedSum(saturatedProduct(columns, bits), 7) / 8)
                           : saturatedSum(saturatedProduct(saturatedProduct(columns, samples), bits), 7) / 8;
    unsigned long long stored = roundUp(largestChunk(window, directory, layout, fileSize), 1024);
    if (stored == 0) stored = roundUp(fileSize, 1024);
    // A single uncompressed contiguous strip is read as strips of about
    // 8 KiB (YCbCr, whose rows go in blocks, is left whole here: more).
    const bool chopped = !tiled && layout.chunks == 1 && layout.compression == 1 && layout.planar == 1 &&
                         layout.photometric != 6 && rowBytes != 0;
    if (chopped) {
        const unsigned long long choppedRows = rowBytes > kChoppedStripBytes ? 1 : kChoppedStripBytes / rowBytes;
        if (choppedRows < rows) {
            rows = choppedRows;
            stored = roundUp(saturatedProduct(rowBytes, rows), 1024);
        }
    }
    const unsigned long long image = saturatedProduct(saturatedProduct(width, height), 3);
    const unsigned long long rgba = saturatedProduct(saturatedProduct(columns, rows), 4);
    const unsigned long long decoded = saturatedProduct(rowBytes, rows);
    const unsigned long long decode =
        saturatedSum(saturatedSum(image, rgba), saturatedSum(decoded, stored));
    const unsigned long long peak = saturatedSum(layout.valueBytes, std::max(layout.largestValue, decode));
    return peak - std::min(peak, image);
}

#include "frames/frame_header.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frames/file_window.h"
#include "frames/tiff_decode_bytes.h"
#include "frames/tiff_directory.h"

namespace {

// The JPEG and PNG fields: most significant byte first.
bool bigEndianAt(FileWindow& window, unsigned long long offset, int count, uint64_t& value) {
    return numberAt(window, offset, count, /*littleEndian=*/false, value);
}

// The BMP fields: least significant byte first.
bool littleEndianAt(FileWindow& window, unsigned long long offset, int count, uint64_t& value) {
    return numberAt(window, offset, count, /*littleEndian=*/true, value);
}

// The offset of the first 0xFF byte at or after offset, in found; false when
// the file ends first. The bytes in the window are searched at once, so a
// long run without one (a scan, stray bytes) costs one memchr per window.
bool nextFF(FileWindow& window, unsigned long long offset, unsigned long long& found) {
    for (;;) {
        unsigned char byte;
        if (!byteAt(window, offset, byte)) return false;
        const unsigned char* from = window.buffer + (offset - window.start);
        const size_t held = window.filled - static_cast<size_t>(offset - window.start);
        const void* hit = memchr(from, 0xFF, held);
        if (hit != nullptr) {
            found = offset + static_cast<unsigned long long>(static_cast<const unsigned char*>(hit) - from);
            return true;
        }
        offset += held;
    }
}

// The first byte after the 0xFF at offset and the fill bytes (more 0xFF)
// that follow it, with its offset in at; false when the file ends first.
bool byteAfterFill(FileWindow& window, unsigned long long offset, unsigned long long& at, unsigned char& byte) {
    at = offset;
    do {
        ++at;
        if (!byteAt(window, at, byte)) return false;
    } while (byte == 0xFF);
    return true;
}

bool isRestart(unsigned char marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Start-of-frame markers, which carry the image size: C0-CF but for DHT (C4),
// JPG (C8) and DAC (CC).
bool isStartOfFrame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The next marker from offset on, found as libjpeg finds one between
// segments: bytes up to a 0xFF are skipped (libjpeg warns "Corrupt JPEG
// data: N extraneous bytes before marker 0xNN" and decodes on), fill bytes
// are passed, and 0xFF 0x00 is no marker. marker receives its code and
// offset moves past it; false when the file ends first.
bool nextMarker(FileWindow& window, unsigned long long& offset, unsigned char& marker) {
    for (;;) {
        unsigned long long at = 0;
        unsigned char byte = 0;
        if (!nextFF(window, offset, at) || !byteAfterFill(window, at, at, byte)) return false;
        offset = at + 1;
        if (byte != 0x00) {
            marker = byte;
            return true;
        }
    }
}

// Moves offset past the entropy-coded data of a scan, to the 0xFF that
// begins the next marker: inside the data a 0xFF (after any fill bytes) is
// followed by 0x00, a stuffed byte, or a restart code. False when the file
// ends first.
bool skipScanData(FileWindow& window, unsigned long long& offset) {
    for (;;) {
        unsigned long long at = 0;
        unsigned long long after = 0;
        unsigned char byte = 0;
        if (!nextFF(window, offset, at) || !byteAfterFill(window, at, after, byte)) return false;
        if (byte != 0x00 && !isRestart(byte)) {
            offset = at;
            return true;
        }
        offset = after + 1;
    }
}

// What the first start-of-frame segment of a JPEG says beyond its size.
struct JpegFrame {
    int components = 0;
    int horizontal[4] = {};  // sampling factors of each component
    int vertical[4] = {};
    bool progressive = false;
    bool valid = false;  // 1, 3 or 4 components, every factor 1 to 4
};

// The start-of-frame segment whose length field is at offset: precision,
// rows, columns, then per component an id, the sampling factors and a table.
void readJpegFrame(FileWindow& window, unsigned long long offset, uint64_t length, unsigned char marker,
                   FrameFileFacts& facts, JpegFrame& frame) {
    uint64_t rows = 0;
    uint64_t columns = 0;
    uint64_t components = 0;
    if (length < 8 || !bigEndianAt(window, offset + 3, 2, rows) || !bigEndianAt(window, offset + 5, 2, columns) ||
        !bigEndianAt(window, offset + 7, 1, components)) {
        return;
    }
    facts.width = static_cast<int>(columns);
    facts.height = static_cast<int>(rows);
    // SOF2 and SOF10, the progressive processes libjpeg decodes (SOF6 and
    // SOF14, the differential ones, it refuses before allocating).
    frame.progressive = marker == 0xC2 || marker == 0xCA;
    // One, three or four components are what a BGR image is made from; the
    // decoder refuses other counts, and factors outside 1 to 4, before it
    // allocates its buffers.
    if (components != 1 && components != 3 && components != 4) return;
    if (length < 8 + 3 * components) return;
    frame.components = static_cast<int>(components);
    for (int k = 0; k < frame.components; ++k) {
        uint64_t factors = 0;
        if (!bigEndianAt(window, offset + 9 + 3 * k, 1, factors)) return;
        frame.horizontal[k] = static_cast<int>(factors >> 4);
        frame.vertical[k] = static_cast<int>(factors & 0x0F);
        const bool inRange = frame.horizontal[k] >= 1 && frame.horizontal[k] <= 4 && frame.vertical[k] >= 1 &&
                             frame.vertical[k] <= 4;
        if (!inRange) return;
    }
    frame.valid = true;
}

unsigned long long roundUp(unsigned long long value, unsigned long long step) {
    return (value + step - 1) / step * step;
}

// The whole-image coefficient buffer libjpeg allocates for a JPEG of
// several scans, columns x rows: per component its blocks
// across, ceil(columns * h / (hmax * 8)), and down, ceil(rows * v / (vmax * 8)),
// each padded to a multiple of its factor, 64 coefficients of 2 bytes a block.
unsigned long long coefficientBytes(const JpegFrame& frame, unsigned long long columns, unsigned long long rows) {
    const int hmax = *std::max_element(frame.horizontal, frame.horizontal + frame.components);
    const int vmax = *std::max_element(frame.vertical, frame.vertical + frame.components);
    unsigned long long blocks = 0;
    for (int k = 0; k < frame.components; ++k) {
        const unsigned long long across = (columns * frame.horizontal[k] + 8ull * hmax - 1) / (8ull * hmax);
        const unsigned long long down = (rows * frame.vertical[k] + 8ull * vmax - 1) / (8ull * vmax);
        blocks += roundUp(across, frame.horizontal[k]) * roundUp(down, frame.vertical[k]);
    }
    return blocks * 128;
}

// Walks a JPEG stream (the file starts FF D8 FF) by its segment lengths from
// the start marker on, so that thumbnails inside metadata segments and data
// appended after the end marker play no part, and stops at the first end
// marker. Fills the size of the first start-of-frame segment, the
// coefficient buffer the decode of a file of several scans needs, and
// whether the stream stops before its end marker.
void walkJpeg(FileWindow& window, FrameFileFacts& facts) {
    unsigned long long i = 2;
    bool sawFrame = false;
    bool sawScan = false;
    JpegFrame frame;
    facts.truncated = true;
    for (;;) {
        unsigned char marker = 0;
        if (!nextMarker(window, i, marker)) return;
        if (marker == 0xD9) {  // end of image
            facts.truncated = false;
            return;
        }
        if (marker == 0x01 || isRestart(marker)) continue;  // no length field
        uint64_t length = 0;
        unsigned char last = 0;
        if (!bigEndianAt(window, i, 2, length)) return;
        if (length < 2 || !byteAt(window, i + length - 1, last)) return;  // the segment runs past the end
        if (isStartOfFrame(marker) && !sawFrame) {
            sawFrame = true;
            readJpegFrame(window, i, length, marker, facts, frame);
        }
        // libjpeg decides at the first scan whether the file has several: it
        // has when it is progressive or when that scan holds fewer components
        // than the frame (each component, or some, in a scan of its own).
        // Then it keeps the coefficients of the whole image until the last
        // scan is read.
        uint64_t scanComponents = 0;
        if (marker == 0xDA && !sawScan && sawFrame && frame.valid && bigEndianAt(window, i + 2, 1, scanComponents)) {
            sawScan = true;
            if (frame.progressive || scanComponents < static_cast<uint64_t>(frame.components)) {
                facts.decoderBytes = coefficientBytes(frame, static_cast<unsigned long long>(facts.width),
                                                      static_cast<unsigned long long>(facts.height));
            }
        }
        i += length;
        if (marker == 0xDA && !skipScanData(window, i)) return;
    }
}

// PNG: the size from IHDR, the first chunk; the chunks are then walked by
// their lengths (headers only) to the end of IEND. A file that ends before
// IEND is truncated: the decoder would fail on it, with a library line that
// names no file. A chunk that cannot be read (a length over 2^31 - 1, a
// type that is not four letters) ends the walk: the decoder stops with an
// error at that chunk whatever follows it.
void walkPng(FileWindow& window, FrameFileFacts& facts) {
    uint64_t value = 0;
    if (bigEndianAt(window, 12, 4, value) && value == 0x49484452u /* "IHDR" */) {
        uint64_t columns = 0;
        uint64_t rows = 0;
        if (bigEndianAt(window, 16, 4, columns) && bigEndianAt(window, 20, 4, rows) && columns <= INT_MAX &&
            rows <= INT_MAX) {
            facts.width = static_cast<int>(columns);
            facts.height = static_cast<int>(rows);
        }
    }
    unsigned long long i = 8;
    for (;;) {
        uint64_t length = 0;
        uint64_t type = 0;
        if (!bigEndianAt(window, i, 4, length) || !bigEndianAt(window, i + 4, 4, type)) {
            facts.truncated = true;
            return;
        }
        bool letters = length <= 0x7FFFFFFFu;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(type >> (8 * k));
            letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        }
        if (!letters) return;
        const unsigned long long end = i + 12 + length;  // length, type, data, CRC
        if (end > window.size) {
            facts.truncated = true;
            return;
        }
        if (type == 0x49454E44u /* "IEND" */) return;
        i = end;
    }
}

// BMP, as OpenCV's reader takes the info header by its size: 12 bytes, the
// old header, with 16-bit unsigned sizes; 36 bytes or more (up to 2^31 - 1),
// 32-bit signed ones, a negative height being a top-down image. It refuses
// the sizes between, and a width under 1.
void readBmpSize(FileWindow& window, FrameFileFacts& facts) {
    uint64_t headerSize = 0;
    uint64_t columns = 0;
    uint64_t rows = 0;
    if (!littleEndianAt(window, 14, 4, headerSize)) return;
    if (headerSize == 12) {
        if (!littleEndianAt(window, 18, 2, columns) || !littleEndianAt(window, 20, 2, rows)) return;
        facts.width = static_cast<int>(columns);
        facts.height = static_cast<int>(rows);
    } else if (headerSize >= 36 && headerSize <= INT32_MAX) {
        if (!littleEndianAt(window, 18, 4, columns) || !littleEndianAt(window, 22, 4, rows)) return;
        facts.width = static_cast<int32_t>(static_cast<uint32_t>(columns));
        const int32_t signedRows = static_cast<int32_t>(static_cast<uint32_t>(rows));
        facts.height = signedRows == INT32_MIN ? 0 : std::abs(signedRows);
    }
}

// The value of the size entry as libtiff takes it, in value; false when
// libtiff would refuse it: a count other than 1, a type that is not an
// integer, a negative value or one over 32 bits.
bool tiffSizeEntry(FileWindow& window, const TiffDirectory& directory, const TiffDirectoryEntry& entry,
                   uint64_t& value) {
    if (entry.count != 1 || !tiffIntegerAt(window, directory, entry, /*index=*/0, value)) return false;
    return value <= UINT32_MAX;
}

// TIFF: ImageWidth (256) and ImageLength (257) of the first directory, as
// libtiff reads them: where a tag is listed twice the first entry counts (it
// ignores the later ones), an entry it refuses makes it refuse the file, and
// so does a directory it refuses (see findTiffDirectory). With the size, what
// the decode takes besides the image (tiffDecodeBytes).
void readTiffSize(FileWindow& window, bool littleEndian, bool big, FrameFileFacts& facts) {
    TiffDirectory directory;
    if (!findTiffDirectory(window, littleEndian, big, directory)) return;
    uint64_t sizes[2] = {0, 0};  // ImageWidth, ImageLength
    bool seen[2] = {false, false};
    for (uint64_t k = 0; k < directory.entries && !(seen[0] && seen[1]); ++k) {
        TiffDirectoryEntry entry;
        if (!tiffEntryAt(window, directory, k, entry)) return;
        if (entry.tag != 256 && entry.tag != 257) continue;
        const int which = static_cast<int>(entry.tag - 256);
        if (seen[which]) continue;
        seen[which] = true;
        if (!tiffSizeEntry(window, directory, entry, sizes[which])) return;
    }
    // The decoder takes the sizes as int: more is no image it can give.
    if (sizes[0] > INT_MAX || sizes[1] > INT_MAX) return;
    facts.width = static_cast<int>(sizes[0]);
    facts.height = static_cast<int>(sizes[1]);
    facts.decoderBytes = tiffDecodeBytes(window, directory, sizes[0], sizes[1], window.size);
}

}  // namespace

FrameFileFacts inspectFrameFile(int descriptor, unsigned long long size) {
    FrameFileFacts facts;
    FileWindow window;
    openWindow(window, descriptor, size);
    unsigned char head[8] = {};
    for (int k = 0; k < 8; ++k) {
        if (!byteAt(window, k, head[k])) break;
    }
    static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool little = head[0] == 'I' && head[1] == 'I' && head[3] == 0;
    const bool bigEndian = head[0] == 'M' && head[1] == 'M' && head[2] == 0;
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        facts.format = "JPEG";
        walkJpeg(window, facts);
    } else if (memcmp(head, kPngSignature, sizeof kPngSignature) == 0) {
        facts.format = "PNG";
        walkPng(window, facts);
    } else if (head[0] == 'B' && head[1] == 'M') {
        facts.format = "BMP";
        readBmpSize(window, facts);
    } else if ((little && (head[2] == 42 || head[2] == 43)) || (bigEndian && (head[3] == 42 || head[3] == 43))) {
        facts.format = "TIFF";
        readTiffSize(window, /*littleEndian=*/little, /*big=*/head[2] == 43 || head[3] == 43, facts);
    }
    if (facts.width <= 0 || facts.height <= 0) {
        facts.width = facts.height = 0;
        facts.decoderBytes = 0;
    }
    facts.readError = window.error;
    facts.shortRead = window.size < size;
    return facts;
}

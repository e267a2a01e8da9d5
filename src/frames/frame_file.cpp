#include "frames/frame_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

void (*frameFileOpenedHook)(const std::string& path) = nullptr;

namespace {

// The bytes of a file seen through one fixed buffer placed at any offset: a
// walk over a file of any size needs this much memory and no more, and a
// jump over a segment reads at the new offset, not what lies between.
struct FileWindow {
    int descriptor;
    unsigned long long size;   // bytes in the file; lowered to where a read ends early
    unsigned long long start;  // file offset of buffer[0]
    size_t filled;             // bytes of buffer that hold the file's data
    unsigned char buffer[1 << 16];
};

// True when offset lies in the file, with its byte in byte; the window is
// moved to start at offset when it does not hold it. A read that ends early
// (an error, or a file that shrank) ends the file there, as reading the whole
// file would have.
bool byteAt(FileWindow& window, unsigned long long offset, unsigned char& byte) {
    if (offset >= window.size) return false;
    if (offset < window.start || offset - window.start >= window.filled) {
        const size_t wanted = static_cast<size_t>(std::min<unsigned long long>(sizeof window.buffer, window.size - offset));
        size_t got = 0;
        while (got < wanted) {
            const ssize_t n = pread(window.descriptor, window.buffer + got, wanted - got,
                                    static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        window.start = offset;
        window.filled = got;
        if (got < wanted) window.size = offset + got;
        if (got == 0) return false;
    }
    byte = window.buffer[offset - window.start];
    return true;
}

// The bytes at offset and offset + 1; false when the file ends before both.
bool pairAt(FileWindow& window, unsigned long long offset, unsigned char& first, unsigned char& second) {
    return byteAt(window, offset, first) && byteAt(window, offset + 1, second);
}

// count (1 to 4) bytes at offset as an unsigned number, most significant
// first unless littleEndian; false when the file ends before them.
bool numberAt(FileWindow& window, unsigned long long offset, int count, bool littleEndian, uint32_t& value) {
    value = 0;
    for (int k = 0; k < count; ++k) {
        unsigned char byte;
        if (!byteAt(window, offset + k, byte)) return false;
        const int shift = littleEndian ? 8 * k : 8 * (count - 1 - k);
        value |= static_cast<uint32_t>(byte) << shift;
    }
    return true;
}

bool isRestart(unsigned char marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Start-of-frame markers, which carry the image size: C0-CF but for DHT (C4),
// JPG (C8) and DAC (CC).
bool isStartOfFrame(unsigned char marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks a JPEG stream (the file starts FF D8 FF) by its segment lengths from
// the start marker on, so that thumbnails inside metadata segments and data
// appended after the end marker play no part, and stops at the first end
// marker; inside entropy-coded data a 0xFF byte is followed by 0x00 or a
// restart code unless a marker begins there. Fills the size of the first
// start-of-frame segment, whether the stream stops before its end marker,
// and the bytes up to and including that marker.
void walkJpeg(FileWindow& window, FrameFileFacts& facts) {
    unsigned char a;
    unsigned char b;
    unsigned long long i = 2;
    facts.truncated = true;
    facts.decodeBytes = window.size;
    for (;;) {
        if (!pairAt(window, i, a, b) || a != 0xFF) return;
        while (b == 0xFF) {  // fill bytes before a marker
            ++i;
            if (!byteAt(window, i + 1, b)) return;
        }
        const unsigned char marker = b;
        i += 2;
        if (marker == 0xD9) {  // end of image
            facts.truncated = false;
            facts.decodeBytes = i;
            return;
        }
        if (marker == 0x01 || isRestart(marker)) continue;  // no length field
        if (!pairAt(window, i, a, b)) return;
        const unsigned long long length = (static_cast<unsigned long long>(a) << 8) | b;
        if (length < 2 || !byteAt(window, i + length - 1, a)) return;  // the segment runs past the end
        uint32_t rows = 0;
        uint32_t columns = 0;
        // Length, precision, then rows and columns, two bytes each.
        if (isStartOfFrame(marker) && facts.width == 0 && length >= 7 && numberAt(window, i + 3, 2, false, rows) &&
            numberAt(window, i + 5, 2, false, columns)) {
            facts.width = static_cast<int>(columns);
            facts.height = static_cast<int>(rows);
        }
        i += length;
        if (marker != 0xDA) continue;
        // Entropy-coded data of the scan, up to the next marker. Only a 0xFF
        // byte can begin one, so the bytes up to the next 0xFF in the buffer
        // are passed at once.
        while (pairAt(window, i, a, b) && !(a == 0xFF && b != 0x00 && !isRestart(b))) {
            ++i;
            if (i - window.start >= window.filled) continue;
            const unsigned char* from = window.buffer + (i - window.start);
            const void* next = memchr(from, 0xFF, window.filled - (i - window.start));
            i = next != nullptr ? window.start + static_cast<unsigned long long>(static_cast<const unsigned char*>(next) - window.buffer)
                                : window.start + window.filled;
        }
    }
}

// PNG: the size from IHDR, the first chunk; the chunks are then walked by
// their lengths (headers only) to the end of IEND. A file that ends before
// IEND is truncated: the decoder would fail on it, with a library line that
// names no file. A chunk that cannot be read (a length over 2^31 - 1, a
// type that is not four letters) ends the bytes there: the decoder stops
// with an error at that chunk whatever follows it.
void walkPng(FileWindow& window, FrameFileFacts& facts) {
    uint32_t value = 0;
    if (numberAt(window, 12, 4, false, value) && value == 0x49484452u /* "IHDR" */) {
        uint32_t columns = 0;
        uint32_t rows = 0;
        if (numberAt(window, 16, 4, false, columns) && numberAt(window, 20, 4, false, rows) && columns <= INT_MAX &&
            rows <= INT_MAX) {
            facts.width = static_cast<int>(columns);
            facts.height = static_cast<int>(rows);
        }
    }
    facts.decodeBytes = window.size;
    unsigned long long i = 8;
    for (;;) {
        uint32_t length = 0;
        uint32_t type = 0;
        if (!numberAt(window, i, 4, false, length) || !numberAt(window, i + 4, 4, false, type)) {
            facts.truncated = true;
            return;
        }
        bool letters = length <= 0x7FFFFFFFu;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = static_cast<unsigned char>(type >> (8 * k));
            letters = letters && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        }
        if (!letters) {
            facts.decodeBytes = i;
            return;
        }
        const unsigned long long end = i + 12 + length;  // length, type, data, CRC
        if (end > window.size) {
            facts.truncated = true;
            return;
        }
        if (type == 0x49454E44u /* "IEND" */) {
            facts.decodeBytes = end;
            return;
        }
        i = end;
    }
}

// BMP: the info header's size, which tells the old 16-bit header (12 bytes)
// from the later 32-bit ones; a negative height is a top-down image.
void readBmpSize(FileWindow& window, FrameFileFacts& facts) {
    uint32_t headerSize = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    if (!numberAt(window, 14, 4, true, headerSize)) return;
    if (headerSize == 12) {
        if (!numberAt(window, 18, 2, true, columns) || !numberAt(window, 20, 2, true, rows)) return;
        facts.width = static_cast<int16_t>(columns);
        facts.height = static_cast<int16_t>(rows);
    } else if (headerSize >= 40) {
        if (!numberAt(window, 18, 4, true, columns) || !numberAt(window, 22, 4, true, rows)) return;
        facts.width = static_cast<int32_t>(columns);
        const int32_t signedRows = static_cast<int32_t>(rows);
        facts.height = signedRows == INT32_MIN ? 0 : std::abs(signedRows);
    }
}

// TIFF: ImageWidth (256) and ImageLength (257) of the first directory, as
// SHORT or LONG values, in the file's byte order.
void readTiffSize(FileWindow& window, bool littleEndian, FrameFileFacts& facts) {
    uint32_t directory = 0;
    uint32_t entries = 0;
    if (!numberAt(window, 4, 4, littleEndian, directory) || !numberAt(window, directory, 2, littleEndian, entries)) {
        return;
    }
    uint32_t columns = 0;
    uint32_t rows = 0;
    for (uint32_t k = 0; k < entries; ++k) {
        const unsigned long long entry = directory + 2ull + 12ull * k;
        uint32_t tag = 0;
        uint32_t type = 0;
        uint32_t value = 0;
        if (!numberAt(window, entry, 2, littleEndian, tag) || !numberAt(window, entry + 2, 2, littleEndian, type)) return;
        if (tag != 256 && tag != 257) continue;
        if (type == 3) {
            if (!numberAt(window, entry + 8, 2, littleEndian, value)) return;
        } else if (type == 4) {
            if (!numberAt(window, entry + 8, 4, littleEndian, value)) return;
        } else {
            return;
        }
        (tag == 256 ? columns : rows) = value;
    }
    if (columns == 0 || rows == 0 || columns > INT_MAX || rows > INT_MAX) return;
    facts.width = static_cast<int>(columns);
    facts.height = static_cast<int>(rows);
}

}  // namespace

std::string frameErrorText(int error) {
    // std::generic_category().message is, in this libstdc++ (GCC 12),
    // std::string(strerror(error)); glibc's strerror (2.32 and later) returns
    // fixed text for the numbers it knows and formats any other number in a
    // buffer of the calling thread, so no thread sees another's text. The
    // text is copied into the string at once.
    return std::generic_category().message(error);
}

int openFrameFile(const std::string& path, unsigned long long& size, std::string& problem) {
    problem.clear();
    size = 0;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        problem = frameErrorText(errno);
        return -1;
    }
    if (S_ISDIR(info.st_mode)) {
        problem = "it is a folder, not an image file";
        return -1;
    }
    // Reading a FIFO, socket or device under an image name would block for
    // ever or consume someone's data: such a name is never opened.
    if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        return -1;
    }
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        problem = frameErrorText(errno);
        return -1;
    }
    // The name may have been swapped since the stat: what counts is what
    // was opened.
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = S_ISDIR(info.st_mode) ? "it is a folder, not an image file" : "not a regular file";
        close(descriptor);
        return -1;
    }
    size = info.st_size > 0 ? static_cast<unsigned long long>(info.st_size) : 0;
    if (frameFileOpenedHook != nullptr) frameFileOpenedHook(path);
    return descriptor;
}

FrameFileFacts inspectFrameFile(int descriptor, unsigned long long size) {
    FrameFileFacts facts;
    facts.decodeBytes = size;
    // 64 KiB on the caller's stack: no allocation per file, and far below
    // the stack of any thread that reads frames.
    FileWindow window;
    window.descriptor = descriptor;
    window.size = size;
    window.start = 0;
    window.filled = 0;
    unsigned char head[8] = {};
    for (int k = 0; k < 8; ++k) {
        if (!byteAt(window, k, head[k])) break;
    }
    static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        facts.format = "JPEG";
        walkJpeg(window, facts);
    } else if (memcmp(head, kPngSignature, sizeof kPngSignature) == 0) {
        facts.format = "PNG";
        walkPng(window, facts);
    } else if (head[0] == 'B' && head[1] == 'M') {
        facts.format = "BMP";
        readBmpSize(window, facts);
    } else if (head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) {
        facts.format = "TIFF";
        readTiffSize(window, /*littleEndian=*/true, facts);
    } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42) {
        facts.format = "TIFF";
        readTiffSize(window, /*littleEndian=*/false, facts);
    }
    if (facts.width <= 0 || facts.height <= 0) facts.width = facts.height = 0;
    // A read that ended early lowered the window's size: the decoder gets
    // no more than the file held.
    facts.decodeBytes = std::min(facts.decodeBytes, size);
    return facts;
}

int readFrameBytes(int descriptor, unsigned long long count, std::vector<unsigned char>& bytes, size_t& got) {
    got = 0;
    if (count > bytes.max_size()) throw std::bad_alloc();
    if (bytes.size() < count) bytes.resize(static_cast<size_t>(count));
    while (got < count) {
        const ssize_t n = pread(descriptor, bytes.data() + got, static_cast<size_t>(count - got), static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return 0;
}

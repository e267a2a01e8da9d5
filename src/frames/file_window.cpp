/*
 * Reads a file's bytes through one reusable heap buffer. openWindow resets the position, and
 * byteAt refills the buffer from the requested offset when that offset is outside it. numberAt
 * assembles integers from byteAt. A failed or short read lowers size, so later reads beyond it
 * return false.
 */
#include "frames/file_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

void openWindow(FileWindow& window, int descriptor, unsigned long long size) {
    window.descriptor = descriptor;
    window.size = size;
    window.start = 0;
    window.filled = 0;
    window.error = 0;
    // A window reopened for another file keeps its buffer.
    if (!window.storage) {
        window.storage.reset(new unsigned char[kFileWindowBytes]);
        window.buffer = window.storage.get();
    }
}

bool byteAt(FileWindow& window, unsigned long long offset, unsigned char& byte) {
    if (offset >= window.size) return false;
    if (offset < window.start || offset - window.start >= window.filled) {
        // The refill starts at offset itself and asks only for what remains before size.
        const size_t wanted = static_cast<size_t>(std::min<unsigned long long>(kFileWindowBytes, window.size - offset));
        size_t got = 0;
        while (got < wanted) {
            const ssize_t n = pread(window.descriptor, window.buffer + got, wanted - got,
                                    static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) window.error = errno;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        window.start = offset;
        window.filled = got;
        // Later offsets past what was read now fail at the first check without another pread.
        if (got < wanted) window.size = offset + got;
        if (got == 0) return false;
    }
    byte = window.buffer[offset - window.start];
    return true;
}

bool numberAt(FileWindow& window, unsigned long long offset, int count, bool littleEndian, uint64_t& value) {
    value = 0;
    for (int k = 0; k < count; ++k) {
        unsigned char byte;
        if (!byteAt(window, offset + k, byte)) return false;
        // Bytes 12 34 with count 2 give 0x1234 big-endian and 0x3412 little-endian.
        const int shift = littleEndian ? 8 * k : 8 * (count - 1 - k);
        value |= static_cast<uint64_t>(byte) << shift;
    }
    return true;
}

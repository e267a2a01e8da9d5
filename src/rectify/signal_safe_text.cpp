/*
 * Builds, with no allocation, the line a signal handler prints about a partial output it could not
 * remove. The line's pieces are gathered in a stack buffer and written to descriptor 2.
 * signalSafeErrorText turns an errno into words from a fixed table, or into "error N" written into
 * the caller's buffer. formatPartialName builds the hidden file's name from a 64-bit value.
 */
#include "rectify/signal_safe_text.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One errno value and its words. The lookup scans the table in order, and the first match wins.
struct ErrorText {
    int error;
    const char* text;
};

// glibc's strerror words for what removing or writing a file in an output
// folder can meet; the rest is rare enough for its number.
constexpr ErrorText kErrorTexts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {EBADF, "Bad file descriptor"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EBUSY, "Device or resource busy"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {EROFS, "Read-only file system"},
    {ENAMETOOLONG, "File name too long"},
    {ELOOP, "Too many levels of symbolic links"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ETIMEDOUT, "Connection timed out"},
    {ESTALE, "Stale file handle"},
    {EUCLEAN, "Structure needs cleaning"},
    {EDQUOT, "Disk quota exceeded"},
};

// Characters gathered for one write(2); a longer line goes out in pieces.
struct LineBuffer {
    char data[1024];
    size_t size;
};

// Retries after EINTR and continues after a short write. A failed or zero-byte write drops the
// rest. size is reset either way, so the buffer can be reused.
void flushLine(LineBuffer& line) {
    size_t done = 0;
    while (done < line.size) {
        const ssize_t n = write(2, line.data + done, line.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nothing better to do in a handler
        done += static_cast<size_t>(n);
    }
    line.size = 0;
}

// Copies as much as fits and flushes only when the buffer is full. A 3000-byte text on an empty
// buffer goes out as 1024 and 1024 bytes, and 952 bytes wait for the next flush.
void appendText(LineBuffer& line, const char* text, size_t length) {
    while (length > 0) {
        if (line.size == sizeof line.data) flushLine(line);
        const size_t room = sizeof line.data - line.size;
        const size_t part = length < room ? length : room;
        memcpy(line.data + line.size, text, part);
        line.size += part;
        text += part;
        length -= part;
    }
}

void appendText(LineBuffer& line, const char* text) { appendText(line, text, strlen(text)); }

}  // namespace

void formatPartialName(uint64_t value, PartialName& name) {
    static const char kPrefix[] = ".ostrimel-";
    static const char kDigits[] = "0123456789abcdef";
    memcpy(name, kPrefix, sizeof kPrefix - 1);
    // k = 0 takes bits 60–63, the most significant nibble, so 0x1f gives "000000000000001f".
    for (int k = 0; k < 16; ++k) name[sizeof kPrefix - 1 + k] = kDigits[(value >> (60 - 4 * k)) & 0xF];
    name[kPartialNameLength] = '\0';
}

const char* signalSafeErrorText(int error, char (&buffer)[24]) {
    for (const ErrorText& known : kErrorTexts) {
        if (known.error == error) return known.text;
    }
    // "error " and the number, written backwards from the end of buffer.
    char* at = buffer + sizeof buffer - 1;
    *at = '\0';
    const bool negative = error < 0;
    // Negating in unsigned arithmetic avoids overflow for INT_MIN. For example, -5 becomes 5.
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(error) : static_cast<unsigned long>(error);
    // A do-while loop writes "0" for zero.
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--at = '-';
    static const char kWord[] = "error ";
    // The longest result, "error -2147483648" plus its NUL, takes 18 of the buffer's 24 bytes.
    at -= sizeof kWord - 1;
    memcpy(at, kWord, sizeof kWord - 1);
    return at;
}

void writeUnremovedLine(const char* folder, size_t folderLength, const char* name, const char* reason) {
    // write may change errno, and the interrupted code must see its own errno.
    const int savedErrno = errno;
    LineBuffer line;
    line.size = 0;
    appendText(line, "ostrimel: ");
    appendText(line, folder, folderLength);
    appendText(line, name);
    appendText(line, kUnremovedMiddle);
    appendText(line, reason);
    appendText(line, kUnremovedEnd);
    flushLine(line);
    errno = savedErrno;
}

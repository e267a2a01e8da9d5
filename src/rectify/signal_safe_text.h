// Text that a handler of a terminating signal can produce: built by hand in
// fixed buffers, with no allocation, no locale and no stdio, and written
// with write(2).
#pragma once

#include <cstddef>
#include <cstdint>

// Length of a hidden partial output's name: ".ostrimel-" and 16 hex digits.
constexpr size_t kPartialNameLength = 26;
using PartialName = char[kPartialNameLength + 1];

// The two fixed parts of the line that names a hidden file left on disk:
// "ostrimel: <folder><name>" + kUnremovedMiddle + reason + kUnremovedEnd.
constexpr const char* kUnremovedMiddle = ": a partial output could not be removed (";
constexpr const char* kUnremovedEnd = "); delete it by hand\n";

// Writes ".ostrimel-" and value as 16 lower-case hex digits, then a NUL, into
// name: what snprintf's "%016llx" gives. Async-signal-safe. No process-wide record.
void formatPartialName(uint64_t value, PartialName& name);

// strerror's words for the errors an unlink, open or write of a file is
// likely to meet (EPERM, EACCES, EROFS, EIO, EBUSY and more), "error N" for
// any other, kept in buffer or in a constant. strerror itself may allocate
// and take the locale, so a signal handler uses this. Async-signal-safe. No
// process-wide record.
const char* signalSafeErrorText(int error, char (&buffer)[24]);

// Writes to descriptor 2 the line "ostrimel: <folder><name>" + kUnremovedMiddle
// + reason + kUnremovedEnd (folder holds folderLength bytes, usually ending
// in "/"; a handler passes signalSafeErrorText's words), with one write(2)
// when it fits in 1 KiB, interrupted and short writes continued. errno is
// kept. Async-signal-safe. No process-wide record.
void writeUnremovedLine(const char* folder, size_t folderLength, const char* name, const char* reason);

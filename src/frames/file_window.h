// The bytes of an open file seen through one fixed buffer that can be placed
// at any offset: the header walks read files of any size through it, so
// their memory does not grow with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Bytes a window holds: enough that a walk over headers and segment lengths
// reads each file in a few calls.
constexpr size_t kFileWindowBytes = size_t{1} << 16;

// A window on an open file. A walk over a file of any size needs this much
// memory and no more, and a jump reads at the new offset, not what lies
// between. The buffer is on the heap: a window is declared wherever a walk
// starts, on threads whose stacks may be as small as the process's stack
// limit allows, and a buffer of this size there could overrun them.
struct FileWindow {
    int descriptor;
    unsigned long long size;   // bytes in the file; lowered to where a read ends early
    unsigned long long start;  // file offset of buffer[0]
    size_t filled;             // bytes of buffer that hold the file's data
    int error;                 // the errno of a read that failed, 0 when none did
    unsigned char* buffer = nullptr;  // kFileWindowBytes, held by storage
    std::unique_ptr<unsigned char[]> storage;
};

// Sets window up on the open descriptor of a file of size bytes, holding
// nothing yet; allocates its buffer unless it has one. Throws std::bad_alloc
// when the buffer cannot be allocated. No process-wide record.
void openWindow(FileWindow& window, int descriptor, unsigned long long size);

// True when offset lies in the file, with its byte in byte; the window is
// moved to start at offset when it does not hold it (pread through the
// descriptor). A read that ends early (an error, or a file that shrank) ends
// the file there. No process-wide record.
bool byteAt(FileWindow& window, unsigned long long offset, unsigned char& byte);

// count (1 to 8) bytes at offset as an unsigned number, most significant
// first unless littleEndian; false when the file ends before them.
bool numberAt(FileWindow& window, unsigned long long offset, int count, bool littleEndian, uint64_t& value);

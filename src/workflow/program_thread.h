// Threads of the program's own (the batch's workers, the display check's
// opener) started with a stack of a size the program chooses. glibc gives a
// thread started without one (std::thread too) a stack of the soft
// RLIMIT_STACK, which a user or a launcher may set to a few pages
// ("prlimit --stack", "ulimit -s") or to gigabytes: a worker would overrun
// the one, and the other would take the address space that RLIMIT_AS leaves
// the frames.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

// The stack of each of them. A batch worker's deepest use is a frame's
// decode, correction and encode by the image codecs and OpenCV (SIFT runs on
// the program's own thread, never on one of these; bench_stack measures
// both). This is many times that use, so that a codec's rarer path or a
// library's next version still fits, and as much as OpenCV's loop helpers
// have (library_threads.cpp), which run the same warps; it is address space
// only, its untouched pages cost no memory.
constexpr size_t kProgramThreadStackBytes = size_t{4} << 20;

// What starting one of them reserves: its stack and the guard page glibc
// maps below it. Counted against RLIMIT_AS and RLIMIT_DATA by the worker
// count.
size_t programThreadReservation();

// Runs body on a new thread with a stack of kProgramThreadStackBytes and
// gives the thread's id, which must be joined (joinProgramThread) or
// detached (detachProgramThread). An exception that leaves body ends the
// process (std::terminate), as with std::thread. Throws std::system_error,
// as std::thread does, when no thread can be started (no memory for its
// stack, no thread left), std::bad_alloc when body cannot be copied; nothing
// is left running then. No process-wide record.
pthread_t startProgramThread(std::function<void()> body);

// Waits for the thread to end. No process-wide record.
void joinProgramThread(pthread_t thread);

// Lets the thread end on its own; its stack goes when it ends. No
// process-wide record.
void detachProgramThread(pthread_t thread);

// OpenCV's parallel loops on threads that the program starts and ends itself.
#pragma once

// Hands OpenCV's parallel loops (cv::parallel_for_) to helper threads of the
// program's own instead of the framework OpenCV was built with (TBB here),
// whose worker threads, once a loop has made them, keep their stacks for the
// rest of the process whatever cv::setNumThreads says: address space that a
// run on one CPU never has, counted by RLIMIT_AS and RLIMIT_DATA.
// - A loop runs its stripes on the calling thread and on up to
//   cv::getNumThreads() - 1 helpers, started when a loop first wants them;
//   a helper that cannot be started (no memory for its stack, no thread
//   left) leaves the loop to fewer threads. An exception from a stripe
//   reaches the loop's caller once every stripe is done.
// - cv::setNumThreads(n) ends every helper beyond the first n - 1 (all of
//   them for n <= 1) before it returns and unmaps their stacks; cv::setNumThreads
//   waits for a loop in progress on another thread to end first.
// - cv::getNumThreads() keeps its meaning and its start value (the CPUs of
//   the process's affinity mask).
// Stripes are cut by OpenCV as before, whatever the thread count, so results
// do not depend on it. Called first in main, before any OpenCV call and
// before any other thread starts. Writes OpenCV's parallel back end; the
// pool is process-wide and lives until the process ends.
void useOwnLibraryThreads();

// The helper threads alive at this moment. Reads the pool.
int libraryHelperThreads();

// Whether a soft limit on the address space or the data of the process
// (RLIMIT_AS, RLIMIT_DATA) counts every mapping its threads make. The
// program then runs OpenCV's loops on one thread up to the batch, as on one
// CPU: main sets that, runAlignment gives the batch the default count back.
// No record.
bool underMappingLimit();

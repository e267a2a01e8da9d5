// The one place that schedules the batch over several threads.
#pragma once

#include <functional>

#include "workflow/batch_frame.h"

// Most worker threads the batch uses, whatever the machine has.
constexpr int kMaxBatchWorkers = 64;

// Worker threads for this process: one per core it may run on (its CPU
// affinity where the platform tells it, else the hardware threads), 1 to
// kMaxBatchWorkers.
int defaultBatchWorkers();

// Runs frames 0 .. frameCount-1 through correctBatchFrame on workerCount
// threads (clamped to 1 .. kMaxBatchWorkers; with 0, or when no thread can be
// started, on the calling thread). makeJob(i) and finish(i, outcome) run on
// the calling thread only, makeJob in increasing i, finish exactly once per
// frame in increasing i, so that everything a frame reports comes out in
// frame order whatever thread corrected it. At most about twice workerCount
// jobs are made ahead of the frame being finished; each worker holds one
// frame's pixels at a time. OpenCV's own parallel loops run on one thread per
// worker while several workers run, so the cores are not oversubscribed.
// Returns when every frame is finished and every worker has ended.
void runFrameJobs(int frameCount, int workerCount, const std::function<BatchFrameJob(int)>& makeJob,
                  const std::function<void(int, const FrameOutcome&)>& finish);

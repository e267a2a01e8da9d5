// The one place that schedules the batch over several threads.
#pragma once

#include <functional>

#include "workflow/batch_frame.h"

// Most worker threads the batch uses, whatever the machine has.
constexpr int kMaxBatchWorkers = 64;

// The work on one frame; correctBatchFrame in production.
using BatchFrameWork = std::function<FrameOutcome(const BatchFrameJob&, BatchBuffers&)>;

// Runs frames 0 .. frameCount-1 through work on workerCount threads (clamped
// to 1 .. kMaxBatchWorkers; with 0, or when no thread can be started, on the
// calling thread). makeJob(i) and finish(i, outcome) run on the calling thread
// only: makeJob in increasing i (once more for a frame whose job could not be
// made), finish exactly once per frame in increasing i, so that everything a
// frame reports comes out in frame order whatever thread corrected it. At most
// twice the number of workers of jobs are made ahead of the frame being
// finished; each worker holds one frame's pixels at a time. OpenCV's own
// parallel loops run on one thread per worker while several workers run, so
// the cores are not oversubscribed.
// Memory: a frame whose outcome is memoryShort, or whose job could not be made
// (makeJob threw), is done again once every frame in flight is done and half
// as many workers remain active (the others end, freeing their buffers; later
// frames keep the lower count); before it is tried again, the memory freed
// is given back to the system (giveFreedMemoryBack). A frame short of memory
// with one worker active (or on the calling thread) while OpenCV's loops run
// on several threads is done again once no other frame is in flight, with
// OpenCV on one thread for the rest of the batch (cv::setNumThreads(1)) and
// the memory freed given back first. A frame short of memory with one worker
// and OpenCV on one thread, or whose job fails twice, is given up: finish
// gets it not written with the report of reportFrameLostForMemory. A frame
// whose outcome is retryAlone is done again once every frame in flight is
// done, with job.alone set and no other frame taken until it is done (also
// on its later attempts when it then runs short of memory); the worker
// count stays. A frame whose outcome is roomRefused (alone, its decode did
// not fit) while more than one worker was active is done again, still alone,
// with half as many workers, as a frame short of memory; with one, its
// report stands. work sees job.alone set whenever no other frame can be in
// progress (one worker, or that solo attempt).
// No exception leaves a worker or this function: an exception from work is
// the frame's outcome (frameExceptionOutcome), one from finish is dropped (the
// batch goes on), a thread that cannot be started leaves fewer workers. The
// hand-over of jobs and outcomes between threads allocates nothing.
// beforeThreadStart(w), for tests only, is called before worker w is started;
// an exception from it counts as a thread that cannot be started.
// Reads and writes no process-wide record besides OpenCV's thread count, which
// it restores. Returns when every frame is finished and every worker has ended.
void runFrameJobs(int frameCount, int workerCount, const std::function<BatchFrameJob(int)>& makeJob,
                  const std::function<void(int, const FrameOutcome&)>& finish,
                  const BatchFrameWork& work = correctBatchFrame,
                  const std::function<void(int)>& beforeThreadStart = nullptr);

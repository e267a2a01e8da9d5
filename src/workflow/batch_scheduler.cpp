#include "workflow/batch_scheduler.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

namespace {

// Jobs waiting for a worker and outcomes waiting for their turn to be
// finished; guarded by lock.
struct JobBoard {
    std::mutex lock;
    std::condition_variable jobReady;
    std::condition_variable outcomeReady;
    std::deque<BatchFrameJob> jobs;
    std::map<int, FrameOutcome> outcomes;
    bool closing = false;
};

void workerLoop(JobBoard& board) {
    RectifyBuffers buffers;
    for (;;) {
        BatchFrameJob job;
        {
            std::unique_lock<std::mutex> guard(board.lock);
            board.jobReady.wait(guard, [&board] { return board.closing || !board.jobs.empty(); });
            if (board.jobs.empty()) return;
            job = std::move(board.jobs.front());
            board.jobs.pop_front();
        }
        FrameOutcome outcome = correctBatchFrame(job, buffers);
        {
            std::lock_guard<std::mutex> guard(board.lock);
            board.outcomes.emplace(job.index, std::move(outcome));
        }
        board.outcomeReady.notify_one();
    }
}

// Lets every worker finish the frame it holds and end; jobs not yet taken are
// dropped only when the batch is abandoned.
void endWorkers(JobBoard& board, std::vector<std::thread>& workers, bool dropJobs) {
    {
        std::lock_guard<std::mutex> guard(board.lock);
        if (dropJobs) board.jobs.clear();
        board.closing = true;
    }
    board.jobReady.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void runOnThisThread(int frameCount, const std::function<BatchFrameJob(int)>& makeJob,
                     const std::function<void(int, const FrameOutcome&)>& finish) {
    RectifyBuffers buffers;
    for (int i = 0; i < frameCount; ++i) finish(i, correctBatchFrame(makeJob(i), buffers));
}

}  // namespace

int defaultBatchWorkers() {
    int available = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
    // The cores this process may run on (taskset, container limits), not all
    // the machine has: more workers than cores only hold more frames.
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) available = CPU_COUNT(&cpus);
#endif
    return std::max(1, std::min(kMaxBatchWorkers, available));
}

void runFrameJobs(int frameCount, int workerCount, const std::function<BatchFrameJob(int)>& makeJob,
                  const std::function<void(int, const FrameOutcome&)>& finish) {
    if (frameCount <= 0) return;
    workerCount = std::min(workerCount, kMaxBatchWorkers);
    if (workerCount <= 0) {
        runOnThisThread(frameCount, makeJob, finish);
        return;
    }

    JobBoard board;
    std::vector<std::thread> workers;
    try {
        for (int w = 0; w < std::min(workerCount, frameCount); ++w) workers.emplace_back(workerLoop, std::ref(board));
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones that started do the work.
    }
    if (workers.empty()) {
        runOnThisThread(frameCount, makeJob, finish);
        return;
    }

    // Several frames at once each warp on one thread; a single worker keeps
    // the library's own parallel loops.
    const int libraryThreads = cv::getNumThreads();
    if (workers.size() > 1) cv::setNumThreads(1);

    const int ahead = 2 * static_cast<int>(workers.size());
    try {
        int made = 0;
        for (int next = 0; next < frameCount; ++next) {
            while (made < frameCount && made - next < ahead) {
                BatchFrameJob job = makeJob(made++);
                {
                    std::lock_guard<std::mutex> guard(board.lock);
                    board.jobs.push_back(std::move(job));
                }
                board.jobReady.notify_one();
            }
            FrameOutcome outcome;
            {
                std::unique_lock<std::mutex> guard(board.lock);
                board.outcomeReady.wait(guard, [&board, next] { return board.outcomes.count(next) != 0; });
                outcome = std::move(board.outcomes[next]);
                board.outcomes.erase(next);
            }
            finish(next, outcome);
        }
    } catch (...) {
        // The workers finish what they hold and end before the error goes on.
        endWorkers(board, workers, /*dropJobs=*/true);
        if (workers.size() > 1) cv::setNumThreads(libraryThreads);
        throw;
    }

    endWorkers(board, workers, /*dropJobs=*/false);
    if (workers.size() > 1) cv::setNumThreads(libraryThreads);
}

#include "workflow/batch_scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "workflow/memory_release.h"
#include "workflow/program_thread.h"

namespace {

// OpenCV's thread count as the batch found it, and what the batch made of
// it; the program's thread's alone.
struct LibraryThreads {
    int before = 0;          // the count before the batch
    bool limited = false;    // set to one thread by the batch
    bool forMemory = false;  // kept on one thread: a frame was short of memory with one worker
};

void limitLibrary(LibraryThreads& library) {
    cv::setNumThreads(/*nthreads=*/1);
    library.limited = true;
}

void restoreLibrary(LibraryThreads& library) {
    if (library.limited) cv::setNumThreads(library.before);
    library.limited = false;
}

// Whether the library's loops run on several threads: threads, stacks and
// buffers that a run on one CPU never has.
bool libraryOnSeveralThreads(const LibraryThreads& library) { return !library.limited && library.before > 1; }

// For a frame short of memory with no other frame in flight, before it is
// done once more: the library's loops on one thread for the rest of the
// batch, and the memory their ended threads held given back. Nothing may
// run meanwhile.
void keepLibraryOnOneThread(LibraryThreads& library) {
    limitLibrary(library);
    library.forMemory = true;
    giveFreedMemoryBack();
}

enum class SlotState { Free, Waiting, Running, Done };

// One frame in flight: its job, and its outcome once a worker is done with it.
struct FrameSlot {
    BatchFrameJob job;
    FrameOutcome outcome{false, false, {}};
    SlotState state = SlotState::Free;
    int workersAtStart = 0;  // active workers when its latest attempt began
    bool librarySeveral = false;  // ... and whether the library's loops ran on several threads
};

// What the threads share, guarded by lock; a Free slot and the fields marked
// so are the program's thread's alone.
struct JobBoard {
    std::mutex lock;
    std::condition_variable jobReady;      // workers wait: a job, a lower limit, the close
    std::condition_variable outcomeReady;  // the program's thread waits: an outcome, a worker ended
    // Frame i lives in slots[i % slots.size()]. Sized once before the workers
    // start with room for every frame that may be in flight, so that handing
    // jobs and outcomes over allocates nothing: a worker that could not
    // allocate after its frame's work would otherwise lose the outcome.
    std::vector<FrameSlot> slots;
    const BatchFrameWork* work = nullptr;
    int made = 0;         // frames below have their job made (or were given up)
    int nextToTake = 0;   // the first frame no worker has taken yet
    int retry = -1;       // a frame to be taken before nextToTake, or -1
    int activeLimit = 0;  // workers numbered from here on end
    int running = 0;      // attempts in progress
    int live = 0;         // workers not yet ended
    bool paused = false;  // no job is taken while the frames in flight drain
    bool solo = false;    // only the retry frame may be taken: it runs alone
    bool closing = false;
    LibraryThreads library;  // the program's thread's
};

FrameSlot& slotOf(JobBoard& board, int frame) { return board.slots[frame % board.slots.size()]; }

FrameOutcome runWork(const BatchFrameWork& work, const BatchFrameJob& job, BatchBuffers& buffers) noexcept {
    try {
        return work(job, buffers);
    } catch (...) {
        return frameExceptionOutcome(job);
    }
}

void finishFrame(const std::function<void(int, const FrameOutcome&)>& finish, int index,
                 const FrameOutcome& outcome) noexcept {
    try {
        finish(index, outcome);
    } catch (...) {
        // finish only prints and counts; a report it could not print is lost,
        // the frames after it are still finished.
    }
}

bool makeJobInto(const std::function<BatchFrameJob(int)>& makeJob, int index, BatchFrameJob& job) noexcept {
    try {
        job = makeJob(index);
        return true;
    } catch (...) {
        return false;
    }
}

// Takes jobs and hands back their outcomes until the batch closes or worker
// number is no longer below the active limit.
void takeJobs(JobBoard& board, int number, BatchBuffers& buffers) {
    std::unique_lock<std::mutex> guard(board.lock);
    for (;;) {
        board.jobReady.wait(guard, [&board, number] {
            return number >= board.activeLimit || board.closing ||
                   (!board.paused && (board.retry >= 0 || (!board.solo && board.nextToTake < board.made)));
        });
        // The batch closes only once every frame is finished.
        if (number >= board.activeLimit || board.closing) return;
        const int frame = board.retry >= 0 ? board.retry : board.nextToTake++;
        board.retry = -1;
        FrameSlot& slot = slotOf(board, frame);
        slot.state = SlotState::Running;
        slot.workersAtStart = board.activeLimit;
        // The program's thread changes the library only while no job is taken.
        slot.librarySeveral = libraryOnSeveralThreads(board.library);
        // With one worker, or on its solo retry, no other frame holds memory.
        slot.job.alone = slot.job.alone || board.activeLimit == 1 || board.solo;
        ++board.running;
        guard.unlock();
        FrameOutcome outcome = runWork(*board.work, slot.job, buffers);
        guard.lock();
        slot.outcome = std::move(outcome);
        slot.state = SlotState::Done;
        --board.running;
        board.outcomeReady.notify_one();
    }
}

void workerLoop(JobBoard& board, int number) noexcept {
    {
        BatchBuffers buffers;
        takeJobs(board, number, buffers);
    }  // a worker that ends gives its buffers back before it counts as ended
    {
        std::lock_guard<std::mutex> guard(board.lock);
        --board.live;
    }
    board.outcomeReady.notify_one();
}

// Lowers the active workers to at most limit, stops handing out jobs and waits
// until no frame is being worked on and the workers above the limit have
// ended. The caller resumes with resumeWork.
void drainTo(JobBoard& board, int limit) {
    {
        std::unique_lock<std::mutex> guard(board.lock);
        board.activeLimit = std::min(board.activeLimit, std::max(1, limit));
        board.paused = true;
        board.jobReady.notify_all();
        board.outcomeReady.wait(guard, [&board] { return board.running == 0 && board.live <= board.activeLimit; });
    }
    // What the ended workers and the finished frames freed goes back to the
    // system before the frame is tried again: the allocator keeps freed
    // blocks for reuse otherwise, and a limit on memory or address space
    // counts them as used.
    giveFreedMemoryBack();
    // One worker left: it may use the library's parallel loops again, unless
    // they are kept on one thread for memory; nothing runs while the count
    // changes.
    if (board.activeLimit == 1 && !board.library.forMemory) restoreLibrary(board.library);
}

// Hands out jobs again, retryFrame (when not -1) first.
void resumeWork(JobBoard& board, int retryFrame) {
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.retry = retryFrame;
        board.paused = false;
    }
    board.jobReady.notify_all();
}

void endWorkers(JobBoard& board, std::vector<pthread_t>& workers) {
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.closing = true;
    }
    board.jobReady.notify_all();
    for (const pthread_t worker : workers) joinProgramThread(worker);
    restoreLibrary(board.library);
}

void runOnThisThread(int frameCount, const std::function<BatchFrameJob(int)>& makeJob,
                     const std::function<void(int, const FrameOutcome&)>& finish, const BatchFrameWork& work) {
    LibraryThreads library;
    library.before = cv::getNumThreads();
    BatchBuffers buffers;
    for (int i = 0; i < frameCount; ++i) {
        BatchFrameJob job;
        FrameOutcome outcome{false, false, {}};
        // Nothing else is in flight to wait for: a job that cannot be made is
        // tried once more at once, a frame short of memory once more with the
        // library on one thread, and then lost.
        if (!makeJobInto(makeJob, i, job) && !makeJobInto(makeJob, i, job)) {
            reportFrameLostForMemory(i, /*job=*/nullptr, outcome);
        } else {
            job.alone = true;
            outcome = runWork(work, job, buffers);
            if (outcome.memoryShort && libraryOnSeveralThreads(library)) {
                keepLibraryOnOneThread(library);
                outcome = runWork(work, job, buffers);
            }
            if (outcome.memoryShort) reportFrameLostForMemory(i, &job, outcome);
        }
        finishFrame(finish, i, outcome);
    }
    restoreLibrary(library);
}

// The program's thread's side of the batch once the workers run: makes jobs
// ahead, finishes frames in order, and retries the frames short of memory.
void finishInOrder(JobBoard& board, int frameCount, int ahead, const std::function<BatchFrameJob(int)>& makeJob,
                   const std::function<void(int, const FrameOutcome&)>& finish) {
    int made = 0;
    bool makeFailed = false;  // makeJob(made) threw: tried once more when that frame's turn comes
    for (int next = 0; next < frameCount;) {
        while (!makeFailed && made < frameCount && made - next < ahead) {
            FrameSlot& slot = slotOf(board, made);
            if (!makeJobInto(makeJob, made, slot.job)) {
                makeFailed = true;
                break;
            }
            {
                std::lock_guard<std::mutex> guard(board.lock);
                slot.state = SlotState::Waiting;
                board.made = ++made;
            }
            board.jobReady.notify_one();
        }

        FrameSlot& slot = slotOf(board, next);
        if (next == made) {
            // Every frame before it is finished: its job is made once more
            // with fewer workers holding memory.
            drainTo(board, board.activeLimit / 2);
            makeFailed = false;
            if (makeJobInto(makeJob, next, slot.job)) {
                {
                    std::lock_guard<std::mutex> guard(board.lock);
                    slot.state = SlotState::Waiting;
                    board.made = ++made;
                }
                resumeWork(board, /*retryFrame=*/-1);
                continue;
            }
            FrameOutcome lost{false, true, {}};
            reportFrameLostForMemory(next, /*job=*/nullptr, lost);
            finishFrame(finish, next, lost);
            {
                std::lock_guard<std::mutex> guard(board.lock);
                board.made = board.nextToTake = made = ++next;
            }
            resumeWork(board, /*retryFrame=*/-1);
            continue;
        }

        {
            std::unique_lock<std::mutex> guard(board.lock);
            board.outcomeReady.wait(guard, [&slot] { return slot.state == SlotState::Done; });
        }
        if (slot.outcome.retryAlone) {
            // An empty decode while others held memory: done again once the
            // frames in flight are done, with no other frame taken meanwhile.
            // The worker count stays: an empty decode alone is the file's.
            drainTo(board, board.activeLimit);
            slot.outcome = FrameOutcome{false, false, {}};
            {
                std::lock_guard<std::mutex> guard(board.lock);
                slot.job.alone = true;
                slot.state = SlotState::Waiting;
                board.solo = true;
            }
            resumeWork(board, /*retryFrame=*/next);
            continue;
        }
        if ((slot.outcome.memoryShort || slot.outcome.roomRefused) && slot.workersAtStart > 1) {
            // Short of memory while others held theirs: done again, first in
            // line, once the frames in flight are done and half as many
            // workers remain. A frame on its solo attempt stays alone; one
            // refused for room there is too, since the idle workers keep
            // their buffers and arenas (glibc never trims a thread arena's
            // top) until they end.
            drainTo(board, slot.workersAtStart / 2);
            slot.outcome = FrameOutcome{false, false, {}};
            {
                std::lock_guard<std::mutex> guard(board.lock);
                slot.state = SlotState::Waiting;
            }
            resumeWork(board, /*retryFrame=*/next);
            continue;
        }
        if (slot.outcome.memoryShort && slot.librarySeveral) {
            // One worker and still short while the library's loops ran on
            // several threads: done again, first in line, once the frame the
            // worker took meanwhile is done, with them on one thread (set
            // already when that frame ran short too).
            drainTo(board, /*limit=*/1);
            if (libraryOnSeveralThreads(board.library)) keepLibraryOnOneThread(board.library);
            slot.outcome = FrameOutcome{false, false, {}};
            {
                std::lock_guard<std::mutex> guard(board.lock);
                slot.state = SlotState::Waiting;
            }
            resumeWork(board, /*retryFrame=*/next);
            continue;
        }
        if (board.solo) {
            // The solo frame is done (not to be done again); the others go on.
            {
                std::lock_guard<std::mutex> guard(board.lock);
                board.solo = false;
            }
            board.jobReady.notify_all();
        }
        if (slot.outcome.memoryShort) reportFrameLostForMemory(next, &slot.job, slot.outcome);
        finishFrame(finish, next, slot.outcome);
        slot.outcome = FrameOutcome{false, false, {}};
        {
            std::lock_guard<std::mutex> guard(board.lock);
            slot.state = SlotState::Free;
        }
        ++next;
    }
}

}  // namespace

void runFrameJobs(int frameCount, int workerCount, const std::function<BatchFrameJob(int)>& makeJob,
                  const std::function<void(int, const FrameOutcome&)>& finish, const BatchFrameWork& work,
                  const std::function<void(int)>& beforeThreadStart) {
    if (frameCount <= 0) return;
    const int wanted = std::min({workerCount, kMaxBatchWorkers, frameCount});
    if (wanted <= 0) {
        runOnThisThread(frameCount, makeJob, finish, work);
        return;
    }

    JobBoard board;
    board.work = &work;
    board.activeLimit = wanted;  // no worker ends while the others start
    std::vector<pthread_t> workers;  // reserved before the first starts, so each is kept
    try {
        board.slots.resize(2 * static_cast<size_t>(wanted));
        workers.reserve(wanted);
    } catch (...) {
        runOnThisThread(frameCount, makeJob, finish, work);
        return;
    }
    for (int w = 0; w < wanted; ++w) {
        try {
            if (beforeThreadStart) beforeThreadStart(w);
            workers.push_back(startProgramThread([&board, w] { workerLoop(board, w); }));
        } catch (...) {
            // Fewer threads than asked for (no thread, or no memory for one):
            // the ones that started do the work.
            break;
        }
    }
    if (workers.empty()) {
        runOnThisThread(frameCount, makeJob, finish, work);
        return;
    }
    const int started = static_cast<int>(workers.size());
    {
        std::lock_guard<std::mutex> guard(board.lock);
        board.activeLimit = started;
        board.live = started;
    }

    // Several frames at once each warp on one thread; a single worker keeps
    // the library's own parallel loops.
    board.library.before = cv::getNumThreads();
    if (started > 1) limitLibrary(board.library);
    try {
        finishInOrder(board, frameCount, /*ahead=*/2 * started, makeJob, finish);
    } catch (...) {
        // Only a failing system lock gets here: the workers end before the
        // error goes on, as a joinable thread must not be destroyed.
        endWorkers(board, workers);
        throw;
    }
    endWorkers(board, workers);
}

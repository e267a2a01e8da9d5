// The batch on several threads: outputs and everything printed are those of
// the one-worker batch, bad frames included; a fault anywhere in a frame's
// work, its report, the hand-over, a thread start, makeJob or finish costs at
// most that frame, and a frame short of memory is done again with fewer
// workers.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "alignment/alignment_params.h"
#include "frames/frame_source.h"
#include "support/test_support.h"
#include "workflow/alignment_run.h"
#include "workflow/batch_frame.h"
#include "workflow/batch_scheduler.h"
#include "workflow/run_settings.h"

// While set on a thread, every plain operator new on that thread fails: the
// way to reach the allocations that no hook can, such as those of the
// hand-over between a worker and the program's thread.
thread_local bool failAllocations = false;

// The replacements pair malloc with free throughout, which the compiler cannot
// see from here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (failAllocations) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return failAllocations ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

struct BatchRun {
    int notWritten;
    std::string out;
    std::string err;
    std::map<std::string, std::string> outputs;  // every entry of out/ by name: its bytes
};

std::map<std::string, std::string> folderFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") files[name] = readFileBytes(folder + "/" + name);
    }
    if (d != nullptr) closedir(d);
    return files;
}

// A fresh out/ (with its planted folder "blocked.png", where no file can be
// renamed), one batch, and what it left.
BatchRun runOnce(const std::string& input, int workers) {
    const std::string out = input + "/out";
    EXPECT_EQ(std::system(("rm -rf '" + out + "' && mkdir -p '" + out + "/blocked.png'").c_str()), 0);
    openOutputFolder(out);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    BatchRun run;
    run.notWritten = runBatch(workers);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    run.outputs = folderFiles(out);
    return run;
}

TEST(Batch, AnyNumberOfWorkersGivesTheOneWorkerResult) {
    TempFolder folder;
    const std::string in = folder.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0777), 0);
    // Ten side-by-side frames of 48x32 per view, four of them bad.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(cv::imwrite(in + cv::format("/f%02d.png", i), texturedImage(96, 32, 100 + i)));
    }
    ASSERT_TRUE(cv::imwrite(in + "/g.jpg", texturedImage(96, 32, 7)));
    writeFileBytes(in + "/f02.png", "not an image");                                     // undecodable
    const std::string jpeg = readFileBytes(in + "/g.jpg");
    writeFileBytes(in + "/f05.jpg", jpeg.substr(0, jpeg.size() / 2));                     // truncated
    ASSERT_TRUE(cv::imwrite(in + "/f07.png", texturedImage(90, 30, 9)));                  // another size
    ASSERT_TRUE(cv::imwrite(in + "/blocked.png", texturedImage(96, 32, 11)));             // unwritable output
    ASSERT_EQ(unlink((in + "/g.jpg").c_str()), 0);

    const RunSettings savedSettings = runSettings;
    const FramePaths savedPaths = framePaths;
    const AlignmentParams savedParams = alignmentParams;
    framePaths.separator = "/";
    framePaths.inputFolder = in + "/";
    framePaths.rightFolder.clear();
    runSettings.twoFolderMode = 0;
    runSettings.keepCropSize = 0;
    runSettings.colourMatchMode = 1;
    frameWidth = 48;
    frameHeight = 32;
    alignmentParams = AlignmentParams{3, -2, 10, -10, 0, 0, 4, -4, 6, -5};
    listFrames(framePaths.inputFolder.c_str());
    ASSERT_EQ(inputFrames.count, 12);

    const BatchRun reference = runOnce(in, 1);
    EXPECT_EQ(reference.notWritten, 4);
    EXPECT_EQ(reference.outputs.size(), 9u);  // 8 outputs and the planted folder
    EXPECT_NE(reference.err.find("f05.jpg: the JPEG data ends early"), std::string::npos) << reference.err;
    EXPECT_NE(reference.err.find("4 of 12 frames were not written"), std::string::npos);
    // Each frame: its reports, then its progress line.
    EXPECT_NE(reference.out.find("Frame Number -> 12/12\r"), std::string::npos);

    // 0: on the program's thread; more workers than frames too.
    for (const int workers : {0, 2, 8, 40}) {
        const BatchRun run = runOnce(in, workers);
        EXPECT_EQ(run.notWritten, reference.notWritten) << workers;
        EXPECT_EQ(run.out, reference.out) << workers;
        EXPECT_EQ(run.err, reference.err) << workers;
        EXPECT_TRUE(run.outputs == reference.outputs) << workers << " workers: outputs differ";
    }

    releaseFrameLists();
    inputFrames.count = 0;
    runSettings = savedSettings;
    framePaths = savedPaths;
    alignmentParams = savedParams;
}

// Where a fault is planted in a run of runFrameJobs.
enum class Fault {
    WorkOnce,        // frame 5's work throws std::bad_alloc on its first attempt
    NoMemOnce,       // ... an OpenCV "Insufficient memory" on its first attempt
    WorkAlways,      // ... std::bad_alloc on every attempt
    WorkError,       // ... std::runtime_error("broken")
    ReportOnce,      // frame 5 throws "broken", and building its report fails once
    ReportAlways,    // ... and building its report always fails
    HandOver,        // every allocation on a worker fails once its work has returned
    MakeJobOnce,     // makeJob(5) throws std::bad_alloc the first time
    MakeJobAlways,   // makeJob(5) always throws std::bad_alloc
    FinishThrows,    // finish throws after taking frame 5
    StartFirst,      // the first thread start throws std::bad_alloc
    StartThird,      // the third thread start throws std::bad_alloc
    StartAll,        // every thread start throws std::system_error
    EmptyOnce,       // frame 5's decode comes back empty unless it runs alone
    EmptyAlways,     // ... and alone too: the file is damaged
    EmptyThenShort,  // ... empty unless alone, and its first attempt alone is short of memory
    RoomOnce,        // frame 5's decode does not fit unless alone, nor on its first attempt alone
    RoomAlways,      // ... nor on any attempt alone
};

struct FaultCase {
    const char* name;
    Fault fault;
    int workers;
    bool frameWritten;        // frame 5's outcome
    const char* frameReport;  // frame 5's one line
    int attempts;             // calls of the work for frame 5
    int mostThreads;          // most distinct threads the work ran on; 0: the program's thread only
    const char* libraryThreads;  // OpenCV's thread count at each attempt of frame 5 (4 before the batch)
};

constexpr int kFrames = 12;
constexpr int kFaultyFrame = 5;

std::atomic<int> attempts[kFrames];
std::atomic<int> inProgress{0};     // works running at this moment
std::atomic<int> aloneInProgress{0};  // ... of them marked alone
std::atomic<int> aloneOverlaps{0};  // works marked alone that found another running, or met by one
std::atomic<int> reportFailures{0};
Fault plantedFault;

void failReport() {
    if (plantedFault == Fault::ReportAlways || reportFailures++ == 0) throw std::bad_alloc();
}

// The scheduler's work in place of correctBatchFrame: instant, or the planted fault.
FrameOutcome fakeWork(const BatchFrameJob& job, BatchBuffers&) {
    failAllocations = false;
    const int tries = ++attempts[job.index];
    // Later frames that take a moment: some still wait when frame 5 is done again.
    if ((plantedFault == Fault::EmptyThenShort || plantedFault == Fault::RoomOnce || plantedFault == Fault::RoomAlways) &&
        job.index > kFaultyFrame) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (job.index == kFaultyFrame) {
        const Fault f = plantedFault;
        if ((f == Fault::WorkOnce && tries == 1) || f == Fault::WorkAlways) throw std::bad_alloc();
        if (f == Fault::NoMemOnce && tries == 1) {
            throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "fakeWork", __FILE__, __LINE__);
        }
        if (f == Fault::WorkError || f == Fault::ReportOnce || f == Fault::ReportAlways) {
            throw std::runtime_error("broken");
        }
        if ((f == Fault::EmptyOnce || f == Fault::EmptyAlways || f == Fault::EmptyThenShort) && !job.alone) {
            FrameOutcome suspect{false, false, {}};
            suspect.retryAlone = true;
            return suspect;
        }
        if (f == Fault::EmptyThenShort && tries == 2) throw std::bad_alloc();
        if (f == Fault::RoomOnce || f == Fault::RoomAlways) {
            FrameOutcome refused{false, false, {}};
            if (!job.alone) {
                refused.retryAlone = true;
                return refused;
            }
            if (f == Fault::RoomAlways || tries == 2) {
                refused.roomRefused = true;
                refused.messages = {{2, "ostrimel: f05.png: no room to decode\n"}};
                return refused;
            }
        }
        if (f == Fault::EmptyAlways) return FrameOutcome{false, false, {{2, "ostrimel: f05.png: damaged\n"}}};
    }
    FrameOutcome outcome{true, false, {{1, "frame " + std::to_string(job.index) + "\n"}}};
    if (plantedFault == Fault::HandOver) failAllocations = true;
    return outcome;
}

const char* const kLost = ": not enough memory to correct this frame; no output written\n";

TEST(Batch, EveryFaultCostsAtMostItsFrame) {
    const std::string lostByName = std::string("ostrimel: f05.png") + kLost;
    const std::string lostByNumber = std::string("ostrimel: frame 6") + kLost;
    const FaultCase cases[] = {
        // Short of memory while others hold theirs: done again, and written.
        {"work once", Fault::WorkOnce, 4, true, "frame 5\n", 2, 4, "1 1"},
        {"OpenCV no memory once", Fault::NoMemOnce, 4, true, "frame 5\n", 2, 4, "1 1"},
        // Short of memory with 4, 2, then 1 worker (8, 4, 2, 1), the last
        // with the library's parallel loops back, then once more with them
        // on one thread: lost once.
        {"work always, 4", Fault::WorkAlways, 4, false, lostByName.c_str(), 4, 4, "1 1 4 1"},
        {"work always, 8", Fault::WorkAlways, 8, false, lostByName.c_str(), 5, 8, "1 1 1 4 1"},
        {"work always, 1", Fault::WorkAlways, 1, false, lostByName.c_str(), 2, 1, "4 1"},
        {"work always, this thread", Fault::WorkAlways, 0, false, lostByName.c_str(), 2, 0, "4 1"},
        {"work error", Fault::WorkError, 4, false, "ostrimel: f05.png: broken\n", 1, 4, "1"},
        {"report once", Fault::ReportOnce, 4, false, "ostrimel: f05.png: broken\n", 2, 4, "1 1"},
        {"report always", Fault::ReportAlways, 4, false, lostByName.c_str(), 4, 4, "1 1 4 1"},
        {"hand-over", Fault::HandOver, 4, true, "frame 5\n", 1, 4, "1"},
        {"make job once", Fault::MakeJobOnce, 4, true, "frame 5\n", 1, 4, "1"},
        {"make job always", Fault::MakeJobAlways, 4, false, lostByNumber.c_str(), 0, 4, ""},
        {"make job always, this thread", Fault::MakeJobAlways, 0, false, lostByNumber.c_str(), 0, 0, ""},
        {"finish throws", Fault::FinishThrows, 4, true, "frame 5\n", 1, 4, "1"},
        {"first thread start", Fault::StartFirst, 4, true, "frame 5\n", 1, 0, "4"},
        {"third thread start", Fault::StartThird, 4, true, "frame 5\n", 1, 2, "1"},
        {"every thread start", Fault::StartAll, 4, true, "frame 5\n", 1, 0, "4"},
        // An empty decode while others run: done again alone, and written, or
        // told as the file's own fault; the worker count stays.
        {"empty decode once", Fault::EmptyOnce, 4, true, "frame 5\n", 2, 4, "1 1"},
        {"empty decode alone too", Fault::EmptyAlways, 4, false, "ostrimel: f05.png: damaged\n", 2, 4, "1 1"},
        {"empty decode, 1 worker", Fault::EmptyAlways, 1, false, "ostrimel: f05.png: damaged\n", 1, 1, "4"},
        {"empty decode, this thread", Fault::EmptyAlways, 0, false, "ostrimel: f05.png: damaged\n", 1, 0, "4"},
        // Alone, then short of memory: done again with half the workers, still alone.
        {"empty decode, then short alone", Fault::EmptyThenShort, 4, true, "frame 5\n", 3, 4, "1 1 1"},
        // Refused for room alone while idle workers keep their memory: done
        // again with half the workers, still alone, until it fits or one
        // worker is left (the library's loops back), whose verdict stands.
        {"no room alone once", Fault::RoomOnce, 4, true, "frame 5\n", 3, 4, "1 1 1"},
        {"no room alone, 4", Fault::RoomAlways, 4, false, "ostrimel: f05.png: no room to decode\n", 4, 4, "1 1 1 4"},
        {"no room alone, 1", Fault::RoomAlways, 1, false, "ostrimel: f05.png: no room to decode\n", 1, 1, "4"},
    };
    // Several threads for the library's loops, whatever this machine has.
    const int libraryThreadsBefore = cv::getNumThreads();
    cv::setNumThreads(/*nthreads=*/4);
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        plantedFault = c.fault;
        for (std::atomic<int>& a : attempts) a = 0;
        reportFailures = 0;
        batchFrameReportHook = c.fault == Fault::ReportOnce || c.fault == Fault::ReportAlways ? failReport : nullptr;
        int makeJobCalls = 0;
        std::mutex threadsLock;
        std::set<std::thread::id> threads;
        std::string libraryThreads;
        std::vector<int> starts;  // the frame of every attempt, in the order they began
        std::vector<int> finished;
        std::vector<FrameOutcome> outcomes;

        const auto makeJob = [&](int i) {
            if (i == kFaultyFrame && (c.fault == Fault::MakeJobAlways || (c.fault == Fault::MakeJobOnce && makeJobCalls++ == 0))) {
                throw std::bad_alloc();
            }
            BatchFrameJob job{i, {}, {}};
            job.paths.leftFile = cv::format("f%02d.png", i);
            return job;
        };
        aloneOverlaps = 0;
        const auto work = [&](const BatchFrameJob& job, BatchBuffers& buffers) {
            failAllocations = false;  // as fakeWork does, before the records below grow
            {
                std::lock_guard<std::mutex> guard(threadsLock);
                threads.insert(std::this_thread::get_id());
                starts.push_back(job.index);
                if (job.index == kFaultyFrame) {
                    libraryThreads += (libraryThreads.empty() ? "" : " ") + std::to_string(cv::getNumThreads());
                }
            }
            const bool alone = job.alone;
            if (alone) ++aloneInProgress;
            if (++inProgress > 1 && (alone || aloneInProgress > 0)) ++aloneOverlaps;
            struct Leave {
                bool alone;
                ~Leave() {
                    --inProgress;
                    if (alone) --aloneInProgress;
                }
            } leave{alone};  // also when the work throws
            // Long enough for the other workers to be seen running, or to
            // take a frame meanwhile.
            if (alone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (alone && inProgress > 1) ++aloneOverlaps;
            return fakeWork(job, buffers);
        };
        const auto finish = [&](int i, const FrameOutcome& outcome) {
            finished.push_back(i);
            outcomes.push_back(outcome);
            if (c.fault == Fault::FinishThrows && i == kFaultyFrame) throw std::runtime_error("finish");
        };
        const auto beforeThreadStart = [&c](int w) {
            if ((c.fault == Fault::StartFirst && w == 0) || (c.fault == Fault::StartThird && w == 2)) {
                throw std::bad_alloc();
            }
            if (c.fault == Fault::StartAll) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        };

        testing::internal::CaptureStderr();
        runFrameJobs(kFrames, c.workers, makeJob, finish, work, beforeThreadStart);
        const std::string err = testing::internal::GetCapturedStderr();
        batchFrameReportHook = nullptr;

        EXPECT_EQ(err, "");
        ASSERT_EQ(finished.size(), static_cast<size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(finished[i], i);
            const FrameOutcome& o = outcomes[i];
            const bool written = i == kFaultyFrame ? c.frameWritten : true;
            const std::string line = i == kFaultyFrame ? c.frameReport : "frame " + std::to_string(i) + "\n";
            EXPECT_EQ(o.written, written) << "frame " << i;
            ASSERT_EQ(o.messages.size(), 1u) << "frame " << i;
            EXPECT_EQ(o.messages[0].text, line) << "frame " << i;
            if (i != kFaultyFrame) {
                EXPECT_EQ(attempts[i], 1) << "frame " << i;
            }
        }
        EXPECT_EQ(attempts[kFaultyFrame], c.attempts);
        EXPECT_EQ(libraryThreads, c.libraryThreads);
        EXPECT_EQ(cv::getNumThreads(), 4) << "the library's thread count is not restored";
        EXPECT_EQ(aloneOverlaps, 0) << "a frame marked alone ran beside another";
        if ((c.fault == Fault::EmptyThenShort || c.fault == Fault::RoomOnce || c.fault == Fault::RoomAlways) &&
            c.attempts > 2) {
            // From its solo attempt (the second) on, no other frame is taken.
            const auto solo = std::find(std::find(starts.begin(), starts.end(), kFaultyFrame) + 1, starts.end(),
                                        kFaultyFrame);
            ASSERT_LT(solo + 1, starts.end());
            EXPECT_EQ(solo[1], kFaultyFrame) << "frame " << solo[1] << " was taken between its attempts";
        }
        EXPECT_LE(threads.size(), static_cast<size_t>(std::max(c.mostThreads, 1)));
        EXPECT_EQ(threads.count(std::this_thread::get_id()), c.mostThreads == 0 ? 1u : 0u);
    }
    cv::setNumThreads(libraryThreadsBefore);
}

// The report of a frame given up for memory, when even its line cannot be
// built: written at once, naming the frame, with nothing allocated.
TEST(Batch, LostFrameIsNamedWhenItsReportCannotBeBuilt) {
    BatchFrameJob job{3, {}, {}};
    job.paths.leftFile = "left/f03.png";
    job.paths.rightFile = "right/f03.png";
    job.rectify.twoFolderMode = 1;
    const std::string both = std::string("ostrimel: left/f03.png and right/f03.png") + kLost;
    const std::string byNumber = std::string("ostrimel: frame 4") + kLost;

    FrameOutcome built{true, false, {}};
    reportFrameLostForMemory(3, &job, built);
    EXPECT_FALSE(built.written);
    ASSERT_EQ(built.messages.size(), 1u);
    EXPECT_EQ(built.messages[0].text, both);
    EXPECT_EQ(built.messages[0].stream, 2);

    for (const BatchFrameJob* named : {static_cast<const BatchFrameJob*>(&job), static_cast<const BatchFrameJob*>(nullptr)}) {
        FrameOutcome outcome{true, false, {}};
        testing::internal::CaptureStderr();
        failAllocations = true;
        reportFrameLostForMemory(3, named, outcome);
        failAllocations = false;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(outcome.written);
        EXPECT_TRUE(outcome.messages.empty());
        EXPECT_EQ(err, named != nullptr ? both : byNumber);
    }
}

}  // namespace

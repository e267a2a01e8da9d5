// Throughput of the batch (frames per second) on a sequence of side-by-side
// frames of 1920x1080 per view, in JPEG and in PNG, against the codec floor of
// the same frames: decoding each input and encoding an image of the output's
// size in the same format. The batch is the program's own runBatch: paths,
// load, corner mapping, rectification and write for every frame, with a
// realistic set of alignment parameters.
// Usage: bench_batch [frames=36] [passes=3] [view width=1920] [view height=1080] [workers=the batch's own count]
// Prints per format: batch_fps, floor_fps and the ratio batch time / floor time
// (best pass of each), for one worker and for the given number of workers,
// then the process's peak resident memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/alignment_params.h"
#include "frame_sequence.h"
#include "frames/frame_source.h"
#include "workflow/alignment_run.h"
#include "workflow/batch_scheduler.h"
#include "workflow/library_threads.h"
#include "workflow/memory_release.h"
#include "workflow/run_settings.h"
#include "workflow/worker_count.h"

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Decode of every input and encode of an output-sized image in the same
// format: what any batch over these files has to spend at least.
double floorMs(const std::string& folder, const std::string& scratch) {
    const double start = nowMs();
    for (int i = 0; i < inputFrames.count; ++i) {
        cv::Mat frame = cv::imread(folder + "/" + frameName(inputFrames, i), cv::IMREAD_COLOR);
        cv::imwrite(scratch + "/" + frameName(inputFrames, i), frame);
    }
    return nowMs() - start;
}

double batchMs(int workers) {
    // The progress lines go to /dev/null while the batch runs.
    fflush(stdout);
    const int saved = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    const double start = nowMs();
    const int notWritten = runBatch(workers);
    const double ms = nowMs() - start;
    fflush(stdout);
    dup2(saved, 1);
    close(devNull);
    close(saved);
    if (notWritten != 0) fprintf(stderr, "bench_batch: %d frames not written\n", notWritten);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    setUpAllocator();        // as the program does, before any thread allocates
    useOwnLibraryThreads();  // and before any OpenCV call
    const int frames = argc > 1 ? atoi(argv[1]) : 36;
    const int passes = argc > 2 ? atoi(argv[2]) : 3;
    const cv::Size view(argc > 3 ? atoi(argv[3]) : 1920, argc > 4 ? atoi(argv[4]) : 1080);
    const int workers = argc > 5 ? atoi(argv[5]) : defaultBatchWorkers(view.width, view.height);
    char pattern[] = "/tmp/bench_batch_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string base = pattern;

    // Parameters of the size the sample sequence's estimation gives.
    alignmentParams.rotationLeft = -5;
    alignmentParams.rotationRight = 5;
    alignmentParams.scaleLeft = -7;
    alignmentParams.scaleRight = 8;
    alignmentParams.verticalKeystoneLeft = 2;
    alignmentParams.verticalKeystoneRight = -2;
    alignmentParams.horizontalKeystoneLeft = -1;
    alignmentParams.horizontalKeystoneRight = 1;
    alignmentParams.verticalShift = -7;
    alignmentParams.convergenceShift = 24;
    frameWidth = view.width;
    frameHeight = view.height;
    framePaths.separator = "/";

    for (const std::string ending : {"jpg", "png"}) {
        const std::string folder = base + "/" + ending;
        const std::string scratch = folder + "/scratch";
        mkdir(folder.c_str(), 0700);
        mkdir(scratch.c_str(), 0700);
        writeSequence(folder, ending, frames, view);
        framePaths.inputFolder = folder + "/";
        listFrames(framePaths.inputFolder.c_str());
        makeFolder((framePaths.inputFolder + "out").c_str());
        openOutputFolder(framePaths.inputFolder + "out");
        double bestFloor = 1e300;
        for (int p = 0; p < passes; ++p) bestFloor = std::min(bestFloor, floorMs(folder, scratch));
        for (const int w : {1, workers}) {
            double bestBatch = 1e300;
            for (int p = 0; p < passes; ++p) bestBatch = std::min(bestBatch, batchMs(w));
            printf("%s %dx%d frames=%d workers=%d batch_fps=%.2f floor_fps=%.2f batch_ms_per_frame=%.1f "
                   "floor_ms_per_frame=%.1f ratio=%.3f\n",
                   ending.c_str(), view.width, view.height, inputFrames.count, w, 1000.0 * inputFrames.count / bestBatch,
                   1000.0 * inputFrames.count / bestFloor, bestBatch / inputFrames.count,
                   bestFloor / inputFrames.count, bestBatch / bestFloor);
            fflush(stdout);
            if (workers == 1) break;
        }
        releaseFrameLists();
    }
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("peak_rss_mb=%.1f\n", usage.ru_maxrss / 1024.0);
    const std::string remove = "rm -rf '" + base + "'";
    return system(remove.c_str()) == 0 ? 0 : 1;
}

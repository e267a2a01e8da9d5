// Throughput of the batch (frames per second) on a sequence of side-by-side
// frames of 1920x1080 per view, in JPEG and in PNG, against the codec floor of
// the same frames: decoding each input and encoding an image of the output's
// size in the same format. The batch is the program's own runBatch: paths,
// load, corner mapping, rectification and write for every frame, with a
// realistic set of alignment parameters.
// Each timed batch runs as the program runs its one batch: in a fresh process
// (this program started again with "measure"), after what the program's
// thread does before it (the selected frame loaded, its scaled copies made,
// its first output written), so that the workers start with allocator arenas
// of their own and pay for every page they touch first. That process then
// runs the batch once more: the "warm" figure, a batch whose workers take
// over the arenas, already faulted in, of the workers before them; the
// program never runs such a batch.
// Usage: bench_batch [frames=36] [passes=3] [view width=1920] [view height=1080] [workers=the batch's own count]
// Prints per format and worker count: batch_fps (the program's batch), warm_fps,
// floor_fps, batch_ms_per_frame, floor_ms_per_frame, the ratio batch time /
// floor time (best pass of each), and the minor page faults of the best
// batch and of the best warm batch; then the peak resident memory of the
// measuring processes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/estimation.h"
#include "frame_sequence.h"
#include "frames/frame_source.h"
#include "rectify/rectification.h"
#include "workflow/alignment_run.h"
#include "workflow/library_threads.h"
#include "workflow/memory_release.h"
#include "workflow/preview.h"
#include "workflow/program_state.h"
#include "workflow/run_settings.h"
#include "workflow/worker_count.h"

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long minorFaults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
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

// One timed batch: its milliseconds and minor page faults.
struct BatchTiming {
    double ms;
    long faults;
};

BatchTiming timedBatch(int workers) {
    // The progress lines go to /dev/null while the batch runs.
    fflush(stdout);
    const int saved = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    const long faultsBefore = minorFaults();
    const double start = nowMs();
    const int notWritten = runBatch(workers);
    const BatchTiming timing{nowMs() - start, minorFaults() - faultsBefore};
    fflush(stdout);
    dup2(saved, 1);
    close(devNull);
    close(saved);
    if (notWritten != 0) fprintf(stderr, "bench_batch: %d frames not written\n", notWritten);
    return timing;
}

// The "measure" run: the program's steps before its batch on folder's middle
// frame, the batch, and the batch again; prints both timings and the peak
// resident memory (KiB) on stdout.
int measure(const std::string& folder, int width, int height, int workers) {
    setSequenceAlignment();
    frameWidth = width;
    frameHeight = height;
    framePaths.separator = "/";
    framePaths.inputFolder = folder + "/";
    listFrames(framePaths.inputFolder.c_str());
    if (inputFrames.count == 0) return 1;
    makeFolder((framePaths.inputFolder + "out").c_str());
    openOutputFolder(framePaths.inputFolder + "out");
    const int selected = inputFrames.count / 2;
    setFramePaths(selected);
    setOutputPath(selected);
    loadFramePair();
    const double s = previewScale(currentPair.left);
    cv::Mat scaledLeft;
    cv::Mat scaledRight;
    cv::resize(currentPair.left, scaledLeft, cv::Size(), s, s, cv::INTER_LINEAR);
    cv::resize(currentPair.right, scaledRight, cv::Size(), s, s, cv::INTER_LINEAR);
    mapFrameCorners();
    rectifyAndWrite(currentPair.left, currentPair.right);

    const BatchTiming cold = timedBatch(workers);
    const BatchTiming warm = timedBatch(workers);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("%f %ld %f %ld %ld\n", cold.ms, cold.faults, warm.ms, warm.faults, usage.ru_maxrss);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setUpAllocator();        // as the program does, before any thread allocates
    useOwnLibraryThreads();  // and before any OpenCV call
    if (argc == 6 && strcmp(argv[1], "measure") == 0) {
        return measure(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    }
    const int frames = argc > 1 ? atoi(argv[1]) : 36;
    const int passes = argc > 2 ? atoi(argv[2]) : 3;
    const cv::Size view(argc > 3 ? atoi(argv[3]) : 1920, argc > 4 ? atoi(argv[4]) : 1080);
    const int workers = argc > 5 ? atoi(argv[5]) : defaultBatchWorkers(view.width, view.height);
    char pattern[] = "/tmp/bench_batch_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string base = pattern;
    const std::string result = base + "/result";
    long peakKib = 0;

    for (const std::string ending : {"jpg", "png"}) {
        const std::string folder = base + "/" + ending;
        const std::string scratch = base + "/scratch";
        mkdir(folder.c_str(), 0700);
        mkdir(scratch.c_str(), 0700);
        writeSequence(folder, ending, frames, view);
        framePaths.inputFolder = folder + "/";
        listFrames(framePaths.inputFolder.c_str());
        double bestFloor = 1e300;
        for (int p = 0; p < passes; ++p) bestFloor = std::min(bestFloor, floorMs(folder, scratch));
        for (const int w : {1, workers}) {
            BatchTiming best{1e300, 0};
            BatchTiming bestWarm{1e300, 0};
            for (int p = 0; p < passes; ++p) {
                const std::string command = cv::format("'/proc/%d/exe' measure '%s' %d %d %d >'%s'", getpid(),
                                                       folder.c_str(), view.width, view.height, w, result.c_str());
                if (system(command.c_str()) != 0) return 1;
                BatchTiming cold{0, 0};
                BatchTiming warm{0, 0};
                long kib = 0;
                FILE* in = fopen(result.c_str(), "r");
                const bool read = in != nullptr && fscanf(in, "%lf %ld %lf %ld %ld", &cold.ms, &cold.faults, &warm.ms,
                                                          &warm.faults, &kib) == 5;
                if (in != nullptr) fclose(in);
                if (!read) return 1;
                if (cold.ms < best.ms) best = cold;
                if (warm.ms < bestWarm.ms) bestWarm = warm;
                peakKib = std::max(peakKib, kib);
            }
            printf("%s %dx%d frames=%d workers=%d batch_fps=%.2f warm_fps=%.2f floor_fps=%.2f "
                   "batch_ms_per_frame=%.1f floor_ms_per_frame=%.1f ratio=%.3f batch_faults=%ld warm_faults=%ld\n",
                   ending.c_str(), view.width, view.height, inputFrames.count, w, 1000.0 * inputFrames.count / best.ms,
                   1000.0 * inputFrames.count / bestWarm.ms, 1000.0 * inputFrames.count / bestFloor,
                   best.ms / inputFrames.count, bestFloor / inputFrames.count, best.ms / bestFloor, best.faults,
                   bestWarm.faults);
            fflush(stdout);
            if (workers == 1) break;
        }
        releaseFrameLists();
        const std::string remove = "rm -rf '" + folder + "' '" + scratch + "'";
        if (system(remove.c_str()) != 0) return 1;
    }
    printf("peak_rss_mb=%.1f\n", peakKib / 1024.0);
    const std::string remove = "rm -rf '" + base + "'";
    return system(remove.c_str()) == 0 ? 0 : 1;
}

// Memory one batch worker holds: the peak resident memory of runBatch over a
// sequence, less the process's resident memory just before it, per worker,
// for several frame sizes, JPEG and PNG, scaled back and keep-crop, with
// colour matching on; at 1920x1080 views also TIFF, single-page and 8-page
// (the frame is the first page, the other pages as large), where a worker
// must cost what the plain file costs, and single-strip (the whole image as
// one Deflate strip, which libtiff decodes at once beside the image). Each measurement runs in a fresh
// process (this program started again with "measure"), so that no freed
// memory of an earlier run is reused and hides the batch's own.
// Usage: bench_footprint [workers=4] [largest view width=3840] (the sizes are
// 1280x720, 1920x1080, 3840x2160 and 7680x4320, up to that width)
// Prints per case: the peak over the start per worker in MB, and that as a
// multiple of the view's bytes (width x height x 3), for one worker and for
// the given number, beside the lower bound a worker alone checks (the
// decoded views and correctionBytesToAllocate, in views). First, for the
// selected frame's alignment at several sizes: what the matching and the
// first output add at their peak, beside the bounds checked before them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "alignment/alignment_params.h"
#include "alignment/estimation.h"
#include "frame_sequence.h"
#include "frames/frame_source.h"
#include "matching/feature_matching.h"
#include "matching/matching_footprint.h"
#include "rectify/correction_footprint.h"
#include "rectify/rectification.h"
#include "workflow/alignment_run.h"
#include "workflow/library_threads.h"
#include "workflow/memory_release.h"
#include "workflow/preview.h"
#include "workflow/program_state.h"
#include "workflow/run_settings.h"

namespace {

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes; -1 when unknown.
long long statusBytes(const char* field) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long long kib = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') kib = atoll(line + n + 1);
    }
    fclose(status);
    return kib < 0 ? -1 : kib * 1024;
}

// The "measure" run: one batch over folder, printing the resident memory at
// its start and its peak.
int measure(const std::string& folder, int width, int height, int keepCrop, int workers) {
    setSequenceAlignment();
    runSettings.keepCropSize = keepCrop;
    runSettings.colourMatchMode = 1;
    frameWidth = width;
    frameHeight = height;
    framePaths.separator = "/";
    framePaths.inputFolder = folder + "/";
    listFrames(framePaths.inputFolder.c_str());
    makeFolder((framePaths.inputFolder + "out").c_str());
    openOutputFolder(framePaths.inputFolder + "out");
    // The batch's progress lines are not wanted here.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
        fputs("5", clear);  // the peak starts again from here
        fclose(clear);
    }
    // What a worker's check counts for its first frame once it is decoded.
    mapFrameCorners();
    const cv::Mat view(height, width, CV_8UC3);
    const long long bound = static_cast<long long>(correctionBytesToAllocate(view, view, currentRectifyJob(), RectifyBuffers()));
    const long long start = statusBytes("VmRSS");
    const int notWritten = runBatch(workers);
    const long long peak = statusBytes("VmHWM");
    fprintf(stderr, "%lld %lld %d %lld\n", start, peak, notWritten, bound);
    return 0;
}

// Starts the peak resident memory (VmHWM) again from the resident memory now.
void restartPeak() {
    FILE* clear = fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) {
        fputs("5", clear);
        fclose(clear);
    }
}

// The "align" run: the selected frame's steps as the program takes them (the
// preview's load, the alignment's load, the matching on the preview-scaled
// views, the estimation, the first output), printing for the matching and
// the first output the peak over the resident memory just before the step
// and the lower bound the program checks before it.
int measureAlignment(const std::string& folder) {
    runSettings.colourMatchMode = 1;
    framePaths.separator = "/";
    framePaths.inputFolder = folder + "/";
    listFrames(framePaths.inputFolder.c_str());
    makeFolder((framePaths.inputFolder + "out").c_str());
    openOutputFolder(framePaths.inputFolder + "out");
    setFramePaths(0);
    setOutputPath(0);
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
    loadFramePair();  // the selection preview's
    loadFramePair();  // the alignment's
    frameWidth = currentPair.left.cols;
    frameHeight = currentPair.left.rows;
    const double s = previewScale(currentPair.left);
    const cv::Size scaled(cvRound(frameWidth * s), cvRound(frameHeight * s));
    const long long matchingBound = static_cast<long long>(matchingBytesToAllocate(scaled, scaled) +
                                                           2 * currentPair.left.elemSize() * scaled.area());
    // Freed blocks the step could reuse are given back first, so that the
    // peak over the start is all the step adds, as the program's check sees
    // it after its own trim.
    giveFreedMemoryBack();
    restartPeak();
    const long long beforeMatching = statusBytes("VmRSS");
    {
        cv::Mat scaledLeft;
        cv::Mat scaledRight;
        cv::resize(currentPair.left, scaledLeft, cv::Size(), s, s, cv::INTER_LINEAR);
        cv::resize(currentPair.right, scaledRight, cv::Size(), s, s, cv::INTER_LINEAR);
        extractMatches(scaledLeft, scaledRight, s);
    }
    const long long matchingPeak = statusBytes("VmHWM");
    estimateAlignment();
    mapFrameCorners();
    const long long outputBound = static_cast<long long>(rectifyAndWriteBytesToAllocate(currentPair.left, currentPair.right));
    giveFreedMemoryBack();
    restartPeak();
    const long long beforeOutput = statusBytes("VmRSS");
    const bool written = rectifyAndWrite(currentPair.left, currentPair.right);
    const long long outputPeak = statusBytes("VmHWM");
    fprintf(stderr, "%lld %lld %lld %lld %lld %lld %d\n", beforeMatching, matchingPeak, matchingBound, beforeOutput,
            outputPeak, outputBound, written ? 1 : 0);
    return 0;
}

// Runs this program's "align" over a one-frame folder of each size and
// format and prints the alignment's steps.
int alignmentRows(const std::string& base, const std::string& result) {
    struct AlignmentCase {
        cv::Size view;
        const char* ending;
    };
    const AlignmentCase cases[] = {
        {{1280, 720}, "jpg"}, {{1920, 1080}, "jpg"}, {{1920, 1080}, "png"}, {{3840, 2160}, "jpg"},
        {{3840, 2160}, "png"}, {{6000, 6000}, "jpg"}, {{7680, 4320}, "jpg"},
    };
    for (const AlignmentCase& c : cases) {
        const std::string folder = base + cv::format("/align%dx%d%s", c.view.width, c.view.height, c.ending);
        mkdir(folder.c_str(), 0700);
        writeSequence(folder, c.ending, /*frames=*/1, c.view);
        const std::string command =
            cv::format("'/proc/%d/exe' align '%s' 2>'%s'", getpid(), folder.c_str(), result.c_str());
        if (system(command.c_str()) != 0) return 1;
        long long v[6] = {};
        int written = 0;
        FILE* in = fopen(result.c_str(), "r");
        const bool read = in != nullptr && fscanf(in, "%lld %lld %lld %lld %lld %lld %d", &v[0], &v[1], &v[2], &v[3],
                                                  &v[4], &v[5], &written) == 7;
        if (in != nullptr) fclose(in);
        if (!read) return 1;
        const double view = 3.0 * c.view.width * c.view.height;
        printf("align %s %dx%d matching_mb=%.1f bound_mb=%.1f  first_output_mb=%.1f (%.2f views) bound_mb=%.1f "
               "(%.2f views) written=%d\n",
               c.ending, c.view.width, c.view.height, (v[1] - v[0]) / 1048576.0, v[2] / 1048576.0,
               (v[4] - v[3]) / 1048576.0, (v[4] - v[3]) / view, v[5] / 1048576.0, v[5] / view, written);
        fflush(stdout);
        if (system(("rm -rf '" + folder + "'").c_str()) != 0) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setUpAllocator();        // as the program does, before any thread allocates
    useOwnLibraryThreads();  // and before any OpenCV call
    if (argc == 7 && strcmp(argv[1], "measure") == 0) {
        return measure(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
    }
    if (argc == 3 && strcmp(argv[1], "align") == 0) return measureAlignment(argv[2]);
    const int workers = argc > 1 ? atoi(argv[1]) : 4;
    const int largest = argc > 2 ? atoi(argv[2]) : 3840;
    char pattern[] = "/tmp/bench_footprint_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string base = pattern;
    const std::string result = base + "/result";
    if (alignmentRows(base, result) != 0) return 1;

    for (const cv::Size view : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160), cv::Size(7680, 4320)}) {
        if (view.width > largest) break;
        const double viewBytes = 3.0 * view.width * view.height;
        // The file formats of the rows: ending, pages per file (0: one TIFF strip), row label.
        struct FileFormat {
            const char* ending;
            int pages;
            const char* label;
        };
        const FileFormat formats[] = {
            {"jpg", 1, "jpg"},
            {"png", 1, "png"},
            // Full HD only: 8 pages of larger views would write gigabytes.
            {"tif", 1, "tif"},
            {"tif", 8, "tif-8-page"},
            {"tif", 0, "tif-single-strip"},  // the whole image as one Deflate strip
        };
        for (const FileFormat& format : formats) {
            if (format.ending == std::string("tif") && view != cv::Size(1920, 1080)) continue;
            const std::string ending = format.ending;
            const std::string folder = base + "/" + format.label + cv::format("%d", view.width);
            mkdir(folder.c_str(), 0700);
            writeSequence(folder, ending, 3 * workers, view, format.pages);
            for (const int keepCrop : {0, 1}) {
                for (const int w : {1, workers}) {
                    const std::string command = cv::format("'/proc/%d/exe' measure '%s' %d %d %d %d 2>'%s'", getpid(),
                                                           folder.c_str(), view.width, view.height, keepCrop, w,
                                                           result.c_str());
                    if (system(command.c_str()) != 0) return 1;
                    long long start = 0;
                    long long peak = 0;
                    int notWritten = 0;
                    long long bound = 0;
                    FILE* in = fopen(result.c_str(), "r");
                    const bool read =
                        in != nullptr && fscanf(in, "%lld %lld %d %lld", &start, &peak, &notWritten, &bound) == 4;
                    if (in != nullptr) fclose(in);
                    if (!read) return 1;
                    const double perWorker = static_cast<double>(peak - start) / w;
                    printf("%s %dx%d %s workers=%d start_mb=%.1f peak_mb=%.1f per_worker_mb=%.1f "
                           "per_worker_views=%.2f not_written=%d check_views=%.2f\n",
                           format.label, view.width, view.height, keepCrop ? "keep-crop " : "scale-back", w,
                           start / 1048576.0, peak / 1048576.0, perWorker / 1048576.0, perWorker / viewBytes,
                           notWritten, 2 + bound / viewBytes);
                    fflush(stdout);
                }
            }
            const std::string remove = "rm -rf '" + folder + "'";
            if (system(remove.c_str()) != 0) return 1;
        }
    }
    const std::string remove = "rm -rf '" + base + "'";
    return system(remove.c_str()) == 0 ? 0 : 1;
}

// The deepest stack a batch worker uses: one frame's decode, checks,
// correction, encode and write (correctBatchFrame) on a thread whose stack
// this program maps itself, untouched, then the lowest page of it that the
// work made resident (mincore). Side-by-side frames of 3840x2160 and of
// 7680x2160 (views of 1920x2160 and 3840x2160) in JPEG, PNG and TIFF (LZW,
// uncompressed, Deflate), scaled back and keep-crop, colour matching
// on, with OpenCV's loops on one thread (every stripe on the worker, as
// while several workers run) and on the default count. Then the same for the
// feature matching (SIFT) of the selected frame's scaled views, which runs on the program's
// own thread, the main thread, whose stack is the process's limit.
// Usage: bench_stack
// Prints first a calibration (a body that fills a 64 KiB array on its
// stack), then per case the deepest use in KiB, against
// kProgramThreadStackBytes.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <alloca.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "rectify/rectification.h"
#include "workflow/alignment_run.h"
#include "workflow/batch_frame.h"
#include "workflow/library_threads.h"
#include "workflow/memory_release.h"
#include "workflow/preview.h"
#include "workflow/program_state.h"
#include "workflow/program_thread.h"
#include "workflow/run_settings.h"

namespace {

// Mapped for each measurement: far more than any case uses.
constexpr size_t kMeasuredStackBytes = size_t{64} << 20;

void* runMeasured(void* body) {
    (*static_cast<std::function<void()>*>(body))();
    return nullptr;
}

// Runs body on a thread of a fresh, untouched stack; the bytes from the
// stack's top down to the lowest page the thread touched (its thread
// descriptor and TLS at the top included, as in any thread's stack).
size_t deepestUse(std::function<void()> body) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* stack = mmap(nullptr, kMeasuredStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return 0;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, kMeasuredStackBytes);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, runMeasured, &body) != 0) return 0;
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    std::vector<unsigned char> resident(kMeasuredStackBytes / page);
    mincore(stack, kMeasuredStackBytes, resident.data());
    size_t lowest = resident.size();
    for (size_t k = 0; k < resident.size(); ++k) {
        if (resident[k] & 1) {
            lowest = k;
            break;
        }
    }
    munmap(stack, kMeasuredStackBytes);
    return (resident.size() - lowest) * page;
}

// The batch over folder's frames set up as runBatch sets it up; the deepest
// use of any one frame's correctBatchFrame.
size_t deepestFrame(const std::string& folder, cv::Size view, int keepCrop) {
    setSequenceAlignment();
    runSettings.keepCropSize = keepCrop;
    runSettings.colourMatchMode = 1;
    frameWidth = view.width;
    frameHeight = view.height;
    framePaths.separator = "/";
    framePaths.inputFolder = folder + "/";
    listFrames(framePaths.inputFolder.c_str());
    makeFolder((framePaths.inputFolder + "out").c_str());
    openOutputFolder(framePaths.inputFolder + "out");
    mapFrameCorners();
    const RectifyJob rectify = currentRectifyJob();
    size_t deepest = 0;
    for (int i = 0; i < inputFrames.count; ++i) {
        setFramePaths(i);
        setOutputPath(i);
        const BatchFrameJob job{i, framePaths, rectify};
        bool written = false;
        const size_t use = deepestUse([&job, &written] {
            BatchBuffers buffers;
            written = correctBatchFrame(job, buffers).written;
        });
        if (!written) fprintf(stderr, "frame %d not written\n", i);
        deepest = std::max(deepest, use);
    }
    return deepest;
}

// Fills bytes of its own stack, as a calibration of deepestUse.
__attribute__((noinline)) void fillStack(size_t bytes) {
    std::vector<unsigned char> sink(1);
    volatile unsigned char* array = static_cast<unsigned char*>(alloca(bytes));
    for (size_t k = 0; k < bytes; ++k) array[k] = static_cast<unsigned char>(k);
    sink[0] = array[bytes / 2];
}

}  // namespace

int main() {
    setUpAllocator();
    useOwnLibraryThreads();
    const int defaultThreads = cv::getNumThreads();
    char pattern[] = "/tmp/bench_stack_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string base = pattern;
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;  // the progress lines
    fprintf(stderr, "calibration: 64 KiB array deepest_kib=%zu\n",
            deepestUse([] { fillStack(/*bytes=*/size_t{64} << 10); }) / 1024);

    struct Format {
        const char* label;
        const char* ending;
        int tiffCompression;  // libtiff's code; 0 for OpenCV's default
    };
    const Format formats[] = {
        {"jpg", "jpg", 0}, {"png", "png", 0}, {"tif-lzw", "tif", 0},
        {"tif-none", "tif", 1}, {"tif-deflate", "tif", 8},
    };
    for (const cv::Size view : {cv::Size(1920, 2160), cv::Size(3840, 2160)}) {
        for (const Format& format : formats) {
            const std::string folder = base + "/" + format.label + cv::format("%d", view.width);
            mkdir(folder.c_str(), 0700);
            writeSequence(folder, format.ending, /*frames=*/2, view);
            if (format.tiffCompression != 0) {
                for (int i = 0; i < 2; ++i) {
                    const std::string path = folder + cv::format("/frame_%03d.tif", i);
                    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
                    cv::imwrite(path, image, {cv::IMWRITE_TIFF_COMPRESSION, format.tiffCompression});
                }
            }
            for (const int keepCrop : {0, 1}) {
                for (const int threads : {1, defaultThreads}) {
                    cv::setNumThreads(threads);
                    const size_t use = deepestFrame(folder, view, keepCrop);
                    fprintf(stderr, "%s frame %dx%d %s opencv_threads=%d deepest_kib=%zu of %zu\n", format.label,
                            2 * view.width, view.height, keepCrop ? "keep-crop " : "scale-back", threads,
                            use / 1024, kProgramThreadStackBytes / 1024);
                }
            }
            cv::setNumThreads(defaultThreads);
            if (system(("rm -rf '" + folder + "'").c_str()) != 0) return 1;
        }
    }
    // SIFT on the selected frame, as the program's thread runs it.
    for (const cv::Size view : {cv::Size(1920, 2160), cv::Size(3840, 2160)}) {
        const std::string folder = base + cv::format("/sift%d", view.width);
        mkdir(folder.c_str(), 0700);
        writeSequence(folder, "png", /*frames=*/1, view);
        FrameProblems problems;
        const FramePair pair = decodeFramePair(folder + "/frame_000.png", "", /*twoFolderMode=*/0, problems);
        frameWidth = view.width;
        frameHeight = view.height;
        for (const int threads : {1, defaultThreads}) {
            cv::setNumThreads(threads);
            const size_t use = deepestUse([&pair] {
                const double s = previewScale(pair.left);
                cv::Mat scaledLeft;
                cv::Mat scaledRight;
                cv::resize(pair.left, scaledLeft, cv::Size(), s, s, cv::INTER_LINEAR);
                cv::resize(pair.right, scaledRight, cv::Size(), s, s, cv::INTER_LINEAR);
                extractMatches(scaledLeft, scaledRight, s);
            });
            fprintf(stderr, "sift frame %dx%d opencv_threads=%d deepest_kib=%zu\n", 2 * view.width, view.height,
                    threads, use / 1024);
        }
        cv::setNumThreads(defaultThreads);
    }
    return system(("rm -rf '" + base + "'").c_str()) == 0 ? 0 : 1;
}

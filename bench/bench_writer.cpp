// Cost of writing one output: the library's own file writer (cv::imwrite)
// against writeImageFile (encode into memory, exclusive hidden file, checked
// writes, rename), and what an fsync of every output would add, for a
// side-by-side output of 3840x1080 in JPEG and PNG.
// Usage: bench_writer [iterations=20]
// Prints milliseconds per output, best of three rounds of each.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "rectify/output_file.h"
#include "workflow/alignment_run.h"
#include "workflow/run_settings.h"

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double bestMsPerCall(int iterations, const std::function<void()>& call) {
    double best = 1e300;
    for (int round = 0; round < 3; ++round) {
        const double start = nowMs();
        for (int i = 0; i < iterations; ++i) call();
        best = std::min(best, (nowMs() - start) / iterations);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? atoi(argv[1]) : 20;
    char pattern[] = "/tmp/bench_writer_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string folder = pattern;
    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    cv::Mat left = cv::imread(data + "aloeL.jpg", cv::IMREAD_COLOR);
    cv::Mat right = cv::imread(data + "aloeR.jpg", cv::IMREAD_COLOR);
    cv::resize(left, left, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    cv::resize(right, right, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    cv::Mat image;
    cv::hconcat(left, right, image);
    openOutputFolder(folder);
    for (const std::string ending : {"jpg", "png"}) {
        const std::string path = folder + "/out." + ending;
        std::vector<unsigned char> encoded;
        FrameMessages messages;
        const double library = bestMsPerCall(iterations, [&] { cv::imwrite(path, image); });
        const double writer =
            bestMsPerCall(iterations, [&] { writeImageFile(outputFolder, path, image, encoded, messages); });
        const double synced = bestMsPerCall(iterations, [&] {
            writeImageFile(outputFolder, path, image, encoded, messages);
            const int fd = open(path.c_str(), O_RDONLY);
            fsync(fd);
            close(fd);
        });
        printf("%s bytes=%zu imwrite_ms=%.2f writer_ms=%.2f writer_fsync_ms=%.2f failures=%zu\n", ending.c_str(),
               encoded.size(), library, writer, synced, messages.size());
    }
    const std::string remove = "rm -rf '" + folder + "'";
    return system(remove.c_str()) == 0 ? 0 : 1;
}

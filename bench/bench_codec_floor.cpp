// The codec floor of a folder of side-by-side frames: decoding every input and
// encoding an image of the output's size (2 x half width by height) in the
// same format, once on one thread and once as a pool of frames over all
// hardware threads (the most any batch over these files can reach).
// Usage: bench_codec_floor FOLDER [passes=3]
// Prints floor_ms (one thread) and pool_ms (all threads), best pass of each.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void codecWork(const std::string& path) {
    const cv::Mat frame = cv::imread(path, cv::IMREAD_COLOR);
    std::vector<unsigned char> bytes;
    const std::string ext = path.substr(path.rfind('.'));
    cv::imencode(ext, frame(cv::Rect(0, 0, frame.cols / 2 * 2, frame.rows)), bytes);
}

double runMs(const std::vector<std::string>& files, int threads) {
    std::atomic<size_t> next{0};
    const double start = nowMs();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < files.size(); i = next++) codecWork(files[i]);
        });
    }
    for (std::thread& t : pool) t.join();
    return nowMs() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string folder = argv[1];
    const int passes = argc > 2 ? atoi(argv[2]) : 3;
    std::vector<std::string> files;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name[0] != '.') files.push_back(folder + "/" + name);
    }
    if (d != nullptr) closedir(d);
    cv::setNumThreads(1);
    const int hardware = std::max(1u, std::thread::hardware_concurrency());
    double floorBest = 1e300, poolBest = 1e300;
    for (int p = 0; p < passes; ++p) {
        floorBest = std::min(floorBest, runMs(files, 1));
        poolBest = std::min(poolBest, runMs(files, hardware));
    }
    printf("files=%zu floor_ms=%.1f pool_ms=%.1f threads=%d\n", files.size(), floorBest, poolBest, hardware);
    return 0;
}

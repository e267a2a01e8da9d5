// Time per frame of the batch's work on one 1920x1080-per-view side-by-side
// frame (load, corner mapping, rectify and write) against the floor of the
// same run: decoding the input and encoding an image of the output's size in
// the same format. Prints medians over the timed frames and their ratio.
//
// The corner records are filled directly with a mild rotation and scale (the
// table that the corner mapping leaves), so this measures this subsystem.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "frames/frame_source.h"
#include "matching/match_table.h"
#include "rectify/rectification.h"
#include "workflow/alignment_run.h"
#include "workflow/run_settings.h"

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Corners of both views, centre origin: the left view turned by -0.4 degrees,
// the right by +0.6 degrees, scaled by 1.012 and moved 3 px down, 5 px left.
void fillCornerRecords() {
    const double hw = frameWidth / 2;
    const double hh = frameHeight / 2;
    const double xs[4] = {-hw, frameWidth - hw, frameWidth - hw, -hw};
    const double ys[4] = {-hh, -hh, frameHeight - hh, frameHeight - hh};
    const double a = -0.4 * M_PI / 180.0;
    const double b = 0.6 * M_PI / 180.0;
    const double s = 1.012;
    for (int i = 0; i < 4; ++i) {
        MatchPoint& p = matchTable.points[i];
        p.rejected = 0;
        p.leftX = std::cos(a) * xs[i] - std::sin(a) * ys[i];
        p.leftY = std::sin(a) * xs[i] + std::cos(a) * ys[i];
        p.rightX = s * (std::cos(b) * xs[i] - std::sin(b) * ys[i]) - 5.0;
        p.rightY = s * (std::sin(b) * xs[i] + std::cos(b) * ys[i]) + 3.0;
    }
    matchTable.count = 4;
}

void runFormat(const std::string& folder, const cv::Mat& sideBySide, const char* ext, int frames) {
    const std::string input = folder + "/frame_001." + ext;
    const std::string floorOut = folder + "/floor." + ext;
    cv::imwrite(input, sideBySide);
    runSettings.twoFolderMode = 0;
    framePaths.leftFile = input;
    framePaths.outputFile = folder + "/out/frame_001." + ext;
    loadFramePair();
    frameWidth = currentPair.left.cols;
    frameHeight = currentPair.left.rows;

    std::vector<double> pipeline;
    std::vector<double> floorTimes;
    int failures = 0;
    for (int f = -1; f < frames; ++f) {  // frame -1 warms up
        double t0 = nowMs();
        cv::Mat decoded = cv::imread(input, cv::IMREAD_COLOR);
        cv::imwrite(floorOut, decoded);
        double t1 = nowMs();
        decoded.release();
        if (f >= 0) floorTimes.push_back(t1 - t0);

        t0 = nowMs();
        loadFramePair();
        fillCornerRecords();
        if (!rectifyAndWrite(currentPair.left, currentPair.right)) ++failures;
        t1 = nowMs();
        if (f >= 0) pipeline.push_back(t1 - t0);
    }
    const double p = median(pipeline);
    const double fl = median(floorTimes);
    printf("%-4s %dx%d per view: frame %.1f ms, floor (decode + encode) %.1f ms, ratio %.2f%s\n", ext, frameWidth,
           frameHeight, p, fl, p / fl, failures != 0 ? "  (some writes FAILED)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 10;
    char pattern[] = "/tmp/bench-rectify-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string folder = pattern;
    mkdir((folder + "/out").c_str(), 0777);
    openOutputFolder(folder + "/out");

    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    cv::Mat left = cv::imread(data + "aloeL.jpg", cv::IMREAD_COLOR);
    cv::Mat right = cv::imread(data + "aloeR.jpg", cv::IMREAD_COLOR);
    if (left.empty() || right.empty()) {
        fprintf(stderr, "%s: test images missing\n", data.c_str());
        return 1;
    }
    cv::resize(left, left, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    cv::resize(right, right, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    cv::Mat sideBySide;
    cv::hconcat(left, right, sideBySide);

    runFormat(folder, sideBySide, "jpg", frames);
    runFormat(folder, sideBySide, "png", frames);
    std::system(("rm -rf '" + folder + "'").c_str());
    return 0;
}

// Builds the bundled sample sequence from a rectified stereo photo pair:
// six side-by-side frames of two 640x480 views, a slow pan across the scene,
// with the right view misaligned by a known amount against the left one:
// rotated by +1.0 degree, enlarged by 1.5 % about the view centre and moved
// 7 pixels down. Deterministic: the same pair gives the same files.
//
//   make_sample LEFT.jpg RIGHT.jpg OUTPUT_FOLDER
#include <cstdio>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

constexpr int kViewWidth = 640;
constexpr int kViewHeight = 480;
constexpr int kFrames = 6;
constexpr int kPanStep = 24;          // pixels per frame, to the right
constexpr double kRotationDeg = 1.0;  // right view against the left one
constexpr double kScale = 1.015;
constexpr double kShiftDown = 7.0;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: make_sample LEFT RIGHT OUTPUT_FOLDER\n");
        return 2;
    }
    const cv::Mat left = cv::imread(argv[1], cv::IMREAD_COLOR);
    const cv::Mat right = cv::imread(argv[2], cv::IMREAD_COLOR);
    if (left.empty() || right.empty() || left.size() != right.size()) {
        fprintf(stderr, "make_sample: cannot read two photos of one size from %s and %s\n", argv[1], argv[2]);
        return 1;
    }
    const int top = (left.rows - kViewHeight) / 2;
    const int firstX = (left.cols - kViewWidth - kPanStep * (kFrames - 1)) / 2;
    for (int i = 0; i < kFrames; ++i) {
        const cv::Rect window(firstX + kPanStep * i, top, kViewWidth, kViewHeight);
        cv::Mat leftView = left(window).clone();
        // Misalign the right view about the centre of its window.
        const cv::Point2f centre(window.x + window.width * 0.5f, window.y + window.height * 0.5f);
        cv::Mat m = cv::getRotationMatrix2D(centre, -kRotationDeg, kScale);
        m.at<double>(1, 2) += kShiftDown;
        m.at<double>(0, 2) -= window.x;
        m.at<double>(1, 2) -= window.y;
        cv::Mat rightView;
        cv::warpAffine(right, rightView, m, window.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
        cv::Mat frame;
        cv::hconcat(leftView, rightView, frame);
        char name[64];
        snprintf(name, sizeof name, "/frame_%03d.jpg", i + 1);
        const std::string path = std::string(argv[3]) + name;
        if (!cv::imwrite(path, frame, {cv::IMWRITE_JPEG_QUALITY, 88})) {
            fprintf(stderr, "make_sample: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

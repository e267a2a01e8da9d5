// The synthetic frame sequence that the batch benchmarks run over.
#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Writes frames side-by-side images frame_000.ENDING ... into folder: the
// photo pair scaled to the view size and a margin, panned by 8 px per frame
// (wrapping after 22 frames, the room the scaled pair leaves) so that
// neighbouring frames differ.
inline void writeSequence(const std::string& folder, const std::string& ending, int frames, cv::Size view) {
    const std::string data = std::string(OSTRIMEL_SOURCE_DIR) + "/tests/data/";
    cv::Mat left = cv::imread(data + "aloeL.jpg", cv::IMREAD_COLOR);
    cv::Mat right = cv::imread(data + "aloeR.jpg", cv::IMREAD_COLOR);
    const cv::Size scaled(view.width + 180, view.height + 120);
    cv::resize(left, left, scaled, 0, 0, cv::INTER_LINEAR);
    cv::resize(right, right, scaled, 0, 0, cv::INTER_LINEAR);
    for (int i = 0; i < frames; ++i) {
        const cv::Rect window(8 * (i % 23), 60, view.width, view.height);
        cv::Mat frame;
        cv::hconcat(left(window), right(window), frame);
        cv::imwrite(folder + cv::format("/frame_%03d.", i) + ending, frame);
    }
}

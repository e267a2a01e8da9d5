#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "rectify/rectification.h"
#include "rectify/reusable_buffer.h"
#include "workflow/run_settings.h"

namespace {

// The joined output image, kept between frames (see unsharedStore).
cv::Mat sideBySideStore;

// The encoder is chosen by the letters and digits after the path's last dot.
std::string encoderExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string();
    size_t end = dot + 1;
    while (end < path.size() && std::isalnum(static_cast<unsigned char>(path[end]))) ++end;
    return path.substr(dot + 1, end - dot - 1);
}

// A hidden name next to the output, ending in the output's own extension so
// the encoder writes the same format: "out/a.png" -> "out/.a.png.ostrimel-tmp.png".
std::string partialPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + ".ostrimel-tmp." + encoderExtension(path);
}

const char* reasonFor(int error) {
    return error != 0 ? strerror(error) : "the encoder could not write the file";
}

}  // namespace

bool writeSideBySide(cv::Mat left, cv::Mat right) {
    const std::string& path = framePaths.outputFile;
    // Without an encoder for the name OpenCV would throw; such a name (an
    // ending without a dot before it) is reported and skipped instead.
    if (!cv::haveImageWriter(path)) {
        fprintf(stderr, "ostrimel: %s: no image format follows from the file name; no output written\n", path.c_str());
        return false;
    }
    const std::string partial = partialPath(path);
    if (!cv::haveImageWriter(partial)) {
        fprintf(stderr, "ostrimel: %s: no image format follows from the file name; no output written\n", path.c_str());
        return false;
    }
    cv::hconcat(left, right, unsharedStore(sideBySideStore));

    // The image is encoded into a file beside the output and renamed over it
    // only when complete, so a failed write never leaves a truncated output
    // and an earlier output of the same name survives a failure.
    errno = 0;
    if (!cv::imwrite(partial, sideBySideStore, std::vector<int>())) {
        const int error = errno;
        std::remove(partial.c_str());
        fprintf(stderr, "ostrimel: %s: the output could not be written (%s)\n", path.c_str(), reasonFor(error));
        return false;
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(partial.c_str());
        fprintf(stderr, "ostrimel: %s: the output could not be written (%s)\n", path.c_str(), strerror(error));
        return false;
    }
    return true;
}

/*
 * Records a folder tree as a map from relative path to a content string, and compares a record
 * taken before a run with one taken after it. The comparison checks that inputs stayed as they
 * were and that new or changed entries under the output folder are whole 8-bit, 3-channel images.
 * snapshotTree walks the tree with lstat, so links are recorded by their target and never
 * followed, and only regular files are read. checkNewOutputs uses notWholeReason for its
 * per-format end checks. uncorrectedOutput builds the expected frame for zero alignment
 * parameters.
 */
#include "output_checks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/test_support.h"

namespace {

// Keys are joined with "/" relative to root; a folder that cannot be opened simply adds no entries
// and raises no failure.
void snapshotInto(const std::string& root, const std::string& relative, TreeSnapshot& snapshot) {
    const std::string path = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + rel;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink does not add a terminating NUL, so n bounds the string; on error (-1) the
            // target is recorded as empty.
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            snapshot[rel] = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            snapshot[rel] = "folder";
            // The folder is recorded before recursing, so an empty folder still appears as an
            // entry.
            snapshotInto(root, rel, snapshot);
        } else if (S_ISREG(st.st_mode)) {
            snapshot[rel] = "file:" + readFileBytes(full);
        } else {
            // Opening a FIFO would wait for a writer.
            snapshot[rel] = "special:" + std::to_string(st.st_mode & S_IFMT);
        }
    }
    closedir(dir);
}

// Takes the text after the last dot, lowercased: "x.PNG" gives "png", and a name without a dot
// gives "".
std::string lowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TreeSnapshot snapshotTree(const std::string& root) {
    TreeSnapshot snapshot;
    snapshotInto(root, "", snapshot);
    return snapshot;
}

// An entry that is only in after passes when it is outRelative itself or lies below it. The slash
// in outPrefix makes "in/outX" fail for outRelative "in/out".
void expectInputsUnchanged(const TreeSnapshot& before, const TreeSnapshot& after, const std::string& outRelative) {
    for (const auto& [rel, content] : before) {
        const auto found = after.find(rel);
        if (found == after.end()) {
            ADD_FAILURE() << rel << " disappeared";
            continue;
        }
        EXPECT_TRUE(found->second == content) << rel << " changed";
    }
    const std::string outPrefix = outRelative + "/";
    for (const auto& [rel, content] : after) {
        if (before.count(rel) != 0) continue;
        EXPECT_TRUE(rel == outRelative || rel.rfind(outPrefix, 0) == 0) << "new entry " << rel;
    }
}

std::map<std::string, cv::Size> checkNewOutputs(const TreeSnapshot& before, const TreeSnapshot& after,
                                                const std::string& root, const std::string& outRelative) {
    std::map<std::string, cv::Size> written;
    const std::string outPrefix = outRelative + "/";
    for (const auto& [rel, content] : after) {
        // rfind at position 0 is a starts-with test.
        if (rel.rfind(outPrefix, 0) != 0) continue;
        const auto earlier = before.find(rel);
        // Entries with the same content before and after are skipped, so earlier outputs are not
        // checked again.
        if (earlier != before.end() && earlier->second == content) continue;
        const std::string name = rel.substr(outPrefix.size());
        const std::string path = root + "/" + rel;
        EXPECT_NE(name[0], '.') << "a hidden file was left in out/: " << name;
        struct stat st;
        EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << "out/" << name << " is not a regular file";
        const std::string problem = notWholeReason(path);
        EXPECT_EQ(problem, "") << "out/" << name << " is not whole";
        const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
        // A file that does not decode still gets an entry, with size 0x0, so it counts in the size
        // of the result.
        written[name] = image.size();
        if (!image.empty()) {
            EXPECT_EQ(image.type(), CV_8UC3) << "out/" << name;
        }
    }
    return written;
}

std::string notWholeReason(const std::string& path) {
    const std::string bytes = readFileBytes(path);
    const std::string ext = lowerExtension(path);
    // A JPEG must end with the EOI marker, and a PNG with the fixed 12-byte IEND chunk. The
    // explicit length 12 is needed because the literal starts with NUL bytes.
    if ((ext == "jpg" || ext == "jpeg") && !endsWith(bytes, "\xFF\xD9")) return "no JPEG end marker at its end";
    if (ext == "png" && !endsWith(bytes, std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12))) return "no IEND chunk at its end";
    if (ext == "bmp") {
        if (bytes.size() < 6) return "shorter than a BMP header";
        uint32_t declared = 0;
        // Bytes 2..5 hold the little-endian file size and are read from byte 5 down; 36 00 00 00
        // gives 54.
        for (int i = 5; i >= 2; --i) declared = declared << 8 | static_cast<unsigned char>(bytes[i]);
        if (declared != bytes.size()) {
            return "the header gives " + std::to_string(declared) + " bytes, the file has " + std::to_string(bytes.size());
        }
    }
    const std::vector<unsigned char> data(bytes.begin(), bytes.end());
    // The decode check applies to every extension, including ones not handled above.
    if (data.empty() || cv::imdecode(data, cv::IMREAD_UNCHANGED).empty()) return "it does not decode";
    return "";
}

cv::Mat uncorrectedOutput(const cv::Mat& input, bool keepCrop) {
    const int w = input.cols / 2;
    const int h = input.rows;
    // For a 1920x540 input, w=960 and h=540, so cw=959 and ch=540. Then 960*540 > 540*959 picks
    // the width branch, giving a crop of 959x539 at y=(540-539)*0.5, which truncates to 0. With
    // keepCrop the crop is 958x540.
    const float rightBound = static_cast<float>(2 * (w / 2)) - 1.0f / 1024.0f;
    const float bottomBound = static_cast<float>(2 * (h / 2));
    const int cw = static_cast<int>(rightBound);
    const int ch = static_cast<int>(bottomBound);
    cv::Rect crop;
    if (keepCrop) {
        crop.width = cw / 2 * 2;
        crop.height = ch / 2 * 2;
    } else if (w * ch > h * cw) {
        crop.width = cw;
        crop.height = h * cw / w;
        crop.y = static_cast<int>((bottomBound - static_cast<float>(crop.height)) * 0.5f);
    } else {
        crop.height = ch;
        crop.width = w * ch / h;
        crop.x = static_cast<int>((rightBound - static_cast<float>(crop.width)) * 0.5f);
    }
    // Both halves are cut with the same rectangle, then cloned so they can be resized in place.
    cv::Mat left = input(cv::Rect(0, 0, w, h))(crop).clone();
    cv::Mat right = input(cv::Rect(w, 0, w, h))(crop).clone();
    if (!keepCrop) {
        cv::resize(left, left, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        cv::resize(right, right, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    }
    cv::Mat output;
    cv::hconcat(left, right, output);
    return output;
}

std::vector<pid_t> processesMentioning(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = readdir(proc)) {
        // atoi gives 0 for names that are not numbers, such as "self", so the pid<=0 test skips
        // them. A process that has exited leaves an empty cmdline, which matches nothing.
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        std::string cmdline = readFileBytes("/proc/" + std::string(entry->d_name) + "/cmdline");
        if (cmdline.find(text) != std::string::npos) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

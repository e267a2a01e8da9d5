// The libraries' own lines on standard error: each thread's text kept whole
// in its own capture, the decoders' names for a frame's files replaced by the
// files' paths, and in a real run every such line whole, next to its
// frame's report and in frame order, the same on one, two and eight CPUs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "../../bench/frame_sequence.h"
#include "gui_session.h"
#include "support/test_support.h"
#include "workflow/library_messages.h"

namespace {

// ------------------------------------------------------------ the capture

// What one thread writes: OpenCV's line in the pieces its operator<< chain
// gives std::cerr, and a libjpeg-style line and a bare text through stdio.
std::string writeLibraryLines(int thread, int rounds) {
    std::ostringstream expected;
    for (int k = 0; k < rounds; ++k) {
        const std::string name = "/proc/self/fd/" + std::to_string(10 + thread);
        std::cerr << "imread_('" << name << "'): can't read data: " << k << "\n" << std::endl;
        expected << "imread_('" << name << "'): can't read data: " << k << "\n\n";
        fprintf(stderr, "Corrupt JPEG data: %d extraneous bytes before marker 0xdb\n", thread * 1000 + k);
        expected << "Corrupt JPEG data: " << thread * 1000 + k << " extraneous bytes before marker 0xdb\n";
        fputs("libpng error: IDAT: CRC error\n", stderr);
        expected << "libpng error: IDAT: CRC error\n";
    }
    return expected.str();
}

TEST(LibraryCapture, ThreadsWritingAtOnceEachKeepTheirOwnTextWholeAndTheRestReachesDescriptorTwo) {
    // A child of its own: the streams stay rerouted for the rest of the process.
    const std::string verdict = textFromChild([] {
        TempFolder temp;
        const std::string errPath = temp.file("stderr");
        const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(errFd, 2);
        close(errFd);
        installLibraryMessageCapture();
        constexpr int kRounds = 400;
        std::atomic<int> ready{0};
        std::string captured[2];
        std::string expected[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([t, &ready, &captured, &expected] {
                const LibraryCapture capture(captured[t]);
                // Both write at the same time, many small pieces each.
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                expected[t] = writeLibraryLines(t, kRounds);
            });
        }
        // The program's own lines meanwhile, outside any capture.
        std::cerr << "outside " << 1 << "\n";
        fprintf(stderr, "ostrimel: %s\n", "a report");
        for (std::thread& thread : threads) thread.join();
        std::string verdict;
        for (int t = 0; t < 2; ++t) {
            if (captured[t] != expected[t]) verdict += "thread " + std::to_string(t) + " captured other text; ";
        }
        const std::string direct = readFileBytes(errPath);
        if (direct != "outside 1\nostrimel: a report\n") verdict += "descriptor 2 got: " + direct.substr(0, 200);
        return verdict.empty() ? std::string("ok") : verdict;
    });
    EXPECT_EQ(verdict, "ok");
}

// ------------------------------------------------------------ the file names

struct NamingRow {
    const char* name;
    std::string text;  // what the libraries printed during the frame's work
    int twoFolderMode;
    std::optional<std::string> leftDecodeName;
    std::optional<std::string> rightDecodeName;
    std::string expected;  // the line put first; empty: none
};

const NamingRow kNamingRows[] = {
    // The decoder's reopen of the open file: its number depends on the
    // descriptors the thread holds.
    {"ReopenNamedByPath", "imread_('/proc/self/fd/7'): can't read data: x\n\n", 0, "/proc/self/fd/7", std::nullopt,
     "imread_('in/a.tif'): can't read data: x\n\n"},
    // A TIFF page decoded from memory, which OpenCV names ''.
    {"MemoryDecodeNamedByPath", "imdecode_(''): can't read data: y\n\n", 0, "", std::nullopt,
     "imdecode_('in/a.tif'): can't read data: y\n\n"},
    // Two folders: each view's line names its own file, fd/1 not taken for fd/12.
    {"EachViewItsOwnFile", "imread_('/proc/self/fd/12'): a\nimread_('/proc/self/fd/1'): b\n", 1, "/proc/self/fd/1",
     "/proc/self/fd/12", "imread_('in/r.tif'): a\nimread_('in/a.tif'): b\n"},
    // Both views decoded from memory: '' tells neither, so it stays.
    {"SameNameForBothViewsStays", "imdecode_(''): z\n", 1, "", "", "imdecode_(''): z\n"},
    // A file that never reached its decoder gives no name to replace.
    {"UndecodedFileKeepsTheText", "imread_('/proc/self/fd/7'): w\n", 0, std::nullopt, std::nullopt,
     "imread_('/proc/self/fd/7'): w\n"},
    // The frame's own line must start a line.
    {"MissingNewlineAdded", "Corrupt JPEG data: 3 extraneous bytes before marker 0xdb", 0, std::nullopt, std::nullopt,
     "Corrupt JPEG data: 3 extraneous bytes before marker 0xdb\n"},
    {"NothingPrintedNothingAdded", "", 0, "/proc/self/fd/7", std::nullopt, ""},
};

TEST(LibraryLines, NameTheFrameFilesAndComeBeforeTheFrameReport) {
    FramePaths paths;
    paths.leftFile = "in/a.tif";
    paths.rightFile = "in/r.tif";
    for (const NamingRow& row : kNamingRows) {
        SCOPED_TRACE(row.name);
        FrameProblems problems;
        problems.leftDecodeName = row.leftDecodeName;
        problems.rightDecodeName = row.rightDecodeName;
        FrameMessages messages = {{2, "ostrimel: the frame's own line\n"}};
        putLibraryLinesFirst(row.text, problems, paths, row.twoFolderMode, messages);
        ASSERT_EQ(messages.size(), row.expected.empty() ? 1u : 2u);
        EXPECT_EQ(messages.back().text, "ostrimel: the frame's own line\n");
        if (!row.expected.empty()) {
            EXPECT_EQ(messages.front().stream, 2);
            EXPECT_EQ(messages.front().text, row.expected);
        }
    }
}

// ------------------------------------------------------------ a real run

constexpr int kFrames = 15;  // the selection starts on frame 7

// What becomes of each frame in the run's sequence of 640 x 240 side-by-side
// frames (frame_NNN.tif unless said).
enum class Kind {
    kGood,
    kBrokenTiff,  // JPEG-compressed strip that holds no JPEG stream: libtiff fails, OpenCV prints
    kStrayJpeg,   // .jpg with stray bytes between segments: libjpeg warns, the frame is written
    kCutBmp,      // .bmp cut in half: OpenCV's reader throws and prints, through the reopen's name
    kCrcPng,      // .png with a damaged IDAT: libpng prints its error
};

const Kind kSequence[kFrames] = {
    Kind::kBrokenTiff, Kind::kStrayJpeg, Kind::kBrokenTiff, Kind::kGood,      Kind::kCutBmp,
    Kind::kBrokenTiff, Kind::kGood,      Kind::kGood,       Kind::kBrokenTiff, Kind::kStrayJpeg,
    Kind::kGood,       Kind::kBrokenTiff, Kind::kCrcPng,    Kind::kStrayJpeg,  Kind::kBrokenTiff,
};

std::string endingOf(Kind kind) {
    if (kind == Kind::kStrayJpeg) return "jpg";
    if (kind == Kind::kCutBmp) return "bmp";
    if (kind == Kind::kCrcPng) return "png";
    return "tif";
}

std::string framePath(const std::string& folder, int i) {
    return folder + cv::format("/frame_%03d.", i) + endingOf(kSequence[i]);
}

// Replaces the good TIFFs writeSequence made by the damaged frames of kSequence.
void damageSequence(const std::string& folder) {
    for (int i = 0; i < kFrames; ++i) {
        const std::string tiff = folder + cv::format("/frame_%03d.tif", i);
        const cv::Mat frame = cv::imread(tiff, cv::IMREAD_COLOR);
        ASSERT_FALSE(frame.empty());
        const Kind kind = kSequence[i];
        if (kind == Kind::kGood) continue;
        unlink(tiff.c_str());
        std::string bytes;
        if (kind == Kind::kBrokenTiff) {
            // Compression listed twice: libtiff keeps the first, JPEG; the
            // strip of 0x80 bytes has no start of image.
            bytes = tiffWithEntries({{256, 3, 1, 640}, {257, 3, 1, 240}, {259, 3, 1, 7}}, /*rows=*/240,
                                    /*stripBytes=*/4096, /*littleEndian=*/true, /*bigTiff=*/false);
        } else if (kind == Kind::kStrayJpeg) {
            // 3 + i bytes before the quantisation tables: the warning tells the frame.
            bytes = encodedBytes(".jpg", frame);
            bytes.insert(bytes.find("\xff\xdb"), std::string(3 + i, '\x11'));
        } else if (kind == Kind::kCutBmp) {
            bytes = encodedBytes(".bmp", frame);
            bytes.resize(bytes.size() / 2);
        } else {
            bytes = encodedBytes(".png", frame);
            bytes[bytes.find("IDAT") + 100] ^= 0x55;
        }
        writeFileBytes(framePath(folder, i), bytes);
    }
}

struct CpuRun {
    GuiResult result;
    std::map<std::string, std::string> outputs;  // name -> bytes
};

// Space to the broken frame 8 and back in the preview, Enter, Enter, on the
// first cpus CPUs.
CpuRun runOnCpus(const std::string& folder, const std::string& capture, int cpus) {
    EXPECT_EQ(std::system(("rm -rf '" + folder + "/out'").c_str()), 0);
    VirtualDisplay display;
    EXPECT_FALSE(display.name.empty()) << "Xvfb did not start";
    GuiOptions options;
    options.cpuCount = cpus;
    GuiRun run = startGui({OSTRIMEL_BINARY, folder}, display.name, capture, options);
    for (const char* key : {"space", "BackSpace", "Return", "Return"}) {
        EXPECT_TRUE(sendKey(run, key)) << "the program was not waiting for " << key;
    }
    CpuRun cpuRun{finishGui(run, /*timeoutSeconds=*/120), {}};
    for (int i = 0; i < kFrames; ++i) {
        const std::string name = framePath("", i).substr(1);
        const std::string output = folder + "/out/" + name;
        if (fileExists(output)) cpuRun.outputs[name] = readFileBytes(output);
    }
    return cpuRun;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The frame a line of the run's standard error is about, or -1.
int frameOfLine(const std::string& line, const std::string& folder) {
    for (int i = 0; i < kFrames; ++i) {
        if (line.find("'" + framePath(folder, i) + "'") != std::string::npos ||
            line.find(" " + framePath(folder, i) + ":") != std::string::npos ||
            line == cv::format("Corrupt JPEG data: %d extraneous bytes before marker 0xdb", 3 + i)) {
            return i;
        }
        if (kSequence[i] == Kind::kCrcPng && line == "libpng error: IDAT: CRC error") return i;
    }
    return -1;
}

// Each broken frame's report on standard error comes right after the
// decoder's own line, which names the frame's file; every line is one of
// the known ones, whole; the batch's lines are in frame order.
void expectWholeLinesNextToTheirFrames(const std::string& err, const std::string& folder) {
    const std::vector<std::string> lines = linesOf(err);
    int reports = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        const bool known = line.empty() || startsWith(line, "ostrimel: ") || startsWith(line, "imread_('") ||
                           startsWith(line, "imdecode_('") || line == "libpng error: IDAT: CRC error" ||
                           startsWith(line, "Corrupt JPEG data: ") || startsWith(line, "QStandardPaths: ");
        EXPECT_TRUE(known) << "line " << k << " is not whole: " << line;
        if (!startsWith(line, "ostrimel: cannot read frame file ")) continue;
        ++reports;
        const int frame = frameOfLine(line, folder);
        ASSERT_GE(frame, 0) << line;
        const std::string path = framePath(folder, frame);
        if (kSequence[frame] == Kind::kCrcPng) {
            ASSERT_GE(k, 1u);
            EXPECT_EQ(lines[k - 1], "libpng error: IDAT: CRC error");
            continue;
        }
        // OpenCV's line, then the empty line its message ends with.
        ASSERT_GE(k, 2u);
        EXPECT_EQ(lines[k - 1], "");
        EXPECT_TRUE(startsWith(lines[k - 2], "imread_('" + path + "'): can't read data: ") ||
                    startsWith(lines[k - 2], "imdecode_('" + path + "'): can't read data: "))
            << "before the report of " << path << ": " << lines[k - 2];
    }
    // Six TIFFs, the BMP and the PNG in the batch, the TIFF of frame 8 in the preview too.
    EXPECT_EQ(reports, 9);
    // The batch starts at frame 0; before it, only the preview's frames.
    int previous = -1;
    bool inBatch = false;
    for (const std::string& line : lines) {
        const int frame = frameOfLine(line, folder);
        if (frame < 0) continue;
        inBatch = inBatch || frame == 0;
        if (!inBatch) continue;
        EXPECT_GE(frame, previous) << "out of frame order: " << line;
        previous = frame;
    }
    EXPECT_EQ(previous, kFrames - 1);
}

TEST(LibraryLinesOfARun, WholeInFrameOrderAndTheSameOnOneTwoAndEightCpus) {
    if (!severalCpus()) GTEST_SKIP() << "one CPU: nothing to compare";
    TempFolder temp;
    const std::string folder = temp.file("in");
    mkdir(folder.c_str(), 0755);
    writeSequence(folder, "tif", kFrames, cv::Size(320, 240));
    damageSequence(folder);
    if (HasFatalFailure()) return;

    const CpuRun one = runOnCpus(folder, temp.path, 1);
    SCOPED_TRACE("stdout:\n" + one.result.out + "\nstderr:\n" + one.result.err);
    // Six TIFFs, the BMP and the PNG are not written; the JPEGs with stray bytes are.
    EXPECT_EQ(one.result.exitStatus, 1);
    EXPECT_EQ(one.outputs.size(), 7u);
    EXPECT_NE(one.result.err.find("ostrimel: 8 of 15 frames were not written\n"), std::string::npos);
    expectWholeLinesNextToTheirFrames(one.result.err, folder);
    for (const int cpus : {2, 8}) {
        SCOPED_TRACE(std::to_string(cpus) + " CPUs");
        const CpuRun several = runOnCpus(folder, temp.path, cpus);
        EXPECT_EQ(several.result.exitStatus, one.result.exitStatus);
        EXPECT_EQ(several.result.out, one.result.out);
        EXPECT_EQ(several.result.err, one.result.err);
        EXPECT_TRUE(several.outputs == one.outputs) << "the outputs differ";
    }
}

}  // namespace

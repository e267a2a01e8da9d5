// Outputs under concurrency, signals and a swapped output folder, end to end:
// two runs on one folder at once, a batch ended by a signal, and out/ replaced
// by a link to the input folder while the run goes on. Whatever happens, out/
// holds only whole outputs and no hidden file, and every input stays as it was.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gui_session.h"
#include "output_checks.h"
#include "support/test_support.h"

namespace {

// PNG frames f01.png .. of 1920 x 540 (views of 960 x 540), large enough
// that encoding one output takes a good part of a tenth of a second. The
// middle one, the frame selected, is one grey level: without features it
// gives the parameters 0, so every output is known in advance
// (uncorrectedOutput), and its matching takes no time.
std::string writeLargeFrames(const std::string& root, int n) {
    const std::string in = root + "/in";
    mkdir(in.c_str(), 0755);
    std::vector<std::vector<unsigned char>> encoded(6);
    for (int k = 0; k < 6; ++k) {
        const cv::Mat sample = cv::imread(std::string(OSTRIMEL_SOURCE_DIR) + cv::format("/sample/frame_%03d.jpg", k + 1));
        cv::Mat frame;
        cv::resize(sample, frame, cv::Size(1920, 540), 0, 0, cv::INTER_LINEAR);
        cv::imencode(".png", frame, encoded[k]);
    }
    std::vector<unsigned char> grey;
    cv::imencode(".png", cv::Mat(540, 1920, CV_8UC3, cv::Scalar(90, 90, 90)), grey);
    for (int i = 0; i < n; ++i) {
        const std::vector<unsigned char>& bytes = i == n / 2 ? grey : encoded[i % 6];
        writeFileBytes(in + cv::format("/f%02d.png", i + 1), std::string(bytes.begin(), bytes.end()));
    }
    return in;
}

// The bytes the program writes for the frame in input when it keeps the
// cropped size or scales back; empty when there is no such frame.
std::string expectedBytes(const std::string& input, bool keepCrop) {
    const cv::Mat frame = cv::imread(input, cv::IMREAD_COLOR);
    if (frame.empty()) return std::string();
    std::vector<unsigned char> bytes;
    cv::imencode(".png", uncorrectedOutput(frame, keepCrop), bytes);
    return std::string(bytes.begin(), bytes.end());
}

// Waits, while the batch runs, until a partial output may exist: a hidden
// file shows up in out/, or the first progress line reaches the stdout file
// (it is flushed after the second frame is written). False when the program
// ended first.
bool waitForBatchWork(const GuiRun& run, const std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            return false;
        }
        if (hasHiddenEntry(out) || readFileBytes(run.outPath).find("Frame Number -> 1/") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Two runs on one folder at once, each in its own X server: one keeps the
// cropped size (O), the other scales back (Enter), so their outputs differ.
// Each output must be exactly one run's bytes, never a mix of both.
TEST(OutputSafety, TwoRunsAtOnceLeaveEveryOutputWhole) {
    TempFolder temp;
    const std::string root = temp.file("root");
    mkdir(root.c_str(), 0755);
    const int n = 12;
    const std::string in = writeLargeFrames(root, n);
    const TreeSnapshot before = snapshotTree(root);

    VirtualDisplay displayA;
    VirtualDisplay displayB;
    ASSERT_FALSE(displayA.name.empty() || displayB.name.empty()) << "Xvfb did not start";
    const std::string captureA = temp.file("a");
    const std::string captureB = temp.file("b");
    mkdir(captureA.c_str(), 0755);
    mkdir(captureB.c_str(), 0755);
    GuiRun a = startGui({OSTRIMEL_BINARY, in}, displayA.name, captureA);
    GuiRun b = startGui({OSTRIMEL_BINARY, in}, displayB.name, captureB);
    EXPECT_TRUE(sendKeysTogether({{&a, "Return"}, {&b, "Return"}}) &&
                sendKeysTogether({{&a, "o"}, {&b, "Return"}}))
        << "the programs were not both waiting for a key";
    const GuiResult resultA = finishGui(a);
    const GuiResult resultB = finishGui(b);
    SCOPED_TRACE("stderr of the run with O:\n" + resultA.err + "\nstderr of the run with Enter:\n" + resultB.err);
    EXPECT_EQ(resultA.exitStatus, 0);
    EXPECT_EQ(resultB.exitStatus, 0);

    const TreeSnapshot after = snapshotTree(root);
    const std::map<std::string, cv::Size> written = checkNewOutputs(before, after, root, "in/out");
    EXPECT_EQ(written.size(), static_cast<size_t>(n));
    for (const auto& [name, size] : written) {
        const std::string bytes = readFileBytes(in + "/out/" + name);
        EXPECT_TRUE(bytes == expectedBytes(in + "/" + name, /*keepCrop=*/true) ||
                    bytes == expectedBytes(in + "/" + name, /*keepCrop=*/false))
            << "out/" << name << " (" << size.width << "x" << size.height << ", " << bytes.size()
            << " bytes) is neither run's output";
    }
    expectInputsUnchanged(before, after, "in/out");
}

// Runs the program on the frames in in, in its own X server, with its
// streams in capture; presses Return twice (the selected frame, then the
// depth review) so that the batch starts, waits until ready says the moment
// has come, sends sig and waits for the end. working tells whether the keys
// were taken and ready returned true.
GuiResult signalTheBatch(const std::string& in, const std::string& capture, int sig,
                         const std::function<bool(const GuiRun&)>& ready, bool& working) {
    VirtualDisplay display;
    working = false;
    if (display.name.empty()) return {-1, "", "Xvfb did not start"};
    GuiRun run = startGui({OSTRIMEL_BINARY, in}, display.name, capture);
    const bool started = sendKey(run, "Return") && sendKey(run, "Return");
    EXPECT_TRUE(started) << "the program was not waiting for a key";
    working = started && ready(run);
    kill(run.pid, sig);
    return finishGui(run);
}

// A signal while the batch writes: the partial output is removed and the
// program ends by the signal; what was written stays whole.
class BatchSignal : public ::testing::TestWithParam<int> {};

TEST_P(BatchSignal, RemovesThePartialOutputAndEndsByTheSignal) {
    const int sig = GetParam();
    TempFolder temp;
    const std::string root = temp.file("root");
    mkdir(root.c_str(), 0755);
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);
    // Enough frames that the batch, spread over the cores, still runs when
    // its first progress line shows.
    const std::string in = writeLargeFrames(root, /*n=*/40);
    const TreeSnapshot before = snapshotTree(root);

    bool working = false;
    const GuiResult result = signalTheBatch(
        in, capture, sig, [&in](const GuiRun& run) { return waitForBatchWork(run, in + "/out"); }, working);
    SCOPED_TRACE("stdout:\n" + result.out + "\nstderr:\n" + result.err);
    EXPECT_TRUE(working) << "the batch ended before the signal could be sent";
    EXPECT_EQ(result.exitStatus, 128 + sig);

    const TreeSnapshot after = snapshotTree(root);
    const std::map<std::string, cv::Size> written = checkNewOutputs(before, after, root, "in/out");
    EXPECT_FALSE(written.empty()) << "not even the selected frame was written";
    for (const auto& [name, size] : written) {
        EXPECT_TRUE(readFileBytes(in + "/out/" + name) == expectedBytes(in + "/" + name, /*keepCrop=*/false))
            << "out/" << name << " is not the frame's output";
    }
    expectInputsUnchanged(before, after, "in/out");
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Int" : info.param == SIGTERM ? "Term" : "Hup");
                         });

// Waits until out/ holds at least `unnamed` hidden files more than the
// program has named on standard error so far: files being written, or of
// frames done whose reports wait to be printed in frame order. False when
// the program ended first or on time-out.
bool waitForUnnamedHiddenFiles(const GuiRun& run, const std::string& out, size_t unnamed) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Named first: the names only grow, so the files counted after are
        // at least those named.
        const std::string err = readFileBytes(run.errPath);
        size_t named = 0;
        for (size_t at = err.find("could not be removed"); at != std::string::npos;
             at = err.find("could not be removed", at + 1)) {
            ++named;
        }
        if (hiddenEntries(out).size() >= named + unnamed) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// out/ append-only: no output can be renamed into place and no hidden file
// removed, so every frame leaves one. The signal comes while some are not
// named yet (being written, or of frames done whose reports wait to be
// printed in frame order): every hidden file left is named on standard error
// exactly once, by its frame's report or by the handler.
TEST_P(BatchSignal, NamesEveryHiddenFileAnAppendOnlyFolderKeeps) {
    const int sig = GetParam();
    TempFolder temp;
    const std::string in = writeLargeFrames(temp.path, /*n=*/40);
    const std::string out = in + "/out";
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const AppendOnlyFolder appendOnly(out);
    if (!appendOnly.active) GTEST_SKIP() << "chattr +a does not work here";

    bool working = false;
    const GuiResult result = signalTheBatch(
        in, capture, sig, [&out](const GuiRun& run) { return waitForUnnamedHiddenFiles(run, out, /*unnamed=*/2); },
        working);
    SCOPED_TRACE("stdout:\n" + result.out + "\nstderr:\n" + result.err);
    EXPECT_TRUE(working) << "the batch ended before two hidden files were unnamed at once";
    EXPECT_EQ(result.exitStatus, 128 + sig);
    EXPECT_TRUE(namesEveryHiddenEntryOnce(out, out + "/", result.err));
}

// Whether folder holds an entry that is not hidden: an output written.
bool hasOutput(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) found = found || entry->d_name[0] != '.';
    closedir(dir);
    return found;
}

// Waits until the selected frame's output is in out/ (so out/ has been made
// and opened) and the program sits in the depth review's key wait.
bool waitForDepthReview(GuiRun& run, const std::string& out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!hasOutput(out)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return waitForKeyWait(run);
}

// out/ is moved away and replaced by a link to the input folder while the run
// goes on: in the depth review, or while the batch writes. The folder that was
// checked and opened when the run started keeps every output; no input frame
// is written over.
class OutSwappedForALink : public ::testing::TestWithParam<bool> {};

TEST_P(OutSwappedForALink, OutputsStayInTheFolderOpenedAtTheStart) {
    const bool midBatch = GetParam();
    TempFolder temp;
    const std::string root = temp.file("root");
    mkdir(root.c_str(), 0755);
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);
    // Mid-batch, enough frames that the batch still runs when the swap comes.
    const int n = midBatch ? 40 : 6;
    const std::string in = writeLargeFrames(root, n);
    const TreeSnapshot before = snapshotTree(root);

    VirtualDisplay display;
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    GuiRun run = startGui({OSTRIMEL_BINARY, in}, display.name, capture);
    bool ready = sendKey(run, "Return");
    if (midBatch) {
        ready = ready && sendKey(run, "Return") && waitForBatchWork(run, in + "/out");
    } else {
        ready = ready && waitForDepthReview(run, in + "/out");
    }
    EXPECT_TRUE(ready) << "the program was not at the step where out/ is swapped";
    EXPECT_EQ(rename((in + "/out").c_str(), (root + "/moved").c_str()), 0);
    EXPECT_EQ(symlink(in.c_str(), (in + "/out").c_str()), 0);
    if (!midBatch) {
        EXPECT_TRUE(sendKey(run, "Return")) << "the program was not waiting for a key";
    }
    const GuiResult result = finishGui(run);
    SCOPED_TRACE("stdout:\n" + result.out + "\nstderr:\n" + result.err);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err.find("ostrimel:"), std::string::npos);

    const TreeSnapshot after = snapshotTree(root);
    for (const auto& [rel, content] : before) {
        const auto found = after.find(rel);
        EXPECT_TRUE(found != after.end() && found->second == content) << rel << " changed or disappeared";
    }
    const std::map<std::string, cv::Size> written = checkNewOutputs(before, after, root, "moved");
    EXPECT_EQ(written.size(), static_cast<size_t>(n));
    for (const auto& [name, size] : written) {
        EXPECT_TRUE(readFileBytes(root + "/moved/" + name) == expectedBytes(in + "/" + name, /*keepCrop=*/false))
            << "moved/" << name << " is not the frame's output";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, OutSwappedForALink, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "MidBatch" : "WhileTheDepthReviewWaits");
                         });

}  // namespace

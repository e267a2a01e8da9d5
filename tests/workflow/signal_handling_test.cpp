// The signal handler against the real output writer: a terminating signal
// sent twice at once (a hang-up resent by the shell, Ctrl-C plus a wrapper's
// kill) while several threads write must still leave no hidden file, and the
// process must end by that signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "rectify/output_file.h"
#include "support/test_support.h"
#include "workflow/run_settings.h"
#include "workflow/signal_handling.h"

namespace {

constexpr int kWriters = 6;
// Gaps between the two signals, in microseconds, one per round in turn. With
// no gap at all the second signal mostly finds the first still pending and
// merges with it; a few microseconds later it arrives while the handler runs,
// as a resent hang-up or a wrapper's kill after Ctrl-C does.
constexpr int kGapsMicroseconds[] = {0, 20, 200, 1000};
constexpr int kRoundsPerSignal = 16;

// The child of one round: the program's handlers, then kWriters threads (its
// main thread among them) that write images into folder for ever, as the
// batch's workers do. Never returns; ends by a signal (an alarm if none comes).
[[noreturn]] void writeUntilSignalled(const std::string& folder, const cv::Mat& image) {
    // The handlers are installed only for signals not inherited as ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    installSignalHandling();
    alarm(20);
    const int descriptor = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) _exit(3);
    const OutputFolder held = {descriptor, 0};
    const auto writeForEver = [&held, &folder, &image](int k) {
        const std::string path = folder + "/w" + std::to_string(k) + ".bmp";
        std::vector<unsigned char> encoded;
        FrameMessages messages;
        for (;;) {
            messages.clear();
            writeImageFile(held, path, image, encoded, messages);
        }
    };
    std::vector<std::thread> writers;
    for (int k = 1; k < kWriters; ++k) writers.emplace_back(writeForEver, k);
    writeForEver(0);
    _exit(4);  // not reached: the writers never stop
}

class SameSignalTwice : public ::testing::TestWithParam<int> {};

TEST_P(SameSignalTwice, LeavesNoHiddenFileAndEndsByTheSignal) {
    const int sig = GetParam();
    // A BMP of about 300 KB: written in a good part of a millisecond, so a
    // hidden file exists most of the time.
    const cv::Mat image = texturedImage(320, 320, 9);
    for (int round = 0; round < kRoundsPerSignal; ++round) {
        TempFolder folder;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) writeUntilSignalled(folder.path, image);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!hasHiddenEntry(folder.path) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const int gap = kGapsMicroseconds[round % std::size(kGapsMicroseconds)];
        kill(child, sig);
        // A busy wait: a sleep would add the scheduler's own delay.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(gap);
        while (std::chrono::steady_clock::now() < until) {
        }
        kill(child, sig);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << "round " << round << " (gap " << gap << " us): status " << status << " (signal " << WTERMSIG(status) << ")";
        EXPECT_FALSE(hasHiddenEntry(folder.path)) << "round " << round << " (gap " << gap << " us) left a hidden file";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SameSignalTwice, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Int" : info.param == SIGTERM ? "Term" : "Hup");
                         });

}  // namespace

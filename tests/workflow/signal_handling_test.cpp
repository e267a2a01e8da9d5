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
#include "rectify/rectification.h"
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
// batch's workers do. With errFile, standard error goes into that file and
// each write's reports are printed as the program's thread prints them;
// otherwise they are dropped. Never returns; ends by a signal (an alarm if
// none comes).
[[noreturn]] void writeUntilSignalled(const std::string& folder, const cv::Mat& image,
                                      const std::string& errFile = "") {
    // The handlers are installed only for signals not inherited as ignored.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    if (!errFile.empty()) {
        const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (errFd < 0 || nullFd < 0 || dup2(errFd, 2) != 2 || dup2(nullFd, 1) != 1) _exit(3);
    }
    installSignalHandling();
    alarm(20);
    const int descriptor = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) _exit(3);
    const OutputFolder held = {descriptor, 0};
    const bool print = !errFile.empty();
    const auto writeForEver = [&held, &folder, &image, print](int k) {
        const std::string path = folder + "/w" + std::to_string(k) + ".bmp";
        std::vector<unsigned char> encoded;
        FrameMessages messages;
        for (;;) {
            messages.clear();
            writeImageFile(held, path, image, encoded, messages);
            if (print) printFrameMessages(messages);
        }
    };
    std::vector<std::thread> writers;
    for (int k = 1; k < kWriters; ++k) writers.emplace_back(writeForEver, k);
    writeForEver(0);
    _exit(4);  // not reached: the writers never stop
}

// One round: a child writes into folder (writeUntilSignalled), and once a
// hidden file shows up sig is sent to it twice, gapMicroseconds apart.
// Returns the child's wait status.
int signalTwiceWhileWriting(const std::string& folder, const cv::Mat& image, int sig, int gapMicroseconds,
                            const std::string& errFile = "") {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) writeUntilSignalled(folder, image, errFile);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!hasHiddenEntry(folder) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(child, sig);
    // A busy wait: a sleep would add the scheduler's own delay.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(gapMicroseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
    kill(child, sig);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return status;
}

class SameSignalTwice : public ::testing::TestWithParam<int> {};

TEST_P(SameSignalTwice, LeavesNoHiddenFileAndEndsByTheSignal) {
    const int sig = GetParam();
    // A BMP of about 300 KB: written in a good part of a millisecond, so a
    // hidden file exists most of the time.
    const cv::Mat image = texturedImage(320, 320, 9);
    for (int round = 0; round < kRoundsPerSignal; ++round) {
        TempFolder folder;
        const int gap = kGapsMicroseconds[round % std::size(kGapsMicroseconds)];
        const int status = signalTwiceWhileWriting(folder.path, image, sig, gap);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
            << "round " << round << " (gap " << gap << " us): status " << status << " (signal " << WTERMSIG(status) << ")";
        EXPECT_FALSE(hasHiddenEntry(folder.path)) << "round " << round << " (gap " << gap << " us) left a hidden file";
    }
}

// In an append-only folder no hidden file can be removed: every write leaves
// one, named by its report as the writers print them or, for the writes that
// the signals catch (a file being written, a report not yet printed), by the
// handlers, which may run on two threads at once; never twice, never not.
TEST_P(SameSignalTwice, NamesEveryHiddenFileThatCannotBeRemovedOnce) {
    const int sig = GetParam();
    // Small, so that writes follow each other quickly and the folder does
    // not fill with hundreds of kilobytes per file.
    const cv::Mat image = texturedImage(16, 16, 4);
    for (const int gap : kGapsMicroseconds) {
        TempFolder folder;
        const AppendOnlyFolder appendOnly(folder.path);
        if (!appendOnly.active) GTEST_SKIP() << "chattr +a does not work here";
        TempFolder capture;
        const std::string errFile = capture.file("err");
        const int status = signalTwiceWhileWriting(folder.path, image, sig, gap, errFile);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "gap " << gap << " us: status " << status;
        EXPECT_TRUE(namesEveryHiddenEntryOnce(folder.path, folder.path + "/", readFileBytes(errFile)))
            << "gap " << gap << " us";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, SameSignalTwice, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "Int" : info.param == SIGTERM ? "Term" : "Hup");
                         });

}  // namespace

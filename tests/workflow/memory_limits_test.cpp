// The real program under an address-space limit (RLIMIT_AS, as "prlimit
// --as" and batch schedulers set it), as a person would run it: Enter on the
// selected frame, Enter to correct every frame. On all the CPUs it must
// write what a run on one CPU writes under the same limit, byte for byte;
// where even one CPU cannot align the selected frame, it says so plainly.
#include <sched.h>
#include <sys/stat.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../bench/frame_sequence.h"
#include "gui_session.h"
#include "support/test_support.h"

namespace {

constexpr long long MiB = 1024 * 1024;

// Every frame_NNN entry of folder by name, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& folder, int frames, const std::string& ending) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < frames; ++i) {
        const std::string name = cv::format("frame_%03d.", i) + ending;
        const std::string path = folder + "/" + name;
        if (fileExists(path)) files[name] = readFileBytes(path);
    }
    return files;
}

struct LimitedRun {
    GuiResult result;
    std::map<std::string, std::string> outputs;
};

// One run on folder's frames under the limit, with options' CPUs.
LimitedRun runLimited(const std::string& folder, int frames, const std::string& ending, const std::string& capture,
                      long long limit, GuiOptions options) {
    EXPECT_EQ(std::system(("rm -rf '" + folder + "/out'").c_str()), 0);
    VirtualDisplay display;
    EXPECT_FALSE(display.name.empty()) << "Xvfb did not start";
    options.addressSpaceLimit = limit;
    GuiRun run = startGui({OSTRIMEL_BINARY, folder}, display.name, capture, options);
    // The selected frame, then the batch; a run that could not align has no
    // second key wait.
    EXPECT_TRUE(sendKey(run, "Return"));
    sendKey(run, "Return");
    LimitedRun limited{finishGui(run, /*timeoutSeconds=*/240), {}};
    limited.outputs = filesOf(folder + "/out", frames, ending);
    return limited;
}

// The window system's libraries complain about a failed GL load under a
// tight limit; they name no frame and play no part in the comparison.
std::string withoutLibraryLines(const std::string& err) {
    std::string kept;
    size_t start = 0;
    while (start < err.size()) {
        const size_t end = err.find('\n', start);
        const std::string line = err.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
        if (line.rfind("libGL", 0) != 0 && line.rfind("QStandardPaths", 0) != 0) kept += line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return kept;
}

// Side-by-side frames of 3840 x 2160 (views of 1920 x 2160) in folder "in".
std::string makeSequence(const TempFolder& temp, int frames, const std::string& ending) {
    const std::string folder = temp.file("in");
    mkdir(folder.c_str(), 0755);
    writeSequence(folder, ending, frames, cv::Size(1920, 2160));
    return folder;
}

// The CPUs this process may use, in order.
std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// A run on the first count CPUs this process may use (all for 0): the
// program inherits the affinity of the thread that starts it, which gets its
// own back afterwards.
LimitedRun runOnCpus(int count, const std::string& folder, int frames, const std::string& ending,
                     const std::string& capture, long long limit) {
    cpu_set_t own;
    sched_getaffinity(0, sizeof own, &own);
    const std::vector<int> cpus = allowedCpus();
    cpu_set_t some;
    CPU_ZERO(&some);
    for (size_t k = 0; k < cpus.size() && (count == 0 || static_cast<int>(k) < count); ++k) CPU_SET(cpus[k], &some);
    sched_setaffinity(0, sizeof some, &some);
    const LimitedRun run = runLimited(folder, frames, ending, capture, limit, GuiOptions());
    sched_setaffinity(0, sizeof own, &own);
    return run;
}

// A limit, a format and the CPUs of the default run, which must write what a
// run on one CPU writes under the same limit, byte for byte.
struct LimitRow {
    const char* name;
    const char* ending;
    int frames;
    long long limitMiB;
    int cpus;  // 0: all this test may use
};

const LimitRow kLimitRows[] = {
    // Each thread's allocator arena (64 MiB of addresses, never given back)
    // and the batch's workers took it all on 8 CPUs.
    {"Jpeg1000MiBAllCpus", "jpg", 6, 1000, 0},
    // A little above what one CPU needs here (it writes every frame from
    // about 655 MiB on, PNG from about 710 MiB on). OpenCV's worker threads
    // kept their stacks for the run, and the parallel loops before the batch
    // left small blocks taken high in the allocator's arena: batch frames, or
    // the selected frame, were lost on 4 and on 8 CPUs.
    {"Jpeg665MiB4Cpus", "jpg", 3, 665, 4},
    {"Jpeg665MiBAllCpus", "jpg", 3, 665, 0},
    {"Png720MiBAllCpus", "png", 3, 720, 0},
};

[[maybe_unused]] void PrintTo(const LimitRow& row, std::ostream* out) { *out << row.name; }

class UnderAddressSpaceLimit : public testing::TestWithParam<LimitRow> {};

TEST_P(UnderAddressSpaceLimit, TheDefaultRunWritesWhatOneCpuWrites) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of addresses for its shadow memory";
#endif
    const LimitRow& row = GetParam();
    const int available = static_cast<int>(allowedCpus().size());
    if (available < 2 || row.cpus > available) GTEST_SKIP() << available << " CPUs: nothing to compare";
    TempFolder temp;
    const std::string folder = makeSequence(temp, row.frames, row.ending);
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);

    const long long limit = row.limitMiB * MiB;
    const LimitedRun oneCpu = runOnCpus(1, folder, row.frames, row.ending, capture, limit);
    if (oneCpu.result.exitStatus != 0) {
        GTEST_SKIP() << "one CPU does not write every frame within " << row.limitMiB << " MiB here:\n"
                     << oneCpu.result.err;
    }
    ASSERT_EQ(oneCpu.outputs.size(), static_cast<size_t>(row.frames));
    const LimitedRun run = runOnCpus(row.cpus, folder, row.frames, row.ending, capture, limit);
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.err;
    EXPECT_EQ(run.result.out, oneCpu.result.out);
    EXPECT_EQ(withoutLibraryLines(run.result.err), withoutLibraryLines(oneCpu.result.err));
    EXPECT_TRUE(run.outputs == oneCpu.outputs) << run.outputs.size() << " outputs, or their bytes, differ";
}

INSTANTIATE_TEST_SUITE_P(Rows, UnderAddressSpaceLimit, testing::ValuesIn(kLimitRows),
                         [](const testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

// Too little for even the selected frame's full-resolution alignment: one
// plain report that names the frame and says why, status 1, nothing
// written, and neither the library's allocator text nor a bare
// "std::bad_alloc".
TEST(AddressSpaceLimit, AnAlignmentThatCannotFitIsReportedPlainly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of addresses for its shadow memory";
#endif
    TempFolder temp;
    const std::string folder = makeSequence(temp, /*frames=*/6, "jpg");
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);

    const LimitedRun run = runLimited(folder, /*frames=*/6, "jpg", capture, 560 * MiB, GuiOptions());
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(withoutLibraryLines(run.result.err),
              "ostrimel: " + folder + "/frame_003.jpg: not enough memory to align the selected frame; nothing more "
                                      "is done\n");
    EXPECT_TRUE(run.outputs.empty());
}

}  // namespace

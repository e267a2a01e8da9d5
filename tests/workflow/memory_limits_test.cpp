// The real program under an address-space limit (RLIMIT_AS, as "prlimit
// --as" and batch schedulers set it), as a person would run it: Enter on the
// selected frame, Enter to correct every frame. On all the CPUs it must
// write what a run on one CPU writes under the same limit, byte for byte;
// where even one CPU cannot align the selected frame, it says so plainly.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../bench/frame_sequence.h"
#include "gui_session.h"
#include "support/test_support.h"

namespace {

constexpr long long MiB = 1024 * 1024;

// Every entry of folder by name, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const char* name : {"frame_000.jpg", "frame_001.jpg", "frame_002.jpg", "frame_003.jpg",
                                    "frame_004.jpg", "frame_005.jpg"}) {
        const std::string path = folder + "/" + name;
        if (fileExists(path)) files[name] = readFileBytes(path);
    }
    return files;
}

struct LimitedRun {
    GuiResult result;
    std::map<std::string, std::string> outputs;
};

// One run on folder under the limit, on all CPUs or on onlyCpu.
LimitedRun runLimited(const std::string& folder, const std::string& capture, long long limit, int onlyCpu) {
    EXPECT_EQ(std::system(("rm -rf '" + folder + "/out'").c_str()), 0);
    VirtualDisplay display;
    EXPECT_FALSE(display.name.empty()) << "Xvfb did not start";
    GuiOptions options;
    options.addressSpaceLimit = limit;
    options.onlyCpu = onlyCpu;
    GuiRun run = startGui({OSTRIMEL_BINARY, folder}, display.name, capture, options);
    // The selected frame, then the batch; a run that could not align has no
    // second key wait.
    EXPECT_TRUE(sendKey(run, "Return"));
    sendKey(run, "Return");
    LimitedRun limited{finishGui(run, /*timeoutSeconds=*/240), {}};
    limited.outputs = filesOf(folder + "/out");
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

// Six side-by-side frames of 3840 x 2160 (views of 1920 x 2160), JPEG.
std::string makeSequence(const TempFolder& temp) {
    const std::string folder = temp.file("in");
    mkdir(folder.c_str(), 0755);
    writeSequence(folder, "jpg", /*frames=*/6, cv::Size(1920, 2160));
    return folder;
}

// 1000 MiB is enough for one CPU here; on 8 CPUs, each thread's allocator
// arena (64 MiB of addresses each, never given back) and the batch's
// workers took it all, and the selected frame or every batch frame was lost.
TEST(AddressSpaceLimit, AllCoresWriteWhatOneCoreWrites) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of addresses for its shadow memory";
#endif
    if (!severalCpus()) GTEST_SKIP() << "one CPU: nothing to compare";
    TempFolder temp;
    const std::string folder = makeSequence(temp);
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);

    const LimitedRun oneCpu = runLimited(folder, capture, 1000 * MiB, firstAllowedCpu());
    if (oneCpu.result.exitStatus != 0) GTEST_SKIP() << "one CPU does not fit 1000 MiB here:\n" << oneCpu.result.err;
    ASSERT_EQ(oneCpu.outputs.size(), 6u);
    const LimitedRun allCpus = runLimited(folder, capture, 1000 * MiB, /*onlyCpu=*/-1);
    EXPECT_EQ(allCpus.result.exitStatus, 0) << allCpus.result.err;
    EXPECT_EQ(allCpus.result.out, oneCpu.result.out);
    EXPECT_EQ(withoutLibraryLines(allCpus.result.err), withoutLibraryLines(oneCpu.result.err));
    EXPECT_TRUE(allCpus.outputs == oneCpu.outputs) << allCpus.outputs.size() << " outputs, or their bytes, differ";
}

// Too little for even the selected frame's full-resolution alignment: one
// plain report that names the frame and says why, status 1, nothing
// written, and neither the library's allocator text nor a bare
// "std::bad_alloc".
TEST(AddressSpaceLimit, AnAlignmentThatCannotFitIsReportedPlainly) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of addresses for its shadow memory";
#endif
    TempFolder temp;
    const std::string folder = makeSequence(temp);
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);

    const LimitedRun run = runLimited(folder, capture, 560 * MiB, /*onlyCpu=*/-1);
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_EQ(withoutLibraryLines(run.result.err),
              "ostrimel: " + folder + "/frame_003.jpg: not enough memory to align the selected frame; nothing more "
                                      "is done\n");
    EXPECT_TRUE(run.outputs.empty());
}

}  // namespace

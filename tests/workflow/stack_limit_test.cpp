// The real program under a small stack limit (RLIMIT_STACK, as "prlimit
// --stack" and "ulimit -s" set it) on TIFF frames, the selected frame a TIFF
// too, on one, four and eight CPUs: the limit is the main thread's stack and
// would be every other thread's that is started without a size of its own.
// Every frame must be written, byte for byte as without the limit.
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../../bench/frame_sequence.h"
#include "gui_session.h"
#include "support/test_support.h"

namespace {

constexpr int kFrames = 4;

struct StackRun {
    GuiResult result;
    std::map<std::string, std::string> outputs;  // by name, their bytes
};

// Enter on the selected frame, Enter to correct every frame.
StackRun runWith(const std::string& folder, const std::string& capture, const GuiOptions& options) {
    EXPECT_EQ(std::system(("rm -rf '" + folder + "/out'").c_str()), 0);
    VirtualDisplay display;
    EXPECT_FALSE(display.name.empty()) << "Xvfb did not start";
    GuiRun run = startGui({OSTRIMEL_BINARY, folder}, display.name, capture, options);
    // A run that ended early has no key wait: the second key is not sent.
    if (sendKey(run, "Return")) sendKey(run, "Return");
    StackRun done{finishGui(run, /*timeoutSeconds=*/120), {}};
    for (int i = 0; i < kFrames; ++i) {
        const std::string name = cv::format("frame_%03d.tif", i);
        const std::string path = folder + "/out/" + name;
        if (fileExists(path)) done.outputs[name] = readFileBytes(path);
    }
    return done;
}

struct StackRow {
    const char* name;
    int cpus;  // as "taskset -c 0-(cpus-1)"; fewer where the machine has fewer
};

TEST(StackLimit, EveryTiffFrameIsWrittenAtA128KiBStack) {
    TempFolder temp;
    const std::string folder = temp.file("in");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The middle frame, the one selected, is a TIFF like the others.
    writeSequence(folder, "tif", kFrames, cv::Size(960, 540));
    const std::string capture = temp.file("capture");
    ASSERT_EQ(mkdir(capture.c_str(), 0755), 0);

    const StackRun unlimited = runWith(folder, capture, GuiOptions());
    ASSERT_EQ(unlimited.result.exitStatus, 0) << unlimited.result.err;
    ASSERT_EQ(unlimited.outputs.size(), static_cast<size_t>(kFrames));

    const StackRow rows[] = {
        // One worker: every frame's header walk and decode, the selected
        // frame's before the window appears, on stacks the limit bounds.
        {"one CPU", 1},
        // Several workers, each of which a stack of the limit's size would
        // not hold.
        {"four CPUs", 4},
        {"eight CPUs", 8},
    };
    for (const StackRow& row : rows) {
        SCOPED_TRACE(row.name);
        GuiOptions options;
        options.cpuCount = row.cpus;
        options.stackLimit = 128 * 1024;
        const StackRun limited = runWith(folder, capture, options);
        EXPECT_EQ(limited.result.exitStatus, 0) << limited.result.err;
        EXPECT_EQ(limited.result.out, unlimited.result.out);
        EXPECT_EQ(limited.result.err, unlimited.result.err);
        EXPECT_TRUE(limited.outputs == unlimited.outputs)
            << limited.outputs.size() << " outputs, or their bytes, differ";
    }
}

}  // namespace

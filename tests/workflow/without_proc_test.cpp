// The whole program where there is no /proc (a private mount namespace with
// a tmpfs over it, as chroots and build sandboxes leave it): every frame is
// read, and the run gives what it gives with /proc, byte for byte.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gui_session.h"
#include "output_checks.h"
#include "support/test_support.h"

namespace {

// Frame k (1..6) of the bundled sample shrunk to 640 x 240 (views of
// 320 x 240): enough for the matching, quick to run.
cv::Mat smallSampleFrame(int k) {
    const cv::Mat full = cv::imread(std::string(OSTRIMEL_SOURCE_DIR) + cv::format("/sample/frame_%03d.jpg", k));
    cv::Mat frame;
    cv::resize(full, frame, cv::Size(640, 240), 0, 0, cv::INTER_AREA);
    return frame;
}

struct RunResult {
    GuiResult ended;
    TreeSnapshot outputs;  // every entry of out/ by name
};

// One run on folders, Enter in the selection and Enter in the depth
// adjustment, from a fresh out/ in outParent.
RunResult runToTheEnd(const std::vector<std::string>& folders, const std::string& outParent,
                      const std::string& capture, bool withoutProc) {
    EXPECT_EQ(std::system(("rm -rf '" + outParent + "/out'").c_str()), 0);
    VirtualDisplay display;
    EXPECT_FALSE(display.name.empty()) << "Xvfb did not start";
    std::vector<std::string> argv = {OSTRIMEL_BINARY};
    argv.insert(argv.end(), folders.begin(), folders.end());
    GuiOptions options;
    options.withoutProc = withoutProc;
    GuiRun run = startGui(argv, display.name, capture, options);
    for (const char* key : {"Return", "Return"}) {
        EXPECT_TRUE(sendKey(run, key)) << "the program was not waiting for " << key;
    }
    const GuiResult ended = finishGui(run);
    return RunResult{ended, snapshotTree(outParent + "/out")};
}

TEST(WithoutProc, EveryFrameIsReadAsWithProc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' run-time needs /proc: without it LeakSanitizer ends the program with a fatal "
                    "error";
#endif
    const std::string refusal = procHidingRefusal();
    if (!refusal.empty()) GTEST_SKIP() << refusal;
    struct Case {
        const char* what;
        bool twoFolders;
        std::vector<const char*> endings;  // frame k's file format
    };
    const Case cases[] = {
        {"one folder of side-by-side frames", false, {".jpg", ".png", ".bmp", ".jpg", ".png"}},
        {"two folders of views", true, {".bmp", ".jpg", ".png", ".jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const std::string left = temp.file("left");
        const std::string right = temp.file("right");
        const std::string capture = temp.file("capture");
        for (const std::string& folder : {left, right, capture}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        std::vector<std::string> names;
        for (size_t k = 0; k < c.endings.size(); ++k) {
            const cv::Mat frame = smallSampleFrame(static_cast<int>(k) + 1);
            names.push_back(cv::format("f%zu", k + 1) + c.endings[k]);
            if (!c.twoFolders) {
                ASSERT_TRUE(cv::imwrite(left + "/" + names.back(), frame));
                continue;
            }
            ASSERT_TRUE(cv::imwrite(left + "/" + names.back(), frame(cv::Rect(0, 0, 320, 240))));
            ASSERT_TRUE(cv::imwrite(right + "/" + names.back(), frame(cv::Rect(320, 0, 320, 240))));
        }
        const std::vector<std::string> folders =
            c.twoFolders ? std::vector<std::string>{left, right} : std::vector<std::string>{left};

        const RunResult withProc = runToTheEnd(folders, left, capture, /*withoutProc=*/false);
        const RunResult hidden = runToTheEnd(folders, left, capture, /*withoutProc=*/true);
        SCOPED_TRACE("without /proc, stdout:\n" + hidden.ended.out + "\nstderr:\n" + hidden.ended.err);
        EXPECT_EQ(withProc.ended.exitStatus, 0) << withProc.ended.err;
        EXPECT_EQ(hidden.ended.exitStatus, 0);
        std::vector<std::string> written;
        for (const auto& entry : hidden.outputs) written.push_back(entry.first);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(written, names);
        EXPECT_TRUE(hidden.outputs == withProc.outputs) << "the outputs differ from those of the run with /proc";
        EXPECT_EQ(hidden.ended.out, withProc.ended.out);
        EXPECT_EQ(hidden.ended.err, withProc.ended.err);
    }
}

}  // namespace

// The batch on several threads: outputs and everything printed are those of
// the one-worker batch, bad frames included.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "alignment/alignment_params.h"
#include "frames/frame_source.h"
#include "support/test_support.h"
#include "workflow/alignment_run.h"
#include "workflow/run_settings.h"

namespace {

struct BatchRun {
    int notWritten;
    std::string out;
    std::string err;
    std::map<std::string, std::string> outputs;  // every entry of out/ by name: its bytes
};

std::map<std::string, std::string> folderFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") files[name] = readFileBytes(folder + "/" + name);
    }
    if (d != nullptr) closedir(d);
    return files;
}

// A fresh out/ (with its planted folder "blocked.png", where no file can be
// renamed), one batch, and what it left.
BatchRun runOnce(const std::string& input, int workers) {
    const std::string out = input + "/out";
    EXPECT_EQ(std::system(("rm -rf '" + out + "' && mkdir -p '" + out + "/blocked.png'").c_str()), 0);
    openOutputFolder(out);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    BatchRun run;
    run.notWritten = runBatch(workers);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    run.outputs = folderFiles(out);
    return run;
}

TEST(Batch, AnyNumberOfWorkersGivesTheOneWorkerResult) {
    TempFolder folder;
    const std::string in = folder.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0777), 0);
    // Ten side-by-side frames of 48x32 per view, four of them bad.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(cv::imwrite(in + cv::format("/f%02d.png", i), texturedImage(96, 32, 100 + i)));
    }
    ASSERT_TRUE(cv::imwrite(in + "/g.jpg", texturedImage(96, 32, 7)));
    writeFileBytes(in + "/f02.png", "not an image");                                     // undecodable
    const std::string jpeg = readFileBytes(in + "/g.jpg");
    writeFileBytes(in + "/f05.jpg", jpeg.substr(0, jpeg.size() / 2));                     // truncated
    ASSERT_TRUE(cv::imwrite(in + "/f07.png", texturedImage(90, 30, 9)));                  // another size
    ASSERT_TRUE(cv::imwrite(in + "/blocked.png", texturedImage(96, 32, 11)));             // unwritable output
    ASSERT_EQ(unlink((in + "/g.jpg").c_str()), 0);

    const RunSettings savedSettings = runSettings;
    const FramePaths savedPaths = framePaths;
    const AlignmentParams savedParams = alignmentParams;
    framePaths.separator = "/";
    framePaths.inputFolder = in + "/";
    framePaths.rightFolder.clear();
    runSettings.twoFolderMode = 0;
    runSettings.keepCropSize = 0;
    runSettings.colourMatchMode = 1;
    frameWidth = 48;
    frameHeight = 32;
    alignmentParams = AlignmentParams{3, -2, 10, -10, 0, 0, 4, -4, 6, -5};
    listFrames(framePaths.inputFolder.c_str());
    ASSERT_EQ(inputFrames.count, 12);

    const BatchRun reference = runOnce(in, 1);
    EXPECT_EQ(reference.notWritten, 4);
    EXPECT_EQ(reference.outputs.size(), 9u);  // 8 outputs and the planted folder
    EXPECT_NE(reference.err.find("f05.jpg: the JPEG data ends early"), std::string::npos) << reference.err;
    EXPECT_NE(reference.err.find("4 of 12 frames were not written"), std::string::npos);
    // Each frame: its reports, then its progress line.
    EXPECT_NE(reference.out.find("Frame Number -> 12/12\r"), std::string::npos);

    // 0: on the program's thread; more workers than frames too.
    for (const int workers : {0, 2, 8, 40}) {
        const BatchRun run = runOnce(in, workers);
        EXPECT_EQ(run.notWritten, reference.notWritten) << workers;
        EXPECT_EQ(run.out, reference.out) << workers;
        EXPECT_EQ(run.err, reference.err) << workers;
        EXPECT_TRUE(run.outputs == reference.outputs) << workers << " workers: outputs differ";
    }

    releaseFrameLists();
    inputFrames.count = 0;
    runSettings = savedSettings;
    framePaths = savedPaths;
    alignmentParams = savedParams;
}

}  // namespace

// The allocator as the program sets it up: the buffers of a batch worker's
// frame serve its next frames, however large the frame, instead of being
// handed back and faulted in afresh for every frame.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/test_support.h"
#include "workflow/batch_frame.h"
#include "workflow/memory_release.h"

namespace {

long minorFaults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Transparent huge pages off for the process while the object lives, back
// as they were afterwards. Where they are on for every mapping, a fresh
// frame buffer faults in a few dozen huge pages instead of thousands of
// small ones, and a count of faults could not tell it from a buffer reused.
struct NoHugePages {
    const int before = prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0);
    const bool active = prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0;
    ~NoHugePages() {
        if (active) prctl(PR_SET_THP_DISABLE, before > 0 ? 1 : 0, 0, 0, 0);
    }
};

// The corners of a frame that needs no correction: the views as they are.
ViewCorners frameCorners(int width, int height) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    return ViewCorners{{{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}}};
}

TEST(AllocatorSetUp, LaterFramesOfAWorkerTakeNoFreshMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator takes the place of the C library's, whose set-up this checks";
#endif
    if (setUpAllocator()) GTEST_SKIP() << "under an address-space limit every large block is mapped on its own";
    const NoHugePages smallPages;
    ASSERT_TRUE(smallPages.active) << "transparent huge pages cannot be turned off for the process";
    // A side-by-side frame of 4K views: its decode (49.8 MB) is larger than
    // the most glibc keeps in an arena by threshold (32 MiB).
    const int viewWidth = 3840;
    const int viewHeight = 2160;
    TempFolder folder;
    // BMP: the cheapest decode and encode of an image of this size.
    const std::string frame = folder.file("frame.bmp");
    ASSERT_TRUE(cv::imwrite(frame, texturedImage(2 * viewWidth, viewHeight, /*seed=*/5)));
    const FramePaths paths{"/", folder.path + "/", "", frame, "", folder.file("out.bmp")};
    BatchFrameJob job{/*index=*/0, paths, RectifyJob{}};
    job.rectify.leftCorners = job.rectify.rightCorners = frameCorners(viewWidth, viewHeight);
    job.rectify.frameWidth = viewWidth;
    job.rectify.frameHeight = viewHeight;
    job.rectify.keepCropSize = 0;
    job.rectify.colourMatchMode = 0;
    job.rectify.twoFolderMode = 0;
    const int descriptor = open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    job.rectify.outputFolder = OutputFolder{descriptor, /*openError=*/0};

    // On a thread of its own, as a batch worker. The first two frames make
    // the worker's buffers; the frames after them find every one in place.
    constexpr int kFrames = 5;
    std::vector<long> faults;
    bool written = true;
    std::thread worker([&] {
        BatchBuffers buffers;
        for (int i = 0; i < kFrames; ++i) {
            const long before = minorFaults();
            written = correctBatchFrame(job, buffers).written && written;
            faults.push_back(minorFaults() - before);
        }
    });
    worker.join();
    close(descriptor);
    EXPECT_TRUE(written);
    // A fresh decode would fault in every page of the frame again.
    const long framePages = 2L * viewWidth * viewHeight * 3 / 4096;
    for (int i = 2; i < kFrames; ++i) {
        EXPECT_LT(faults[i], framePages / 100) << "frame " << i + 1 << " of " << kFrames;
    }
}

}  // namespace

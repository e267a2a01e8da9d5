// The output writer: the same bytes as the library's own file writer, new
// files only (never through a name that exists), whole files or none.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "rectify/output_file.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (d != nullptr) closedir(d);
    return names;
}

bool write(const std::string& path, const cv::Mat& image, std::string& err) {
    std::vector<unsigned char> encoded;
    FrameMessages messages;
    const bool written = writeImageFile(path, image, encoded, messages);
    err.clear();
    for (const FrameMessage& m : messages) err += m.text;
    return written;
}

TEST(OutputFile, BytesAreThoseOfTheLibraryWriter) {
    TempFolder folder;
    const cv::Mat image = texturedImage(64, 24, 5);
    // Every format the frames can come in, and the endings' letter cases.
    for (const char* name : {"a.jpg", "b.JPEG", "c.png", "d.bmp", "e.tif", "f.TIFF"}) {
        std::string err;
        ASSERT_TRUE(write(folder.file(name), image, err)) << name << err;
        EXPECT_EQ(err, "");
        const std::string reference = folder.file(std::string("ref_") + name);
        ASSERT_TRUE(cv::imwrite(reference, image));
        EXPECT_EQ(readFileBytes(folder.file(name)), readFileBytes(reference)) << name;
    }
    EXPECT_EQ(entriesOf(folder.path).size(), 12u);
}

TEST(OutputFile, PermissionsAreThoseOfANewFile) {
    TempFolder folder;
    const cv::Mat image = texturedImage(8, 8, 1);
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        const mode_t saved = umask(mask);
        std::string err;
        const std::string path = folder.file("p.png");
        const bool written = write(path, image, err);
        umask(saved);
        ASSERT_TRUE(written) << err;
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
}

// Names that must never be written through or left behind.
TEST(OutputFile, ReplacesTheNameItselfAndLeavesNoHiddenFile) {
    TempFolder folder;
    TempFolder outside;
    const cv::Mat image = texturedImage(16, 8, 2);
    writeFileBytes(outside.file("precious.png"), "someone's file");
    ASSERT_EQ(symlink(outside.file("precious.png").c_str(), folder.file("link.png").c_str()), 0);
    // The temporary name of an earlier writer, planted as a link.
    ASSERT_EQ(symlink(outside.file("precious.png").c_str(), folder.file(".link.png.ostrimel-tmp.png").c_str()), 0);
    std::string err;
    ASSERT_TRUE(write(folder.file("link.png"), image, err)) << err;
    EXPECT_EQ(readFileBytes(outside.file("precious.png")), "someone's file");
    struct stat info;
    ASSERT_EQ(lstat(folder.file("link.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(imagesNear(cv::imread(folder.file("link.png"), cv::IMREAD_COLOR), image, 0));

    // The longest name a folder takes: the temporary name does not grow with it.
    const std::string longName = std::string(251, 'n') + ".png";
    ASSERT_TRUE(write(folder.file(longName), image, err)) << err;
    EXPECT_EQ(entriesOf(folder.path).size(), 3u);
}

TEST(OutputFile, FailuresAreReportedAndLeaveTheEarlierFile) {
    TempFolder folder;
    const cv::Mat image = texturedImage(32, 16, 3);
    ASSERT_EQ(mkdir(folder.file("dir.png").c_str(), 0777), 0);
    writeFileBytes(folder.file("earlier.bmp"), "earlier output");
    struct Case {
        std::string path;
        std::string reason;   // expected in the report
        bool sizeLimited;     // written under a file-size limit below the image's size
    };
    const Case cases[] = {
        {folder.file("missing/a.png"), "(No such file or directory)", false},
        {folder.file("dir.png"), "(Is a directory)", false},
        {folder.file("earlier.bmp"), "(File too large)", true},
        {folder.file("framePNG"), "no image format follows from the file name", false},
    };
    for (const Case& c : cases) {
        std::string err;
        bool written = true;
        if (c.sizeLimited) {
            // A disk that fills up mid-write, as a file-size limit shows it:
            // the write fails with EFBIG instead of raising SIGXFSZ.
            struct rlimit saved;
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            struct rlimit limited = saved;
            limited.rlim_cur = 1000;
            const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            written = write(c.path, image, err);
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previous);
        } else {
            written = write(c.path, image, err);
        }
        EXPECT_FALSE(written) << c.path;
        EXPECT_EQ(err.rfind("ostrimel: " + c.path + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    EXPECT_EQ(readFileBytes(folder.file("earlier.bmp")), "earlier output");
    EXPECT_EQ(entriesOf(folder.path).size(), 2u);
}

// Writers racing for one name: the last rename wins and every state of the
// file between is a whole image.
TEST(OutputFile, ConcurrentWritersOfOneNameLeaveAWholeFile) {
    TempFolder folder;
    const std::string path = folder.file("race.png");
    std::vector<cv::Mat> images;
    for (unsigned k = 0; k < 4; ++k) images.push_back(texturedImage(40, 20, 10 + k));
    std::vector<std::thread> writers;
    std::vector<int> failures(images.size(), 0);
    for (size_t k = 0; k < images.size(); ++k) {
        writers.emplace_back([&, k] {
            for (int round = 0; round < 25; ++round) {
                std::string err;
                if (!write(path, images[k], err)) ++failures[k];
            }
        });
    }
    for (std::thread& t : writers) t.join();
    for (const int f : failures) EXPECT_EQ(f, 0);
    const cv::Mat result = cv::imread(path, cv::IMREAD_COLOR);
    bool matchesOne = false;
    for (const cv::Mat& image : images) matchesOne = matchesOne || imagesNear(result, image, 0);
    EXPECT_TRUE(matchesOne);
    EXPECT_EQ(entriesOf(folder.path), std::vector<std::string>{"race.png"});
}

}  // namespace

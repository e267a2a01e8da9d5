// The program's own TIFFOpen is the one OpenCV's decoder reaches, in the tool
// and in the test programs, and it opens TIFFs for writing as libtiff does.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/test_support.h"

namespace {

// The symbol the dynamic linker binds OpenCV's TIFFOpen to lies in this
// executable, not in the shared libtiff; and the tool exports it too.
TEST(TiffOpen, TheProgramsDefinitionTakesThePlaceOfLibtiffs) {
    void* const bound = dlsym(RTLD_DEFAULT, "TIFFOpen");
    ASSERT_NE(bound, nullptr);
    Dl_info where;
    ASSERT_NE(dladdr(bound, &where), 0);
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    char found[PATH_MAX];
    ASSERT_NE(realpath(where.dli_fname, found), nullptr);
    EXPECT_EQ(std::string(found), std::string(self));
    const ProgramResult symbols = runProgram("/usr/bin/nm", {"nm", "-D", "--defined-only", OSTRIMEL_BINARY});
    ASSERT_EQ(symbols.exitStatus, 0);
    EXPECT_NE(symbols.out.find(" T TIFFOpen\n"), std::string::npos);
}

// imwrite opens the TIFF it writes through TIFFOpen in a write mode, which
// goes to libtiff unchanged: the file is written and reads back the same.
TEST(TiffOpen, WritingATiffStillWorks) {
    TempFolder folder;
    const cv::Mat image = texturedImage(33, 17, 2);
    for (const int compression : {1, 5}) {
        SCOPED_TRACE(compression);
        const std::string path = folder.file("written.tiff");
        ASSERT_TRUE(cv::imwrite(path, image, {cv::IMWRITE_TIFF_COMPRESSION, compression}));
        const cv::Mat back = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_EQ(back.size(), image.size());
        EXPECT_EQ(cv::norm(back, image, cv::NORM_INF), 0);
    }
}

}  // namespace

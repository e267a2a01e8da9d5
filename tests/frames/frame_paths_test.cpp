#include <sys/stat.h>

#include <gtest/gtest.h>

#include "frames/frame_source.h"
#include "support/test_support.h"

namespace {

TEST(FrameNumberFromName, ReadsOneToThreeCharactersBetweenLastUnderscoreAndLastDot) {
    struct Case {
        const char* name;
        int expected;
    };
    const Case cases[] = {
        {"clip_012.png", 12},
        {"clip_7.png", 7},
        {"a_b_3.tif", 3},     // the last underscore counts
        {"12.png", 12},       // no underscore: from the start
        {"clip_0012.png", 0}, // four characters
        {"clip_12", 0},       // no dot
        {"clip_ab.png", 0},   // no digits
        {"x_-5.png", -5},     // atoi takes a sign
        {"x_.png", 0},        // nothing between
        {"take.2_3", 0},      // the last underscore after the last dot
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(frameNumberFromName(c.name), c.expected) << c.name;
}

TEST(FramePaths, SeparatorAndDefaultFolder) {
    EXPECT_EQ(pathSeparator(), "/");
    EXPECT_EQ(defaultInputFolder(), "/Volumes/Korvanel/0001/");
}

TEST(MakeFolder, CreatesOnceAndFailsOnExistingOrMissingParent) {
    TempFolder folder;
    const std::string out = folder.file("out");
    EXPECT_EQ(makeFolder(out.c_str()), 0);
    struct stat s;
    ASSERT_EQ(stat(out.c_str(), &s), 0);
    EXPECT_TRUE(S_ISDIR(s.st_mode));
    EXPECT_EQ(makeFolder(out.c_str()), -1);
    EXPECT_EQ(makeFolder(folder.file("no/such").c_str()), -1);
}

}  // namespace

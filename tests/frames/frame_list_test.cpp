/*
 * Tests the helpers that pick and order frame names, and the two global lists that listFrames and
 * listRightFrames fill from a folder path ending in a separator. The two helpers are checked on
 * their own. The fixture tests create files in a TempFolder, list that folder, and read the names
 * back through frameName. inputFrames and rightFrames are shared process-wide state, so every
 * fixture test releases them before and after it runs. The allocation test puts malloc back into
 * frameListAllocate before it checks anything.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames/frame_source.h"
#include "support/test_support.h"

namespace {

// Keeps the names in their stored order, so comparing the vector checks the sort order and the
// count together.
std::vector<std::string> namesOf(const FrameList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.count; ++i) names.push_back(frameName(list, i));
    return names;
}

struct EndingCase {
    const char* name;
    int expected;
};

TEST(HasImageExtension, AcceptsTheSixEndingsInAnyCaseWithOrWithoutDot) {
    // A name passes when it ends in an accepted suffix, whatever comes before it. So a bare
    // suffix, or one with no dot, counts, while anything after the suffix fails the name.
    const EndingCase cases[] = {
        {"x.png", 1},       {"x.PNG", 1},   {"x.Jpeg", 1},      // case folded
        {"photo.Jpeg", 1},                                       // JPG fails on its e, JPEG passes
        {"a.bmp", 1},       {"a.tif", 1},   {"a.TIFF", 1},   {"a.jpg", 1},
        {"xPNG", 1},        {"PNG", 1},     {".png", 1},         // no dot needed
        {"NG", 0},          {"PG", 0},                           // shorter than every entry
        {"x.jpe", 0},       {"x.gif", 0},   {"x.webp", 0},
        {"x.png.bak", 0},   {"photo.jpg ", 0},                   // trailing blank
        {"", 0},            {"x.p\xC3\xA9g", 0},                 // bytes above 127 fold to nothing
    };
    // Streams the name on failure so the failing case can be identified.
    for (const EndingCase& c : cases) EXPECT_EQ(hasImageExtension(c.name), c.expected) << c.name;
}

TEST(CompareFrameNames, OrdersByUnsignedBytes) {
    // Each pair: the first sorts strictly before the second.
    const char* const pairs[][2] = {
        {"B.png", "a.png"},           // upper case before lower case
        {"frame10.png", "frame2.png"},  // numbers as text
        {"f.png", "f0.png"},          // dot before digits
        {"frame1.png", "frame_1.png"},  // underscore after digits
        {"Zebra.png", "apple.png"},
        {"z.png", "\xC3\xA9.png"},    // bytes of 128 and above after ASCII
        {"._shot.png", "shot.png"},
    };
    // Both directions are checked, so a compare that returns equality or a constant sign cannot
    // pass.
    for (const auto& p : pairs) {
        // compareFrameNames gets zeroed buffers of kFrameNameSlot bytes rather than the literals
        // themselves.
        char a[kFrameNameSlot] = {};
        char b[kFrameNameSlot] = {};
        strcpy(a, p[0]);
        strcpy(b, p[1]);
        EXPECT_LT(compareFrameNames(a, b), 0) << p[0] << " vs " << p[1];
        EXPECT_GT(compareFrameNames(b, a), 0) << p[1] << " vs " << p[0];
    }
}

struct FrameListTest : ::testing::Test {
    // Releasing first and zeroing both counts keeps each test independent of lists an earlier test
    // left in the globals.
    void SetUp() override {
        releaseFrameLists();
        inputFrames.count = 0;
        rightFrames.count = 0;
    }
    void TearDown() override { releaseFrameLists(); }
};

TEST_F(FrameListTest, ListsImageNamesSortedIncludingPassingSubfoldersAndDotNames) {
    TempFolder folder;
    // The folder holds names that pass and fail the ending check, a dot name, and a folder named
    // like an image. The expected list shows that the dot name and the passing folder are both
    // listed, and that byte order puts the dot and upper-case names first.
    for (const char* name : {"b.PNG", "a.jpg", "C.tif", "notes.txt", "x.jpeg.bak", "._shot.png", "shot.png"}) {
        writeFileBytes(folder.file(name), "x");
    }
    ASSERT_EQ(mkdir(folder.file("sub.bmp").c_str(), 0755), 0);
    listFrames((folder.path + "/").c_str());
    EXPECT_EQ(namesOf(inputFrames),
              (std::vector<std::string>{"._shot.png", "C.tif", "a.jpg", "b.PNG", "shot.png", "sub.bmp"}));
    // Listing the left folder leaves the right list unallocated.
    EXPECT_EQ(rightFrames.count, 0);
    EXPECT_EQ(rightFrames.names, nullptr);
}

TEST_F(FrameListTest, RightListIsIndependentAndRelistingReplacesNames) {
    TempFolder left;
    TempFolder right;
    writeFileBytes(left.file("l1.png"), "x");
    writeFileBytes(right.file("r1.png"), "x");
    writeFileBytes(right.file("r2.png"), "x");
    listFrames((left.path + "/").c_str());
    listRightFrames((right.path + "/").c_str());
    EXPECT_EQ(namesOf(inputFrames), (std::vector<std::string>{"l1.png"}));
    EXPECT_EQ(namesOf(rightFrames), (std::vector<std::string>{"r1.png", "r2.png"}));
    // Listing again into inputFrames replaces its earlier names; it does not append to them.
    listFrames((right.path + "/").c_str());
    EXPECT_EQ(namesOf(inputFrames), (std::vector<std::string>{"r1.png", "r2.png"}));
}

TEST_F(FrameListTest, EmptyOrUnopenableFolderGivesNoNames) {
    TempFolder folder;
    writeFileBytes(folder.file("readme.txt"), "x");
    listFrames((folder.path + "/").c_str());
    EXPECT_EQ(inputFrames.count, 0);

    // Releasing here makes names start null, so the checks below show that an unopenable path
    // allocates nothing.
    releaseFrameLists();
    listFrames((folder.path + "/missing/").c_str());
    EXPECT_EQ(inputFrames.count, 0);
    EXPECT_EQ(inputFrames.names, nullptr);
    // An empty path opens nothing either.
    listFrames("");
    EXPECT_EQ(inputFrames.names, nullptr);
}

TEST_F(FrameListTest, UnopenableFolderLeavesAnEarlierListAsItWas) {
    TempFolder folder;
    writeFileBytes(folder.file("a.png"), "x");
    listFrames((folder.path + "/").c_str());
    // The failed open keeps the earlier list. An allocation failure, tested next, empties it
    // instead.
    listFrames((folder.path + "/missing/").c_str());
    EXPECT_EQ(namesOf(inputFrames), (std::vector<std::string>{"a.png"}));
}

// A name buffer that cannot be allocated: reported naming the folder, the
// list left empty (an earlier list included), and 1 returned, so that the
// run can end with a failure instead of taking the folder for one without
// frames.
TEST_F(FrameListTest, NameBufferThatCannotBeAllocatedIsReportedAndReturnsOne) {
    TempFolder folder;
    writeFileBytes(folder.file("a.png"), "x");
    writeFileBytes(folder.file("b.jpg"), "x");
    const std::string path = folder.path + "/";
    // Both listing functions run through one loop by pointer, with listed bound to the global that
    // each one fills.
    for (int (*list)(const char*) : {listFrames, listRightFrames}) {
        FrameList& listed = list == listFrames ? inputFrames : rightFrames;
        EXPECT_EQ(list(path.c_str()), 0);
        ASSERT_EQ(listed.count, 2);

        // The captureless lambda converts to the allocator pointer, so every allocation in the
        // next listing returns null.
        frameListAllocate = [](size_t) -> void* { return nullptr; };
        testing::internal::CaptureStderr();
        const int status = list(path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        // malloc is restored before the checks, so a failing EXPECT still leaves later listings a
        // working allocator.
        frameListAllocate = malloc;

        EXPECT_EQ(status, 1);
        // The count in the message is the number of image names found: 2 here, a.png and b.jpg.
        EXPECT_EQ(err, "ostrimel: cannot allocate the frame list of " + path + " (2 names)\n");
        EXPECT_EQ(listed.count, 0);
        EXPECT_EQ(listed.names, nullptr);
    }
}

// SetUp has already released both lists, so both calls run on lists whose names are null.
TEST_F(FrameListTest, ReleaseIsSafeTwiceAndOnNeverFilledLists) {
    releaseFrameLists();
    releaseFrameLists();
    EXPECT_EQ(inputFrames.names, nullptr);
    EXPECT_EQ(rightFrames.names, nullptr);
}

}  // namespace

// Start-up of the real binary: banner and folder lines, byte for byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "support/test_support.h"

namespace {

const std::string kBinary = OSTRIMEL_BINARY;
// Without a display the program stops before any window; the start-up lines
// come first either way.
const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};

void addFrames(const TempFolder& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) cv::imwrite(folder.file(name), texturedImage(32, 16, 1));
}

TEST(StartUp, BareProgramNameWithoutSeparatorGivesEmptyFolderAndExitsZero) {
    const ProgramResult r = runProgram(kBinary, {"ostrimel"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Ostrimel Ver0.1\ninput folder -> \n");
}

TEST(StartUp, NoArgumentsTakesTheProgramsOwnFolder) {
    TempFolder folder;  // empty: no frame, so the program ends after the lines
    const ProgramResult r = runProgram(kBinary, {"./tool"}, folder.path);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Ostrimel Ver0.1\ninput folder -> ./\n");
}

TEST(StartUp, OneFolderArgumentGetsASeparatorAppendedWhateverItEndsWith) {
    TempFolder folder;
    struct Case {
        std::string argument;
        std::string expectedFolder;
    };
    const std::vector<Case> cases = {
        {folder.path, folder.path + "/"},
        {folder.path + "/", folder.path + "//"},
        {"", "/"},  // an empty argument names the root folder
    };
    for (const Case& c : cases) {
        // The root holds no image files on a sane machine; the empty case only checks the line.
        const ProgramResult r = runProgram(kBinary, {"ostrimel", c.argument}, "", kNoDisplay);
        EXPECT_EQ(r.out.rfind("Ostrimel Ver0.1\ninput folder -> " + c.expectedFolder + "\n", 0), 0u) << r.out;
    }
}

TEST(StartUp, TwoFoldersPrintTheRightFolderFirst) {
    TempFolder left;
    TempFolder right;
    addFrames(left, {"a.png", "b.png", "c.png", "d.png", "e.png"});
    addFrames(right, {"a.png", "b.png", "c.png"});
    // Three or more arguments behave as two.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ostrimel", left.path, right.path},
          std::vector<std::string>{"ostrimel", left.path, right.path, "/ignored"}}) {
        const ProgramResult r = runProgram(kBinary, argv, "", kNoDisplay);
        const std::string expected = "Ostrimel Ver0.1\ninput folder right -> " + right.path +
                                     "/\ninput folder -> " + left.path + "/\n";
        EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    }
}

TEST(StartUp, EmptyOrMissingRightFolderEndsWithStatusZeroAfterTheLines) {
    TempFolder left;
    TempFolder right;
    addFrames(left, {"a.png", "b.png"});
    for (const std::string& rightFolder : {right.path, right.path + "/missing"}) {
        const ProgramResult r = runProgram(kBinary, {"ostrimel", left.path, rightFolder}, "", kNoDisplay);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, "Ostrimel Ver0.1\ninput folder right -> " + rightFolder + "/\ninput folder -> " +
                             left.path + "/\n");
    }
}

}  // namespace

// Start-up of the real binary: banner and folder lines, byte for byte.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/capability.h>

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

void addFrames(const std::string& folder, const std::vector<std::string>& names) {
    for (const std::string& name : names) cv::imwrite(folder + "/" + name, texturedImage(32, 16, 1));
}
void addFrames(const TempFolder& folder, const std::vector<std::string>& names) { addFrames(folder.path, names); }

TEST(StartUp, BareProgramNameWithoutSeparatorGivesEmptyFolderAndExitsZero) {
    const ProgramResult r = runProgram(kBinary, {"ostrimel"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "Ostrimel Ver0.1\ninput folder -> \n");
    EXPECT_NE(r.err.find("ostrimel: no input folder"), std::string::npos) << r.err;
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
    };
    for (const Case& c : cases) {
        const ProgramResult r = runProgram(kBinary, {"ostrimel", c.argument}, "", kNoDisplay);
        EXPECT_EQ(r.out.rfind("Ostrimel Ver0.1\ninput folder -> " + c.expectedFolder + "\n", 0), 0u) << r.out;
    }
}

// An empty argument (an unset shell variable) would name the root folder
// once the separator is appended, and out/ would be made there: it is
// refused before any folder is listed, and each empty one is named.
TEST(StartUp, EmptyFolderArgumentIsRefused) {
    TempFolder folder;
    addFrames(folder, {"a.png", "b.png"});
    const bool rootOutBefore = fileExists("/out");
    const std::string first =
        "ostrimel: the first folder argument is empty and names no folder; give the frames' folder\n";
    const std::string second =
        "ostrimel: the second folder argument is empty and names no folder; give the right views' folder\n";
    struct Case {
        std::vector<std::string> folders;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{""}, first},
        {{folder.path, ""}, second},
        {{"", folder.path}, first},
        {{"", ""}, first + second},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"ostrimel"};
        argv.insert(argv.end(), c.folders.begin(), c.folders.end());
        const ProgramResult r = runProgram(kBinary, argv, "", kNoDisplay);
        EXPECT_EQ(r.exitStatus, 1) << c.err;
        EXPECT_EQ(r.out, "Ostrimel Ver0.1\n") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    if (!rootOutBefore) {
        EXPECT_FALSE(fileExists("/out"));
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

// A folder that gives no frames: stdout stays the start-up lines alone;
// stderr names the folder and why; a folder that cannot be opened is a
// failure (1), one without image frames only nothing to do (0).
TEST(StartUp, FolderWithoutFramesIsReportedWithItsReason) {
    TempFolder root;
    const std::string frames = root.file("frames");
    const std::string empty = root.file("empty");
    const std::string locked = root.file("locked");
    const std::string plainFile = root.file("plain.png");
    for (const std::string& f : {frames, empty, locked}) mkdir(f.c_str(), 0700);
    addFrames(frames, {"a.png", "b.png"});
    writeFileBytes(empty + "/notes.txt", "no frames here");
    writeFileBytes(plainFile, "x");
    chmod(locked.c_str(), 0);
    // Root opens any folder; run the program without the capability that allows it.
    if (geteuid() == 0) {
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    }
    struct Case {
        std::vector<std::string> folders;  // LEFT, or LEFT RIGHT
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{root.file("missing")}, 1, "ostrimel: cannot open the folder " + root.file("missing") + "/: No such file or directory\n"},
        {{plainFile}, 1, "ostrimel: cannot open the folder " + plainFile + "/: Not a directory\n"},
        {{locked}, 1, "ostrimel: cannot open the folder " + locked + "/: Permission denied\n"},
        {{empty}, 0, "ostrimel: the folder " + empty + "/ holds no image frames (BMP, JPG, JPEG, TIF, TIFF or PNG files)\n"},
        {{frames, root.file("missing")}, 1, "ostrimel: cannot open the folder " + root.file("missing") + "/: No such file or directory\n"},
        {{frames, locked}, 1, "ostrimel: cannot open the folder " + locked + "/: Permission denied\n"},
        {{frames, empty}, 0, "ostrimel: the folder " + empty + "/ holds no image frames (BMP, JPG, JPEG, TIF, TIFF or PNG files)\n"},
        {{plainFile, frames}, 1, "ostrimel: cannot open the folder " + plainFile + "/: Not a directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"ostrimel"};
        argv.insert(argv.end(), c.folders.begin(), c.folders.end());
        const ProgramResult r = runProgram(kBinary, argv, "", kNoDisplay);
        const std::string folderLines = c.folders.size() == 2
                                            ? "input folder right -> " + c.folders[1] + "/\ninput folder -> " +
                                                  c.folders[0] + "/\n"
                                            : "input folder -> " + c.folders[0] + "/\n";
        EXPECT_EQ(r.exitStatus, c.status) << argv.back();
        EXPECT_EQ(r.out, "Ostrimel Ver0.1\n" + folderLines) << argv.back();
        EXPECT_EQ(r.err, c.err) << argv.back();
    }
    chmod(locked.c_str(), 0700);
}

// Two folders of different lengths: pairs by position as before, and
// stderr names the frames that get no partner.
TEST(StartUp, UnequalFolderLengthsWarnAndNameTheFramesLeftOut) {
    TempFolder left;
    TempFolder right;
    addFrames(left, {"f1.png", "f2.png", "f3.png", "f4.png", "f5.png"});
    addFrames(right, {"g1.png", "g2.png", "g4.png", "g5.png"});
    const ProgramResult r = runProgram(kBinary, {"ostrimel", left.path, right.path}, "", kNoDisplay);
    EXPECT_EQ(r.out, "Ostrimel Ver0.1\ninput folder right -> " + right.path + "/\ninput folder -> " + left.path + "/\n");
    EXPECT_EQ(r.err.substr(0, r.err.find("ostrimel: no display")),
              "ostrimel: the left-view folder " + left.path + "/ holds 5 image frames and the right-view folder " +
                  right.path + "/ holds 4; views are paired by their position in name order\n" +
                  "ostrimel: " + left.path + "/f5.png is not processed: there is no right view at its position\n");
    // The other way round the right-view frames are named.
    const ProgramResult swapped = runProgram(kBinary, {"ostrimel", right.path, left.path}, "", kNoDisplay);
    EXPECT_NE(swapped.err.find("ostrimel: " + left.path + "/f5.png is not processed: there is no left view at its position\n"),
              std::string::npos)
        << swapped.err;
}

// The window library aborts (status 134) on a display it cannot open; the
// program says so instead, with status 2, and its start-up lines reach a
// redirected stdout.
TEST(StartUp, DisplayThatCannotBeOpenedEndsWithStatusTwo) {
    TempFolder folder;
    TempFolder runtime;  // holds no compositor socket
    addFrames(folder, {"a.png"});
    const std::vector<std::string> clean = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "XDG_SESSION_TYPE=",
                                            "XDG_RUNTIME_DIR=", "WAYLAND_SOCKET="};
    struct Case {
        std::vector<std::string> environment;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{"DISPLAY=:55"}, "cannot open the X display \":55\" (DISPLAY)"},
        {{"DISPLAY=garbage:x.y"}, "cannot open the X display \"garbage:x.y\" (DISPLAY)"},
        {{}, "DISPLAY is not set, so there is no X display to open"},
        // The window library takes platform names in any letter case.
        {{"QT_QPA_PLATFORM=XCB"}, "DISPLAY is not set, so there is no X display to open"},
        {{"QT_QPA_PLATFORM=Xcb:option"}, "DISPLAY is not set, so there is no X display to open"},
        {{"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime.path},
         "DISPLAY is not set, so there is no X display to open"},
        {{"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=" + runtime.path, "XDG_SESSION_TYPE=wayland"},
         "no Wayland compositor answers at " + runtime.path + "/wayland-0 (No such file or directory); "
         "DISPLAY is not set, so there is no X display to open"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> environment = clean;
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        const ProgramResult r = runProgram(kBinary, {"ostrimel", folder.path}, "", environment);
        EXPECT_EQ(r.exitStatus, 2) << c.reason;
        EXPECT_EQ(r.out, "Ostrimel Ver0.1\ninput folder -> " + folder.path + "/\n");
        EXPECT_EQ(r.err, "ostrimel: no display available for the preview window: " + c.reason + "\n");
    }
}

}  // namespace

// The display check before the first window, against a real X server and a
// real listening socket standing in for a Wayland compositor.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "gui_session.h"
#include "support/test_support.h"
#include "workflow/display_check.h"

namespace {

const char* const kVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR",
                                  "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"};

// Sets exactly the given variables ("NAME=value") among kVariables for the
// object's life and restores the test's own environment afterwards.
struct ScopedWindowEnvironment {
    explicit ScopedWindowEnvironment(const std::vector<std::string>& entries) {
        for (const char* name : kVariables) {
            const char* value = getenv(name);
            saved.push_back(value != nullptr ? std::string(name) + "=" + value : std::string(name));
            unsetenv(name);
        }
        for (const std::string& entry : entries) {
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
    }
    ~ScopedWindowEnvironment() {
        for (const std::string& entry : saved) {
            const size_t eq = entry.find('=');
            if (eq == std::string::npos) {
                unsetenv(entry.c_str());
            } else {
                setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
            }
        }
    }
    std::vector<std::string> saved;
};

// A Unix socket that accepts connections at path (listen backlog only: a
// connect succeeds without an accept).
int listenAt(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(DisplayCheck, OpensTheDisplayThatTheWindowLibraryWouldUse) {
    VirtualDisplay x;
    ASSERT_FALSE(x.name.empty()) << "Xvfb did not start";
    TempFolder runtime;
    const int compositor = listenAt(runtime.file("wayland-7"));
    ASSERT_GE(compositor, 0);
    // A socket file that nobody listens on any more, as a crashed compositor leaves.
    const int gone = listenAt(runtime.file("wayland-dead"));
    ASSERT_GE(gone, 0);
    close(gone);
    const std::string rt = "XDG_RUNTIME_DIR=" + runtime.path;

    struct Case {
        std::vector<std::string> environment;
        std::string problem;  // empty: the check passes; else a part of its reason
    };
    const std::vector<Case> cases = {
        {{"DISPLAY=" + x.name}, ""},
        {{}, "DISPLAY is not set"},
        {{"DISPLAY="}, "DISPLAY is not set"},
        {{"DISPLAY=:55"}, "cannot open the X display \":55\""},
        {{"DISPLAY=no such display!"}, "cannot open the X display \"no such display!\""},
        // Without QT_QPA_PLATFORM or a Wayland session the window library uses X11 only.
        {{"WAYLAND_DISPLAY=wayland-7", rt}, "DISPLAY is not set"},
        {{"WAYLAND_DISPLAY=wayland-7", rt, "XDG_SESSION_TYPE=wayland"}, ""},
        {{"WAYLAND_DISPLAY=wayland-dead", rt, "XDG_SESSION_TYPE=wayland"},
         "no Wayland compositor answers at " + runtime.file("wayland-dead") + " (Connection refused)"},
        {{"WAYLAND_DISPLAY=wayland-7", "XDG_SESSION_TYPE=wayland"}, "XDG_RUNTIME_DIR is not set"},
        {{"WAYLAND_DISPLAY=wayland-dead", rt, "XDG_SESSION_TYPE=wayland", "DISPLAY=" + x.name}, ""},
        {{"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=" + runtime.file("wayland-7")}, ""},
        {{"QT_QPA_PLATFORM=wayland", rt}, "no Wayland compositor answers at " + runtime.file("wayland-0")},
        {{"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=wayland-7", rt}, "DISPLAY is not set"},
        {{"QT_QPA_PLATFORM=wayland;xcb:option", "DISPLAY=" + x.name}, ""},
        {{"QT_QPA_PLATFORM=offscreen"}, ""},  // not a window system of its own: left to the library
        // Platform names in any letter case, as the window library takes them.
        {{"QT_QPA_PLATFORM=XCB"}, "DISPLAY is not set"},
        {{"QT_QPA_PLATFORM=Xcb", "DISPLAY=" + x.name}, ""},
        {{"QT_QPA_PLATFORM=WAYLAND", rt}, "no Wayland compositor answers at " + runtime.file("wayland-0")},
        {{"QT_QPA_PLATFORM=Wayland-EGL;XCB", rt}, "wayland-0 (No such file or directory); DISPLAY is not set"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& e : c.environment) label += e + " ";
        const ScopedWindowEnvironment scoped(c.environment);
        const std::string problem = displayProblem();
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "") << label;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << label << "-> " << problem;
        }
    }
    close(compositor);
}

// Lets a stopped process go on when the scope ends, also after a failed
// assertion: a stopped server would not end on the SIGTERM of its owner.
struct ResumeAtEnd {
    pid_t pid;
    ~ResumeAtEnd() { kill(pid, SIGCONT); }
};

// A stopped X server accepts the connection and never answers. The program
// gives up on it after a few seconds with status 2 and names the display,
// instead of blocking for ever in the check; also when other platforms follow
// it in QT_QPA_PLATFORM, since the window library would try the stopped
// server first and block there (and on the lock of the check's helper thread
// left inside XOpenDisplay). A platform that only fails before it still
// counts in the reason. In a process that goes on, the helper thread left
// waiting finishes harmlessly once the server answers.
TEST(DisplayCheck, XServerThatNeverAnswersIsGivenUp) {
    VirtualDisplay x;
    ASSERT_FALSE(x.name.empty()) << "Xvfb did not start";
    TempFolder frames;
    TempFolder capture;
    TempFolder runtime;
    ASSERT_TRUE(cv::imwrite(frames.file("a.png"), texturedImage(64, 32, 1)));
    const int compositor = listenAt(runtime.file("wayland-7"));
    ASSERT_GE(compositor, 0);
    const std::string rt = "XDG_RUNTIME_DIR=" + runtime.path;
    const std::string reason =
        "the X display \"" + x.name + "\" (DISPLAY) did not answer within 5 s";

    struct Case {
        std::vector<std::string> environment;  // besides DISPLAY
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{}, reason},
        {{"QT_QPA_PLATFORM=xcb;offscreen"}, reason},
        {{"QT_QPA_PLATFORM=xcb;wayland", "WAYLAND_DISPLAY=wayland-7", rt}, reason},
        {{"QT_QPA_PLATFORM=wayland;xcb;offscreen", "WAYLAND_DISPLAY=wayland-0", rt},
         "no Wayland compositor answers at " + runtime.file("wayland-0") + " (No such file or directory); " + reason},
    };
    {
        ASSERT_EQ(kill(x.pid, SIGSTOP), 0);
        const ResumeAtEnd resume{x.pid};
        // All runs at once: each waits out the same 5 s.
        std::vector<GuiRun> runs;
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string folder = capture.file(std::to_string(i));
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            GuiOptions options;
            options.environment = cases[i].environment;
            runs.push_back(startGui({OSTRIMEL_BINARY, frames.path}, x.name, folder, options));
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            std::string label;
            for (const std::string& e : cases[i].environment) label += e + " ";
            // Killed after 20 s: a check that lets the window library block is a failure, not a hang.
            const GuiResult r = finishGui(runs[i], /*timeoutSeconds=*/20);
            EXPECT_EQ(r.err, "ostrimel: no display available for the preview window: " + cases[i].reason + "\n")
                << label;
            EXPECT_EQ(r.exitStatus, 2) << label;
        }
        // A platform left to the window library before the stopped server is still enough.
        {
            const ScopedWindowEnvironment scoped({"DISPLAY=" + x.name, "QT_QPA_PLATFORM=offscreen;xcb"});
            EXPECT_EQ(displayProblem(), "");
        }
        const ScopedWindowEnvironment scoped({"DISPLAY=" + x.name});
        EXPECT_EQ(displayProblem(), reason);
    }
    // Resumed: the next check opens the display, and the first one's thread
    // gets its answer meanwhile and closes that connection itself.
    const ScopedWindowEnvironment scoped({"DISPLAY=" + x.name});
    EXPECT_EQ(displayProblem(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(compositor);
}

}  // namespace

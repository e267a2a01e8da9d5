// The display check before the first window, against a real X server and a
// real listening socket standing in for a Wayland compositor.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace

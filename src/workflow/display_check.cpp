#include "workflow/display_check.h"

#include <cstdlib>

#if defined(OSTRIMEL_CHECK_X11_WAYLAND)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <X11/Xlib.h>

#include "workflow/program_thread.h"

namespace {

// The connection of the check, kept open for the life of the process: closed
// as the server's only client, it would make a bare X server (no desktop)
// reset just as the window library connects, and be refused.
Display* checkedDisplay = nullptr;

std::string environmentValue(const char* name) {
    const char* value = getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// How long the X server may take to answer the connection. A server that
// works answers within milliseconds, even on a loaded machine or over a slow
// network; 5 s leaves a wide margin and is still a short wait for a person.
constexpr int kAnswerSeconds = 5;

// One XOpenDisplay on a thread of its own, shared by that thread and the
// check: the thread may outlive the check's wait, so it holds the record too.
struct PendingOpen {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;  // the check stopped waiting; the thread closes what it opens
    Display* display = nullptr;
};

// Opens the X display name. XOpenDisplay reads the server's setup reply
// without a time limit, and a stopped server (SIGSTOP, a suspended machine)
// accepts the connection and never answers; so it runs on a detached thread
// that gets a copy of the name and the shared record and nothing else, and
// the check waits for it kAnswerSeconds at most. timedOut tells the two
// nullptr results apart. A thread left blocked stays so until exit.
Display* openDisplayWithDeadline(const std::string& name, bool& timedOut) {
    timedOut = false;
    const std::shared_ptr<PendingOpen> pending = std::make_shared<PendingOpen>();
    try {
        detachProgramThread(startProgramThread([pending, name] {
            Display* display = XOpenDisplay(name.c_str());
            std::unique_lock<std::mutex> lock(pending->mutex);
            if (pending->abandoned) {
                lock.unlock();
                if (display != nullptr) XCloseDisplay(display);
                return;
            }
            pending->display = display;
            pending->done = true;
            pending->finished.notify_one();
        }));
    } catch (const std::system_error&) {
        return XOpenDisplay(name.c_str());  // no thread to be had: open without the deadline
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->finished.wait_for(lock, std::chrono::seconds(kAnswerSeconds), [&] { return pending->done; })) {
        pending->abandoned = true;
        timedOut = true;
        return nullptr;
    }
    return pending->display;
}

// Empty when the X display named by DISPLAY opens. timedOut: the server
// accepted and did not answer in time (the helper thread is left inside
// XOpenDisplay); false for every other result.
std::string x11Problem(bool& timedOut) {
    timedOut = false;
    const std::string name = environmentValue("DISPLAY");
    if (name.empty()) return "DISPLAY is not set, so there is no X display to open";
    Display* display = openDisplayWithDeadline(name, timedOut);
    if (timedOut) {
        return "the X display \"" + name + "\" (DISPLAY) did not answer within " +
               std::to_string(kAnswerSeconds) + " s";
    }
    if (display == nullptr) return "cannot open the X display \"" + name + "\" (DISPLAY)";
    // A connection of an earlier check goes only once the new one is open.
    if (checkedDisplay != nullptr) XCloseDisplay(checkedDisplay);
    checkedDisplay = display;
    return std::string();
}

// Empty when a Wayland compositor accepts a connection on its socket.
std::string waylandProblem() {
    if (!environmentValue("WAYLAND_SOCKET").empty()) return std::string();  // a connection handed over
    std::string socketName = environmentValue("WAYLAND_DISPLAY");
    if (socketName.empty()) socketName = "wayland-0";
    std::string path = socketName;
    if (socketName[0] != '/') {
        const std::string runtimeFolder = environmentValue("XDG_RUNTIME_DIR");
        if (runtimeFolder.empty()) return "XDG_RUNTIME_DIR is not set, so there is no Wayland socket to connect to";
        path = runtimeFolder + "/" + socketName;
    }
    sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return "the Wayland socket path " + path + " is too long";
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("cannot make a socket for Wayland (") + strerror(errno) + ")";
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const int error = errno;
    close(fd);
    if (!connected) return "no Wayland compositor answers at " + path + " (" + strerror(error) + ")";
    return std::string();
}

// The window library matches platform names in any letter case ("XCB" is
// xcb); the check compares them lower-cased.
std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The window library's platform names, lower-cased, in the order it tries them.
std::vector<std::string> platformsTried() {
    const std::string requested = environmentValue("QT_QPA_PLATFORM");
    if (requested.empty()) {
        if (environmentValue("XDG_SESSION_TYPE") == "wayland") return {"wayland", "xcb"};
        return {"xcb"};
    }
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= requested.size()) {
        size_t end = requested.find(';', start);
        if (end == std::string::npos) end = requested.size();
        const std::string entry = requested.substr(start, end - start);
        const std::string name = lowerCase(entry.substr(0, entry.find(':')));
        if (!name.empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

}  // namespace

std::string displayProblem() {
    std::string reasons;
    for (const std::string& platform : platformsTried()) {
        std::string problem;
        bool timedOut = false;
        if (platform == "xcb") {
            problem = x11Problem(timedOut);
        } else if (platform.rfind("wayland", 0) == 0) {
            problem = waylandProblem();
        } else {
            return std::string();  // not a window system checked here
        }
        if (problem.empty()) return std::string();
        reasons += (reasons.empty() ? "" : "; ") + problem;
        // The window library tries the platforms in the same order: it would
        // connect to this silent server too and wait on it for ever (and on
        // Xlib's global lock, which the abandoned helper thread holds), never
        // reaching a platform further on in the list.
        if (timedOut) break;
    }
    return reasons.empty() ? std::string("QT_QPA_PLATFORM names no platform") : reasons;
}

#else

std::string displayProblem() { return std::string(); }

#endif

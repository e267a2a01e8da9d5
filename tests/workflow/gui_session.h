// Drives the real ostrimel binary in a window as a person would: its own X
// server (Xvfb), keys sent with xdotool, outputs read back afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

// One virtual X server for the lifetime of the object; the display number is
// picked by the server itself, so parallel tests do not clash.
struct VirtualDisplay {
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    pid_t pid = -1;
    std::string name;  // ":N", empty when the server did not start
};

// One run of the binary. display empty: started with no window system at all
// (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM removed from its environment).
struct GuiRun {
    pid_t pid = -1;
    pid_t readerPid = -1;  // the reader of a stdout pipe (GuiOptions::stdoutPipeBytes)
    std::string display;
    std::string outPath;
    std::string errPath;
    std::string window;  // X window id of "Anaglyph Preview", once found
};

// How startGui connects the program's streams and limits its resources.
struct GuiOptions {
    // Standard error into the standard output file through the same open file
    // description, as "2>&1" does: the file keeps the order of the writes.
    bool mergeStreams = false;
    // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so that writes beyond it
    // fail with EFBIG as on a full disk; negative: no limit.
    long long fileSizeLimit = -1;
    // Not negative: standard output goes into a pipe whose reader keeps this
    // many bytes (in the stdout file) and then closes it, as "| head -c N".
    long long stdoutPipeBytes = -1;
    // Standard descriptors (0, 1, 2) closed just before the program starts,
    // as "<&- >&- 2>&-" and some launchers and daemons leave them.
    std::vector<int> closedStreams = {};
    // RLIMIT_AS (soft and hard) in bytes, as "prlimit --as" and some batch
    // schedulers set it; negative: no limit.
    long long addressSpaceLimit = -1;
    // Not negative: the program may run on this CPU only, as "taskset -c N".
    int onlyCpu = -1;
    // Above 0 (and onlyCpu negative): the program may run on the first this
    // many CPUs the test may use, as "taskset -c 0-N" (all of them when it
    // may use fewer).
    int cpuCount = 0;
    // RLIMIT_STACK (soft and hard) in bytes, as "prlimit --stack" and "ulimit
    // -s" set it; negative: the test's own.
    long long stackLimit = -1;
    // Entries "NAME=value" put into the program's environment, in place of any
    // of that name it would inherit (QT_QPA_PLATFORM and WAYLAND_DISPLAY too).
    std::vector<std::string> environment = {};
    // Not empty: the program starts inside the cgroup whose process list
    // this file is (MemoryCgroup::procsFile); a child that cannot join ends
    // with status 126 before it runs the program.
    std::string cgroupProcsFile = {};
    // The program starts in a mount namespace of its own with an empty tmpfs
    // over /proc, as in a chroot or a build sandbox without /proc (the
    // namespace's mounts are private, so nothing of it reaches the system's);
    // a child that cannot make it ends with status 125 before it runs the
    // program. procHidingRefusal tells whether that can be done here.
    bool withoutProc = false;
};

// Why GuiOptions::withoutProc cannot be had here (the mount namespace or the
// mount is refused: not root, a container without the capability), or ""
// when it can. Tried in a child of its own.
std::string procHidingRefusal();

// A memory cgroup of its own for the life of the object, limited to
// limitBytes, as a container or a systemd MemoryMax gives a program: what it
// uses beyond the limit and cannot reclaim ends in the kernel's
// out-of-memory kill. Made under the v1 memory hierarchy
// (/sys/fs/cgroup/memory) or, without one, under the unified v2 hierarchy.
// active is false when no such cgroup can be made here (not root, no memory
// controller); a test then skips. Removed at the end, once its processes
// have ended.
struct MemoryCgroup {
    explicit MemoryCgroup(long long limitBytes);
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    std::string path;       // the cgroup's folder
    std::string procsFile;  // its process list: GuiOptions::cgroupProcsFile
    bool active = false;
    // The kernel's out-of-memory kills in the cgroup so far (v1
    // memory.oom_control, v2 memory.events "oom_kill"); -1 when unreadable.
    int oomKills() const;
};

// The first CPU the calling process may run on (for GuiOptions::onlyCpu), or
// -1; and whether it may run on more than one.
int firstAllowedCpu();
bool severalCpus();

// Starts the binary with argv (argv[0] as invoked); stdout and stderr go to
// files in captureFolder. The program starts with the default action for
// INT, TERM, HUP and PIPE and no signal blocked, whatever the test runner set.
GuiRun startGui(const std::vector<std::string>& argv, const std::string& display, const std::string& captureFolder,
                const GuiOptions& options = GuiOptions());

// Waits until the program shows its preview window and sits idle in its key
// wait (its CPU time stops growing); false when it ended or on time-out.
bool waitForKeyWait(GuiRun& run);

// Waits for the key wait, focuses the window and sends one key (an xdotool
// key name such as "space", "BackSpace", "Return", "Escape", "c"), then
// releases it on the display once more: a key that closes the window can end
// xdotool before its release reaches the server, which would then repeat the
// key into the next window that gets the focus (the next run's preview).
bool sendKey(GuiRun& run, const std::string& key);

// Waits until every run is in its key wait, then sends each its key at once,
// so that what the keys start runs in the programs at the same time; each
// key is released again afterwards as in sendKey.
bool sendKeysTogether(const std::vector<std::pair<GuiRun*, std::string>>& keys);

// Waits for the key wait, then asks the window to close as a window manager
// does when the user clicks its close button (WM_DELETE_WINDOW).
bool closeWindow(GuiRun& run);

// Screenshot of the preview window after waiting for the key wait; empty on failure.
cv::Mat grabWindow(GuiRun& run, const std::string& file);

struct GuiResult {
    int exitStatus;  // exit code, 128 + signal, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Waits for the program to end (killing it after timeoutSeconds, 0 meaning a
// long default) and returns its exit status and outputs.
GuiResult finishGui(GuiRun& run, int timeoutSeconds = 0);

// Sends a WM_DELETE_WINDOW client message to window on display.
bool sendDeleteWindow(const std::string& display, unsigned long window);

// True when needle occurs in haystack at some position with every element equal.
bool containsExactly(const cv::Mat& haystack, const cv::Mat& needle);

// Drives the real ostrimel binary in a window as a person would: its own X
// server (Xvfb), keys sent with xdotool, outputs read back afterwards.
#pragma once

#include <sys/types.h>

#include <string>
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
    std::string display;
    std::string outPath;
    std::string errPath;
    std::string window;  // X window id of "Anaglyph Preview", once found
};

// Starts the binary with argv (argv[0] as invoked); stdout and stderr go to
// files in captureFolder.
GuiRun startGui(const std::vector<std::string>& argv, const std::string& display, const std::string& captureFolder);

// Waits until the program shows its preview window and sits idle in its key
// wait (its CPU time stops growing); false when it ended or on time-out.
bool waitForKeyWait(GuiRun& run);

// Waits for the key wait, focuses the window and sends one key (an xdotool
// key name such as "space", "BackSpace", "Return", "Escape", "c").
bool sendKey(GuiRun& run, const std::string& key);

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

// Waits for the program to end (killing it after a long time-out) and
// returns its exit status and outputs.
GuiResult finishGui(GuiRun& run);

// Sends a WM_DELETE_WINDOW client message to window on display.
bool sendDeleteWindow(const std::string& display, unsigned long window);

// True when needle occurs in haystack at some position with every element equal.
bool containsExactly(const cv::Mat& haystack, const cv::Mat& needle);

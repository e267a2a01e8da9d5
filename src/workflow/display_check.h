// Whether the preview window can be opened, asked before the first window:
// the window library aborts the whole process when it finds no window system.
#pragma once

#include <string>

// Empty when a window can be opened, or when this platform's window system is
// not one that is checked here (X11 and Wayland are; elsewhere the window
// library decides). Otherwise the reason, naming the display or socket tried.
//
// The platforms tried are the window library's (Qt): the entries of
// QT_QPA_PLATFORM ("xcb;wayland", options after ":" ignored, names in any
// letter case as Qt takes them) when it is set and not empty; otherwise
// Wayland then X11 when XDG_SESSION_TYPE is "wayland", and X11 alone in any
// other case (WAYLAND_DISPLAY alone does not make Qt use Wayland). One
// platform that answers is enough. X11 is tried by opening DISPLAY with
// XOpenDisplay on a helper thread, waited for 5 s at most: a stopped server
// accepts the connection but never answers, and the reason then says so
// (the thread stays blocked until exit). Such a time-out ends the check with
// the reasons so far, whatever platforms follow: the window library would
// block on that server before trying them. A platform that simply fails (not
// set, refused) lets the next one be tried. The connection is kept open until
// exit (or the next check): as a bare X server's only client, closing it
// would make the server reset just as the window library connects. Wayland
// is tried by connecting to the compositor's socket (WAYLAND_DISPLAY,
// default "wayland-0", under XDG_RUNTIME_DIR unless it is an absolute path);
// a listening socket accepts at once, whether the compositor runs or not.
// Platforms of other kinds (offscreen, vnc, eglfs, ...) are left to the
// window library. Reads the environment; writes no record.
std::string displayProblem();

// One frame file read through a single descriptor: opened once and checked
// to be a regular file, its header read through that descriptor (see
// frame_header.h), and decoded by a reopen of the file that descriptor refers
// to, not of its name, where /proc gives one. So a name that is swapped for a
// FIFO or another file after the first look can neither block the program nor
// mix two files into one frame. Without /proc (a chroot, a sandbox, macOS) the
// decoder opens the name, which is checked to still be the open file just
// before and after the decode. The decoder streams the file with read calls
// (a TIFF too: libtiff opens it unmapped), so its memory follows the image,
// not the file's size, and a file cut meanwhile gives short reads, not SIGBUS.
#pragma once

#include <string>

// What the open's fstat saw of a frame file. Another size, modification time
// or status-change time in a later look means the file changed while it was
// read. The status-change time is the one no user can set back: a rewrite in
// place whose modification time is put back afterwards (touch -r, futimens,
// tools that keep a photo's dates) still moves it. It also moves when the
// file's permissions, owner or links change (renamed, replaced under its
// name, removed), and such a file counts as changed too: nothing tells those
// apart from a rewrite.
struct FrameFileStamp {
    unsigned long long size = 0;  // bytes
    long long modifiedSeconds = 0;
    long modifiedNanoseconds = 0;
    long long statusChangedSeconds = 0;
    long statusChangedNanoseconds = 0;
};

// Opens path for reading, once: stat first, so that a FIFO, socket or device
// is never opened; then open (O_NONBLOCK, so that one swapped in after the
// stat cannot block) and fstat, which must again give a regular file. Returns
// the descriptor (the caller closes it), or -1 with problem set: the stat or
// open error text, "it is a folder, not an image file" or "not a regular
// file". stamp receives the size and the times fstat gave. Calls
// frameFileStageHook (kOpened) once the file is open. No other process-wide
// record.
int openFrameFile(const std::string& path, FrameFileStamp& stamp, std::string& problem);

// True when fstat of the open descriptor gives stamp's size, modification
// time and status-change time (seconds and nanoseconds); false when any
// differs or fstat fails. No process-wide record.
bool frameFileUnchanged(int descriptor, const FrameFileStamp& stamp);

// True when name, opened now, would open the file of the open descriptor:
// stat of name (links followed) and fstat of the descriptor give the same
// device and inode. False when they differ or either fails. No process-wide
// record.
bool frameNameOpensFile(const std::string& name, int descriptor);

// The name under which the decoder is to open the file of the open
// descriptor. On Linux "/proc/self/fd/N" where that names the descriptor's
// file (frameNameOpensFile): opening it opens the file that descriptor N
// refers to, never the name it was opened by, so the checks made through the
// descriptor hold for what the decoder reads. Where it does not (no /proc: a
// private mount namespace, a chroot, a build sandbox; a /proc that is not the
// process's own; macOS) it is path itself: the decoder then opens the name
// again, and the caller checks with frameNameOpensFile that the name is still
// the open file before the decode and after it, so that a name another file
// has taken at either look is reported, not decoded unnoticed (a swap made
// and undone between the two looks is beyond them). Costs a stat and an
// fstat. Reads frameDecodeWithoutProc; no other process-wide record.
std::string frameDecodeName(int descriptor, const std::string& path);

// For tests only: when set, frameDecodeName gives the path, as where
// /proc/self/fd cannot be used. False in production.
extern bool frameDecodeWithoutProc;

// The points in the read of one frame file at which a test may change it.
enum class FrameFileStage {
    kOpened,          // open and fstat done; the header not read yet
    kHeaderRead,      // the header walk done
    kDecodeStarting,  // the checks passed; the decoder not started yet
    kDecoded,         // the decoder returned; the second fstat not made yet
};

// For tests only: when set, called with the file's path at each stage of its
// read, so that a test can swap the name (for a FIFO, say) or cut the file at
// that moment. Null in production.
extern void (*frameFileStageHook)(const std::string& path, FrameFileStage stage);

// Calls frameFileStageHook when one is set.
void frameFileStage(const std::string& path, FrameFileStage stage);

// The words of an errno value, safe on any thread.
std::string frameErrorText(int error);

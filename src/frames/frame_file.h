// One frame file read through a single descriptor: opened once, checked to
// be a regular file, its header read without a decode, its bytes read into a
// buffer that the decoder works from. Nothing here opens the file's name a
// second time, so a name that is swapped for a FIFO or another file after the
// first look can neither block the program nor mix two files into one frame.
#pragma once

#include <string>
#include <vector>

// What a frame file's first bytes say about it, without decoding its pixels.
struct FrameFileFacts {
    // The image size its header announces (JPEG start of frame, PNG IHDR,
    // BMP info header, TIFF first directory), before any orientation tag is
    // applied; 0 x 0 when the format is not one of those or the header does
    // not say.
    int width = 0;
    int height = 0;
    // A JPEG stream that stops before its end marker (the decoder would fill
    // the missing rows with grey and only warn, naming no file), or a PNG
    // that stops before its IEND chunk (the decoder would fail with a
    // library line that names no file). The other formats are never found
    // truncated here.
    bool truncated = false;
    // "JPEG", "PNG", "BMP" or "TIFF" as the first bytes say; "" for any other.
    const char* format = "";
    // How many bytes from the start the decoder needs: a JPEG up to its first
    // end marker, a PNG up to its IEND chunk (or the first chunk that cannot
    // be read, where the decoder stops with an error anyway), any other file
    // whole. Data appended after the image is never read into memory.
    unsigned long long decodeBytes = 0;
};

// Opens path for reading, once: stat first, so that a FIFO, socket or device
// is never opened; then open (O_NONBLOCK, so that one swapped in after the
// stat cannot block) and fstat, which must again give a regular file. Returns
// the descriptor (the caller closes it), or -1 with problem set: the stat or
// open error text, "it is a folder, not an image file" or "not a regular
// file". size receives the file's size from fstat. No process-wide record.
int openFrameFile(const std::string& path, unsigned long long& size, std::string& problem);

// For tests only: when set, called by openFrameFile with the path once the
// file is open, so that a test can swap the name (for a FIFO, say) at the
// moment nothing may open it again. Null in production.
extern void (*frameFileOpenedHook)(const std::string& path);

// Reads what the header of the open file of size bytes announces (see
// FrameFileFacts). The JPEG walk goes through one 64 KiB window on the
// caller's stack, segment payloads skipped, so its memory does not grow with
// the file. Never throws; no process-wide record.
FrameFileFacts inspectFrameFile(int descriptor, unsigned long long size);

// Reads the first count bytes of the open file into bytes, which keeps its
// capacity from call to call and is never shrunk (its size may exceed what
// was read). got receives the bytes actually read: fewer when the file ended
// early (it shrank since its size was taken). Returns 0, or the errno of a
// read that failed. A buffer that cannot be grown throws std::bad_alloc.
// No process-wide record.
int readFrameBytes(int descriptor, unsigned long long count, std::vector<unsigned char>& bytes, size_t& got);

// The words of an errno value, safe on any thread.
std::string frameErrorText(int error);

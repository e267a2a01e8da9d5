// Helpers shared by the tests: temporary folders, running the real binary,
// and the one image comparison with a stated tolerance.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "frames/frame_source.h"

// A fresh empty folder under the system's temp folder, removed (with its
// contents) when the object goes out of scope. path ends without "/".
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Writes bytes to a file, creating or replacing it.
void writeFileBytes(const std::string& path, const std::string& bytes);
// Reads a whole file; empty when it cannot be read.
std::string readFileBytes(const std::string& path);
bool fileExists(const std::string& path);
// True when folder holds an entry whose name starts with "." (other than "."
// and ".."), such as a writer's hidden partial file; false when it cannot be read.
bool hasHiddenEntry(const std::string& folder);
// The names of those entries, sorted; empty when folder cannot be read.
std::vector<std::string> hiddenEntries(const std::string& folder);

// An existing folder made append-only (chattr +a) for the life of the object:
// files can be made in it but never renamed or removed, even by root. The
// flag is taken off again at the end, so that the folder can be removed.
// active is false when chattr does not work here (not root, a file system
// without the flag); a test then skips.
struct AppendOnlyFolder {
    explicit AppendOnlyFolder(const std::string& folder);
    ~AppendOnlyFolder();
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;
    std::string path;
    bool active;
};

// Passes when err holds, for every hidden entry of folder, exactly one line
// "ostrimel: <folderText><name>: a partial output could not be removed
// (Operation not permitted); delete it by hand" and no such line for any
// other name: every hidden file an append-only folder keeps is named once.
::testing::AssertionResult namesEveryHiddenEntryOnce(const std::string& folder, const std::string& folderText,
                                                     const std::string& err);

struct ProgramResult {
    int exitStatus;      // exit code, or 128 + signal number
    std::string out;     // standard output, byte for byte
    std::string err;     // standard error
};

// Runs a program with the given argv (argv[0] is the program path as invoked,
// which may differ from the file executed), in workingDir when not empty, with
// extra environment entries ("NAME=value" sets, "NAME=" removes), and returns its outputs.
ProgramResult runProgram(const std::string& executable, const std::vector<std::string>& argv,
                         const std::string& workingDir = "", const std::vector<std::string>& extraEnv = {});

// Runs body in a forked child (which has only the calling thread) and returns
// the text body returned; a child that ends otherwise gives "child ended
// without an answer". For faults a test must not leave in its own process,
// such as a lowered descriptor limit.
std::string textFromChild(const std::function<std::string()>& body);

// A field of /proc/self/status given in kB ("VmSize", "VmRSS", "VmHWM"), in
// bytes; 0 when it cannot be read.
unsigned long long statusBytes(const std::string& field);

// The address space the calling process has mapped (VmSize), in bytes; 0
// when it cannot be read.
unsigned long long mappedBytes();

// Lowers the soft descriptor limit so that exactly spare descriptor numbers
// are free below it: the next open after those fails with EMFILE.
void leaveSpareDescriptors(int spare);

// The bytes cv::imencode gives for image in the format of ending (".png"),
// with the encoder's parameters; a test failure when it refuses.
std::string encodedBytes(const std::string& ending, const cv::Mat& image, const std::vector<int>& parameters = {});

// Writes left and right as folder's files l.img and r.img and decodes them
// as one frame: decodeFramePair(l.img, r.img, twoFolderMode, viewWidth,
// viewHeight, decodeRoom, problems).
FramePair decodeWrittenPair(const TempFolder& folder, const std::string& left, const std::string& right,
                            int twoFolderMode, int viewWidth, int viewHeight, uint64_t decodeRoom,
                            FrameProblems& problems);

// Image files that announce a size in their header but hold no pixels worth
// decoding: a PNG with its IHDR chunk (8-bit BGR) and one empty IDAT chunk,
// a BMP info header (24 bits) with no pixel data; and a whole JPEG given as
// bytes with the size in its start-of-frame segment replaced.
std::string pngAnnouncing(int width, int height);
std::string bmpAnnouncing(int width, int height);
std::string jpegAnnouncing(const std::string& jpeg, int width, int height);

// A BMP whose info header is headerBytes long: 12 bytes hold 16-bit sizes,
// planes and bits per pixel; longer ones 32-bit sizes, planes, bits per
// pixel and the compression, zeros after. width and height are the raw
// fields (a height of -h as unsigned is a top-down image). pixelBytes bytes
// of pixel data (0x40) follow.
std::string bmpWithHeader(int headerBytes, unsigned width, unsigned height, int bitsPerPixel, int compression,
                          size_t pixelBytes);

// Appends count bytes of value, least significant first when littleEndian.
void appendNumber(std::string& bytes, unsigned long long value, int count, bool littleEndian);

// One entry of a TIFF directory: tag, field type (3 SHORT, 4 LONG, 8 SSHORT,
// 16 LONG8, ...), count, and the value each of the count values holds.
struct TiffEntry {
    int tag;
    int type;
    unsigned long long count;
    unsigned long long value;
};

// A TIFF of 8-bit grey pixels whose first directory holds sizeEntries in the
// order given (so a tag may be listed twice, or out of order) and the fields
// of one uncompressed strip of stripBytes bytes (0x80) of rows rows, in
// either byte order, classic or BigTIFF. Values too long for their entry
// follow the strip.
std::string tiffWithEntries(const std::vector<TiffEntry>& sizeEntries, int rows, size_t stripBytes,
                            bool littleEndian, bool bigTiff);

// Image comparison with a tolerance: passes when both images have the same
// size and type and no element differs by more than maxAbsDiff.
::testing::AssertionResult imagesNear(const cv::Mat& a, const cv::Mat& b, int maxAbsDiff);

// A deterministic textured 8-bit BGR test image (seeded noise plus gradients).
cv::Mat texturedImage(int width, int height, unsigned seed);

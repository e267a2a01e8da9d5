// Frame pair source: the sorted frame lists of the input folders, the loading
// of one frame's two views, and the small path and folder operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "workflow/run_settings.h"

// Size of one name slot: at most 259 bytes of name and the terminating zero.
constexpr int kFrameNameSlot = 260;

// The image file names of one folder, sorted in ascending byte order.
struct FrameList {
    char* names;  // one heap buffer of consecutive kFrameNameSlot-byte slots, or null
    int count;    // slots in use, 0 .. count-1
};

extern FrameList inputFrames;  // the input folder's frames; empty at start
extern FrameList rightFrames;  // the right-view folder's frames (two-folder mode); empty at start

// Name of slot i of a list (0 <= i < list.count).
inline const char* frameName(const FrameList& list, int i) { return list.names + i * kFrameNameSlot; }

// Rebuild inputFrames / rightFrames from the image files of a folder.
// A folder that cannot be opened leaves the list as it was. A name longer
// than 259 bytes is not listed; it is reported on standard error (the only
// output of the listing), as is a name buffer that cannot be allocated.
// Returns 1 when the name buffer could not be allocated (the list is then
// empty: count 0, names null), 0 otherwise. Writes inputFrames / rightFrames.
int listFrames(const char* folder);
int listRightFrames(const char* folder);

// Allocates a list's name buffer; malloc unless a test replaces it to make
// the allocation fail. Read by listFrames and listRightFrames.
extern void* (*frameListAllocate)(size_t bytes);

// 1 when the name ends (ASCII case folded) in BMP, JPG, JPEG, TIF, TIFF or PNG.
int hasImageExtension(const char* name);

// qsort comparison of two name slots: strcmp of the names.
int compareFrameNames(const void* a, const void* b);

// Frees the name buffers of both lists (counts are left as they are).
void releaseFrameLists();

// Why a view of one frame holds no pixels, as its decode found it: each
// text is empty when that view is fine, otherwise the reason as it is
// reported after the file's name. In one-folder mode the side-by-side file's
// reason is in left and right stays empty.
struct FrameProblems {
    std::string left;
    std::string right;
    // Both files opened, and a header announces an image that cannot give
    // views of the size asked for: nothing was decoded, the texts are empty,
    // and the sizes of the views the files would give (as decodeFramePair
    // would cut them) are in leftSize and rightSize.
    bool wrongSize = false;
    cv::Size leftSize;
    cv::Size rightSize;
    // A decode failed for want of memory (a codec's allocation, errno
    // ENOMEM); its reason says so.
    bool memoryShort = false;
    // A decode came back empty although the file's header was read (and
    // fitted the size asked for, if any) and no allocation was seen to
    // fail: either the data is damaged or a codec ran out of memory without
    // saying so. Done alone, with nothing else in memory, it tells which.
    bool headerReadDecodeEmpty = false;
    // A file changed between its open and the end of its decode (its reads
    // ended early, or a second look gave another size or modification time):
    // its view is empty, whatever was decoded from it is dropped.
    bool changedWhileRead = false;
    // The memory a file's decode needs (see decodeNeed) is more than the
    // room the caller gave: it was not decoded.
    bool noRoomToDecode = false;
    // For each view whose file was handed to its decoder, the name it was
    // handed under (frameDecodeName's; empty for a TIFF page decoded from
    // memory, which has none). The decoder's own lines quote that name, not
    // the file's path. Unset when the file never reached its decoder.
    std::optional<std::string> leftDecodeName;
    std::optional<std::string> rightDecodeName;
};

extern FrameProblems currentPairProblems;  // the problems of the last loadFramePair; empty at start

// decodeRoom for a decode without a bound on its memory.
constexpr uint64_t kUnboundedDecodeRoom = UINT64_MAX;

// Decodes one frame's two views as 8-bit BGR: with twoFolderMode 0 the
// side-by-side image leftFile, cut into two region views of cols/2 columns
// each that share its buffer (rightFile is not read); otherwise leftFile and
// rightFile, one view each. The returned pair owns its pixels.
// Each file is opened once (openFrameFile), its header read through that
// descriptor (inspectFrameFile), and decoded by cv::imread (IMREAD_COLOR) of
// frameDecodeName: where /proc/self/fd gives it, a reopen of the open file,
// never of its name, so a name swapped meanwhile is never what is decoded;
// elsewhere (no /proc, macOS) the name itself, checked to be the open file
// before and after the decode. The decoder streams the file, so its memory
// follows the image, not the file's size: libjpeg through stdio, PNG and BMP
// row by row, a TIFF through libtiff's own reads of its first directory and
// strips or tiles (the program's TIFFOpen opens it unmapped, see
// tiff_open.cpp), so a file cut during any decode gives the decoder short
// reads, never a fault, and the check after the decode reports it.
// viewWidth x viewHeight, when not 0 x 0, is the size each view must have
// (the frame size): when both files open and a header announces an image
// that cannot give such views in either orientation (an orientation tag may
// turn it), nothing of that header's file is decoded (problems.wrongSize,
// with the sizes; in two-folder mode a file whose header says nothing is
// decoded only to learn its size). Nothing with a header of the wrong size is
// ever decoded, so a small file that announces a huge image costs no memory.
// decodeRoom is the memory, in bytes, that the frame's decodes may take (in
// two-folder mode the left view's image is held while the right view's file
// is decoded); a file whose decodeNeed exceeds what is left, less the needs
// of the decodes under way on other threads, is not decoded
// (problems.noRoomToDecode), unless its header tells no size and no decoder
// of OpenCV takes it (nothing would be decoded). While a decode runs its need
// is counted among those under way.
// problems is filled from the attempt itself, for each empty view: the stat
// or open error of a file that cannot be reached, "it is a folder, not an
// image file", "not a regular file" (a FIFO, socket or device is never
// opened), "the JPEG data ends early (the file is truncated)" (the decoder
// would fill the missing rows with grey, naming no file; the same for PNG),
// the error of a read, "the file changed while it was read; it was not used"
// (changedWhileRead: another size or time in its stamp, see FrameFileStamp,
// or its name no longer the open file), "its image of WxH pixels needs N MiB to decode, more
// than the memory left; it was not decoded" or, for a header that tells no
// size, "its header does not tell its image size, which could need up to N
// MiB to decode, more than the memory left; it was not decoded"
// (noRoomToDecode), the error of the decoder's reopen (the file's
// permissions changed, no descriptor left), the header's size, "no image
// could be decoded from it", "not enough memory to decode it", and for a
// side-by-side image under 2 columns (two empty views) "the image is N
// pixel(s) wide, too narrow to hold a left and a right view".
// Reads and writes no process-wide record but frameFileStageHook and
// frameDecodeWithoutProc (read) and the count of decodes under way (an atomic
// of frame_pair.cpp), and prints nothing itself, so it is safe to call from a
// worker thread while the program's thread works on another frame (a
// decoder's own warnings still go to standard error). Holds up to three
// descriptors at a time: the files'
// own and the decoder's reopen. OpenCV exceptions and std::bad_alloc (an
// allocation failure) propagate to the caller; the descriptors are closed
// first.
FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode,
                          int viewWidth, int viewHeight, uint64_t decodeRoom, FrameProblems& problems);

// decodeFramePair with no size asked for and no bound on its memory.
FramePair decodeFramePair(const std::string& leftFile, const std::string& rightFile, int twoFolderMode,
                          FrameProblems& problems);

// Loads currentPair from framePaths.leftFile (and rightFile in two-folder mode),
// as 8-bit BGR. In one-folder mode both views are region views of the one
// decoded side-by-side image, each cols/2 wide. An unreadable file gives empty views.
// The same decode as decodeFramePair(framePaths.leftFile, framePaths.rightFile,
// runSettings.twoFolderMode, 0, 0, decodeRoom, currentPairProblems); the
// previous views are released first, so their memory is free for it.
// Reads runSettings.twoFolderMode, framePaths; writes currentPair, currentPairProblems.
void loadFramePair(uint64_t decodeRoom = kUnboundedDecodeRoom);

// "/".
std::string pathSeparator();

// mkdir(path, 0777); returns its result (0 created, -1 not).
int makeFolder(const char* path);

// 1 when the open folder descriptor (an O_PATH one will do) and path, once
// its links are followed, are the same folder (same device and inode), 0
// otherwise (also when either cannot be reached).
int sameFolder(int descriptor, const char* path);

// A fixed folder on a mounted volume; nothing in the workflow calls it.
std::string defaultInputFolder();

// The 1 to 3 characters between the last "_" and the last "." read with atoi; 0 otherwise.
int frameNumberFromName(const std::string& name);

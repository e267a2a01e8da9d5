// What the decode of a TIFF's first page allocates besides the decoded
// image, worked out from its first directory: libtiff reads the file itself
// and keeps its own copies of the directory's values and a strip or tile at
// a time, and OpenCV converts each strip or tile through an RGBA buffer.
#pragma once

#include "frames/file_window.h"
#include "frames/tiff_directory.h"

// Bytes the decode of the first page of a width x height TIFF, whose first
// directory is directory, takes at its peak beyond the width x height x 3
// bytes of the decoded image:
// - the directory's values that do not fit in their entries, each as libtiff
//   keeps it (the strip and tile offsets and byte counts as 8-byte numbers),
//   plus the largest one once more: libtiff reads a value into a buffer of
//   its own and copies it before it frees that buffer. A value is counted
//   only as far as the file holds it, since libtiff reads no further;
// - per strip or tile (a strip of RowsPerStrip rows at most the image's
//   height, or a tile of TileWidth x TileLength): OpenCV's RGBA buffer,
//   4 bytes a pixel; libtiff's decoded strip or tile, its rows of samples;
//   and libtiff's buffer for the stored bytes, the largest StripByteCounts
//   or TileByteCounts value rounded up to 1 KiB (the file's size when the
//   counts are missing or zero). libtiff cuts a single uncompressed
//   contiguous strip into strips of about 8 KiB, and these are counted so.
// All of them are held at once: libtiff keeps its buffer of stored bytes
// until the file is closed, and although it frees the decoded strip before
// OpenCV fills the image from the RGBA buffer, the allocator keeps what is
// freed in the middle of its heap (see setUpAllocator), so the image's pages
// come on top of it even for an image of one strip. fileSize bounds what the
// file holds. Reads the window; no process-wide record. Saturates at
// UINT64_MAX.
unsigned long long tiffDecodeBytes(FileWindow& window, const TiffDirectory& directory, unsigned long long width,
                                   unsigned long long height, unsigned long long fileSize);

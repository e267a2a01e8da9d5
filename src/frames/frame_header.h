// What a frame file's header tells, read as the decoders read it, without
// decoding any pixel: the image size, whether the stream stops before its
// end, and what the decoder certainly allocates besides the image.
#pragma once

// What a frame file's first bytes say about it.
struct FrameFileFacts {
    // The image size as the decoder will take it, before any orientation tag
    // is applied; 0 x 0 when the header does not tell it: another format, a
    // header the decoder would refuse (it then allocates nothing), or a size
    // it cannot give (a side of 0, or over 2^31 - 1).
    // JPEG: the first start-of-frame segment. PNG: IHDR. BMP: the info header
    // of 12 bytes (16-bit unsigned sizes) or of 36 bytes or more (32-bit
    // signed; a negative height is a top-down image). TIFF (classic and
    // BigTIFF, either byte order): the first ImageWidth and ImageLength
    // entries of the first directory, as libtiff takes them.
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
    // Bytes the decode takes at its peak besides the decoded image. A JPEG of
    // several scans (progressive, or a first scan that holds fewer
    // components than the frame): libjpeg keeps the coefficients of the
    // whole image, 128 bytes per 8 x 8 block of each component, the blocks
    // padded to the component's sampling factors. A TIFF: libtiff's copies
    // of the first directory's values and its strip or tile buffers, and
    // OpenCV's RGBA buffer (see tiffDecodeBytes). 0 for any other file:
    // PNG, BMP and a JPEG of one scan are decoded a few rows at a time.
    unsigned long long decoderBytes = 0;
    // The reads ended before the size the walk was given: the file shrank
    // since that size was taken.
    bool shortRead = false;
    // The errno of a read that failed, 0 when none did.
    int readError = 0;
};

// Reads what the header of the open file of size bytes tells (see
// FrameFileFacts). The walk goes through one FileWindow (kFileWindowBytes on
// the heap), segment and chunk payloads jumped over, so its memory does not
// grow with the file. Throws std::bad_alloc when that window cannot be
// allocated, and nothing else; no process-wide record.
FrameFileFacts inspectFrameFile(int descriptor, unsigned long long size);

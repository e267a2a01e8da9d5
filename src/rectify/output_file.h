// Writing one output image without ever leaving a broken file behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "rectify/partial_outputs.h"
#include "workflow/run_settings.h"

// Encodes image (8-bit, 1 or 3 channels) in the format that the extension of
// path names, with the encoder's default parameters, into encoded (a buffer
// the caller keeps between calls), then writes the bytes to a new file that
// is created exclusively (never through an existing name or link) under a
// hidden name of fixed length (".ostrimel-" and 16 hex digits, no image
// ending) in folder, with the permissions of a newly created file (0666 less
// the umask), and renames it, inside folder, over the last component of path
// once every byte and the close have succeeded. folder is used through its
// descriptor only and never looked up again by path: path's folder part only
// names the files in the reports. The name itself is replaced, never written
// through: a link there is replaced by the file. The bytes are those that
// cv::imwrite writes for the same name.
// Returns true when the name holds the whole image. On failure nothing of
// this call is left on disk, an earlier file of that name is untouched, and
// one line "ostrimel: <path>: ..." with the reason is appended to messages
// (stream 2): a folder that is not open (folder.descriptor < 0) gives the
// reason of its failed open, an encoder that refuses the image (returns false
// or throws, e.g. a JPEG wider than 65,500 pixels) gives "the encoder refused
// the image: ...". When the hidden file cannot be removed after a failure, a
// second line "ostrimel: <path's folder part><hidden name>: a partial output
// could not be removed (<reason>); delete it by hand" names it; that message
// carries the file's slot, which stays registered until printFrameMessages
// prints the line, so that a terminating signal before then has
// removePartialOutputs name the file instead (never both).
// Throws only for a shortage of memory, always as std::bad_alloc: the
// encoder's own (cv::Exception with code StsNoMem), or an encoder that fails
// and leaves errno at ENOMEM (libjpeg and libpng report their failed
// allocations so). Nothing of the call is on disk then, so the caller may try
// the image again; only a hidden file that could not be removed may stay, and
// it is named on standard error at once.
// Safe to call from several threads at once; each write in progress is
// registered so that removePartialOutputs can delete it. folder's descriptor
// is neither closed nor changed.
// Reads and writes the partial-output slot registry and errno; no other
// process-wide record.
bool writeImageFile(const OutputFolder& folder, const std::string& path, const cv::Mat& image,
                    std::vector<unsigned char>& encoded, FrameMessages& messages);

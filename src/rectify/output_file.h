// Writing one output image without ever leaving a broken file behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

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
// second line names it with the reason.
// Throws only for a shortage of memory, always as std::bad_alloc (also when
// the encoder reports one as cv::Exception with code StsNoMem); nothing of
// the call is on disk then, so the caller may try the image again.
// Safe to call from several threads at once; each write in progress is
// registered so that removePartialOutputs can delete it. folder's descriptor
// is neither closed nor changed.
// Reads and writes no process-wide record.
bool writeImageFile(const OutputFolder& folder, const std::string& path, const cv::Mat& image,
                    std::vector<unsigned char>& encoded, FrameMessages& messages);

// Deletes the hidden files of the writes in progress, and makes every later
// write fail before it creates a file. Async-signal-safe: for a handler of a
// terminating signal, which then ends the process; handlers running at once
// on several threads are harmless. A write that another thread is just
// creating is waited for briefly (at most 100 ms in all) so that its file is
// caught too; a write that the calling thread itself was creating when the
// signal came is never waited for.
void removePartialOutputs();

// For tests: the hidden names are made from source's values instead of random
// ones (".ostrimel-%016llx" of each value), so that a test can plant an entry
// at the very name a write will try. Null restores the random names.
void setPartialNameSource(uint64_t (*source)());

// Most writes that can be in progress at once; writeImageFile fails with a
// report when more are attempted.
constexpr int kMaxConcurrentWrites = 256;

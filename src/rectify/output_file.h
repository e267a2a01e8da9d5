// Writing one output image without ever leaving a broken file behind.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "workflow/run_settings.h"

// Encodes image (8-bit, 1 or 3 channels) in the format that the extension of
// path names, with the encoder's default parameters, into encoded (a buffer
// the caller keeps between calls), then writes the bytes to a new file that
// is created exclusively (never through an existing name or link) under a
// hidden name of fixed length (".ostrimel-" and 16 hex digits, no image
// ending) in path's folder, with the permissions of a newly created file
// (0666 less the umask), and renames it over path once every byte and the
// close have succeeded. path itself is replaced, never written through: a
// link at path is replaced by the file. The bytes are those that cv::imwrite
// writes for the same name.
// Returns true when path holds the whole image. On failure nothing of this
// call is left on disk, an earlier file at path is untouched, and one line
// "ostrimel: <path>: ..." with the reason is appended to messages (stream 2).
// Safe to call from several threads at once; each write in progress is
// registered so that removePartialOutputs can delete it.
// Reads and writes no process-wide record.
bool writeImageFile(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded,
                    FrameMessages& messages);

// Deletes the hidden files of the writes in progress. Async-signal-safe: for
// a handler of a terminating signal, which then ends the process. A write
// that another thread is just creating is waited for briefly so that its
// file is caught too.
void removePartialOutputs();

// Most writes that can be in progress at once; writeImageFile fails with a
// report when more are attempted.
constexpr int kMaxConcurrentWrites = 256;

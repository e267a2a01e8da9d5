#include "rectify/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

namespace {

std::string reasonText(int error) { return std::generic_category().message(error); }

void report(FrameMessages& messages, const std::string& path, const std::string& reason) {
    messages.push_back({2, "ostrimel: " + path + ": the output could not be written (" + reason + ")\n"});
}

std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? std::string("it reported a failure") : line;
}

enum class Encoding { kDone, kNoFormat, kRefused };

// Encodes image for path's ending. An encoder that returns false or throws
// (a JPEG wider than 65,500 pixels throws) is a refusal whose reason is left
// in refusal; a shortage of memory is rethrown as std::bad_alloc.
Encoding encodeImage(const std::string& path, const cv::Mat& image, std::vector<unsigned char>& encoded,
                     std::string& refusal) {
    try {
        // Without an encoder for the name OpenCV would throw; such a name (an
        // ending without a dot before it) has its own report.
        if (!cv::haveImageWriter(path)) return Encoding::kNoFormat;
        // libjpeg and libpng turn a failed allocation into an error of their
        // own (a cv::Exception "Insufficient memory", or a false return)
        // that tells nothing of its cause; the failed malloc or mmap left
        // ENOMEM in errno, and glibc's free, which runs as they give up,
        // keeps errno. Cleared here, so an earlier failure does not count.
        errno = 0;
        // imencode picks the encoder from the name's extension as imwrite does.
        if (cv::imencode(path, image, encoded, std::vector<int>())) return Encoding::kDone;
        refusal = "it reported a failure";
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        // e.err is the library's own message, without its source location.
        if (errno != ENOMEM) refusal = firstLine(e.err);
    } catch (const std::exception& e) {
        if (errno != ENOMEM) refusal = firstLine(e.what());
    }
    if (errno == ENOMEM) throw std::bad_alloc();
    return Encoding::kRefused;
}

// Writes every byte; short writes continue, interrupted writes are repeated.
bool writeAll(int fd, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes encoded into slot's new hidden file and renames it over name in
// folder. Returns 0, or the errno of the step that failed; removeError then
// holds the errno of an unlink that could not remove the hidden file, whose
// name is in hidden (0 when it is gone or was never made).
int writeThroughHiddenFile(int folder, int slot, const std::string& name, const std::vector<unsigned char>& encoded,
                           PartialName& hidden, int& removeError) {
    removeError = 0;
    const int fd = createPartialFile(slot, hidden);
    if (fd < 0) return errno;
    int error = 0;
    if (!writeAll(fd, encoded.data(), encoded.size())) error = errno;
    // close reports what a file system defers (quota, network storage).
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && renameat(folder, hidden, folder, name.c_str()) != 0) error = errno;
    // Gone already (a signal handler, or the folder was removed) is fine.
    if (error != 0 && unlinkat(folder, hidden, 0) != 0 && errno != ENOENT) removeError = errno;
    return error;
}

}  // namespace

bool writeImageFile(const OutputFolder& folder, const std::string& path, const cv::Mat& image,
                    std::vector<unsigned char>& encoded, FrameMessages& messages) {
    if (folder.descriptor < 0) {
        report(messages, path, folder.openError != 0 ? reasonText(folder.openError) : "the output folder is not open");
        return false;
    }
    std::string refusal;
    const Encoding encoding = encodeImage(path, image, encoded, refusal);
    if (encoding == Encoding::kNoFormat) {
        messages.push_back({2, "ostrimel: " + path + ": no image format follows from the file name; no output written\n"});
        return false;
    }
    if (encoding == Encoding::kRefused) {
        report(messages, path, "the encoder refused the image: " + refusal);
        return false;
    }

    const size_t slash = path.rfind('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(folderPart.size());
    const int slot = claimPartialSlot(folder.descriptor, folderPart);
    if (slot < 0) {
        report(messages, path, "too many writes at once");
        return false;
    }

    PartialName hidden = {};
    int removeError = 0;
    const int error = writeThroughHiddenFile(folder.descriptor, slot, name, encoded, hidden, removeError);
    if (removeError == 0) {
        releasePartialSlot(slot);
        if (error != 0) report(messages, path, reasonText(error));
        return error == 0;
    }
    // The file stays on disk: the line naming it keeps the slot registered
    // until it is printed, so a signal that comes first names it instead.
    try {
        std::string left = "ostrimel: " + folderPart + hidden + kUnremovedMiddle + reasonText(removeError) + kUnremovedEnd;
        report(messages, path, reasonText(error));
        messages.reserve(messages.size() + 1);
        const uint64_t nameValue = partialNameValue(slot);
        keepLeftPartial(slot);
        messages.push_back({2, std::move(left), slot, nameValue});
    } catch (const std::bad_alloc&) {
        reportLeftPartialNow(slot, removeError);
        throw;
    }
    return false;
}

#include "workflow/library_messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <streambuf>
#include <vector>

namespace {

// The text the calling thread writes to standard error goes here while set.
thread_local std::string* threadCapture = nullptr;

void writeToStandardError(const char* text, size_t length) noexcept {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(2, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Where the stream buffer and the stdio stream send each piece of text: into
// the calling thread's capture, or, without one, to descriptor 2.
void routeLibraryText(const char* text, size_t length) noexcept {
    std::string* capture = threadCapture;
    if (capture != nullptr) {
        try {
            capture->append(text, length);
            return;
        } catch (...) {
            // Out of memory: the text goes out now, out of order but whole.
        }
    }
    writeToStandardError(text, length);
}

// std::cerr's buffer: no put area, so every character and every block goes
// to routeLibraryText as it is written, and each thread's text to its own
// capture. It keeps no state, so threads writing at once do not meet here.
// It never reports a failure: a stream that saw one would stay failed and
// print nothing more for the rest of the run.
struct RoutingStreamBuffer : std::streambuf {
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            const char character = traits_type::to_char_type(c);
            routeLibraryText(&character, 1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize length) override {
        if (length > 0) routeLibraryText(text, static_cast<size_t>(length));
        return length;
    }
};

// The write routine of the stdio stream that replaces stderr. The whole
// size is reported written whatever became of it, so that the stream never
// holds an error or a leftover byte.
ssize_t writeStandardErrorCookie(void* /*cookie*/, const char* text, size_t length) {
    routeLibraryText(text, length);
    return static_cast<ssize_t>(length);
}

}  // namespace

void installLibraryMessageCapture() {
    // Never freed: the standard streams are flushed at exit, after static
    // objects may have gone.
    static RoutingStreamBuffer* const buffer = new RoutingStreamBuffer;
    std::cerr.rdbuf(buffer);
    // The old stderr stays open on descriptor 2 (std::clog still writes
    // through it). A stream that cannot be made leaves stdio's stderr as it
    // is: its lines are then printed as the libraries write them.
    FILE* routed = fopencookie(/*cookie=*/nullptr, "w", {nullptr, writeStandardErrorCookie, nullptr, nullptr});
    if (routed == nullptr) return;
    // Unbuffered as the stderr it replaces: each write reaches the thread's
    // capture (or the descriptor) while that thread is still in it.
    setvbuf(routed, nullptr, _IONBF, 0);
    stderr = routed;
}

LibraryCapture::LibraryCapture(std::string& text) noexcept : previous(threadCapture) { threadCapture = &text; }

LibraryCapture::~LibraryCapture() { threadCapture = previous; }

namespace {

// A decoder's name for a file, quoted as OpenCV's lines quote it, and the
// file's path in the same quotes.
struct FileName {
    std::string quoted;
    std::string replacement;
};

// text with every quoted name replaced, in one pass, so that a path that
// happens to hold another name's quotes is left as it is.
std::string withFileNames(const std::string& text, const std::vector<FileName>& names) {
    std::string named;
    size_t from = 0;
    for (;;) {
        size_t nearest = std::string::npos;
        const FileName* found = nullptr;
        for (const FileName& name : names) {
            const size_t at = text.find(name.quoted, from);
            if (at < nearest) {
                nearest = at;
                found = &name;
            }
        }
        if (found == nullptr) break;
        named.append(text, from, nearest - from);
        named += found->replacement;
        from = nearest + found->quoted.size();
    }
    named.append(text, from, std::string::npos);
    return named;
}

// text with the decoders' names of the frame's files replaced by their
// paths, ending in a newline.
std::string namedLines(const std::string& text, const FrameProblems& problems, const FramePaths& paths,
                       int twoFolderMode) {
    const std::optional<std::string>& left = problems.leftDecodeName;
    // In one-folder mode the one file is the left view's.
    const std::optional<std::string> right = twoFolderMode != 0 ? problems.rightDecodeName : std::nullopt;
    std::vector<FileName> names;
    if (!(left && right && *left == *right)) {
        if (left) names.push_back({"('" + *left + "')", "('" + paths.leftFile + "')"});
        if (right) names.push_back({"('" + *right + "')", "('" + paths.rightFile + "')"});
    }
    std::string lines = withFileNames(text, names);
    if (lines.back() != '\n') lines += '\n';
    return lines;
}

}  // namespace

void putLibraryLinesFirst(const std::string& text, const FrameProblems& problems, const FramePaths& paths,
                          int twoFolderMode, FrameMessages& messages) noexcept {
    if (text.empty()) return;
    try {
        messages.insert(messages.begin(), FrameMessage{2, namedLines(text, problems, paths, twoFolderMode)});
    } catch (...) {
        // No memory for the line: the text goes out now, out of order but
        // whole, and the frame's own lines follow as they are.
        routeLibraryText(text.data(), text.size());
    }
}

/*
 * Offers shared test helpers: a temporary folder that removes itself even when its contents were
 * made read-only, whole-file reads and writes, and checks on hidden leftover entries against the
 * program's stderr. It can also run the program or a function in a forked child, narrow the
 * descriptor limit, read memory figures from /proc, compare and generate images, and build PNG,
 * BMP, JPEG and TIFF bytes whose headers announce chosen values. Every hand-built header goes
 * through appendNumber, which writes fixed-width integers in either byte order. runProgram keeps a
 * child's output in files inside its own TempFolder, which lives until the output has been read
 * back.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// This is the callback for the depth-first pass. Children come before their folder, so remove
// meets each folder already empty. A nonzero return stops the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    // Make read-only folders writable again so their contents can go.
    chmod(path, 0700);
    return remove(path);
}

// Reads until end of file or an error and keeps whatever arrived. A bad descriptor yields an empty
// string.
std::string readFd(int fd) {
    std::string data;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    return data;
}

}  // namespace

TempFolder::TempFolder() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the six X characters in place,
    // so it needs this writable, NUL-terminated copy.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ostrimel-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // A failure is recorded but construction goes on, and path then names no created folder.
    if (mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
    path = buffer.data();
}

TempFolder::~TempFolder() {
    if (path.empty()) return;
    // First pass restores permissions on the way down, the depth-first pass removes.
    nftw(path.c_str(), [](const char* p, const struct stat* s, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
        (void)s;
        return 0;
    }, 16, FTW_PHYS);
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // Streaming rdbuf copies the whole file. A file that cannot be opened yields an empty string.
    s << in.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path) {
    struct stat s;
    // lstat means a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &s) == 0;
}

bool hasHiddenEntry(const std::string& folder) { return !hiddenEntries(folder).empty(); }

std::vector<std::string> hiddenEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Any name starting with a dot counts, except . and ..
        if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
    }
    closedir(dir);
    // The names are sorted so that results do not depend on readdir order.
    std::sort(names.begin(), names.end());
    return names;
}

AppendOnlyFolder::AppendOnlyFolder(const std::string& folder) : path(folder) {
    // chattr +a needs privilege and a filesystem that supports the flag. The path is single-quoted
    // for the shell. active records whether the flag was set, so the destructor takes off only a
    // flag it put on.
    active = std::system(("chattr +a '" + path + "' 2>/dev/null").c_str()) == 0;
}

AppendOnlyFolder::~AppendOnlyFolder() {
    // Leaving the flag on is a failure, because an append-only folder keeps its entries from being
    // deleted.
    if (active && std::system(("chattr -a '" + path + "'").c_str()) != 0) {
        ADD_FAILURE() << "the append-only flag of " << path << " could not be taken off";
    }
}

::testing::AssertionResult namesEveryHiddenEntryOnce(const std::string& folder, const std::string& folderText,
                                                     const std::string& err) {
    static const std::string kMiddle = ": a partial output could not be removed (";
    const std::string prefix = "ostrimel: " + folderText;
    std::map<std::string, int> named;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        const size_t middle = line.find(kMiddle);
        if (middle == std::string::npos) continue;
        // The name is whatever lies between the prefix and kMiddle. With folderText "out/" and the
        // line "ostrimel: out/.a.tmp: a partial output could not be removed (...", the name is
        // ".a.tmp". If kMiddle starts inside the prefix, the name is empty and the exact
        // comparison below rejects the line.
        const std::string name = middle >= prefix.size() ? line.substr(prefix.size(), middle - prefix.size()) : "";
        if (line != prefix + name + kMiddle + "Operation not permitted); delete it by hand") {
            return ::testing::AssertionFailure() << "a line of another form: " << line;
        }
        // A repeated name counts up, so a name given twice shows up below as named 2 times.
        ++named[name];
    }
    const std::vector<std::string> entries = hiddenEntries(folder);
    std::string problems;
    // Each hidden entry on disk must be named exactly once. Matched names are erased, so any left
    // in named afterwards have no entry on disk.
    for (const std::string& entry : entries) {
        const auto found = named.find(entry);
        const int times = found != named.end() ? found->second : 0;
        if (times != 1) problems += "\n  " + entry + " named " + std::to_string(times) + " times";
        if (found != named.end()) named.erase(found);
    }
    for (const auto& [name, times] : named) problems += "\n  " + name + " named " + std::to_string(times) + " times, not on disk";
    if (!problems.empty()) {
        return ::testing::AssertionFailure() << entries.size() << " hidden entries in " << folder << ":" << problems;
    }
    return ::testing::AssertionSuccess() << entries.size() << " hidden entries, each named once";
}

ProgramResult runProgram(const std::string& executable, const std::vector<std::string>& argv,
                         const std::string& workingDir, const std::vector<std::string>& extraEnv) {
    ProgramResult result{-1, "", ""};
    // Output goes to files rather than pipes, so the parent can wait first without the child
    // blocking on a full pipe. capture deletes the files on return.
    TempFolder capture;
    const std::string outPath = capture.file("stdout");
    const std::string errPath = capture.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nullFd = open("/dev/null", O_RDONLY);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // Standard input comes from /dev/null, so the program never waits on the test's own input.
        dup2(nullFd, 0);
        // As a shell does, a failed chdir exits 126 and a failed execv exits 127.
        if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
        for (const std::string& entry : extraEnv) {
            // "NAME=" removes the variable; "NAME=value" sets it.
            if (!entry.empty() && entry.back() == '=') {
                unsetenv(entry.substr(0, entry.size() - 1).c_str());
            } else {
                // putenv keeps the pointer it is given, so the string is duplicated to outlive the
                // loop. The child then either execs or exits.
                putenv(strdup(entry.c_str()));
            }
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so executable must be a path to the file.
        execv(executable.c_str(), args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal becomes 128 plus the signal number, as shells report it. SIGKILL (9) gives
    // 137.
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const int outFd = open(outPath.c_str(), O_RDONLY);
    const int errFd = open(errPath.c_str(), O_RDONLY);
    result.out = readFd(outFd);
    result.err = readFd(errFd);
    close(outFd);
    close(errFd);
    return result;
}

// The body runs in a forked child, so whatever it changes in its process stays out of the test
// process. Its string comes back over a pipe.
std::string textFromChild(const std::function<std::string()>& body) {
    int channel[2];
    if (pipe(channel) != 0) return "no pipe to the child";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string text = body();
        // write may take only part of the text, so the loop advances by the amount written. A
        // failed write exits 1, which the parent reports as no answer.
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = write(channel[1], text.data() + at, text.size() - at);
            if (n <= 0) _exit(1);
            at += static_cast<size_t>(n);
        }
        _exit(0);  // no exit handlers of the parent's copy (gtest, the leak checker)
    }
    // The parent closes its write end before reading, or readFd would never see end of file.
    close(channel[1]);
    const std::string text = readFd(channel[0]);
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A crash or a nonzero exit returns fixed text, so partial text from a failed child is never
    // returned.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended without an answer";
    return text;
}

void leaveSpareDescriptors(int spare) {
    // The limit is the free number after the spare ones.
    int limit = 0;
    // Walks descriptor numbers upward from 0, skipping open ones and counting free ones, and stops
    // at the first free number beyond spare free ones. With 0, 1 and 2 open and spare 2, the free
    // numbers 3 and 4 are counted and the limit lands on 5, so exactly descriptors 3 and 4 can
    // still open.
    for (int free = 0;; ++limit) {
        if (fcntl(limit, F_GETFD) != -1) continue;  // in use
        if (free == spare) break;
        ++free;
    }
    struct rlimit descriptors;
    getrlimit(RLIMIT_NOFILE, &descriptors);
    // Only the soft limit changes, and the hard limit stays as it was.
    descriptors.rlim_cur = static_cast<rlim_t>(limit);
    setrlimit(RLIMIT_NOFILE, &descriptors);
}

::testing::AssertionResult imagesNear(const cv::Mat& a, const cv::Mat& b, int maxAbsDiff) {
    if (a.size() != b.size() || a.type() != b.type()) {
        return ::testing::AssertionFailure() << "size/type differ: " << a.cols << "x" << a.rows << " type " << a.type()
                                             << " vs " << b.cols << "x" << b.rows << " type " << b.type();
    }
    // Two empty mats of equal size and type count as near.
    if (a.empty()) return ::testing::AssertionSuccess();
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    double maxDiff = 0.0;
    cv::Point where;
    // reshape(1) views the channels as extra columns, so the maximum covers every channel. where.x
    // is then column*channels+channel, not a pixel column.
    cv::minMaxLoc(diff.reshape(1), nullptr, &maxDiff, nullptr, &where);
    if (maxDiff > maxAbsDiff) {
        return ::testing::AssertionFailure() << "max abs difference " << maxDiff << " > " << maxAbsDiff
                                             << " at element (" << where.x << ", " << where.y << ")";
    }
    return ::testing::AssertionSuccess();
}

cv::Mat texturedImage(int width, int height, unsigned seed) {
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(seed);
    // The same seed gives the same image. The blur smooths the uniform noise before the ramps are
    // added.
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            cv::Vec3b& p = image.at<cv::Vec3b>(y, x);
            // Blue gains a left-to-right ramp and red a top-to-bottom one, up to 127 added to half
            // the blurred value. With width 101, x=50 adds 50*127/100 = 63. The max(1, ...) keeps
            // a one-pixel size from dividing by zero.
            p[0] = cv::saturate_cast<uchar>(p[0] / 2 + (x * 127) / std::max(1, width - 1));
            p[2] = cv::saturate_cast<uchar>(p[2] / 2 + (y * 127) / std::max(1, height - 1));
        }
    }
    return image;
}

std::string encodedBytes(const std::string& ending, const cv::Mat& image, const std::vector<int>& parameters) {
    std::vector<unsigned char> bytes;
    // The ending, such as ".png", selects OpenCV's encoder.
    EXPECT_TRUE(cv::imencode(ending, image, bytes, parameters)) << ending;
    return std::string(bytes.begin(), bytes.end());
}

FramePair decodeWrittenPair(const TempFolder& folder, const std::string& left, const std::string& right,
                            int twoFolderMode, int viewWidth, int viewHeight, uint64_t decodeRoom,
                            FrameProblems& problems) {
    // The names are fixed, so a second call in the same folder overwrites the first pair.
    writeFileBytes(folder.file("l.img"), left);
    writeFileBytes(folder.file("r.img"), right);
    return decodeFramePair(folder.file("l.img"), folder.file("r.img"), twoFolderMode, viewWidth, viewHeight,
                           decodeRoom, problems);
}

unsigned long long statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream in(line);
        std::string name;
        unsigned long long kib = 0;
        // Fields are given in kB, so "VmSize: 123456 kB" becomes 126418944 bytes. A missing field
        // or an unreadable file gives 0.
        if (in >> name >> kib && name == field + ":") return kib * 1024;
    }
    return 0;
}

unsigned long long mappedBytes() { return statusBytes("VmSize"); }

void appendNumber(std::string& bytes, unsigned long long value, int count, bool littleEndian) {
    for (int k = 0; k < count; ++k) {
        // Writes the low count bytes of value and drops higher ones. 0x0102 with count 2 gives 02
        // 01 in little-endian order and 01 02 in big-endian order.
        const int shift = littleEndian ? 8 * k : 8 * (count - 1 - k);
        bytes += static_cast<char>((value >> shift) & 0xFF);
    }
}

namespace {

// The CRC of a PNG chunk (over its type and data), bit by bit.
unsigned long pngCrc(const std::string& typeAndData) {
    unsigned long crc = 0xFFFFFFFFul;
    for (const char c : typeAndData) {
        crc ^= static_cast<unsigned char>(c);
        // This is the reflected CRC-32 that PNG uses. 0ul-(crc&1) is all ones when the low bit is
        // set, so the polynomial is xored in without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320ul & (0ul - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFFul;
}

void appendPngChunk(std::string& png, const std::string& type, const std::string& data) {
    // The big-endian length counts only the data, while the CRC covers the type and the data.
    appendNumber(png, data.size(), 4, false);
    png += type + data;
    appendNumber(png, pngCrc(type + data), 4, false);
}

}  // namespace

// The header announces width x height but the IDAT is empty, so a reader learns the size with no
// pixel data to decode.
std::string pngAnnouncing(int width, int height) {
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string header;
    appendNumber(header, static_cast<unsigned long>(width), 4, false);
    appendNumber(header, static_cast<unsigned long>(height), 4, false);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    appendPngChunk(png, "IHDR", header);
    appendPngChunk(png, "IDAT", "");
    appendPngChunk(png, "IEND", "");
    return png;
}

std::string bmpAnnouncing(int width, int height) {
    // Announces a 24-bit uncompressed image of the given size with no pixel bytes behind the
    // headers.
    return bmpWithHeader(40, static_cast<unsigned>(width), static_cast<unsigned>(height), 24, 0, 0);
}

std::string bmpWithHeader(int headerBytes, unsigned width, unsigned height, int bitsPerPixel, int compression,
                          size_t pixelBytes) {
    std::string info;
    appendNumber(info, static_cast<unsigned long>(headerBytes), 4, true);
    // A 12-byte header is the core form, with 2-byte sizes and no compression field. Every other
    // length uses 4-byte sizes.
    const int sizeBytes = headerBytes == 12 ? 2 : 4;
    appendNumber(info, width, sizeBytes, true);
    appendNumber(info, height, sizeBytes, true);
    appendNumber(info, 1, 2, true);  // planes
    appendNumber(info, static_cast<unsigned long>(bitsPerPixel), 2, true);
    if (headerBytes != 12) appendNumber(info, static_cast<unsigned long>(compression), 4, true);
    // Pads with zeros up to headerBytes, or cuts the fields written so far when headerBytes is
    // smaller.
    info.resize(static_cast<size_t>(headerBytes), '\0');  // sizes, resolution, palette: none
    // The 14-byte file header holds BM, the file size, four reserved bytes and the offset.
    // headerBytes 40 with pixelBytes 0 gives an offset of 54 and a file size of 54.
    const unsigned long offset = 14 + info.size();
    std::string bmp = "BM";
    appendNumber(bmp, offset + pixelBytes, 4, true);  // file size
    appendNumber(bmp, 0, 4, true);
    appendNumber(bmp, offset, 4, true);  // pixel data offset
    return bmp + info + std::string(pixelBytes, '\x40');
}

std::string jpegAnnouncing(const std::string& jpeg, int width, int height) {
    std::string bytes = jpeg;
    // The baseline start-of-frame marker of cv::imencode's JPEGs: length,
    // precision, then rows and columns.
    const size_t sof = bytes.find("\xFF\xC0");
    // The first FF C0 is taken as the frame. Without one, or with fewer than 9 bytes from it, the
    // input comes back unchanged. After the marker come the 2-byte length and the precision, then
    // big-endian height and width.
    if (sof == std::string::npos || sof + 9 > bytes.size()) return bytes;
    bytes[sof + 5] = static_cast<char>((height >> 8) & 0xFF);
    bytes[sof + 6] = static_cast<char>(height & 0xFF);
    bytes[sof + 7] = static_cast<char>((width >> 8) & 0xFF);
    bytes[sof + 8] = static_cast<char>(width & 0xFF);
    return bytes;
}

namespace {

int tiffTypeBytes(int type) {
    // Gives the byte sizes of the TIFF field types: BYTE, ASCII, SBYTE and UNDEFINED are 1; SHORT
    // and SSHORT are 2; LONG, SLONG, FLOAT and IFD are 4. Anything else, such as RATIONAL or
    // DOUBLE, is 8.
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        default: return 8;
    }
}

}  // namespace

std::string tiffWithEntries(const std::vector<TiffEntry>& sizeEntries, int rows, size_t stripBytes,
                            bool littleEndian, bool bigTiff) {
    const int wordBytes = bigTiff ? 8 : 4;
    const unsigned long long directory = bigTiff ? 16 : 8;
    const size_t count = sizeEntries.size() + 7;
    // The strip begins right after the header and the single directory, which holds the count
    // field, the entries and the next-directory word. Classic TIFF with no caller entries gives
    // 8+2+7*12+4 = 98; BigTIFF gives 16+8+7*20+8 = 172.
    const unsigned long long entriesEnd = directory + (bigTiff ? 8 : 2) + count * (bigTiff ? 20 : 12) + wordBytes;
    // Caller entries are written first, in the order given, then the seven fixed strip entries.
    std::vector<TiffEntry> entries = sizeEntries;
    const std::vector<TiffEntry> strip = {
        {258, 3, 1, 8},                 // BitsPerSample
        {259, 3, 1, 1},                 // Compression: none
        {262, 3, 1, 1},                 // PhotometricInterpretation: black is zero
        {273, 4, 1, entriesEnd},        // StripOffsets
        {277, 3, 1, 1},                 // SamplesPerPixel
        {278, 4, 1, static_cast<unsigned long long>(rows)},  // RowsPerStrip
        {279, 4, 1, stripBytes},        // StripByteCounts
    };
    entries.insert(entries.end(), strip.begin(), strip.end());
    std::string tiff = littleEndian ? "II" : "MM";
    // 43 marks BigTIFF and 42 classic TIFF.
    appendNumber(tiff, bigTiff ? 43 : 42, 2, littleEndian);
    if (bigTiff) {
        appendNumber(tiff, 8, 2, littleEndian);  // offset size
        appendNumber(tiff, 0, 2, littleEndian);
    }
    appendNumber(tiff, directory, wordBytes, littleEndian);
    appendNumber(tiff, count, bigTiff ? 8 : 2, littleEndian);
    std::string after;  // values too long for their entries, placed after the strip
    for (const TiffEntry& e : entries) {
        appendNumber(tiff, static_cast<unsigned long long>(e.tag), 2, littleEndian);
        appendNumber(tiff, static_cast<unsigned long long>(e.type), 2, littleEndian);
        appendNumber(tiff, e.count, wordBytes, littleEndian);
        std::string values;
        // Each of the count values repeats e.value at the width of the field type, so count 2 of
        // SHORT gives 4 bytes.
        for (unsigned long long k = 0; k < e.count; ++k) {
            appendNumber(values, e.value, tiffTypeBytes(e.type), littleEndian);
        }
        // Values that fit the word are stored inline, padded with zeros. Longer ones go after the
        // strip and the entry holds their offset. In classic TIFF with no caller entries, an
        // 8-byte value after a 10-byte strip gets 98+10 = 108, plus the space taken by earlier
        // spilled values.
        if (values.size() <= static_cast<size_t>(wordBytes)) {
            values.resize(static_cast<size_t>(wordBytes), '\0');
            tiff += values;
        } else {
            appendNumber(tiff, entriesEnd + stripBytes + after.size(), wordBytes, littleEndian);
            after += values;
        }
    }
    appendNumber(tiff, 0, wordBytes, littleEndian);  // no next directory
    // The strip bytes carry one repeated fill byte, and the spilled values follow them.
    return tiff + std::string(stripBytes, '\x80') + after;
}

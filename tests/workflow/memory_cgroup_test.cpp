// The real program inside a memory cgroup (a container's or a systemd
// service's memory limit), as a person would run it: Enter on the selected
// frame, Enter to correct every frame. What it cannot fit must be reported,
// never end in the kernel's out-of-memory kill; on all the CPUs it writes
// what a run on one CPU writes in the same limit, byte for byte.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../bench/frame_sequence.h"
#include "gui_session.h"
#include "support/codec_fixtures.h"
#include "support/test_support.h"

namespace {

constexpr long long MiB = 1024 * 1024;

// Every file of folder by name, with its bytes.
std::map<std::string, std::string> filesOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') files[entry->d_name] = readFileBytes(folder + "/" + entry->d_name);
    }
    closedir(dir);
    return files;
}

struct CgroupRun {
    GuiResult result;
    std::map<std::string, std::string> outputs;
    int oomKills;
    long long peakBytes;  // the cgroup's peak charge (v1 memory.max_usage_in_bytes, v2 memory.peak); -1 unknown
};

long long cgroupPeak(const MemoryCgroup& cgroup) {
    for (const char* name : {"/memory.max_usage_in_bytes", "/memory.peak"}) {
        const std::string text = readFileBytes(cgroup.path + name);
        if (!text.empty()) return std::atoll(text.c_str());
    }
    return -1;
}

// One run on folder in a fresh cgroup of limit bytes, on all CPUs or on
// onlyCpu; keys are sent one after the other as long as the program waits.
CgroupRun runInCgroup(const std::string& folder, const std::string& capture, long long limit, int onlyCpu,
                      const std::vector<std::string>& keys) {
    EXPECT_EQ(std::system(("rm -rf '" + folder + "/out'").c_str()), 0);
    MemoryCgroup cgroup(limit);
    EXPECT_TRUE(cgroup.active);
    VirtualDisplay display;
    EXPECT_FALSE(display.name.empty()) << "Xvfb did not start";
    GuiOptions options;
    options.cgroupProcsFile = cgroup.procsFile;
    options.onlyCpu = onlyCpu;
    GuiRun run = startGui({OSTRIMEL_BINARY, folder}, display.name, capture, options);
    for (const std::string& key : keys) {
        if (!sendKey(run, key)) break;
    }
    CgroupRun done{finishGui(run, /*timeoutSeconds=*/240), {}, 0, -1};
    done.outputs = filesOf(folder + "/out");
    done.oomKills = cgroup.oomKills();
    done.peakBytes = cgroupPeak(cgroup);
    return done;
}

std::string bigEndian32(uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The PNG chunk CRC (ISO 3309, reflected 0xEDB88320) over type and then
// zeros zero bytes.
uint32_t chunkCrcOverZeros(const char* type, uint64_t zeros) {
    uint32_t table[256];
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (int k = 0; k < 4; ++k) crc = table[(crc ^ static_cast<unsigned char>(type[k])) & 0xFF] ^ (crc >> 8);
    for (uint64_t k = 0; k < zeros; ++k) crc = table[crc & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Puts a private ancillary chunk "prVt" of length zero bytes (with its right
// CRC) before the IEND chunk of the PNG at path, as editing tools keep their
// own data in a frame. Its data is a hole in the file: no disk is used, and a
// reader gets zeros.
void addPrivateChunk(const std::string& path, uint32_t length, uint32_t crc) {
    const std::string bytes = readFileBytes(path);
    ASSERT_GT(bytes.size(), 12u);
    const std::string head = bytes.substr(0, bytes.size() - 12);  // IEND is the last 12 bytes
    const std::string iend = bytes.substr(bytes.size() - 12);
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string chunkHead = bigEndian32(length) + "prVt";
    const std::string tail = bigEndian32(crc) + iend;
    const off_t tailAt = static_cast<off_t>(head.size() + chunkHead.size() + length);
    EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(pwrite(fd, chunkHead.data(), chunkHead.size(), static_cast<off_t>(head.size())), 8);
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), tailAt), static_cast<ssize_t>(tail.size()));
    close(fd);
}

std::string littleEndian(uint32_t value, int bytes) {
    std::string text;
    for (int k = 0; k < bytes; ++k) text += static_cast<char>(value >> (8 * k));
    return text;
}

// A TIFF of width x height pixels, 8-bit RGB, black, in a few tens of KB:
// PackBits-compressed strips of 8 rows, every strip pointing at the same
// packed bytes. A decoder makes a full width x height x 3 image of it.
std::string tiffOfBlack(uint32_t width, uint32_t height) {
    constexpr uint32_t kRowsPerStrip = 8;
    std::string row;
    for (uint32_t left = width * 3; left > 0;) {
        const uint32_t run = left < 128 ? left : 128;
        row += static_cast<char>(1 - static_cast<int>(run));  // -(run - 1): run copies of the next byte
        row += '\0';
        left -= run;
    }
    std::string strip;
    for (uint32_t k = 0; k < kRowsPerStrip; ++k) strip += row;
    const uint32_t strips = (height + kRowsPerStrip - 1) / kRowsPerStrip;
    struct Entry {
        uint16_t tag;
        uint16_t type;  // 3 SHORT, 4 LONG
        uint32_t count;
        uint32_t value;
    };
    const uint32_t entries = 10;
    const uint32_t directoryAt = 8;
    const uint32_t bitsAt = directoryAt + 2 + 12 * entries + 4;
    const uint32_t offsetsAt = bitsAt + 6;
    const uint32_t countsAt = offsetsAt + 4 * strips;
    const uint32_t stripAt = countsAt + 4 * strips;
    const Entry table[entries] = {
        {256, 4, 1, width},         // ImageWidth
        {257, 4, 1, height},        // ImageLength
        {258, 3, 3, bitsAt},        // BitsPerSample 8, 8, 8
        {259, 3, 1, 32773},         // Compression: PackBits
        {262, 3, 1, 2},             // PhotometricInterpretation: RGB
        {273, 4, strips, offsetsAt},  // StripOffsets
        {277, 3, 1, 3},             // SamplesPerPixel
        {278, 4, 1, kRowsPerStrip},  // RowsPerStrip
        {279, 4, strips, countsAt},  // StripByteCounts
        {284, 3, 1, 1},             // PlanarConfiguration: chunky
    };
    std::string file = "II" + littleEndian(42, 2) + littleEndian(directoryAt, 4) + littleEndian(entries, 2);
    for (const Entry& e : table) {
        file += littleEndian(e.tag, 2) + littleEndian(e.type, 2) + littleEndian(e.count, 4) +
                littleEndian(e.value, e.type == 3 && e.count == 1 ? 2 : 4);
        if (e.type == 3 && e.count == 1) file += std::string(2, '\0');
    }
    file += littleEndian(0, 4);  // no next directory
    file += littleEndian(8, 2) + littleEndian(8, 2) + littleEndian(8, 2);
    for (uint32_t k = 0; k < strips; ++k) file += littleEndian(stripAt, 4);
    for (uint32_t k = 0; k < strips; ++k) file += littleEndian(static_cast<uint32_t>(strip.size()), 4);
    return file + strip;
}

// Writes the 8-bit BGR image at path as an uncompressed RGB TIFF whose
// strips of rowsPerStrip rows start stripSpacing bytes apart, with a private
// tag (UNDEFINED, 65000) of privateTagBytes zero bytes when not 0. What lies
// between the strips, and the tag's bytes, are holes in the file: a file of
// any apparent size takes a few MB of disk.
void writeSpacedTiff(const std::string& path, const cv::Mat& image, uint32_t rowsPerStrip, uint64_t stripSpacing,
                     uint32_t privateTagBytes) {
    const uint32_t rowBytes = static_cast<uint32_t>(image.cols) * 3;
    const uint32_t strips = (static_cast<uint32_t>(image.rows) + rowsPerStrip - 1) / rowsPerStrip;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::vector<uint32_t> offsets;
    std::vector<uint32_t> counts;
    for (uint32_t k = 0; k < strips; ++k) {
        const uint32_t first = k * rowsPerStrip;
        const uint32_t rows = std::min<uint32_t>(rowsPerStrip, static_cast<uint32_t>(image.rows) - first);
        std::string strip;
        for (uint32_t y = first; y < first + rows; ++y) {
            const unsigned char* bgr = image.ptr<unsigned char>(static_cast<int>(y));
            for (int x = 0; x < image.cols; ++x) {
                strip += static_cast<char>(bgr[3 * x + 2]);
                strip += static_cast<char>(bgr[3 * x + 1]);
                strip += static_cast<char>(bgr[3 * x]);
            }
        }
        offsets.push_back(static_cast<uint32_t>(8 + k * stripSpacing));
        counts.push_back(rows * rowBytes);
        ASSERT_EQ(pwrite(fd, strip.data(), strip.size(), offsets.back()), static_cast<ssize_t>(strip.size()));
    }
    const uint64_t tagAt = offsets.back() + counts.back();
    const uint64_t arraysAt = tagAt + privateTagBytes;
    std::string tail;
    for (uint32_t value : offsets) tail += littleEndian(value, 4);
    for (uint32_t value : counts) tail += littleEndian(value, 4);
    const uint64_t bitsAt = arraysAt + tail.size();
    tail += littleEndian(8, 2) + littleEndian(8, 2) + littleEndian(8, 2);
    const uint64_t directoryAt = arraysAt + tail.size();
    struct Entry {
        uint16_t tag;
        uint16_t type;  // 3 SHORT, 4 LONG, 7 UNDEFINED
        uint32_t count;
        uint32_t value;
    };
    std::vector<Entry> entries = {
        {256, 4, 1, static_cast<uint32_t>(image.cols)},
        {257, 4, 1, static_cast<uint32_t>(image.rows)},
        {258, 3, 3, static_cast<uint32_t>(bitsAt)},
        {259, 3, 1, 1},  // no compression
        {262, 3, 1, 2},  // RGB
        {273, 4, strips, static_cast<uint32_t>(arraysAt)},
        {277, 3, 1, 3},
        {278, 4, 1, rowsPerStrip},
        {279, 4, strips, static_cast<uint32_t>(arraysAt + 4 * strips)},
        {284, 3, 1, 1},
    };
    if (privateTagBytes != 0) entries.push_back({65000, 7, privateTagBytes, static_cast<uint32_t>(tagAt)});
    if (strips == 1) {  // one value of each array fits in its entry
        entries[5].value = offsets[0];
        entries[8].value = counts[0];
    }
    tail += littleEndian(static_cast<uint32_t>(entries.size()), 2);
    for (const Entry& e : entries) {
        tail += littleEndian(e.tag, 2) + littleEndian(e.type, 2) + littleEndian(e.count, 4);
        tail += e.type == 3 && e.count == 1 ? littleEndian(e.value, 2) + std::string(2, '\0') : littleEndian(e.value, 4);
    }
    tail += littleEndian(0, 4);  // no next directory
    const std::string head = "II" + littleEndian(42, 2) + littleEndian(static_cast<uint32_t>(directoryAt), 4);
    ASSERT_LT(directoryAt + tail.size(), 1ull << 32);
    EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), 8);
    EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(arraysAt)), static_cast<ssize_t>(tail.size()));
    close(fd);
}

// Replaces every frame_NNN.png of folder by frame_NNN.tif, its pixels in a
// TIFF written by writeSpacedTiff.
void spaceOutFrames(const std::string& folder, int frames, uint32_t rowsPerStrip, uint64_t stripSpacing,
                    uint32_t privateTagBytes) {
    for (int i = 0; i < frames; ++i) {
        const std::string png = folder + cv::format("/frame_%03d.png", i);
        const cv::Mat image = cv::imread(png, cv::IMREAD_COLOR);
        ASSERT_FALSE(image.empty()) << png;
        writeSpacedTiff(folder + cv::format("/frame_%03d.tif", i), image, rowsPerStrip, stripSpacing,
                        privateTagBytes);
        ASSERT_EQ(unlink(png.c_str()), 0);
    }
}

// What the two runs printed and wrote, and that neither was killed.
void expectSameRuns(const CgroupRun& oneCpu, const CgroupRun& allCpus) {
    EXPECT_EQ(oneCpu.oomKills, 0);
    EXPECT_EQ(allCpus.oomKills, 0);
    EXPECT_EQ(allCpus.result.exitStatus, oneCpu.result.exitStatus);
    EXPECT_EQ(allCpus.result.out, oneCpu.result.out);
    EXPECT_EQ(allCpus.result.err, oneCpu.result.err);
    EXPECT_EQ(allCpus.outputs.size(), oneCpu.outputs.size());
    EXPECT_TRUE(allCpus.outputs == oneCpu.outputs) << "the outputs differ";
}

// A frame file far larger than its image (an editing tool's private chunk
// of 400 MB in every PNG frame) costs the memory of its image only: on all
// the CPUs in 900 MiB every frame is written, as on one CPU. Two frames held
// whole in memory at once would not fit.
TEST(MemoryCgroup, AFileLargerThanItsImageCostsNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine do not fit a memory cgroup of this size";
#endif
    if (!MemoryCgroup(900 * MiB).active) GTEST_SKIP() << "no memory cgroup can be made here";
    if (!severalCpus()) GTEST_SKIP() << "one CPU: nothing to compare";
    TempFolder temp;
    const std::string folder = temp.file("in");
    mkdir(folder.c_str(), 0755);
    constexpr int kFrames = 6;
    constexpr uint32_t kChunkBytes = 400u * 1000 * 1000;
    writeSequence(folder, "png", kFrames, cv::Size(1280, 720));
    const uint32_t crc = chunkCrcOverZeros("prVt", kChunkBytes);
    for (int i = 0; i < kFrames; ++i) addPrivateChunk(folder + cv::format("/frame_%03d.png", i), kChunkBytes, crc);

    const CgroupRun oneCpu = runInCgroup(folder, temp.path, 900 * MiB, firstAllowedCpu(), {"Return", "Return"});
    SCOPED_TRACE("one CPU:\n" + oneCpu.result.out + "\n" + oneCpu.result.err);
    ASSERT_EQ(oneCpu.result.exitStatus, 0);
    ASSERT_EQ(oneCpu.outputs.size(), static_cast<size_t>(kFrames));
    const CgroupRun allCpus = runInCgroup(folder, temp.path, 900 * MiB, /*onlyCpu=*/-1, {"Return", "Return"});
    SCOPED_TRACE("all CPUs:\n" + allCpus.result.out + "\n" + allCpus.result.err);
    expectSameRuns(oneCpu, allCpus);
}

// A previewed and selected frame whose header announces an image that cannot
// fit in what the cgroup leaves (a 40 KB TIFF of 30000 x 30000) is reported
// each time, never decoded: the run ends plainly, with no out-of-memory kill.
TEST(MemoryCgroup, ASelectedFrameThatCannotFitIsReportedNotDecoded) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine do not fit a memory cgroup of this size";
#endif
    if (!MemoryCgroup(1200 * MiB).active) GTEST_SKIP() << "no memory cgroup can be made here";
    TempFolder temp;
    const std::string folder = temp.file("in");
    mkdir(folder.c_str(), 0755);
    writeSequence(folder, "png", /*frames=*/3, cv::Size(640, 360));
    // The middle frame, which the preview shows first.
    ASSERT_EQ(unlink((folder + "/frame_001.png").c_str()), 0);
    writeFileBytes(folder + "/frame_001.tif", tiffOfBlack(30000, 30000));

    const CgroupRun run = runInCgroup(folder, temp.path, 1200 * MiB, /*onlyCpu=*/-1, {"Return"});
    SCOPED_TRACE(run.result.out + "\n" + run.result.err);
    EXPECT_EQ(run.oomKills, 0);
    EXPECT_EQ(run.result.exitStatus, 1);
    const std::regex report("ostrimel: cannot read frame file [^\n]*/frame_001\\.tif: its image of 30000x30000 "
                            "pixels needs [0-9]+ MiB to decode, more than the memory left; it was not decoded\n");
    const auto reports = std::distance(std::sregex_iterator(run.result.err.begin(), run.result.err.end(), report),
                                       std::sregex_iterator());
    EXPECT_EQ(reports, 2) << "once for the preview, once for the alignment";
    EXPECT_TRUE(run.outputs.empty());
}

// The decode need counts what the decoders allocate beside the image: a
// selected frame that decodes through buffers larger than its image (a
// 12000 x 6000 TIFF stored as one Deflate strip goes through OpenCV's RGBA
// strip and libtiff's decoded strip; a baseline JPEG whose scans hold one
// component each through libjpeg's coefficients of the whole image) is
// reported each time where it cannot fit, never killed. The files are flat,
// a few hundred KB on disk.
TEST(MemoryCgroup, AFrameWhoseDecodersNeedMoreThanItsImageIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine do not fit a memory cgroup of this size";
#endif
    if (!MemoryCgroup(500 * MiB).active) GTEST_SKIP() << "no memory cgroup can be made here";
    TempFolder temp;
    const std::string folder = temp.file("in");
    mkdir(folder.c_str(), 0755);
    writeSequence(folder, "png", /*frames=*/3, cv::Size(640, 360));
    // The middle frame, which the preview shows first.
    ASSERT_EQ(unlink((folder + "/frame_001.png").c_str()), 0);
    const std::string tiff = folder + "/frame_001.tif";
    const std::string jpeg = folder + "/frame_001.jpg";
    TiffFixture strip;
    strip.width = 12000;
    strip.height = 6000;
    strip.flat = true;
    writeTiffFixture(tiff, strip);
    const std::string scans = jpegOfOneComponentScans(cv::Mat(6000, 12000, CV_8UC3, cv::Scalar(40, 80, 120)));
    struct Case {
        const char* what;
        const char* name;  // the middle frame
        long long limit;
    };
    // The TIFF takes 481 MiB at its peak (RGBA 275, the decoded strip 206),
    // the JPEG 412 (the image 206 and its coefficients 206).
    const Case cases[] = {
        {"TIFF, one Deflate strip, 500 MiB", "frame_001.tif", 500 * MiB},
        {"TIFF, one Deflate strip, 300 MiB", "frame_001.tif", 300 * MiB},
        {"JPEG, a scan for each component, 380 MiB", "frame_001.jpg", 380 * MiB},
        {"JPEG, a scan for each component, 300 MiB", "frame_001.jpg", 300 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(tiff.c_str());
        unlink(jpeg.c_str());
        if (std::string(c.name) == "frame_001.tif") {
            writeTiffFixture(tiff, strip);
        } else {
            writeFileBytes(jpeg, scans);
        }
        const CgroupRun run = runInCgroup(folder, temp.path, c.limit, /*onlyCpu=*/-1, {"Return"});
        SCOPED_TRACE(run.result.out + "\n" + run.result.err);
        EXPECT_EQ(run.oomKills, 0);
        EXPECT_EQ(run.result.exitStatus, 1);
        const std::regex report(std::string("ostrimel: cannot read frame file [^\n]*/") + c.name +
                                ": its image of 12000x6000 pixels needs [0-9]+ MiB to decode, more than the memory "
                                "left; it was not decoded\n");
        const auto reports = std::distance(std::sregex_iterator(run.result.err.begin(), run.result.err.end(), report),
                                           std::sregex_iterator());
        EXPECT_EQ(reports, 2) << "once for the preview, once for the alignment";
        EXPECT_TRUE(run.outputs.empty());
    }
}

// What libtiff reads and keeps of a TIFF is counted as what it allocates,
// no more: frames with a private tag of 500 MB in their first directory
// (libtiff reads it and keeps a copy) are all written in 1400 MiB, and
// frames whose strips lie 2 MiB apart cost their strips, not the file's
// span, in 600 MiB.
TEST(MemoryCgroup, TiffFramesAreWrittenWhereTheirDecodeFits) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine do not fit a memory cgroup of this size";
#endif
    if (!MemoryCgroup(600 * MiB).active) GTEST_SKIP() << "no memory cgroup can be made here";
    struct Case {
        const char* what;
        uint32_t rowsPerStrip;
        uint64_t stripSpacing;
        uint32_t privateTagBytes;
        long long limit;
    };
    const Case cases[] = {
        {"a 500 MB private tag, 1400 MiB", 16, 16 * 1280 * 3, 500u * 1000 * 1000, 1400 * MiB},
        {"strips of a row 2 MiB apart, 600 MiB", 1, 2 * MiB, 0, 600 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder temp;
        const std::string folder = temp.file("in");
        mkdir(folder.c_str(), 0755);
        constexpr int kFrames = 3;
        writeSequence(folder, "png", kFrames, cv::Size(640, 360));
        spaceOutFrames(folder, kFrames, c.rowsPerStrip, c.stripSpacing, c.privateTagBytes);
        const CgroupRun run = runInCgroup(folder, temp.path, c.limit, /*onlyCpu=*/-1, {"Return", "Return"});
        SCOPED_TRACE(run.result.out + "\n" + run.result.err);
        EXPECT_EQ(run.oomKills, 0);
        EXPECT_EQ(run.result.exitStatus, 0);
        EXPECT_EQ(run.outputs.size(), static_cast<size_t>(kFrames));
    }
}

// A film scan (a 12000x6000 side-by-side frame) in a memory cgroup, Enter,
// Enter: where the selected frame's first output cannot fit, or the batch's
// correction of it with one worker left, the run is told so and ends with
// status 1; the kernel's out-of-memory kill (status 137) must not end it.
// Every output already written stays.
TEST(MemoryCgroup, AFrameThatCannotBeAlignedOrCorrectedInTheLimitIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine do not fit a memory cgroup of this size";
#endif
    if (!MemoryCgroup(650 * MiB).active) GTEST_SKIP() << "no memory cgroup can be made here";
    TempFolder temp;
    const std::string folder = temp.file("in");
    mkdir(folder.c_str(), 0755);
    writeSequence(folder, "jpg", /*frames=*/1, cv::Size(6000, 6000));
    const std::string frame = folder + "/frame_000.jpg";
    struct Row {
        const char* name;
        long long limitMiB;
        std::string report;  // the last line on standard error
        size_t outputs;
    };
    const Row rows[] = {
        // The decode and the matching fit; the first output's warps do not.
        {"the alignment", 650, "ostrimel: " + frame + ": not enough memory to align the selected frame; nothing more is done\n", 0},
        // The alignment and its first output fit; the batch frame, beside
        // what the alignment holds, does not.
        {"the batch", 1500, "ostrimel: " + frame + ": not enough memory to correct this frame; no output written\n"
                            "ostrimel: 1 of 1 frames were not written\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CgroupRun run = runInCgroup(folder, temp.path, row.limitMiB * MiB, /*onlyCpu=*/-1, {"Return", "Return"});
        SCOPED_TRACE(run.result.out + "\n" + run.result.err + "\npeak MiB " + std::to_string(run.peakBytes / MiB));
        EXPECT_EQ(run.oomKills, 0);
        EXPECT_EQ(run.result.exitStatus, 1);
        const std::string& err = run.result.err;
        EXPECT_TRUE(err.size() >= row.report.size() && err.compare(err.size() - row.report.size(), std::string::npos, row.report) == 0);
        EXPECT_EQ(run.outputs.size(), row.outputs);
    }
}

}  // namespace

// Hostile inputs and faults, end to end: every row builds a small input
// folder, runs the real binary in its own virtual X server through a scripted
// key sequence and checks the exit status, what the program said, which
// outputs exist at which sizes, that each is whole and no hidden file is left
// in out/, that no process is left running and that every input file is
// byte-identical afterwards.
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <linux/capability.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gui_session.h"
#include "output_checks.h"
#include "support/test_support.h"
#include "support/tiff_builder.h"

namespace {

const std::string kSourceDir = OSTRIMEL_SOURCE_DIR;

// ---------------------------------------------------------------- fixtures

// Side-by-side frame k (1..6) of the bundled sample, shrunk to 640 x 240 so
// that each view is 320 x 240: big enough for the matching, small enough to
// keep a run short.
cv::Mat sampleFrame(int k) {
    static std::map<int, cv::Mat> cache;
    cv::Mat& frame = cache[k];
    if (frame.empty()) {
        const cv::Mat full = cv::imread(kSourceDir + cv::format("/sample/frame_%03d.jpg", k), cv::IMREAD_COLOR);
        cv::resize(full, frame, cv::Size(640, 240), 0, 0, cv::INTER_AREA);
    }
    return frame.clone();
}

cv::Mat leftView(int k) { return sampleFrame(k)(cv::Rect(0, 0, 320, 240)).clone(); }
cv::Mat rightView(int k) { return sampleFrame(k)(cv::Rect(320, 0, 320, 240)).clone(); }

void writeImage(const std::string& path, const cv::Mat& image) {
    ASSERT_TRUE(cv::imwrite(path, image)) << path;
}

void writeEncoded(const std::string& path, const std::string& ext, const cv::Mat& image) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(ext, image, bytes)) << path;
    writeFileBytes(path, std::string(bytes.begin(), bytes.end()));
}

void runShell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The output of a frame of 320 x 240 views that got no correction.
void expectWrittenUncorrected(const std::string& dir, const std::string& name) {
    const cv::Mat input = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
    const cv::Mat output = cv::imread(dir + "/out/" + name, cv::IMREAD_COLOR);
    EXPECT_TRUE(imagesNear(output, uncorrectedOutput(input, /*keepCrop=*/false), /*maxAbsDiff=*/0)) << name;
}

// ---------------------------------------------------------------- the rows

// What one row builds: the command-line folders (absolute) below the row's
// temp root, the folder in which "out" is expected and a reason to skip the
// row on this machine (empty: run it).
struct Inputs {
    std::vector<std::string> folders;
    std::string outParent;
    std::string skipReason;
    // File systems the row mounted below root, unmounted after the run.
    std::vector<std::string> mounts = {};
};

struct Row {
    const char* name;
    // Builds the inputs below root.
    std::function<Inputs(const std::string& root)> build;
    // Steps sent one by one once the program waits for a key: xdotool key
    // names, or "close" to close the preview window as a window manager does.
    std::vector<std::string> keys;
    bool display;
    int exitStatus;
    // Regular expressions that standard error must match (each somewhere).
    std::vector<std::string> errLines;
    // Texts that standard output must contain.
    std::vector<std::string> outTexts;
    // The files that the run must have written or replaced in out/, by name,
    // with the image size of each (width, height); "-" as the only entry:
    // nothing is written, and out/ is not created.
    std::map<std::string, cv::Size> outputs;
    // Further checks on the outputs, given the folder that holds out/.
    std::function<void(const std::string& outParent)> check = nullptr;
    // How the program is started: its streams and its file size limit.
    GuiOptions start = {};
    // Texts that standard output must not contain.
    std::vector<std::string> outAbsent = {};
    // Further checks on standard output (both streams, with start.mergeStreams).
    std::function<void(const std::string& out)> checkOut = nullptr;
    // Longest wait for the end after the last key, in seconds (0: a long
    // default): a run that hangs fails the row.
    int finishSeconds = 0;
};

const cv::Size kFull(640, 240);  // a corrected frame: two 320 x 240 views side by side

std::string progressLine(int i, int n) { return cv::format("Frame Number -> %d/%d\r", i, n); }

// Good frames a1.jpg .. aN.jpg.
void addGoodFrames(const std::string& folder, int n) {
    for (int k = 1; k <= n; ++k) writeImage(folder + cv::format("/a%d.jpg", k), sampleFrame(k));
}

std::string makeFolder(const std::string& root, const std::string& name) {
    const std::string path = root + "/" + name;
    mkdir(path.c_str(), 0755);
    return path;
}

// Views f1.jpg .. fN.jpg of a two-folder input.
void addViewPairs(const std::string& left, const std::string& right, int n) {
    for (int k = 1; k <= n; ++k) {
        writeImage(left + cv::format("/f%d.jpg", k), leftView(k));
        writeImage(right + cv::format("/f%d.jpg", k), rightView(k));
    }
}

// A corrected BMP frame: its encoder reports no failed write by itself.
constexpr long long kBmpOutputBytes = 54 + 640LL * 240 * 3;

// BMP frames a1 .. a3 and, in out/, an earlier output of a1 that a failed
// write must leave as it is. With tmpfsBytes, out/ is a file system of that
// size.
Inputs bmpFramesWithEarlierOutput(const std::string& root, long long tmpfsBytes) {
    const std::string in = makeFolder(root, "in");
    for (int k = 1; k <= 3; ++k) writeImage(in + cv::format("/a%d.bmp", k), sampleFrame(k));
    const std::string out = makeFolder(in, "out");
    Inputs inputs{{in}, in, ""};
    if (tmpfsBytes > 0) {
        const std::string mount = cv::format("mount -t tmpfs -o size=%lld tmpfs ", tmpfsBytes) + quoted(out);
        if (std::system((mount + " 2>/dev/null").c_str()) != 0) {
            inputs.skipReason = "cannot mount a tmpfs here (needs root)";
            return inputs;
        }
        inputs.mounts.push_back(out);
    }
    writeImage(out + "/a1.bmp", sampleFrame(6));
    return inputs;
}

// The reports of a run on bmpFramesWithEarlierOutput in which every write fails.
std::vector<std::string> bmpWritesLost(const std::string& reason) {
    std::vector<std::string> lines;
    for (int k = 1; k <= 3; ++k) {
        lines.push_back(cv::format("in/out/a%d\\.bmp: the output could not be written \\(", k) + reason + "\\)");
    }
    lines.push_back("ostrimel: 3 of 3 frames were not written");
    return lines;
}

// The parts occur in text in this order.
void expectInOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        const size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "\"" << part << "\" is missing or comes before the parts ahead of it";
        at = found + part.size();
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// Cuts a frame file to half while the running tool's decoder reads it, from
// a thread of the test. Once the tool runs, the thread watches the file's
// read calls (inotify) under a real-time priority on the one CPU the tool is
// kept on, so it runs the moment a read is reported, and cuts the file at
// the eighth (past the header walk's, OpenCV's look at the signature and
// libtiff's first reads: among libtiff's reads of the pixels) or the moment
// the tool maps the file (a decoder about to touch its pages). The file's
// bytes are put back once the decoder has closed it after the cut (a second
// look after the decode sees a changed file then as well), so that the check
// that every input is left as it was holds for the rest of the run.
struct DecodeCut {
    std::string path;
    std::string bytes;
    std::string root;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> cut{false};
};
DecodeCut decodeCut;

bool someProcessMaps(const std::vector<pid_t>& pids, const std::string& path) {
    for (const pid_t pid : pids) {
        if (readFileBytes(cv::format("/proc/%d/maps", pid)).find(" " + path + "\n") != std::string::npos) return true;
    }
    return false;
}

void watchAndCutDecode(int cpu) {
    std::vector<pid_t> tool;
    while (!decodeCut.stop && (tool = processesMentioning(decodeCut.root)).empty()) usleep(/*microseconds=*/20000);
    const int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(inotify, decodeCut.path.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE);
    if (cpu >= 0) {
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        sched_setaffinity(0, sizeof only, &only);
        struct sched_param priority = {};
        priority.sched_priority = 50;
        sched_setscheduler(0, SCHED_FIFO, &priority);
    }
    int reads = 0;
    int closesSinceCut = 0;
    char events[4096];
    while (!decodeCut.stop && closesSinceCut == 0) {
        // Woken by a read at once, or after a tenth of a millisecond to look
        // for a mapping; the tool has the CPU in between.
        struct pollfd ready = {inotify, POLLIN, 0};
        const struct timespec tick = {0, 100000};
        ppoll(&ready, 1, &tick, nullptr);
        const ssize_t got = read(inotify, events, sizeof events);
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            if ((event->mask & IN_ACCESS) != 0) ++reads;
            if ((event->mask & IN_CLOSE_NOWRITE) != 0 && decodeCut.cut) ++closesSinceCut;
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
        if (!decodeCut.cut && (reads >= 8 || (reads > 0 && someProcessMaps(tool, decodeCut.path)))) {
            truncate(decodeCut.path.c_str(), static_cast<off_t>(decodeCut.bytes.size() / 2));
            decodeCut.cut = true;
        }
    }
    close(inotify);
    writeFileBytes(decodeCut.path, decodeCut.bytes);
}

void startDecodeCut(const std::string& root, const std::string& path, const std::string& bytes) {
    decodeCut.root = root;
    decodeCut.path = path;
    decodeCut.bytes = bytes;
    decodeCut.stop = false;
    decodeCut.cut = false;
    decodeCut.thread = std::thread(watchAndCutDecode, firstAllowedCpu());
}

// Ends the watcher; true when it had cut the file, whose bytes are back.
bool endDecodeCut() {
    decodeCut.stop = true;
    if (decodeCut.thread.joinable()) decodeCut.thread.join();
    return decodeCut.cut;
}
#endif

std::vector<Row> rows() {
    std::vector<Row> r;

    // Broken files in a good sequence, a whole JPEG with bytes appended
    // after its end marker (as some cameras write them) and one with two
    // stray zero bytes between its APP0 and DQT segments (an encoder fault
    // that libjpeg skips with a warning). Names in order: a1 a2 a3 a4
    // frame.png t.jpg z.png; the selection starts on a4, shows the three
    // broken files with Space and goes back to a2.
    r.push_back(Row{
        "BrokenFilesInAGoodSequence",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 2);
            std::vector<unsigned char> jpeg;
            cv::imencode(".jpg", sampleFrame(3), jpeg);
            const size_t app0End = 4 + ((jpeg[4] << 8) | jpeg[5]);
            jpeg.insert(jpeg.begin() + static_cast<long>(app0End), 2, 0);
            writeFileBytes(in + "/a3.jpg", std::string(jpeg.begin(), jpeg.end()));
            cv::imencode(".jpg", sampleFrame(4), jpeg);
            const std::string whole(jpeg.begin(), jpeg.end());
            writeFileBytes(in + "/a4.jpg", whole + std::string("\xFF\xDA\x00\x08trailing data\xFF\xD8", 19));
            writeFileBytes(in + "/t.jpg", whole.substr(0, whole.size() / 2));
            writeFileBytes(in + "/z.png", "");
            writeFileBytes(in + "/frame.png", "not an image, just some text\n");
            return Inputs{{in}, in, ""};
        },
        {"space", "space", "space", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "Return",
         "Return"},
        true,
        1,
        {"cannot read frame file .*in/frame\\.png: no image could be decoded",
         "cannot read frame file .*in/z\\.png: no image could be decoded",
         "cannot read frame file .*in/t\\.jpg: the JPEG data ends early \\(the file is truncated\\)",
         "ostrimel: 3 of 7 frames were not written"},
        {progressLine(7, 7)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}, {"a4.jpg", kFull}},
    });

    // Frames of other sizes than the selected one (a3): one smaller, one larger.
    r.push_back(Row{
        "FramesOfAnotherSize",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            cv::Mat small, large;
            cv::resize(sampleFrame(4), small, cv::Size(480, 180), 0, 0, cv::INTER_AREA);
            cv::resize(sampleFrame(5), large, cv::Size(800, 300), 0, 0, cv::INTER_AREA);
            writeImage(in + "/a4.jpg", small);
            writeImage(in + "/a5.jpg", large);
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"in/a4\\.jpg: views of 240x180 and 240x180 pixels, but the frame size is 320x240; no output written",
         "in/a5\\.jpg: views of 400x300 and 400x300 pixels, but the frame size is 320x240; no output written",
         "ostrimel: 2 of 5 frames were not written"},
        {progressLine(5, 5)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}},
    });

    // Small files whose headers announce 30000 x 30000 pixels (2.7 GB
    // decoded), after the selected frame: each is reported from its header
    // and never decoded, so even 1200 MiB of address space leaves room.
    r.push_back(Row{
        "HeadersAnnouncingAHugeImage",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 5);
            std::vector<unsigned char> jpeg;
            cv::imencode(".jpg", sampleFrame(6), jpeg);
            writeFileBytes(in + "/z1.png", pngAnnouncing(30000, 30000));
            writeFileBytes(in + "/z2.bmp", bmpAnnouncing(30000, 30000));
            writeFileBytes(in + "/z3.jpg", jpegAnnouncing(std::string(jpeg.begin(), jpeg.end()), 30000, 30000));
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"in/z1\\.png: views of 15000x30000 and 15000x30000 pixels, but the frame size is 320x240; no output written",
         "in/z2\\.bmp: views of 15000x30000 and 15000x30000 pixels, but the frame size is 320x240; no output written",
         "in/z3\\.jpg: views of 15000x30000 and 15000x30000 pixels, but the frame size is 320x240; no output written",
         "ostrimel: 3 of 8 frames were not written"},
        {progressLine(8, 8)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}, {"a4.jpg", kFull}, {"a5.jpg", kFull}},
    });
#if !defined(__SANITIZE_ADDRESS__)  // whose shadow memory takes terabytes of addresses
    r.back().start.addressSpaceLimit = 1200LL << 20;
#endif

    // Two folders; the third right view is smaller. Its preview is shown on
    // the way (black, the views differ), then f2 is selected.
    const auto twoFolders = [](const std::string& root) {
        const std::string left = makeFolder(root, "L");
        const std::string right = makeFolder(root, "R");
        for (int k = 1; k <= 3; ++k) {
            writeImage(left + cv::format("/f%d.jpg", k), leftView(k));
            cv::Mat r = rightView(k);
            if (k == 3) cv::resize(r, r, cv::Size(300, 220), 0, 0, cv::INTER_AREA);
            writeImage(right + cv::format("/f%d.jpg", k), r);
        }
        return Inputs{{left, right}, left, ""};
    };
    r.push_back(Row{
        "TwoFoldersRightViewOfAnotherSize",
        twoFolders,
        {"space", "BackSpace", "Return", "Return"},
        true,
        1,
        {"L/f3\\.jpg \\(320x240\\) and .*R/f3\\.jpg \\(300x220\\): the views must both have the frame size 320x240",
         "ostrimel: 1 of 3 frames were not written"},
        {progressLine(3, 3)},
        {{"f1.jpg", kFull}, {"f2.jpg", kFull}},
    });
    r.push_back(Row{
        "TwoFoldersSelectedFrameRightViewOfAnotherSize",
        twoFolders,
        {"space", "Return"},
        true,
        1,
        {"L/f3\\.jpg \\(320x240\\) and .*R/f3\\.jpg \\(300x220\\): the views must both have the frame size",
         "the selected frame .*L/f3\\.jpg and .*R/f3\\.jpg gave no corrected views to adjust"},
        {"Pressed key code -> 13"},
        {},
    });

    // Entries that pass the ending test but are no image files: a folder
    // sub.png and a dangling link x.jpg. Both are previewed on the way.
    r.push_back(Row{
        "FolderAndDanglingLinkWithImageNames",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            makeFolder(in, "sub.png");
            EXPECT_EQ(symlink("gone.jpg", (in + "/x.jpg").c_str()), 0);
            return Inputs{{in}, in, ""};
        },
        {"space", "space", "space", "Return", "Return"},
        true,
        1,
        {"cannot read frame file .*in/sub\\.png: it is a folder, not an image file", "cannot read frame file .*in/x\\.jpg: No such file or directory",
         "ostrimel: 2 of 5 frames were not written"},
        {progressLine(5, 5)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}},
    });

    // Names: a blank inside, an ending without a dot (no encoder follows from
    // it; it is the selected frame) and UTF-8 bytes.
    r.push_back(Row{
        "NamesWithBlanksUtf8AndNoDot",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            writeImage(in + "/a b.jpg", sampleFrame(1));
            writeEncoded(in + "/xPNG", ".png", sampleFrame(2));
            writeImage(in + "/\xc3\xa9t\xc3\xa9 \xe2\x82\xac.jpg", sampleFrame(3));
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"out/xPNG: no image format follows from the file name; no output written",
         "ostrimel: 1 of 3 frames were not written"},
        {progressLine(3, 3)},
        {{"a b.jpg", kFull}, {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac.jpg", kFull}},
    });

    // Grey, 16-bit, palette, alpha-channel and 16-bit grey TIFF frames in one
    // sequence; the palette frame is selected. All load as 8-bit colour.
    r.push_back(Row{
        "GreyDeepPaletteAndAlphaFramesMixed",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            cv::Mat grey, deep, alpha, deepGrey;
            cv::cvtColor(sampleFrame(1), grey, cv::COLOR_BGR2GRAY);
            sampleFrame(2).convertTo(deep, CV_16UC3, 257.0);
            cv::cvtColor(sampleFrame(4), alpha, cv::COLOR_BGR2BGRA);
            alpha(cv::Rect(0, 0, 640, 120)).setTo(cv::Scalar(0, 0, 0, 0));  // transparent upper half
            grey.convertTo(deepGrey, CV_16UC1, 257.0);
            writeImage(in + "/g.png", grey);
            writeImage(in + "/h.png", deep);
            writeImage(in + "/p_source.bmp", sampleFrame(3));
            runShell("/usr/bin/convert " + quoted(in + "/p_source.bmp") + " PNG8:" + quoted(in + "/p.png"));
            unlink((in + "/p_source.bmp").c_str());
            writeImage(in + "/r.png", alpha);
            writeImage(in + "/s.tif", deepGrey);
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {progressLine(5, 5)},
        {{"g.png", kFull}, {"h.png", kFull}, {"p.png", kFull}, {"r.png", kFull}, {"s.tif", kFull}},
    });

    // A TIFF frame whose reads libtiff alone knows (an ImageDescription past
    // the end of the file, a row per strip) cut to half while the batch
    // decodes it, the tool kept on one CPU: the frame is reported as changed,
    // every other frame is written and no partial output stays. Not in the
    // sanitizer build: the watcher's cut must land inside one decode, and an
    // instrumented tool among the suite's parallel runs can finish the decode
    // before the watcher is scheduled (the in-process cut rows of the frame
    // tests cover the same path there).
#if !defined(__SANITIZE_ADDRESS__)
    r.push_back(Row{
        "ATiffCutWhileTheBatchDecodesIt",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 4);
            TiffLayout layout;
            layout.rowsPerStrip = 1;
            layout.tagPastEnd = true;
            const std::string tiff = tiffOfImage(sampleFrame(5), layout);
            writeFileBytes(in + "/a5.tif", tiff);
            startDecodeCut(root, in + "/a5.tif", tiff);
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"cannot read frame file .*in/a5\\.tif: the file changed while it was read; it was not used",
         "ostrimel: 1 of 5 frames were not written"},
        {progressLine(5, 5)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}, {"a4.jpg", kFull}},
        [](const std::string&) { EXPECT_TRUE(endDecodeCut()) << "the watcher never cut the file"; },
    });
    r.back().start.onlyCpu = firstAllowedCpu();
#endif

    // A read-only input folder: out/ cannot be created, so every output is
    // lost, and each loss is reported. Root writes into read-only folders; it
    // is run here without the capability that allows it when it can drop it.
    r.push_back(Row{
        "ReadOnlyInputFolder",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            chmod(in.c_str(), 0555);
            if (geteuid() == 0) {
                prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
                prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            }
            const std::string probe = in + "/probe";
            if (std::system(("mkdir " + quoted(probe) + " 2>/dev/null").c_str()) == 0) {
                rmdir(probe.c_str());
                return Inputs{{in}, in, "the program would be able to write into a read-only folder here (root)"};
            }
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"in/out/a1\\.jpg: the output could not be written", "in/out/a2\\.jpg: the output could not be written",
         "in/out/a3\\.jpg: the output could not be written", "ostrimel: 3 of 3 frames were not written"},
        {progressLine(3, 3)},
        {{"-", cv::Size()}},
    });

    // "out" exists as a plain file: every output is lost and reported, and
    // the file stays as it was.
    r.push_back(Row{
        "OutIsAPlainFile",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            writeFileBytes(in + "/out", "a plain file in the way\n");
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"in/out/a1\\.jpg: the output could not be written \\(Not a directory\\)",
         "in/out/a2\\.jpg: the output could not be written \\(Not a directory\\)",
         "in/out/a3\\.jpg: the output could not be written \\(Not a directory\\)",
         "ostrimel: 3 of 3 frames were not written"},
        {progressLine(3, 3)},
        {{"-", cv::Size()}},
    });

    // Frames 1 pixel wide (no views at all), 2 pixels wide (views 1 pixel
    // wide) and 1 pixel high, previewed on the way; a2 is selected.
    r.push_back(Row{
        "FramesOnePixelWideOrHigh",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            cv::Mat narrow, slim, flat;
            cv::resize(sampleFrame(4), narrow, cv::Size(1, 240), 0, 0, cv::INTER_AREA);
            cv::resize(sampleFrame(5), slim, cv::Size(2, 240), 0, 0, cv::INTER_AREA);
            cv::resize(sampleFrame(6), flat, cv::Size(640, 1), 0, 0, cv::INTER_AREA);
            writeImage(in + "/n1.png", narrow);
            writeImage(in + "/n2.png", slim);
            writeImage(in + "/n3.png", flat);
            return Inputs{{in}, in, ""};
        },
        {"space", "space", "BackSpace", "BackSpace", "BackSpace", "BackSpace", "Return", "Return"},
        true,
        1,
        {"cannot read frame file .*in/n1\\.png: the image is 1 pixel wide, too narrow to hold a left and a right view", "in/n2\\.png: views of 1x240 and 1x240 pixels, but the frame size is 320x240",
         "in/n3\\.png: views of 320x1 and 320x1 pixels, but the frame size is 320x240",
         "ostrimel: 3 of 6 frames were not written"},
        {progressLine(6, 6)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}},
    });

    // The selected frame is 1 pixel high: no key point, no match, and the
    // corner mapping of a frame 1 pixel high leaves no common area to crop.
    r.push_back(Row{
        "SelectedFrameOnePixelHigh",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            cv::Mat flat;
            cv::resize(sampleFrame(6), flat, cv::Size(640, 1), 0, 0, cv::INTER_AREA);
            writeImage(in + "/a1.jpg", sampleFrame(1));
            writeImage(in + "/n.png", flat);
            return Inputs{{in}, in, ""};
        },
        {"Return"},
        true,
        1,
        {"in/n\\.png: the common area of the corrected views gives an empty crop \\(0x0 pixels\\); no output written",
         "the selected frame .*in/n\\.png gave no corrected views to adjust"},
        {"Number of detections(0)\n"},
        {},
    });

    // The selected frame is featureless (one grey level): no match is found
    // and, with nothing to correct by, every frame is written unchanged.
    r.push_back(Row{
        "SelectedFrameWithoutFeatures",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            writeImage(in + "/a.png", sampleFrame(1));
            writeImage(in + "/b.png", cv::Mat(240, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
            writeImage(in + "/c.png", sampleFrame(2));
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {"Number of detections(0)\n", progressLine(3, 3)},
        {{"a.png", kFull}, {"b.png", kFull}, {"c.png", kFull}},
        [](const std::string& dir) {
            for (const char* name : {"a.png", "b.png", "c.png"}) expectWrittenUncorrected(dir, name);
        },
    });

    // The selected frame's views are two unrelated pictures. The ratio test
    // lets chance matches through, the estimation derives some correction
    // from them, and the user sees it in the depth adjustment: every frame is
    // written with it, none is lost.
    r.push_back(Row{
        "SelectedFrameOfUnrelatedViews",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            const cv::Mat aloe = cv::imread(kSourceDir + "/tests/data/aloeL.jpg", cv::IMREAD_COLOR);
            cv::Mat a, b;
            cv::resize(aloe(cv::Rect(0, 0, 640, 480)), a, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
            cv::resize(aloe(cv::Rect(640, 600, 640, 480)), b, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
            cv::flip(b, b, 1);
            cv::Mat frame;
            cv::hconcat(a, b, frame);
            writeImage(in + "/a.png", sampleFrame(1));
            writeImage(in + "/b.png", frame);
            writeImage(in + "/c.png", sampleFrame(2));
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {progressLine(3, 3)},
        {{"a.png", kFull}, {"b.png", kFull}, {"c.png", kFull}},
    });

    // Strips 18 pixels high: the matches are found, but the vertical
    // disparity histogram has bins 0 pixels wide, so the first rejection
    // rejects them all and the frames are written uncorrected. (At this
    // height the keystone model maps the corners a few hundredths of a pixel
    // outwards, so the warp resamples the views a little.)
    r.push_back(Row{
        "SelectedFrameWhoseMatchesAreAllRejected",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            for (int k = 1; k <= 3; ++k) writeImage(in + cv::format("/s%d.png", k), sampleFrame(k)(cv::Rect(0, 100, 640, 18)));
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {progressLine(3, 3)},
        {{"s1.png", cv::Size(640, 18)}, {"s2.png", cv::Size(640, 18)}, {"s3.png", cv::Size(640, 18)}},
        [](const std::string& dir) {
            for (const char* name : {"s1.png", "s2.png", "s3.png"}) {
                EXPECT_TRUE(imagesNear(cv::imread(dir + "/out/" + name), cv::imread(dir + "/" + name),
                                       /*maxAbsDiff=*/24))
                    << name;
            }
        },
    });

    // The user closes the window in the frame selection: the program ends as
    // on Esc, without creating out/.
    r.push_back(Row{
        "WindowClosedInFrameSelection",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            return Inputs{{in}, in, ""};
        },
        {"space", "close"},
        true,
        0,
        {},
        {"Pressed key code -> 32"},
        {{"-", cv::Size()}},
    });

    // The user closes the window in the depth adjustment: as on Esc, only the
    // selected frame's first output exists.
    r.push_back(Row{
        "WindowClosedInDepthAdjustment",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            return Inputs{{in}, in, ""};
        },
        {"Return", "a", "close"},
        true,
        0,
        {},
        {"Pressed key code -> 97"},
        {{"a2.jpg", kFull}},
    });

    // No window system at all.
    r.push_back(Row{
        "NoDisplay",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            return Inputs{{in}, in, ""};
        },
        {},
        false,
        2,
        {"ostrimel: no display available"},
        {"input folder -> "},
        {{"-", cv::Size()}},
    });

    // ------------------------------------------ outputs never damage inputs

    // The output folder resolves to an input folder: out/ is a link to the
    // input folder itself, the left folder's out/ links to the right folder,
    // or the right folder is the left folder's out/. The run refuses when it
    // starts, before the matching and before anything is written over a frame.
    const auto refusedRow = [](const char* name, std::function<Inputs(const std::string& root)> build) {
        Row row{name, std::move(build), {"Return"}, true, 1,
                {"ostrimel: the output folder .*out is the input folder .*"}, {"Pressed key code -> 13"},
                {{"-", cv::Size()}}};
        row.outAbsent = {"Algorythm(SIFT)"};
        row.finishSeconds = 60;
        return row;
    };
    r.push_back(refusedRow("OutIsALinkToTheInputFolder", [](const std::string& root) {
        const std::string in = makeFolder(root, "in");
        addGoodFrames(in, 3);
        EXPECT_EQ(symlink(".", (in + "/out").c_str()), 0);
        return Inputs{{in}, in, ""};
    }));
    r.push_back(refusedRow("LeftOutIsALinkToTheRightFolder", [](const std::string& root) {
        const std::string left = makeFolder(root, "L");
        const std::string right = makeFolder(root, "R");
        addViewPairs(left, right, 3);
        EXPECT_EQ(symlink("../R", (left + "/out").c_str()), 0);
        return Inputs{{left, right}, left, ""};
    }));
    r.push_back(refusedRow("RightFolderIsLeftOut", [](const std::string& root) {
        const std::string left = makeFolder(root, "L");
        const std::string right = makeFolder(left, "out");
        addViewPairs(left, right, 3);
        return Inputs{{left, right}, left, ""};
    }));

    // BMP frames on a full disk, simulated by a file size limit below one
    // output: every write fails (EFBIG), each is reported, nothing broken is
    // left and the earlier output of a1 survives.
    r.push_back(Row{
        "FullDiskByFileSizeLimit",
        [](const std::string& root) { return bmpFramesWithEarlierOutput(root, /*tmpfsBytes=*/0); },
        {"Return", "Return"},
        true,
        1,
        bmpWritesLost("File too large"),
        {progressLine(3, 3)},
        {},
    });
    r.back().start.fileSizeLimit = 200000;
    // The same on a real full file system: out/ holds two and a half outputs.
    // The selected frame's first output still fits beside the earlier a1;
    // in the batch no third one does.
    r.push_back(Row{
        "FullDiskOnTmpfs",
        [](const std::string& root) { return bmpFramesWithEarlierOutput(root, kBmpOutputBytes * 5 / 2); },
        {"Return", "Return"},
        true,
        1,
        bmpWritesLost("No space left on device"),
        {progressLine(3, 3)},
        {{"a2.bmp", kFull}},
    });

    // A link in out/ at a hidden name that temporary files once had, pointing
    // outside out/: the file it points to stays as it is and out/a1.jpg
    // becomes a file of its own.
    r.push_back(Row{
        "LinkAtAnOldTemporaryName",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            const std::string keep = makeFolder(root, "keep");
            writeFileBytes(keep + "/victim.jpg", "a file outside out/ that no run may touch\n");
            const std::string out = makeFolder(in, "out");
            EXPECT_EQ(symlink((keep + "/victim.jpg").c_str(), (out + "/.a1.jpg.ostrimel-tmp.jpg").c_str()), 0);
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {progressLine(3, 3)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}},
    });

    // Names of 238 to 255 bytes, the longest a Linux file system allows.
    const std::vector<std::string> longNames = {std::string(234, 'a') + ".jpg", std::string(243, 'b') + ".jpg",
                                                std::string(251, 'c') + ".jpg"};
    r.push_back(Row{
        "NamesOf238To255Bytes",
        [longNames](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            for (size_t k = 0; k < longNames.size(); ++k) writeImage(in + "/" + longNames[k], sampleFrame(int(k) + 1));
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {progressLine(3, 3)},
        {{longNames[0], kFull}, {longNames[1], kFull}, {longNames[2], kFull}},
    });

    // A FIFO under an image name, previewed on the way and met in the batch:
    // reported and skipped, never opened (an open would wait for a writer).
    r.push_back(Row{
        "FifoWithAnImageName",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 4);
            EXPECT_EQ(mkfifo((in + "/a5.jpg").c_str(), 0644), 0);
            return Inputs{{in}, in, ""};
        },
        {"space", "space", "BackSpace", "BackSpace", "Return", "Return"},
        true,
        1,
        {"ostrimel: cannot read frame file .*in/a5\\.jpg: not a regular file",
         "ostrimel: 1 of 5 frames were not written"},
        {progressLine(5, 5)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}, {"a4.jpg", kFull}},
    });
    r.back().finishSeconds = 60;

    // Standard output into a pipe that its reader closes after 40 bytes, as
    // "ostrimel in | head -c 40": the batch still writes every frame.
    r.push_back(Row{
        "StdoutPipeClosedEarly",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 6);
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}, {"a4.jpg", kFull}, {"a5.jpg", kFull}, {"a6.jpg", kFull}},
    });
    r.back().start.stdoutPipeBytes = 40;
    r.back().checkOut = [](const std::string& out) {
        EXPECT_EQ(out.size(), 40u);
        EXPECT_EQ(out.rfind("Ostrimel Ver0.1\ninput folder -> ", 0), 0u);
    };

    // A depth nudge that leaves no common area: views of 3200 x 20 are
    // previewed at the scale 0.25, so ten W keys add 10 / 0.25 = 40 pixels
    // to the vertical shift of the right view, twice the frame height. (The
    // matching finds nothing on 800 x 5 copies, so the estimation adds no
    // shift of its own.) Every frame is lost, and each is named.
    const std::string noArea = "Unfortunately, these are image pairs that cannot be automatically aligned !\n"
                               "                         \r";
    std::vector<std::string> nudge = {"Return"};
    nudge.insert(nudge.end(), 10, "w");
    nudge.push_back("Return");
    r.push_back(Row{
        "DepthNudgeLeavesNoCommonArea",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            for (int k = 1; k <= 3; ++k) writeImage(in + cv::format("/a%d.png", k), texturedImage(6400, 20, k));
            return Inputs{{in}, in, ""};
        },
        nudge,
        true,
        1,
        {"ostrimel: .*in/a1\\.png: the corrected views have no common area; no output written",
         "ostrimel: .*in/a2\\.png: the corrected views have no common area; no output written",
         "ostrimel: .*in/a3\\.png: the corrected views have no common area; no output written",
         "ostrimel: 3 of 3 frames were not written"},
        {noArea + progressLine(1, 3), noArea + progressLine(2, 3), noArea + progressLine(3, 3)},
        {{"a2.png", cv::Size(6400, 20)}},
    });

    // With both streams in one file, every report comes after the progress
    // line of the frame before it: a2 has another size (reported by the
    // rectification), out/a4.jpg is a folder (reported by the writer).
    r.push_back(Row{
        "ReportsFollowTheProgressLineBeforeThem",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 4);
            cv::Mat small;
            cv::resize(sampleFrame(2), small, cv::Size(480, 180), 0, 0, cv::INTER_AREA);
            writeImage(in + "/a2.jpg", small);
            makeFolder(makeFolder(in, "out"), "a4.jpg");
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"in/a2\\.jpg: views of 240x180", "in/out/a4\\.jpg: the output could not be written",
         "ostrimel: 2 of 4 frames were not written"},
        {},
        {{"a1.jpg", kFull}, {"a3.jpg", kFull}},
    });
    r.back().start.mergeStreams = true;
    r.back().checkOut = [](const std::string& out) {
        expectInOrder(out, {progressLine(1, 4), "in/a2.jpg: views of", progressLine(2, 4), progressLine(3, 4),
                            "in/out/a4.jpg: the output could not be written", progressLine(4, 4),
                            "ostrimel: 2 of 4 frames were not written"});
    };

    // ------------------------------------------ the output folder and the writer

    // out/ is a drop folder (mode 0333: write and search, no read) and the
    // program runs as an ordinary owner (root without the capabilities that
    // override permissions): search permission is all the writes need, so
    // every frame is written. The test process keeps its capabilities and
    // reads the outputs back.
    r.push_back(Row{
        "OutIsADropFolderOfAnOrdinaryUser",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            const std::string out = makeFolder(in, "out");
            chmod(out.c_str(), 0333);
            if (geteuid() != 0) return Inputs{{in}, in, "reading the outputs back from a 0333 folder needs root"};
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
            if (std::system(("ls " + quoted(out) + " >/dev/null 2>&1").c_str()) == 0) {
                return Inputs{{in}, in, "the program would be able to read a 0333 folder here (root)"};
            }
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {progressLine(3, 3)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}},
    });

    // Two folders of JPEG views 32,760 pixels wide (the warp takes less than
    // 32,767): the side-by-side output, 65,520 pixels, is wider than the
    // 65,500 pixels a JPEG can hold, and the encoder
    // refuses it. The selected frame's loss is reported like a full disk and
    // its depth review still opens; the batch loses the frame again.
    r.push_back(Row{
        "OutputTooWideForItsFormat",
        [](const std::string& root) {
            const std::string left = makeFolder(root, "L");
            const std::string right = makeFolder(root, "R");
            writeImage(left + "/f1.jpg", texturedImage(32760, 64, 1));
            writeImage(right + "/f1.jpg", texturedImage(32760, 64, 2));
            return Inputs{{left, right}, left, ""};
        },
        {"Return", "Return"},
        true,
        1,
        {"ostrimel: .*L/out/f1\\.jpg: the output could not be written \\(the encoder refused the image: .*65500 "
         "pixels\\)\n(.|\n)*ostrimel: .*L/out/f1\\.jpg: the output could not be written \\(the encoder refused",
         "ostrimel: 1 of 1 frames were not written"},
        {progressLine(1, 1)},
        {},
    });

    // ------------------------------------------ started without standard streams

    // Started as "ostrimel in >&- 2>&-": the report of the broken b.png (the
    // selection starts on a3, Space goes on to it) and the key echoes find
    // /dev/null, not the window's X connection, and Esc ends the run.
    r.push_back(Row{
        "StdoutAndStderrClosedBrokenFrameBrowsedOnto",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            writeFileBytes(in + "/b.png", "not an image\n");
            return Inputs{{in}, in, ""};
        },
        {"space", "Escape"},
        true,
        0,
        {},
        {},
        {{"-", cv::Size()}},
    });
    r.back().start.closedStreams = {1, 2};
    r.back().finishSeconds = 60;
    // Started with all three closed: the frame is selected and adjusted, and
    // the batch writes every frame.
    r.push_back(Row{
        "AllStandardStreamsClosed",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            return Inputs{{in}, in, ""};
        },
        {"Return", "Return"},
        true,
        0,
        {},
        {},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}},
    });
    r.back().start.closedStreams = {0, 1, 2};
    r.back().finishSeconds = 60;

    // ------------------------------------ one report per load of a broken frame

    // Broken frames previewed on the way and met in the batch: the tool's own
    // line comes once per load, no OpenCV warning joins it, a truncated JPEG
    // is never decoded (libjpeg would add a line naming no file), and libpng's
    // own line for the truncated PNG comes once per decode. Names in order:
    // a1 a2 a3 frame.png p.png t.jpg z.png; the selection starts on frame.png,
    // goes to t.jpg and back to a3. Loads: frame.png and p.png 3, t.jpg 2,
    // z.png 1 (the batch only).
    r.push_back(Row{
        "BrokenFramesReportedOncePerLoad",
        [](const std::string& root) {
            const std::string in = makeFolder(root, "in");
            addGoodFrames(in, 3);
            std::vector<unsigned char> png;
            std::vector<unsigned char> jpeg;
            cv::imencode(".png", sampleFrame(4), png);
            cv::imencode(".jpg", sampleFrame(5), jpeg);
            writeFileBytes(in + "/p.png", std::string(png.begin(), png.begin() + png.size() / 2));
            writeFileBytes(in + "/t.jpg", std::string(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
            writeFileBytes(in + "/frame.png", "not an image, just some text\n");
            writeFileBytes(in + "/z.png", "");
            return Inputs{{in}, in, ""};
        },
        {"space", "space", "BackSpace", "BackSpace", "BackSpace", "Return", "Return"},
        true,
        1,
        {},
        {"ostrimel: 4 of 7 frames were not written", progressLine(7, 7)},
        {{"a1.jpg", kFull}, {"a2.jpg", kFull}, {"a3.jpg", kFull}},
    });
    r.back().start.mergeStreams = true;
    r.back().checkOut = [](const std::string& out) {
        const auto count = [&out](const std::string& pattern) {
            const std::regex re(pattern);
            return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
        };
        const std::string cannotRead = "ostrimel: cannot read frame file [^\n]*/in/";
        EXPECT_EQ(count(cannotRead + "frame\\.png: no image could be decoded from it\n"), 3);
        EXPECT_EQ(count(cannotRead + "p\\.png: the PNG data ends early \\(the file is truncated\\)\n"), 3);
        EXPECT_EQ(count(cannotRead + "t\\.jpg: the JPEG data ends early \\(the file is truncated\\)\n"), 2);
        EXPECT_EQ(count(cannotRead + "z\\.png: no image could be decoded from it\n"), 1);
        EXPECT_EQ(count("cannot read frame file"), 9);
        EXPECT_EQ(count("libpng"), 0);  // both truncated files are found before their decode
        EXPECT_EQ(count("\\[ WARN"), 0);
        EXPECT_EQ(count("JPEG"), 2);  // only the tool's own lines for t.jpg
    };

    return r;
}

// ---------------------------------------------------------------- the runner

class HostileInputs : public ::testing::TestWithParam<Row> {};

// Names the row in test listings instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Unmounts what a row mounted, before the temp folder goes.
struct Mounts {
    std::vector<std::string> paths;
    ~Mounts() {
        for (const std::string& path : paths) umount2(path.c_str(), MNT_DETACH);
    }
};

TEST_P(HostileInputs, NothingLostUnreportedNothingCrashes) {
    const Row& row = GetParam();
    TempFolder temp;
    const std::string root = temp.file("root");
    mkdir(root.c_str(), 0755);
    const std::string capture = temp.file("capture");
    mkdir(capture.c_str(), 0755);

    Mounts mounts;
    Inputs inputs = row.build(root);
    mounts.paths = inputs.mounts;
    if (HasFatalFailure()) return;
    if (!inputs.skipReason.empty()) GTEST_SKIP() << inputs.skipReason;
    const TreeSnapshot before = snapshotTree(root);

    std::vector<std::string> argv = {OSTRIMEL_BINARY};
    for (const std::string& f : inputs.folders) argv.push_back(f);

    VirtualDisplay display;
    if (row.display) {
        ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    }
    GuiRun run = startGui(argv, row.display ? display.name : std::string(), capture, row.start);
    for (const std::string& key : row.keys) {
        const bool sent = key == "close" ? closeWindow(run) : sendKey(run, key);
        if (!sent) {
            ADD_FAILURE() << "the program was not waiting for the key " << key;
            break;
        }
    }
    const GuiResult result = finishGui(run, row.finishSeconds);
    SCOPED_TRACE("stdout:\n" + result.out + "\nstderr:\n" + result.err);

    // Ended by itself, with the status the row expects.
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    EXPECT_TRUE(processesMentioning(root).empty()) << "a process is still running on the inputs";
    for (const std::string& pattern : row.errLines) {
        EXPECT_TRUE(std::regex_search(result.err, std::regex(pattern))) << "stderr lacks /" << pattern << "/";
    }
    for (const std::string& text : row.outTexts) {
        EXPECT_NE(result.out.find(text), std::string::npos) << "stdout lacks " << text;
    }
    for (const std::string& text : row.outAbsent) {
        EXPECT_EQ(result.out.find(text), std::string::npos) << "stdout has " << text;
    }
    if (row.checkOut) row.checkOut(result.out);
    // Nothing the sanitizers or the library abort path would print.
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(result.err.find("runtime error:"), std::string::npos);
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos);

    // The outputs, and nothing else, in out/; each whole.
    const std::string out = inputs.outParent + "/out";
    const std::string outRelative = out.substr(root.size() + 1);
    const TreeSnapshot after = snapshotTree(root);
    const std::map<std::string, cv::Size> written = checkNewOutputs(before, after, root, outRelative);
    if (row.outputs.size() == 1 && row.outputs.begin()->first == "-") {
        struct stat st;
        if (before.count(outRelative) == 0) {
            EXPECT_NE(lstat(out.c_str(), &st), 0) << "out/ was created";
        }
        EXPECT_TRUE(written.empty());
    } else {
        EXPECT_EQ(written, row.outputs);
    }

    if (row.check) row.check(inputs.outParent);

    // Every input entry as it was, and nothing new outside out/.
    expectInputsUnchanged(before, after, outRelative);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileInputs, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace

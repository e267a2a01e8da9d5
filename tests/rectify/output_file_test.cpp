// The output writer: the same bytes as the library's own file writer, new
// files only (never through a name that exists), whole files or none.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "rectify/output_file.h"
#include "rectify/rectification.h"
#include "rectify/signal_safe_text.h"
#include "support/test_support.h"

namespace {

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (d != nullptr) closedir(d);
    return names;
}

// A folder held as the program holds its out/: by an O_PATH descriptor.
OutputFolder holdFolder(const std::string& path) {
    const int descriptor = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return {descriptor, descriptor < 0 ? errno : 0};
}

// The lines of messages (all for standard error). One that names a hidden
// file left on disk lets go of its slot in the writer's registry only when
// printFrameMessages prints it, so such messages are printed, into a file (on
// one thread only: standard error is moved meanwhile).
std::string printedReports(const FrameMessages& messages) {
    std::string lines;
    bool namesLeftFile = false;
    for (const FrameMessage& m : messages) {
        EXPECT_EQ(m.stream, 2) << m.text;
        lines += m.text;
        namesLeftFile = namesLeftFile || m.partialSlot >= 0;
    }
    if (!namesLeftFile) return lines;
    FILE* capture = tmpfile();
    if (capture == nullptr) return "no file for standard error";
    fflush(stderr);
    const int savedErr = dup(2);
    dup2(fileno(capture), 2);
    printFrameMessages(messages);
    dup2(savedErr, 2);
    close(savedErr);
    std::string printed;
    rewind(capture);
    for (int c; (c = fgetc(capture)) != EOF;) printed += static_cast<char>(c);
    fclose(capture);
    return printed;
}

bool writeInto(const OutputFolder& folder, const std::string& path, const cv::Mat& image, std::string& err) {
    std::vector<unsigned char> encoded;
    FrameMessages messages;
    const bool written = writeImageFile(folder, path, image, encoded, messages);
    err = printedReports(messages);
    return written;
}

// One write into path's folder, opened for it.
bool write(const std::string& path, const cv::Mat& image, std::string& err) {
    const OutputFolder folder = holdFolder(path.substr(0, path.rfind('/')));
    const bool written = writeInto(folder, path, image, err);
    if (folder.descriptor >= 0) close(folder.descriptor);
    return written;
}

// The hidden names the writer tries, 1, 2, ... from nextName on, so a test
// can plant entries at them.
std::atomic<uint64_t> nextName{1};
uint64_t countedName() { return nextName.fetch_add(1); }
std::string hiddenName(uint64_t value) { return cv::format(".ostrimel-%016llx", static_cast<unsigned long long>(value)); }

// Counted hidden names from first on for the life of the object.
struct CountedNames {
    explicit CountedNames(uint64_t first) {
        nextName = first;
        setPartialNameSource(countedName);
    }
    ~CountedNames() { setPartialNameSource(nullptr); }
};

TEST(OutputFile, BytesAreThoseOfTheLibraryWriter) {
    TempFolder folder;
    const cv::Mat image = texturedImage(64, 24, 5);
    // Every format the frames can come in, and the endings' letter cases.
    for (const char* name : {"a.jpg", "b.JPEG", "c.png", "d.bmp", "e.tif", "f.TIFF"}) {
        std::string err;
        ASSERT_TRUE(write(folder.file(name), image, err)) << name << err;
        EXPECT_EQ(err, "");
        const std::string reference = folder.file(std::string("ref_") + name);
        ASSERT_TRUE(cv::imwrite(reference, image));
        EXPECT_EQ(readFileBytes(folder.file(name)), readFileBytes(reference)) << name;
    }
    EXPECT_EQ(entriesOf(folder.path).size(), 12u);
}

TEST(OutputFile, PermissionsAreThoseOfANewFile) {
    TempFolder folder;
    const cv::Mat image = texturedImage(8, 8, 1);
    for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        const mode_t saved = umask(mask);
        std::string err;
        const std::string path = folder.file("p.png");
        const bool written = write(path, image, err);
        umask(saved);
        ASSERT_TRUE(written) << err;
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
}

// Names that must never be written through or left behind: a link at the
// output's name, and at the very hidden name the writer tries first a link
// pointing outside or another run's partial file. Both are passed over for
// the next name, untouched.
TEST(OutputFile, ReplacesTheNameItselfAndNeverWritesThroughAnEntry) {
    const cv::Mat image = texturedImage(16, 8, 2);
    for (const bool plantLink : {true, false}) {
        SCOPED_TRACE(plantLink ? "link at the hidden name" : "file at the hidden name");
        TempFolder folder;
        TempFolder outside;
        writeFileBytes(outside.file("precious.png"), "someone's file");
        ASSERT_EQ(symlink(outside.file("precious.png").c_str(), folder.file("link.png").c_str()), 0);
        const std::string planted = folder.file(hiddenName(1));
        if (plantLink) {
            ASSERT_EQ(symlink(outside.file("precious.png").c_str(), planted.c_str()), 0);
        } else {
            writeFileBytes(planted, "another run's partial output");
        }
        const CountedNames names(/*first=*/1);
        std::string err;
        ASSERT_TRUE(write(folder.file("link.png"), image, err)) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(readFileBytes(outside.file("precious.png")), "someone's file");
        struct stat info;
        ASSERT_EQ(lstat(folder.file("link.png").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_TRUE(imagesNear(cv::imread(folder.file("link.png"), cv::IMREAD_COLOR), image, 0));
        ASSERT_EQ(lstat(planted.c_str(), &info), 0);
        EXPECT_EQ(S_ISLNK(info.st_mode), plantLink);
        if (!plantLink) {
            EXPECT_EQ(readFileBytes(planted), "another run's partial output");
        }
        EXPECT_EQ(nextName.load(), 3u) << "the second name was not the one used";

        // The longest name a folder takes: the hidden name does not grow with it.
        const std::string longName = std::string(251, 'n') + ".png";
        ASSERT_TRUE(write(folder.file(longName), image, err)) << err;
        EXPECT_EQ(entriesOf(folder.path).size(), 3u);
    }
}

TEST(OutputFile, FailuresAreReportedAndLeaveTheEarlierFile) {
    TempFolder folder;
    const cv::Mat image = texturedImage(32, 16, 3);
    // Wider than the 65,500 pixels a JPEG can hold: the encoder throws.
    const cv::Mat wide(1, 65536, CV_8UC3, cv::Scalar(10, 20, 30));
    ASSERT_EQ(mkdir(folder.file("dir.png").c_str(), 0777), 0);
    writeFileBytes(folder.file("earlier.bmp"), "earlier output");
    writeFileBytes(folder.file("plain"), "a file where the folder should be");
    struct Case {
        std::string path;
        std::string reason;   // expected in the report
        bool sizeLimited;     // written under a file-size limit below the image's size
        bool wideImage;       // the image no JPEG can hold
    };
    const Case cases[] = {
        {folder.file("missing/a.png"), "the output could not be written (No such file or directory)", false, false},
        {folder.file("plain/a.png"), "the output could not be written (Not a directory)", false, false},
        {folder.file("dir.png"), "(Is a directory)", false, false},
        {folder.file("earlier.bmp"), "(File too large)", true, false},
        {folder.file("framePNG"), "no image format follows from the file name", false, false},
        {folder.file("wide.jpg"),
         "the output could not be written (the encoder refused the image: Raw image encoder error: Maximum supported "
         "image dimension is 65500 pixels)\n",
         false, true},
    };
    for (const Case& c : cases) {
        std::string err;
        bool written = true;
        const cv::Mat& input = c.wideImage ? wide : image;
        if (c.sizeLimited) {
            // A disk that fills up mid-write, as a file-size limit shows it:
            // the write fails with EFBIG instead of raising SIGXFSZ.
            struct rlimit saved;
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
            struct rlimit limited = saved;
            limited.rlim_cur = 1000;
            const sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            written = write(c.path, input, err);
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previous);
        } else {
            EXPECT_NO_THROW(written = write(c.path, input, err)) << c.path;
        }
        EXPECT_FALSE(written) << c.path;
        EXPECT_EQ(err.rfind("ostrimel: " + c.path + ": ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_EQ(readFileBytes(folder.file("earlier.bmp")), "earlier output");
    EXPECT_EQ(entriesOf(folder.path).size(), 3u);
}

// The held folder is the one written, whatever its path names later: after
// the path is swapped for a link to another folder the outputs still land in
// the held one, and once that folder is removed each write fails, reported.
TEST(OutputFile, WritesGoIntoTheHeldFolder) {
    TempFolder temp;
    TempFolder elsewhere;
    const std::string out = temp.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    const OutputFolder held = holdFolder(out);
    ASSERT_GE(held.descriptor, 0);
    const cv::Mat image = texturedImage(16, 8, 4);
    std::string err;
    ASSERT_TRUE(writeInto(held, out + "/a.png", image, err)) << err;

    ASSERT_EQ(rename(out.c_str(), temp.file("moved").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.path.c_str(), out.c_str()), 0);
    ASSERT_TRUE(writeInto(held, out + "/b.png", image, err)) << err;
    EXPECT_EQ(entriesOf(elsewhere.path), std::vector<std::string>{});
    EXPECT_TRUE(imagesNear(cv::imread(temp.file("moved/b.png"), cv::IMREAD_COLOR), image, 0));

    for (const char* name : {"a.png", "b.png"}) unlink(temp.file(std::string("moved/") + name).c_str());
    ASSERT_EQ(rmdir(temp.file("moved").c_str()), 0);
    EXPECT_FALSE(writeInto(held, out + "/c.png", image, err));
    EXPECT_EQ(err, "ostrimel: " + out + "/c.png: the output could not be written (No such file or directory)\n");
    EXPECT_EQ(entriesOf(elsewhere.path), std::vector<std::string>{});
    close(held.descriptor);
}

// A hidden file that cannot be removed after a failed write is named, so the
// user can delete it. In an append-only folder files can be created but
// neither renamed nor removed, even by root.
TEST(OutputFile, AHiddenFileThatCannotBeRemovedIsNamed) {
    TempFolder temp;
    const std::string out = temp.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    if (std::system(("chattr +a '" + out + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "chattr +a does not work here";
    }
    std::string err;
    bool written = true;
    {
        const CountedNames names(/*first=*/7);
        const OutputFolder held = holdFolder(out);
        written = writeInto(held, out + "/a.png", texturedImage(16, 8, 5), err);
        close(held.descriptor);
    }
    const std::vector<std::string> left = entriesOf(out);
    std::system(("chattr -a '" + out + "'").c_str());
    EXPECT_FALSE(written);
    EXPECT_EQ(err, "ostrimel: " + out + "/a.png: the output could not be written (Operation not permitted)\n"
                   "ostrimel: " + out + "/" + hiddenName(7) +
                       ": a partial output could not be removed (Operation not permitted); delete it by hand\n");
    EXPECT_EQ(left, std::vector<std::string>{hiddenName(7)});
}

// The hidden file a failed write leaves is named once: by its report when
// that is printed, else by the signal handler's clean-up (run here in a
// child, whose standard error goes into a file).
TEST(OutputFile, ALeftFileIsNamedOnceByItsReportOrAtASignal) {
    for (const bool printed : {false, true}) {
        SCOPED_TRACE(printed ? "report printed before the signal" : "signal before the report is printed");
        TempFolder temp;
        const std::string out = temp.file("out");
        ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
        const AppendOnlyFolder appendOnly(out);
        if (!appendOnly.active) GTEST_SKIP() << "chattr +a does not work here";
        const std::string errFile = temp.file("err");
        const std::string answer = textFromChild([&] {
            const int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (errFd < 0 || dup2(errFd, 2) != 2) return std::string("no standard error file");
            const OutputFolder held = holdFolder(out);
            std::vector<unsigned char> encoded;
            FrameMessages messages;
            if (writeImageFile(held, out + "/a.png", texturedImage(16, 8, 6), encoded, messages)) {
                return std::string("written into an append-only folder");
            }
            if (printed) printFrameMessages(messages);
            removePartialOutputs();
            return std::string("done");
        });
        ASSERT_EQ(answer, "done");
        const std::string err = readFileBytes(errFile);
        EXPECT_EQ(hiddenEntries(out).size(), 1u);
        EXPECT_TRUE(namesEveryHiddenEntryOnce(out, out + "/", err)) << err;
    }
}

// The handler's own words for an error are strerror's, or its number.
TEST(OutputFile, SignalSafeErrorTextsAreStrerrorsWords) {
    for (int error = 1; error < 134; ++error) {
        char buffer[24];
        const std::string text = signalSafeErrorText(error, buffer);
        if (error == EPERM || error == EACCES || error == EROFS || error == EIO || error == EBUSY) {
            EXPECT_EQ(text, strerror(error));
        } else if (text != strerror(error)) {
            EXPECT_EQ(text, "error " + std::to_string(error));
        }
    }
    char buffer[24];
    EXPECT_STREQ(signalSafeErrorText(-2147483647 - 1, buffer), "error -2147483648");
}

// Outside the handler, the line that a writer short of memory prints at
// once for the file it leaves has strerror's words for every error, also
// those the handler's own table lacks.
TEST(OutputFile, ALeftFileNamedAtOnceHasStrerrorsWords) {
    TempFolder temp;
    const OutputFolder held = holdFolder(temp.path);
    const int slot = claimPartialSlot(held.descriptor, temp.path + "/");
    ASSERT_GE(slot, 0);
    PartialName name;
    const int fd = createPartialFile(slot, name);
    ASSERT_GE(fd, 0);
    close(fd);
    testing::internal::CaptureStderr();
    reportLeftPartialNow(slot, EXDEV);  // 18, outside the table
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ostrimel: " + temp.path + "/" + name +
                       ": a partial output could not be removed (Invalid cross-device link); delete it by hand\n");
    EXPECT_EQ(unlinkat(held.descriptor, name, 0), 0);
    close(held.descriptor);
}

// Marks a quarter of a megabyte of the stack as used, so that the stack
// needs no new addresses while the address space is limited.
[[gnu::noinline]] void useStack() {
    volatile char block[256 * 1024];
    for (size_t k = 0; k < sizeof block; k += 4096) block[k] = 1;
}

// The process of AnEncodeShortOfMemoryIsAShortageOfMemory: this test program
// started again with kShortOfMemoryPath naming the output. A fork of the test
// process would not do: the heaps of the threads of earlier tests keep
// writable space that no limit takes back, and the codecs get it. A large
// image and every buffer of the call are made first; then the address space
// ends 64 KiB above what is mapped, below what the codecs' row and
// compression buffers need (about 200 KiB and more).
// Exit status: 0 std::bad_alloc was thrown; 1 written; 2 not written, the
// report on standard output; 3 the limit could not be set.
constexpr const char* kShortOfMemoryPath = "OSTRIMEL_TEST_ENCODE_SHORT_OF_MEMORY";

int encodeShortOfMemory(const std::string& path) {
    cv::Mat image(3000, 4000, CV_8UC3);
    cv::randu(image, 0, 256);
    const OutputFolder held = holdFolder(path.substr(0, path.rfind('/')));
    std::vector<unsigned char> encoded;
    encoded.reserve(64u << 20);
    FrameMessages messages;
    messages.reserve(4);
    // The codec's library and its first small allocations are in place.
    std::vector<unsigned char> warmUp;
    cv::imencode(path.substr(path.rfind('.')), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)), warmUp);
    useStack();
    struct rlimit saved;
    getrlimit(RLIMIT_AS, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(mappedBytes() + 64 * 1024);
    if (setrlimit(RLIMIT_AS, &limited) != 0) return 3;
    int status = 0;
    try {
        status = writeImageFile(held, path, image, encoded, messages) ? 1 : 2;
    } catch (const std::bad_alloc&) {
        status = 0;
    }
    setrlimit(RLIMIT_AS, &saved);
    for (const FrameMessage& m : messages) fputs(m.text.c_str(), stdout);
    fflush(stdout);
    return status;
}

[[maybe_unused]] const int shortOfMemoryChild = [] {
    const char* path = getenv(kShortOfMemoryPath);
    if (path != nullptr) _exit(encodeShortOfMemory(path));
    return 0;
}();

// libjpeg and libpng that cannot get their working memory fail the encode
// (a cv::Exception "Insufficient memory", a false return): a shortage of
// memory, thrown as std::bad_alloc so the batch tries again with fewer
// workers, not a refusal reported as the frame's failure.
TEST(OutputFile, AnEncodeShortOfMemoryIsAShortageOfMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator ends the process instead of failing an allocation";
#endif
    TempFolder folder;
    for (const char* name : {"big.jpg", "big.png"}) {
        const ProgramResult child = runProgram("/proc/self/exe", {"test_rectify"}, "",
                                               {std::string(kShortOfMemoryPath) + "=" + folder.file(name)});
        EXPECT_EQ(child.exitStatus, 0) << name << ": " << child.out << child.err;
        EXPECT_EQ(entriesOf(folder.path), std::vector<std::string>{}) << name;
    }
}

// Writers racing for one name: the last rename wins and every state of the
// file between is a whole image.
TEST(OutputFile, ConcurrentWritersOfOneNameLeaveAWholeFile) {
    TempFolder folder;
    const std::string path = folder.file("race.png");
    std::vector<cv::Mat> images;
    for (unsigned k = 0; k < 4; ++k) images.push_back(texturedImage(40, 20, 10 + k));
    std::vector<std::thread> writers;
    std::vector<int> failures(images.size(), 0);
    for (size_t k = 0; k < images.size(); ++k) {
        writers.emplace_back([&, k] {
            for (int round = 0; round < 25; ++round) {
                std::string err;
                if (!write(path, images[k], err)) ++failures[k];
            }
        });
    }
    for (std::thread& t : writers) t.join();
    for (const int f : failures) EXPECT_EQ(f, 0);
    const cv::Mat result = cv::imread(path, cv::IMREAD_COLOR);
    bool matchesOne = false;
    for (const cv::Mat& image : images) matchesOne = matchesOne || imagesNear(result, image, 0);
    EXPECT_TRUE(matchesOne);
    EXPECT_EQ(entriesOf(folder.path), std::vector<std::string>{"race.png"});
}

}  // namespace

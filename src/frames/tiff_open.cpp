// libtiff's TIFFOpen, defined in the program so that it takes the place of
// the shared library's: OpenCV's imread opens a TIFF with TIFFOpen(name, "r"),
// and libtiff maps a file it opens read-only. A frame file cut while it is
// decoded would then raise SIGBUS at the first touch of a page past its new
// end and end the whole process. Opened here with libtiff's "m" mode flag, the
// file is read with read(2): a cut file gives short reads, the decode fails
// or comes back partial, and the change check after the decode drops it.
//
// The definition must be linked into every program that decodes frames and
// exported to its dynamic symbol table, so that the dynamic linker binds
// OpenCV's call to it; the build makes the linker keep it (see CMakeLists.txt).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tiffio.h>

namespace {

// Longest mode string copied with the flag added; libtiff's modes are a few
// letters, so a longer one is passed on to libtiff untouched.
constexpr size_t kMostModeLetters = 15;

using TiffOpenFunction = TIFF* (*)(const char*, const char*);

// The shared library's own TIFFOpen, for the modes that write.
TiffOpenFunction libraryTiffOpen() {
    static const TiffOpenFunction next = reinterpret_cast<TiffOpenFunction>(dlsym(RTLD_NEXT, "TIFFOpen"));
    return next;
}

TIFF* openThroughLibrary(const char* name, const char* mode) {
    const TiffOpenFunction next = libraryTiffOpen();
    if (next == nullptr) {
        errno = ENOSYS;
        return nullptr;
    }
    return next(name, mode);
}

}  // namespace

// Opens name read-only, as libtiff would, and hands the descriptor to
// TIFFFdOpen with "m" added to mode, so that libtiff reads the file instead
// of mapping it; TIFFClose closes the descriptor. Any mode that does not read
// only (imwrite's "w") goes to the shared library's TIFFOpen unchanged.
// Returns null with errno set when the open fails. Safe on any thread; no
// process-wide record.
extern "C" TIFF* TIFFOpen(const char* name, const char* mode) {
    const size_t letters = strlen(mode);
    if (mode[0] != 'r' || letters > kMostModeLetters || strchr(mode, '+') != nullptr) {
        return openThroughLibrary(name, mode);
    }
    char unmapped[kMostModeLetters + 2];
    memcpy(unmapped, mode, letters);
    unmapped[letters] = 'm';
    unmapped[letters + 1] = '\0';
    const int descriptor = open(name, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    TIFF* tiff = TIFFFdOpen(descriptor, name, unmapped);
    if (tiff == nullptr) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return tiff;
}

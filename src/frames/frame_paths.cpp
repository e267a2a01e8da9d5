/*
 * Small POSIX helpers for paths and folders, and a reader of the frame number in a file name.
 */
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>

#include "frames/frame_source.h"

std::string pathSeparator() { return "/"; }

int makeFolder(const char* path) { return mkdir(path, 0777); }

int sameFolder(int descriptor, const char* path) {
    struct stat first;
    struct stat second;
    if (fstat(descriptor, &first) != 0 || stat(path, &second) != 0) return 0;
    if (!S_ISDIR(first.st_mode) || !S_ISDIR(second.st_mode)) return 0;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino ? 1 : 0;
}

std::string defaultInputFolder() { return "/Volumes/Korvanel/0001/"; }

// For "img_042.png" the underscore is at 3 and the dot at 7, so n is 3 and "042" gives 42;
// "img_1234.png" gives 0, and a name with no underscore is read from its start.
int frameNumberFromName(const std::string& name) {
    const std::string::size_type lastDot = name.rfind('.');
    if (lastDot == std::string::npos) return 0;
    const std::string::size_type lastUnderscore = name.rfind('_');
    const long u = lastUnderscore == std::string::npos ? -1 : static_cast<long>(lastUnderscore);
    const long n = static_cast<long>(lastDot) - u - 1;
    if (n < 1 || n > 3) return 0;
    return atoi(name.substr(static_cast<size_t>(u + 1), static_cast<size_t>(n)).c_str());
}

/*
 * Writes the start-up's diagnostics on standard error when a frame list came out empty or the two
 * folders' lists differ in length. reportFolderWithoutFrames tells three cases apart: an empty
 * folder path, a folder that cannot be opened (status 1), and a folder without images (status 0).
 * reportUnpairedFrames gives both counts and then names each frame of the longer list beyond the
 * end of the shorter one.
 */
#include "workflow/startup_report.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int reportFolderWithoutFrames(const std::string& folder) {
    // Pending standard output is flushed first, so that text already printed there appears before
    // this report.
    fflush(stdout);
    if (folder.empty()) {
        fprintf(stderr,
                "ostrimel: no input folder: started without arguments under a name without \"/\"; "
                "give the frames' folder as the argument\n");
        return 0;
    }
    // The folder is only opened and closed, to tell a folder that cannot be read from one that
    // holds no frames.
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        fprintf(stderr, "ostrimel: cannot open the folder %s: %s\n", folder.c_str(), strerror(errno));
        return 1;
    }
    closedir(dir);
    fprintf(stderr, "ostrimel: the folder %s holds no image frames (BMP, JPG, JPEG, TIF, TIFF or PNG files)\n",
            folder.c_str());
    return 0;
}

void reportUnpairedFrames(const FrameList& left, const std::string& leftFolder, const FrameList& right,
                          const std::string& rightFolder) {
    if (left.count == right.count) return;
    fflush(stdout);
    fprintf(stderr,
            "ostrimel: the left-view folder %s holds %d image frames and the right-view folder %s holds %d; "
            "views are paired by their position in name order\n",
            leftFolder.c_str(), left.count, rightFolder.c_str(), right.count);
    const bool leftLonger = left.count > right.count;
    const FrameList& longer = leftLonger ? left : right;
    const FrameList& shorter = leftLonger ? right : left;
    const std::string& folder = leftLonger ? leftFolder : rightFolder;
    // With 5 left frames and 3 right ones, leftLonger is true and i takes 3 and 4, so the left
    // list's names at those positions are reported as having no right view.
    for (int i = shorter.count; i < longer.count; ++i) {
        fprintf(stderr, "ostrimel: %s%s is not processed: there is no %s view at its position\n", folder.c_str(),
                frameName(longer, i), leftLonger ? "right" : "left");
    }
}

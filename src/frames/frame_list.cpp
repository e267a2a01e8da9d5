/*
 * Builds sorted lists of a folder's image file names, each in a fixed kFrameNameSlot-byte slot of
 * one heap buffer. listInto reads the folder twice. The first pass counts the names to list, and
 * the buffer is then allocated through frameListAllocate for that many slots. The second pass
 * copies the names in, and qsort then orders them by byte. inputFrames and rightFrames are filled
 * this way, and releaseFrameLists frees both buffers.
 */
#include "frames/frame_source.h"

#include <dirent.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

FrameList inputFrames = {nullptr, 0};
FrameList rightFrames = {nullptr, 0};
void* (*frameListAllocate)(size_t bytes) = malloc;

namespace {

const char* const kImageEndings[6] = {"BMP", "JPG", "JPEG", "TIF", "TIFF", "PNG"};

// A name that does not fit a slot is never listed: a truncated name would
// open or write a different file than the one in the folder.
bool fitsSlot(const char* name) { return strlen(name) < static_cast<size_t>(kFrameNameSlot); }

// A name is listed only when both tests hold; the second pass runs them apart so that an image
// name too long for a slot can be reported.
bool isListed(const char* name) { return hasImageExtension(name) && fitsSlot(name); }

int listInto(FrameList& list, const char* folder) {
    DIR* dir = opendir(folder);
    // Returns before touching the list, so a folder that cannot be opened keeps the previous
    // names.
    if (dir == nullptr) return 0;
    list.count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (isListed(entry->d_name)) ++list.count;
    }
    closedir(dir);

    free(list.names);
    list.names = nullptr;
    const int capacity = list.count;
    list.count = 0;
    if (capacity > 0) {
        list.names = static_cast<char*>(frameListAllocate(static_cast<size_t>(capacity) * kFrameNameSlot));
        if (list.names == nullptr) {
            fflush(stdout);  // a report follows the lines printed before it
            fprintf(stderr, "ostrimel: cannot allocate the frame list of %s (%d names)\n", folder, capacity);
            return 1;
        }
    }

    dir = opendir(folder);
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir)) {
        if (!hasImageExtension(entry->d_name)) continue;
        if (!fitsSlot(entry->d_name)) {
            fflush(stdout);  // a report follows the lines printed before it
            fprintf(stderr, "ostrimel: frame name too long (over %d bytes), not listed: %s%s\n",
                    kFrameNameSlot - 1, folder, entry->d_name);
            continue;
        }
        // A name that appears between the two passes finds no slot and is skipped, so the copies
        // never run past the buffer.
        if (list.count >= capacity) continue;
        memcpy(list.names + list.count * kFrameNameSlot, entry->d_name, strlen(entry->d_name) + 1);
        ++list.count;
    }
    closedir(dir);

    if (list.names != nullptr && list.count > 0) {
        qsort(list.names, static_cast<size_t>(list.count), kFrameNameSlot, compareFrameNames);
    }
    return 0;
}

}  // namespace

int listFrames(const char* folder) { return listInto(inputFrames, folder); }

int listRightFrames(const char* folder) { return listInto(rightFrames, folder); }

int hasImageExtension(const char* name) {
    const size_t nameLength = strlen(name);
    for (const char* ending : kImageEndings) {
        const size_t endingLength = strlen(ending);
        // No dot is required, so "XPNG" matches; a name shorter than the ending, such as "GIF"
        // against "JPEG", cannot.
        if (nameLength < endingLength) continue;
        bool equal = true;
        // Compared from the last character backwards, one character at a time.
        for (size_t k = 1; k <= endingLength && equal; ++k) {
            // One-character strings let strcasecmp fold case one character at a time: "a.Jpg"
            // against "JPG" compares g/G, p/P and J/J, all equal.
            const char a[2] = {name[nameLength - k], '\0'};
            const char b[2] = {ending[endingLength - k], '\0'};
            equal = strcasecmp(a, b) == 0;
        }
        if (equal) return 1;
    }
    return 0;
}

int compareFrameNames(const void* a, const void* b) {
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void releaseFrameLists() {
    if (inputFrames.names != nullptr) {
        free(inputFrames.names);
        inputFrames.names = nullptr;
    }
    if (rightFrames.names != nullptr) {
        free(rightFrames.names);
        rightFrames.names = nullptr;
    }
}

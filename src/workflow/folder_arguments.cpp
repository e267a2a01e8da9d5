/*
 * Checks the first two folder arguments for empty strings, reporting every empty one rather than
 * stopping at the first.
 */
#include "workflow/folder_arguments.h"

#include <cstdio>

bool reportEmptyFolderArguments(int argc, char** argv) {
    bool empty = false;
    for (int i = 1; i <= 2 && i < argc; ++i) {
        if (argv[i] == nullptr || argv[i][0] != '\0') continue;
        // Flushing first puts earlier standard output ahead of the message.
        fflush(stdout);
        fprintf(stderr, "ostrimel: the %s folder argument is empty and names no folder; give the %s folder\n",
                i == 1 ? "first" : "second", i == 1 ? "frames'" : "right views'");
        empty = true;
    }
    return empty;
}

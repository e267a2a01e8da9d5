#include "workflow/alignment_run.h"

#include "frames/frame_source.h"

// Placeholder until the alignment run lands.
int runAlignment(int) {
    releaseFrameLists();
    return 0;
}

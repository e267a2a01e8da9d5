#include "workflow/frame_selection.h"

// Placeholder until the preview loop lands: no frame is selected.
int selectFrame() { return -1; }

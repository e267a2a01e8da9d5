#include "workflow/run_settings.h"

// initRectifiedPair: static initialisation constructs both views empty; they
// stay empty until the first frame is rectified.
FramePair rectifiedPair;

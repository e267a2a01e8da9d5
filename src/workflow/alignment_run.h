// Alignment run and batch.
#pragma once

// Runs matching, estimation, the first output, the depth adjustment and the
// batch from the selected frame index; releases the frame lists. Returns the
// process exit status.
int runAlignment(int index);

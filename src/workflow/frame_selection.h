// Frame selection preview.
#pragma once

// Runs the selection loop in the window "Anaglyph Preview"; returns the selected
// frame index (Enter) or -1 (Esc).
int selectFrame();

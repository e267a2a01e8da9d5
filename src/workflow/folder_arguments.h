// The check of the folder arguments before any folder is listed.
#pragma once

// True when the first or the second command-line argument (the frames' or
// left views' folder, the right views' folder; later ones are ignored) is
// the empty string, as an unset shell variable gives. Each empty one gets a
// line on standard error (stdout flushed first): with a separator appended
// it would name the root folder, and out/ would be made there.
// argv has argc entries. Reads and writes no record.
bool reportEmptyFolderArguments(int argc, char** argv);

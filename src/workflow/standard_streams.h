// Standard streams that the process was started without.
#pragma once

// For each of the descriptors 0, 1 and 2, in that order, that is closed
// (fcntl F_GETFD fails with EBADF): opens /dev/null for reading and writing
// so that it takes that number. Must run before anything opens a file: a
// launcher or daemon that starts the program with "1>&-" or "2>&-" would
// otherwise hand the number to the next file opened, the window library's
// X connection, and every later printf or report would go into the X
// protocol stream. When /dev/null cannot be opened the descriptor stays
// closed and the program goes on (writes to it then fail harmlessly).
// Reads and writes no record.
void openClosedStandardStreams();

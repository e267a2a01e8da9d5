// How the process meets signals while it writes outputs.
#pragma once

// Installs, once at start-up: for SIGINT, SIGTERM and SIGHUP (unless the
// process was started with the signal ignored) a handler that deletes the
// hidden file of every output write in progress (removePartialOutputs),
// names on standard error every hidden file it cannot delete and every one
// that a failed write left whose report line was not printed yet, and then
// ends the process by the signal's default action, so the exit status
// is the signal's usual one; outputs already renamed into place stay. The
// three signals are blocked while the handler runs and the default action
// comes back only after the clean-up, so a signal sent again at once (a
// hang-up resent by the shell, Ctrl-C plus a wrapper's kill) cannot end the
// process before the hidden files are gone.
// SIGPIPE is ignored: a closed standard output (a pipe whose reader left)
// makes the progress writes fail instead of ending the batch. SIGXFSZ is
// ignored: a write past a file-size limit fails with EFBIG and is reported
// like a full disk instead of killing the process.
// Reads and writes no record.
void installSignalHandling();

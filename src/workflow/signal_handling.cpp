#include "workflow/signal_handling.h"

#include <signal.h>

#include "rectify/output_file.h"

namespace {

// SA_RESETHAND has put the default action back before this runs, and the
// signal stays blocked until the handler returns: the re-raised signal then
// ends the process as if no handler had been there.
void removePartialsAndEnd(int signalNumber) {
    removePartialOutputs();
    raise(signalNumber);
}

void installTerminationHandler(int signalNumber) {
    struct sigaction previous;
    if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
    struct sigaction action = {};
    action.sa_handler = removePartialsAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void installSignalHandling() {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) installTerminationHandler(signalNumber);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

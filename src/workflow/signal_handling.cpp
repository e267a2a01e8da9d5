#include "workflow/signal_handling.h"

#include <signal.h>

#include "rectify/partial_outputs.h"

namespace {

// The three terminating signals are blocked while the handler runs, so the
// same or another one arriving on this thread waits; one taken by another
// thread runs this handler there as well, which is harmless. The default
// action is put back only after the clean-up: a second signal can then no
// longer end the process before the hidden files are gone. The re-raised
// signal stays pending until the handler returns and then ends the process
// as if no handler had been there.
void removePartialsAndEnd(int signalNumber) {
    removePartialOutputs();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
    raise(signalNumber);
}

void installTerminationHandler(int signalNumber) {
    struct sigaction previous;
    if (sigaction(signalNumber, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
    struct sigaction action = {};
    action.sa_handler = removePartialsAndEnd;
    sigemptyset(&action.sa_mask);
    for (const int blocked : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, blocked);
    action.sa_flags = 0;
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void installSignalHandling() {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) installTerminationHandler(signalNumber);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

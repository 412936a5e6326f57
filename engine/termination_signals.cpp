/*
 * Installs handlers for a set of signals and later restores them, keeping each previous action so
 * Restore can put it back. The file also ignores SIGXFSZ and ends the process through a signal's
 * default action.
 */
#include "engine/termination_signals.h"

#include <pthread.h>
#include <unistd.h>

TerminationHandlers::TerminationHandlers(const int* numbers, size_t count, void (*handler)(int)) {
    count_ = count < kMaxSignals ? count : kMaxSignals;
    for (size_t i = 0; i < count_; ++i) {
        signals_[i] = numbers[i];
        struct sigaction previous;
        if (sigaction(signals_[i], nullptr, &previous) != 0) continue;
        // A handler set with SA_SIGINFO lives in sa_sigaction, so sa_handler is compared with
        // SIG_IGN only when that flag is clear.
        if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        installed_[i] = sigaction(signals_[i], &action, &saved_[i]) == 0;
    }
}

void TerminationHandlers::Restore() {
    for (size_t i = 0; i < count_; ++i) {
        if (installed_[i]) sigaction(signals_[i], &saved_[i], nullptr);
        // Clearing the flag makes a second Restore, such as the destructor's, do nothing.
        installed_[i] = false;
    }
}

void IgnoreFileSizeLimitSignal() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void EndBySignal(int signalNumber) {
    signal(signalNumber, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    // The signal is unblocked in case this runs inside that signal's own handler, where it is
    // blocked, so that raise delivers it at once; _exit then runs no exit handlers.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);
}

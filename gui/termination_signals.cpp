/*
 * Routes SIGINT, SIGTERM and SIGHUP into the Qt event loop. The handler writes the signal number
 * as one byte into a non-blocking pipe. A socket notifier on the pipe's read end calls readPipe,
 * which empties the pipe and emits arrived with the first number. uninstall restores the earlier
 * handlers and returns whatever is still waiting.
 */
#include "gui/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = sizeof kTerminationSignals / sizeof kTerminationSignals[0];

// The pipe's write end for the handler, -1 while no watch exists; the one mutable object at namespace
// scope, since a handler can reach nothing else.
volatile std::sig_atomic_t signalPipe = -1;

extern "C" void OnTerminationSignal(int signalNumber) {
    // errno is restored so the code the signal interrupted sees its own value after the write.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // Non-blocking: with the pipe full, enough numbers wait in it already.
    if (signalPipe >= 0) (void)!write(signalPipe, &number, 1);
    errno = savedErrno;
}

}  // namespace

TerminationSignalWatch::TerminationSignalWatch(QObject* parent) : QObject(parent) {
    int ends[2];
    // If the pipe cannot be made, no handler is installed and the watch does nothing; takePending
    // then returns 0.
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return;
    readEnd = ends[0];
    writeEnd = ends[1];
    signalPipe = writeEnd;
    notifier = std::make_unique<QSocketNotifier>(readEnd, QSocketNotifier::Read);
    connect(notifier.get(), &QSocketNotifier::activated, this, &TerminationSignalWatch::readPipe);
    handlers = std::make_unique<TerminationHandlers>(kTerminationSignals, kSignalCount, OnTerminationSignal);
}

TerminationSignalWatch::~TerminationSignalWatch() {
    // Handlers go first and the pipe is cleared before its ends close, so a late signal never
    // writes to a closed descriptor.
    restoreHandlers();
    signalPipe = -1;
    notifier.reset();
    if (readEnd >= 0) close(readEnd);
    if (writeEnd >= 0) close(writeEnd);
}

void TerminationSignalWatch::restoreHandlers() {
    if (handlers) handlers->Restore();
}

int TerminationSignalWatch::uninstall() {
    restoreHandlers();
    return takePending();
}

int TerminationSignalWatch::takePending() {
    int first = 0;
    unsigned char number;
    // Reads until the non-blocking pipe is empty. After SIGTERM then SIGINT, it returns SIGTERM
    // and discards SIGINT.
    while (readEnd >= 0 && read(readEnd, &number, 1) == 1) {
        if (first == 0) first = number;
    }
    return first;
}

void TerminationSignalWatch::readPipe() {
    const int signalNumber = takePending();
    if (signalNumber != 0) emit arrived(signalNumber);
}

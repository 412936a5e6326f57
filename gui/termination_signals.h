// Termination signals (SIGINT, SIGTERM, SIGHUP) for the window program. A signal handler may do almost
// nothing, so the handler only writes the signal's number into a pipe; a socket notifier reads it in the
// Qt event loop (nested loops of dialogs included), where the program can stop its conversion properly.
#pragma once

#include <QObject>
#include <memory>

#include "engine/termination_signals.h"

class QSocketNotifier;

class TerminationSignalWatch : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; a signal ignored when the program started (nohup, background jobs) stays
    // ignored. Only one watch may exist at a time.
    explicit TerminationSignalWatch(QObject* parent = nullptr);
    // Restores the handlers that were there before, if uninstall has not.
    ~TerminationSignalWatch() override;
    TerminationSignalWatch(const TerminationSignalWatch&) = delete;
    TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

    // For the time after the event loop has ended: restores the handlers that were there before and
    // returns the first signal that came and was not reported through `arrived`, 0 when none.
    int uninstall();

signals:
    void arrived(int signalNumber);

private slots:
    void readPipe();

private:
    int takePending();
    void restoreHandlers();

    int readEnd = -1;
    int writeEnd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<TerminationHandlers> handlers;
};

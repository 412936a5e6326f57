// The handlers a front end puts in place for the signals that ask it to end (interrupt, terminate,
// hang-up, ...) while a conversion runs, so that it can stop the conversion through the engine, which
// removes the unfinished output, before the process ends.
#pragma once

#include <signal.h>

#include <cstddef>

class TerminationHandlers {
public:
    static constexpr size_t kMaxSignals = 8;

    // Installs `handler` for each of the first `count` (at most kMaxSignals) signal `numbers`, except a signal
    // ignored when the program started (nohup, background jobs), which stays ignored. SA_RESTART: reads
    // and writes go on where the signal found them; the front end's own loop ends the conversion.
    TerminationHandlers(const int* numbers, size_t count, void (*handler)(int));
    // Restores what was there before, if Restore has not.
    ~TerminationHandlers() { Restore(); }
    TerminationHandlers(const TerminationHandlers&) = delete;
    TerminationHandlers& operator=(const TerminationHandlers&) = delete;

    // Puts the previous handlers back.
    void Restore();

private:
    int signals_[kMaxSignals] = {};
    struct sigaction saved_[kMaxSignals] = {};
    bool installed_[kMaxSignals] = {};
    size_t count_ = 0;
};

// Makes a write past the file-size limit (ulimit -f) fail with EFBIG, as on a full disk, instead of ending
// the process by SIGXFSZ: the failed write then takes the conversion's error path, which removes its
// temporary file and keeps any older output. Called at each program's start.
void IgnoreFileSizeLimitSignal();

// Ends the process as the signal itself would have (default disposition), so a calling shell or script
// sees which signal ended it; 128 + the signal's number should the signal not end it.
[[noreturn]] void EndBySignal(int signalNumber);

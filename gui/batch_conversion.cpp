// The window's batch: files join a queue, one save directory is asked per batch, and a 250 ms tick
// polls the engine, starts each file on its own worker thread and shows what happens.
#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QTimerEvent>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gui/mng_player.h"
#include "gui/mp3o_enc_widget.h"

namespace {

constexpr int kTickMs = 250;
// Period given to tickerTimer, which customEvent stops while the save-directory dialog is open and
// restarts after it.
constexpr int kTickerMs = 250;
// tickCount runs 1, 2, 3, 4, 1, ...; on 4 (once a second) the label's progress text is rewritten.
constexpr int kTicksPerLabelUpdate = 4;

}  // namespace

// Keeps what follows the last '/', or the last ':' when there is no slash; with neither, cut is -1
// and the whole input comes back. For example, "/music/a.mp3" gives "a.mp3".
QString batchFileName(const QString& input) {
    int cut = input.lastIndexOf(QLatin1Char('/'));
    if (cut < 0) cut = input.lastIndexOf(QLatin1Char(':'));
    return input.mid(cut + 1);
}

// Only the last extension is dropped: "/in/song.live.mp3" with save directory "/out" gives
// "/out/song.live_KV.mp3", and a name without a dot keeps all of itself before the suffix.
QString batchOutputName(const QString& saveDir, const QString& input) {
    const QString name = batchFileName(input);
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? name : name.left(dot);
    return saveDir + QLatin1Char('/') + base + QStringLiteral("_KV.mp3");
}

void MP3oEncWidget::customEvent(QEvent* event) {
    if (event->type() != FilesQueuedEvent::kType) {
        std::fputs("Unhandled custom event\n", stderr);
        return;
    }
    queue.append(PickedFileList);
    // After the append, the picked list is at least as long as the queue only when the queue was
    // empty before.
    if (!PickedFileList.isEmpty() && PickedFileList.size() >= queue.size()) {
        // The queue was empty: a new batch, with its own save directory.
        queuePos = 0;
        // While the directory dialog is open, choosingDirectory makes the batch tick return at
        // once, and the ticker is stopped.
        tickerTimer->stop();
        setWindowTitle(QStringLiteral("Save location"));
        choosingDirectory = true;
        saveDir = askSaveDirectory(QFileInfo(queue.first()).absolutePath());
        choosingDirectory = false;
        tickerTimer->start(kTickerMs);
        // An empty answer cancels the batch: the picked files are dropped and queuePos marks the
        // queue as ended.
        if (saveDir.isEmpty()) {
            queue.clear();
            queuePos = kQueueEnd;
            return;
        }
        // Backslashes become slashes, so batchOutputName joins with one separator throughout.
        saveDir.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }
    menuItem(MenuStop)->setEnabled(true);
    // batchTimerId 0 means no tick runs; files queued during a running batch reuse its timer.
    if (batchTimerId == 0) batchTimerId = startTimer(kTickMs);
}

void MP3oEncWidget::timerEvent(QTimerEvent*) {
    if (batchTimerId == 0 || choosingDirectory) return;
    {
        std::lock_guard<std::mutex> guard(windowLock);
        // busy, read and set under windowLock, lets only one tick run the body at a time; a tick
        // that finds it set returns at once.
        if (busy) return;
        busy = true;
    }
    int32_t status = 0;
    int32_t handleState = 0;
    int32_t percent = 0;
    // When the status cannot be read, the tick does nothing but clear busy, so the next tick tries
    // again.
    if (EngineGetStatus(engineHandle, &status, &handleState, &percent) == EngineResultMemory) {
        std::lock_guard<std::mutex> guard(windowLock);
        busy = false;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(windowLock);
        // stopEncoding reads this copy rather than asking the engine.
        statusCopy = status;
    }
    ++tickCount;
    switch (handleState) {
    case EngineHandleIdle:
        // When the engine is idle and queued files are left, the file at queuePos starts;
        // otherwise the batch ends and its timer stops.
        if (!queue.isEmpty() && queuePos != kQueueEnd) {
            startFile();
        } else {
            endBatch();
        }
        break;
    case EngineHandleBusy:
        if (status == EngineStatusInitialising || status == EngineStatusConverting || status == EngineStatusPaused) {
            showProgress(status, percent);
        }
        break;
    case EngineHandleFinished: finishFile(status); break;
    default: break;
    }
    // tickCount is reset only after showProgress has seen the value 4, so the label is rewritten
    // once every four ticks.
    if (tickCount == kTicksPerLabelUpdate) tickCount = 0;
    std::lock_guard<std::mutex> guard(windowLock);
    busy = false;
}

void MP3oEncWidget::startFile() {
    const QString entry = queue.at(queuePos);
    currentInput = entry;
    currentOutput = batchOutputName(saveDir, entry);
    TitleTicker = QStringLiteral("Converting to KV: ") + batchFileName(entry) + QStringLiteral("   ");
    {
        std::lock_guard<std::mutex> guard(windowLock);
        // fileNumber is the 1-based count shown as "%1 of %2"; resetting tickCount restarts the
        // one-second label cycle.
        ++fileNumber;
        tickCount = 0;
    }
    menuItem(MenuOpen)->setEnabled(false);
    menuItem(MenuStop)->setEnabled(true);
    // The engine opens the files with the C library: hand it the names in the file system's encoding.
    const QByteArray input = QFile::encodeName(currentInput);
    const QByteArray output = QFile::encodeName(currentOutput);
    // The worker thread starts only when the engine accepts both names.
    if (EngineSetFileNames(engineHandle, input.constData(), output.constData()) == EngineResultOk) {
        workerThread.Start(EngineThreadProc, engineHandle);
    }
}

void MP3oEncWidget::showProgress(int status, int percent) {
    QString text;
    if (status == EngineStatusInitialising) {
        text = QStringLiteral("Initializing");
    } else {
        // For the second of five files at 40%, this gives the lines "Converting to KV", "2 of 5"
        // and "40%".
        text = QStringLiteral("Converting to KV \n%1 of %2\n%3%").arg(fileNumber).arg(queue.size()).arg(percent);
    }
    // With animation on, the text is drawn over the movie at every tick; with it off, the label is
    // rewritten only while initialising or once a second.
    if (animationOn) {
        if (!dropLabel->isHidden()) {
            player->show();
            dropLabel->hide();
        }
        player->overlayText = text;
        player->repaint();
    } else if (status == EngineStatusInitialising || tickCount == kTicksPerLabelUpdate) {
        dropLabel->setText(text);
    }
}

void MP3oEncWidget::showResult(const char* text) {
    dropLabel->show();
    player->hide();
    dropLabel->setText(QString::fromLatin1(text));
}

void MP3oEncWidget::finishFile(int status) {
    switch (status) {
    case EngineStatusFinished:
        TitleTicker = QString::fromLatin1(kIdleTitle);
        showResult("Processing successful");
        break;
    case EngineStatusError:
        // An error is reported, but the batch goes on with the next file.
        showEngineError();
        TitleTicker = QString::fromLatin1(kIdleTitle);
        showResult("Process Failed");
        break;
    case EngineStatusStopped:
        // A stop drops the whole queue; queuePos is set to the end below.
        queue.clear();
        TitleTicker = QString::fromLatin1(kIdleTitle);
        fileNumber = 0;
        showResult("Processing cancelled");
        break;
    default: break;
    }
    // The handle is released and the worker thread joined before the next tick can start another
    // file.
    EngineRelease(engineHandle);
    workerThread.Wait();
    if (status == EngineStatusStopped) {
        queuePos = kQueueEnd;  // the queue is empty; the next tick ends the batch
    } else if (queuePos != kQueueEnd) {
        // Moves to the next file, or marks the end after the last one: with three files, position
        // 2 becomes kQueueEnd.
        queuePos = queuePos + 1 < queue.size() ? queuePos + 1 : kQueueEnd;
    }
}

void MP3oEncWidget::endBatch() {
    tickCount = 0;
    // Stopping the tick timer ends the batch; files picked after this start a new batch with its
    // own save directory.
    killTimer(batchTimerId);
    batchTimerId = 0;
    TitleTicker = QString::fromLatin1(kIdleTitle);
    fileNumber = 0;
    dropLabel->show();
    player->hide();
    queue.clear();
    queuePos = kQueueEnd;
    menuItem(MenuOpen)->setEnabled(true);
    menuItem(MenuStop)->setEnabled(false);
}

void MP3oEncWidget::stopEncoding() {
    int status;
    {
        std::lock_guard<std::mutex> guard(windowLock);
        status = statusCopy;
    }
    // Only a running conversion can be stopped: not while it initialises, is paused or nothing runs.
    if (status != EngineStatusConverting) return;
    // The conversion is paused while the question is shown; it resumes on No, and Yes stops it.
    EnginePause(engineHandle);
    const QMessageBox::StandardButton answer =
        askWarning(QStringLiteral("MP3 KV Converter Warning"), QStringLiteral("Do you really want to stop converting?"),
                   QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        EngineStop(engineHandle);
        menuItem(MenuStop)->setEnabled(false);
    } else if (answer == QMessageBox::No) {
        EngineResume(engineHandle);
    }
}

void MP3oEncWidget::stopForExit() {
    if (batchTimerId != 0) killTimer(batchTimerId);
    batchTimerId = 0;
    // With no worker thread running there is nothing to stop or join.
    if (!workerThread.Running()) return;
    // The engine's open clears a stop that came before it: ask again until the worker is done. A paused
    // conversion takes the stop as well.
    int32_t handleState = EngineHandleBusy;
    EngineGetStatus(engineHandle, nullptr, &handleState, nullptr);
    while (handleState == EngineHandleBusy) {
        EngineStop(engineHandle);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EngineGetStatus(engineHandle, nullptr, &handleState, nullptr);
    }
    workerThread.Wait();
}

void MP3oEncWidget::toggleAnimation() {
    if (animationOn) {
        if (!player->isHidden()) {
            dropLabel->setText(QString::fromLatin1(""));
            dropLabel->show();
            tickCount = 3;  // the next tick is a label tick and writes the progress text
            player->hide();
        }
        // togglePause pauses a running movie and otherwise restarts it from its first frame.
        player->togglePause();
        menuItem(MenuAnimation)->setText(QStringLiteral("Enable Animation"));
        animationOn = false;
    } else {
        player->togglePause();
        menuItem(MenuAnimation)->setText(QStringLiteral("Disable Animation"));
        animationOn = true;
    }
}

void MP3oEncWidget::showEngineError() {
    const int32_t code = EngineGetError(engineHandle, nullptr);
    // When no error code is recorded, nothing is shown.
    if (code == EngineResultOk) return;
    char message[512];
    EngineErrorText(code, message, sizeof message);
    const QString text =
        QStringLiteral("File: ") + currentInput + QStringLiteral("\n\n") + QString::fromLocal8Bit(message);
    askWarning(QStringLiteral("mp3KV error"), text, QMessageBox::Ok);
}

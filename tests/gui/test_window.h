// The main window with its questions answered by the test instead of a user, and its state readable.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

#include "gui/mng_player.h"
#include "gui/mp3o_enc_widget.h"

struct WarningShown {
    QString caption;
    QString text;
    QMessageBox::StandardButtons buttons;
};

class TestWindow : public MP3oEncWidget {
public:
    TestWindow() : MP3oEncWidget(nullptr, nullptr, {}) {}

    // Answers, taken in order; an empty list answers "cancelled" (no files, no directory, no button).
    QList<QStringList> openAnswers;
    QStringList directoryAnswers;
    QList<QMessageBox::StandardButton> warningAnswers;
    // Runs while the directory question is open, before it is answered (a nested event loop).
    std::function<void()> whileAskingDirectory;
    // Runs while a warning box is open, before it is answered.
    std::function<void()> whileWarning;

    int openQuestions = 0;
    int aboutBoxes = 0;
    QStringList directoryStarts;
    QList<WarningShown> warnings;

    using MP3oEncWidget::animationData;
    using MP3oEncWidget::animationOn;
    using MP3oEncWidget::batchTimerId;
    using MP3oEncWidget::dropLabel;
    using MP3oEncWidget::fileNumber;
    using MP3oEncWidget::menu;
    using MP3oEncWidget::menuItem;
    using MP3oEncWidget::movie;
    using MP3oEncWidget::player;
    using MP3oEncWidget::queue;
    using MP3oEncWidget::saveDir;
    using MP3oEncWidget::statusCopy;
    using MP3oEncWidget::tickerTimer;
    using MP3oEncWidget::workerThread;

    // The window's own warning box, not the test's answers.
    QMessageBox::StandardButton realWarning(const QString& caption, const QString& text,
                                            QMessageBox::StandardButtons buttons) {
        return MP3oEncWidget::askWarning(caption, text, buttons);
    }

    void tick() { timerEvent(nullptr); }
    void ticker() { update_ticker(); }
    void stop() { stopEncoding(); }
    void toggle() { toggleAnimation(); }
    void open() { openEvent(); }
    void deliver(QEvent* event) { customEvent(event); }
    void shakeOnce() { QMetaObject::invokeMethod(this, "shake"); }
    void shakeEnd() { QMetaObject::invokeMethod(this, "stopShake"); }

    bool backgroundLabelHidden() const { return backgroundLabel->isHidden(); }

    // The visible status text: the player's while it shows, the label's otherwise.
    QString shownText() const { return player->isHidden() ? dropLabel->text() : player->overlayText; }

protected:
    QStringList askOpenFiles() override {
        ++openQuestions;
        return openAnswers.isEmpty() ? QStringList() : openAnswers.takeFirst();
    }
    QString askSaveDirectory(const QString& startDir) override {
        directoryStarts.append(startDir);
        if (whileAskingDirectory) whileAskingDirectory();
        return directoryAnswers.isEmpty() ? QString() : directoryAnswers.takeFirst();
    }
    QMessageBox::StandardButton askWarning(const QString& caption, const QString& text,
                                           QMessageBox::StandardButtons buttons) override {
        warnings.append({caption, text, buttons});
        if (whileWarning) whileWarning();
        return warningAnswers.isEmpty() ? QMessageBox::NoButton : warningAnswers.takeFirst();
    }
    void runAboutBox() override { ++aboutBoxes; }
};

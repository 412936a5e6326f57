// kvconverter's main window: a small fixed-size drop target over an animation. Files dropped or opened
// join a batch that is converted file by file through the engine handle, polled every 250 ms.
#pragma once

#include <QByteArray>
#include <QEvent>
#include <QMessageBox>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <mutex>

#include "engine/engine_interface.h"

class MNGPlayer;
class MyLabel;
class QAction;
class QBuffer;
class QLabel;
class QMenu;
class QMovie;
class QTimer;

// The names of the last drop or open dialog, read by the window when a FilesQueuedEvent arrives.
extern QStringList PickedFileList;
// The text that scrolls through the window caption.
extern QString TitleTicker;
// The caption text while no file converts.
extern const char* const kIdleTitle;
// Puts both program-wide objects back to their start values.
void resetWindowGlobals();

// Tells the window that PickedFileList holds new files. Type 1000 is the first user event type.
class FilesQueuedEvent : public QEvent {
public:
    static constexpr QEvent::Type kType = QEvent::Type(1000);
    FilesQueuedEvent() : QEvent(kType) {}
};

// Output name of one input: the save directory, "/", the input's file name up to its last ".", "_KV.mp3".
QString batchOutputName(const QString& saveDir, const QString& input);
// The input's file name: the part after its last "/", or after its last ":" when there is no "/".
QString batchFileName(const QString& input);
// Replaces every entry that is a symbolic link by its target and drops every entry that is not a
// regular file (directories, devices, missing names).
QStringList resolvePickedFiles(const QStringList& names);

class MP3oEncWidget : public QWidget {
    Q_OBJECT

public:
    // Context menu entries by their fixed ids.
    enum MenuItem { MenuOpen = 0, MenuStop = 1, MenuAnimation = 2 };

    explicit MP3oEncWidget(QWidget* parent = nullptr, const char* name = nullptr, Qt::WindowFlags flags = {});
    ~MP3oEncWidget() override;

    // For a program about to end at once (a termination signal): the batch ends and a file converting
    // is stopped, its worker waited for, so that the engine has removed the unfinished output. Works from
    // within any of the window's questions too; the window is left as it is.
    void stopForExit();

signals:
    // Connected to the application's quit(); the window never emits it.
    void quit();

protected slots:
    void customEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void stopEncoding();
    void update_ticker();
    void ShowAboutBox();
    void toggleAnimation();
    void openEvent();

private slots:
    void shake();
    void stopShake();

protected:
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    void showEngineError();

    // The window's questions and boxes, each a single step so that they can be answered without a user.
    virtual QStringList askOpenFiles();
    virtual QString askSaveDirectory(const QString& startDir);
    // A warning box showing `text` as plain text; returns the button chosen.
    virtual QMessageBox::StandardButton askWarning(const QString& caption, const QString& text,
                                                   QMessageBox::StandardButtons buttons);
    virtual void runAboutBox();

    QAction* menuItem(int id) const;

    QLabel* backgroundLabel = nullptr;
    MyLabel* dropLabel = nullptr;
    std::unique_ptr<QByteArray> animationData;
    std::unique_ptr<QBuffer> animationBuffer;
    std::unique_ptr<QMovie> movie;
    int batchTimerId = 0;
    ThreadHandleHolder workerThread;
    EngineHandle* engineHandle = nullptr;
    std::mutex windowLock;
    int statusCopy = 0;
    bool busy = false;
    QMenu* menu = nullptr;
    QString saveDir;
    QString currentInput, currentOutput;
    QStringList queue;
    int queuePos = kQueueEnd;
    int fileNumber = 0;
    // A Qt child of backgroundLabel, held here so that it goes before the movie it plays.
    std::unique_ptr<MNGPlayer> player;
    std::unique_ptr<QTimer> tickerTimer;
    std::unique_ptr<QTimer> shakeTimer, stopShakeTimer;
    QPoint shakeOrigin;
    int shakeOffset = 20;
    bool shakeFirst = true;
    bool animationOn = true;
    int tickCount = 0;
    // Set while the save-directory question of a new batch is open; the tick waits meanwhile so that it
    // neither starts a file into the previous batch's directory nor works on a queue about to be emptied.
    bool choosingDirectory = false;

    // queuePos of a queue whose position stands after its last entry.
    static constexpr int kQueueEnd = -1;

private:
    void startFile();
    void showProgress(int status, int percent);
    void finishFile(int status);
    void endBatch();
    void showResult(const char* text);

    QAction* menuItems[3] = {nullptr, nullptr, nullptr};
};

// The main window against the stand-in engine: caption ticker, drops, menu and mouse, the batch and its
// texts, stop and close questions, error boxes, and the window's end.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMenu>
#include <QMimeData>
#include <QMovie>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtTest/QtTest>
#include <memory>

#include "tests/gui/stand_in_engine.h"
#include "tests/gui/test_window.h"

namespace {

// For number 2, count 3 and percent 57 this gives "Converting to KV \n2 of 3\n57%". The space
// before the first line break is part of the text.
QString progressText(int number, int count, int percent) {
    return QStringLiteral("Converting to KV \n%1 of %2\n%3%").arg(number).arg(count).arg(percent);
}

// The ticker scrolls its text: compare it up to rotation.
bool isRotationOf(const QString& shown, const QString& text) {
    // Any rotation of text appears inside shown written twice, given equal sizes. For example,
    // "bcabca" contains "abc".
    return shown.size() == text.size() && (shown + shown).contains(text);
}

// Writes a one-byte file and returns its path.
QString makeFile(const QTemporaryDir& dir, const QString& name) {
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write("x");
    return path;
}

// The caller owns the data, which must outlive the events built on it. The events are sent
// synchronously here.
std::unique_ptr<QMimeData> urlData(const QList<QUrl>& urls) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    return data;
}

// A drop as the platform delivers it: the drag enters the window first.
void drop(QWidget& window, const QMimeData* data) {
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    // Both events are sent synchronously, so the drop has been handled when this returns.
    QDropEvent event(QPointF(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &event);
}

void dropFiles(QWidget& window, const QStringList& files) {
    QList<QUrl> urls;
    for (const QString& file : files) urls.append(QUrl::fromLocalFile(file));
    auto data = urlData(urls);
    drop(window, data.get());
}

std::vector<std::string> inputsOf(const std::vector<standin::FileCall>& calls) {
    std::vector<std::string> names;
    for (const auto& call : calls) names.push_back(call.input);
    return names;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestWindow> window;
    std::unique_ptr<QTemporaryDir> dir;

    // Starts a batch of `files` (dropped) saved into `saveTo`, and waits for the first worker.
    void startBatch(const QStringList& files, const QString& saveTo) {
        window->directoryAnswers = {saveTo};
        dropFiles(*window, files);
        QTRY_COMPARE(standin::RunsStarted(), 1);
    }

private slots:
    void init() {
        standin::Reset();
        resetWindowGlobals();
        window = std::make_unique<TestWindow>();
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }

    void cleanup() {
        window.reset();
        dir.reset();
    }

    // The caption is empty right after construction. The 250 ms ticker sets it on its first step,
    // which the last check waits for.
    void construction() {
        TestWindow& w = *window;
        QCOMPARE(w.size(), QSize(250, 121));
        QCOMPARE(w.minimumSize(), QSize(250, 121));
        QCOMPARE(w.maximumSize(), QSize(250, 121));
        QVERIFY(w.acceptDrops());
        QCOMPARE(w.toolTip(), QStringLiteral("Right-click for options"));
        QCOMPARE(w.dropLabel->text(), QStringLiteral("Drop files here\n(Right-click for options)"));
        QVERIFY(w.player->isHidden());
        QCOMPARE(w.windowTitle(), QString());  // the first ticker step sets the first caption
        QCOMPARE(standin::Creates(), 1);
        QCOMPARE(w.batchTimerId, 0);
        QVERIFY(w.tickerTimer->isActive());
        QCOMPARE(w.tickerTimer->interval(), 250);
        QVERIFY(!w.windowIcon().isNull());
        QVERIFY(w.movie->isValid());
        QTRY_VERIFY(!w.windowTitle().isEmpty());
    }

    // Each step moves the first character to the end. The 35-character idle caption is therefore
    // back at its start after 35 steps, and the title shows at most its first 30 characters. For
    // example, "abc" becomes "bca".
    void tickerReturnsToStartAfter35Steps() {
        const QString start = QString::fromLatin1(kIdleTitle);
        QCOMPARE(start.size(), 35);
        QString expected = start;
        for (int step = 1; step <= 35; ++step) {
            window->ticker();
            expected = expected.mid(1) + expected.at(0);
            QCOMPARE(TitleTicker, expected);
            QCOMPARE(window->windowTitle(), expected.left(30));
            QVERIFY(window->windowTitle().size() <= 30);
        }
        QCOMPARE(TitleTicker, start);
        // A caption shorter than 30 characters is shown whole.
        TitleTicker = QStringLiteral("abc");
        window->ticker();
        QCOMPARE(window->windowTitle(), QStringLiteral("bca"));
    }

    // Entering is accepted for any URL list, local or not. Data without URLs is refused.
    void dragEnterAcceptsOnlyUriLists() {
        auto urls = urlData({QUrl(QStringLiteral("http://example.org/a.mp3"))});
        QDragEnterEvent withUrls(QPoint(5, 5), Qt::CopyAction, urls.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &withUrls);
        QVERIFY(withUrls.isAccepted());
        QMimeData text;
        text.setText(QStringLiteral("/tmp/a.mp3"));
        QDragEnterEvent withText(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &withText);
        QVERIFY(!withText.isAccepted());
    }

    // Of six URLs, only the plain file, the link and the second file are picked, in drop order,
    // and the link is recorded as its target. The folder, the web URL and the missing file are
    // left out. The directory question starts in the folder of the dropped files.
    void dropQueuesLocalFilesAndLinkTargets() {
        const QString a = makeFile(*dir, "a.mp3");
        const QString b = makeFile(*dir, "b.mp3");
        const QString target = makeFile(*dir, "target.mp3");
        const QString link = dir->filePath("link.mp3");
        QVERIFY(QFile::link(target, link));
        QVERIFY(QDir(dir->path()).mkdir("folder.mp3"));
        auto data = urlData({QUrl::fromLocalFile(a), QUrl::fromLocalFile(link),
                             QUrl::fromLocalFile(dir->filePath("folder.mp3")),
                             QUrl(QStringLiteral("http://example.org/web.mp3")),
                             QUrl::fromLocalFile(dir->filePath("missing.mp3")), QUrl::fromLocalFile(b)});
        window->directoryAnswers = {dir->path()};
        drop(*window, data.get());
        QCOMPARE(PickedFileList, QStringList({a, target, b}));
        // The drop posts its event: nothing is queued before the event loop runs.
        QVERIFY(window->queue.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(window->queue, QStringList({a, target, b}));
        QCOMPARE(window->directoryStarts, QStringList({QDir(dir->path()).absolutePath()}));
        QVERIFY(window->batchTimerId != 0);
    }

    // A drop that holds only non-local URLs clears the earlier list. A drop with no URLs leaves
    // the list as it was. Neither queues anything nor starts a batch.
    void dropOfNonLocalOrNoUrlsChangesNothing() {
        PickedFileList = QStringList({QStringLiteral("/earlier.mp3")});
        auto web = urlData(
            {QUrl(QStringLiteral("http://example.org/a.mp3")), QUrl(QStringLiteral("ftp://example.org/b.mp3"))});
        drop(*window, web.get());
        QVERIFY(PickedFileList.isEmpty());
        PickedFileList = QStringList({QStringLiteral("/earlier.mp3")});
        QMimeData text;
        text.setText(QStringLiteral("/tmp/a.mp3"));
        drop(*window, &text);
        QCOMPARE(PickedFileList, QStringList({QStringLiteral("/earlier.mp3")}));
        QCoreApplication::processEvents();
        QVERIFY(window->queue.isEmpty());
        QVERIFY(window->directoryStarts.isEmpty());
        QCOMPARE(window->batchTimerId, 0);
    }

    // A custom event of another type does not queue the picked file.
    void otherCustomEventsAreIgnored() {
        PickedFileList = QStringList({makeFile(*dir, "a.mp3")});
        QEvent other(QEvent::Type(1001));
        window->deliver(&other);
        QVERIFY(window->queue.isEmpty());
        QVERIFY(window->directoryStarts.isEmpty());
    }

    // Seven actions, with a separator in fourth place. The first three carry Ctrl shortcuts and
    // are also actions of the window, so their keys work while the menu is closed. Triggering
    // About counts one box.
    void menuItems() {
        const QList<QAction*> actions = window->menu->actions();
        QCOMPARE(actions.size(), 7);
        const QStringList texts = {"Open...", "Stop converting", "Disable animation", "", "About", "Minimize", "Quit"};
        const QList<QKeySequence> keys = {QKeySequence(Qt::CTRL | Qt::Key_O),
                                          QKeySequence(Qt::CTRL | Qt::Key_S),
                                          QKeySequence(Qt::CTRL | Qt::Key_A),
                                          QKeySequence(),
                                          QKeySequence(),
                                          QKeySequence(),
                                          QKeySequence()};
        for (int i = 0; i < actions.size(); ++i) {
            QCOMPARE(actions[i]->text(), texts[i]);
            QCOMPARE(actions[i]->shortcut(), keys[i]);
            QVERIFY(actions[i]->isEnabled());
            QVERIFY(!actions[i]->isCheckable());
        }
        QVERIFY(actions[3]->isSeparator());
        for (int id = 0; id < 3; ++id) QCOMPARE(window->menuItem(id), actions[id]);
        // The shortcuts work on the window while the menu is closed.
        for (int id = 0; id < 3; ++id) QVERIFY(window->actions().contains(actions[id]));
        actions[4]->trigger();
        QCOMPARE(window->aboutBoxes, 1);
    }

    // A left press opens no menu. A right press opens the menu at the clicked point in global
    // coordinates. A right double click asks nothing, while a left double click asks to open files
    // once.
    void mouseRules() {
        TestWindow& w = *window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
        QVERIFY(!w.menu->isVisible());
        QTest::mousePress(&w, Qt::RightButton, Qt::NoModifier, QPoint(30, 40));
        QVERIFY(w.menu->isVisible());
        QCOMPARE(w.menu->pos(), w.mapToGlobal(QPoint(30, 40)));
        // The menu is hidden before each double click so that the press events reach the window.
        w.menu->hide();
        QTest::mouseDClick(&w, Qt::RightButton, Qt::NoModifier, QPoint(30, 30));
        QCOMPARE(w.openQuestions, 0);
        w.menu->hide();
        QTest::mouseDClick(&w, Qt::LeftButton, Qt::NoModifier, QPoint(30, 30));
        QCOMPARE(w.openQuestions, 1);
        // Cancelled: the caption was replaced while asking, the ticker runs again, nothing is queued.
        QCOMPARE(w.windowTitle(), QStringLiteral("Open *.mp3 files"));
        QVERIFY(w.tickerTimer->isActive());
        QVERIFY(w.queue.isEmpty());
        QVERIFY(w.directoryStarts.isEmpty());
    }

    void shortcutTogglesAnimation() {
        TestWindow& w = *window;
        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w, Qt::Key_A, Qt::ControlModifier);
        QVERIFY(!w.animationOn);
        QCOMPARE(w.menuItem(MP3oEncWidget::MenuAnimation)->text(), QStringLiteral("Enable Animation"));
        QTest::keyClick(&w, Qt::Key_A, Qt::ControlModifier);
        QVERIFY(w.animationOn);
        QCOMPARE(w.menuItem(MP3oEncWidget::MenuAnimation)->text(), QStringLiteral("Disable Animation"));
    }

    // A directory inside the answer is skipped. The files are queued synchronously and the
    // answered directory becomes the save directory.
    void openDialogQueuesDirectly() {
        const QString a = makeFile(*dir, "a.mp3");
        const QString b = makeFile(*dir, "b.mp3");
        window->openAnswers = {QStringList({a, dir->path(), b})};
        window->directoryAnswers = {dir->path()};
        window->open();
        // No event is posted: the files are queued before open() returns.
        QCOMPARE(window->queue, QStringList({a, b}));
        QCOMPARE(window->directoryStarts.size(), 1);
        QCOMPARE(window->saveDir, dir->path());
    }

    // An empty directory answer discards the files. No batch timer runs, and no worker has started
    // even after waiting 300 ms.
    void cancelledDirectoryDiscardsTheFiles() {
        window->directoryAnswers = {QString()};
        dropFiles(*window, {makeFile(*dir, "a.mp3")});
        QCoreApplication::processEvents();
        QCOMPARE(window->directoryStarts.size(), 1);
        QVERIFY(window->queue.isEmpty());
        QCOMPARE(window->batchTimerId, 0);
        QTest::qWait(300);
        QCOMPARE(standin::RunsStarted(), 0);
    }

    // The names exercise the output rule: several dots, no extension, and a name that is only an
    // extension. A save directory given with backslashes comes back with forward slashes. For each
    // file the loop checks the starting text, the visible player, the caption with the file name
    // and three spaces, the menu states, and the progress text, then finishes the file.
    void threeFileBatch() {
        QDir(dir->path()).mkdir("in");
        const QString first = makeFile(*dir, "in/live.set.mp3");
        const QString second = makeFile(*dir, "in/noext");
        const QString third = makeFile(*dir, "in/.mp3");
        TestWindow& w = *window;
        startBatch({first, second, third}, QStringLiteral("C:\\out"));
        QCOMPARE(w.saveDir, QStringLiteral("C:/out"));
        const QStringList names = {"live.set.mp3", "noext", ".mp3"};
        for (int n = 1; n <= 3; ++n) {
            QTRY_COMPARE(standin::RunsStarted(), n);
            QTRY_COMPARE(w.shownText(), QStringLiteral("Initializing"));
            QVERIFY(!w.player->isHidden());
            QVERIFY(w.dropLabel->isHidden());
            QVERIFY(isRotationOf(TitleTicker, QStringLiteral("Converting to KV: ") + names[n - 1] + "   "));
            QVERIFY(!w.menuItem(MP3oEncWidget::MenuOpen)->isEnabled());
            QVERIFY(w.menuItem(MP3oEncWidget::MenuStop)->isEnabled());
            standin::Report(EngineStatusConverting, 10 * n);
            QTRY_COMPARE(w.shownText(), progressText(n, 3, 10 * n));
            QCOMPARE(w.fileNumber, n);
            standin::Finish(EngineStatusFinished, EngineResultOk);
            QTRY_COMPARE(standin::RunsFinished(), n);
        }
        QTRY_COMPARE(w.batchTimerId, 0);
        QCOMPARE(w.directoryStarts.size(), 1);
        const std::vector<standin::FileCall> calls = standin::Calls();
        QCOMPARE(calls.size(), size_t(3));
        // Input names reach the engine in the file system encoding.
        QCOMPARE(inputsOf(calls), (std::vector<std::string>{QFile::encodeName(first).toStdString(),
                                                            QFile::encodeName(second).toStdString(),
                                                            QFile::encodeName(third).toStdString()}));
        QCOMPARE(calls[0].output, std::string("C:/out/live.set_KV.mp3"));
        QCOMPARE(calls[1].output, std::string("C:/out/noext_KV.mp3"));
        QCOMPARE(calls[2].output, std::string("C:/out/_KV.mp3"));
        // Once the batch is over, the label shows success, the player hides, the idle caption
        // returns, and Open and Stop swap back.
        QCOMPARE(w.dropLabel->text(), QStringLiteral("Processing successful"));
        QVERIFY(!w.dropLabel->isHidden());
        QVERIFY(w.player->isHidden());
        QVERIFY(w.queue.isEmpty());
        QCOMPARE(w.fileNumber, 0);
        QVERIFY(isRotationOf(TitleTicker, QString::fromLatin1(kIdleTitle)));
        QVERIFY(w.menuItem(MP3oEncWidget::MenuOpen)->isEnabled());
        QVERIFY(!w.menuItem(MP3oEncWidget::MenuStop)->isEnabled());
        QVERIFY(w.warnings.isEmpty());
    }

    // The output is the base name after the last slash, or after a drive colon, with the part from
    // its last dot cut off, followed by "_KV.mp3" in the save directory. For example, "C:song.mp3"
    // gives "song", and "/m/.mp3" gives an empty stem.
    void outputNames_data() {
        QTest::addColumn<QString>("saveDir");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::newRow("several dots") << "D:/out"
                                      << "C:/music/live.set.mp3"
                                      << "D:/out/live.set_KV.mp3";
        QTest::newRow("no dot") << "/o"
                                << "/m/track"
                                << "/o/track_KV.mp3";
        QTest::newRow("only a leading dot") << "/o"
                                            << "/m/.mp3"
                                            << "/o/_KV.mp3";
        QTest::newRow("dot in directory only") << "/o"
                                               << "/m.d/track"
                                               << "/o/track_KV.mp3";
        QTest::newRow("drive letter only") << "/o"
                                           << "C:song.mp3"
                                           << "/o/song_KV.mp3";
    }

    void outputNames() {
        QFETCH(QString, saveDir);
        QFETCH(QString, input);
        QFETCH(QString, output);
        QCOMPARE(batchOutputName(saveDir, input), output);
    }

    // The input bytes must equal QFile::encodeName and must decode back to an existing file. A '?'
    // would mark characters lost in the conversion.
    void namesGoInTheFileSystemEncoding() {
        const QString name = makeFile(*dir, QString::fromUtf8("\xe2\x82\xac uro \xc3\xa9t\xc3\xa9.mp3"));
        startBatch({name}, dir->path());
        const std::vector<standin::FileCall> calls = standin::Calls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(QByteArray::fromStdString(calls[0].input), QFile::encodeName(name));
        QVERIFY(QFile::exists(QFile::decodeName(QByteArray::fromStdString(calls[0].input))));
        QVERIFY(calls[0].input.find('?') == std::string::npos);
        QCOMPARE(QFile::decodeName(QByteArray::fromStdString(calls[0].output)),
                 dir->path() + QString::fromUtf8("/\xe2\x82\xac uro \xc3\xa9t\xc3\xa9_KV.mp3"));
    }

    // Files dropped during a batch join it without a new directory question and without a new
    // timer. The count turns to 3 while the first file still shows 5%, and the added files use the
    // same save directory.
    void appendsDuringABatch() {
        const QString a = makeFile(*dir, "a.mp3");
        const QString b = makeFile(*dir, "b.mp3");
        const QString c = makeFile(*dir, "c.mp3");
        TestWindow& w = *window;
        startBatch({a}, dir->path());
        const int timer = w.batchTimerId;
        standin::Report(EngineStatusConverting, 5);
        QTRY_COMPARE(w.shownText(), progressText(1, 1, 5));
        dropFiles(w, {b, c});
        QCoreApplication::processEvents();
        QCOMPARE(w.directoryStarts.size(), 1);
        QCOMPARE(w.batchTimerId, timer);
        QTRY_COMPARE(w.shownText(), progressText(1, 3, 5));
        for (int n = 1; n <= 3; ++n) {
            QTRY_COMPARE(standin::RunsStarted(), n);
            standin::Report(EngineStatusConverting, 50);
            QTRY_COMPARE(w.shownText(), progressText(n, 3, 50));
            standin::Finish(EngineStatusFinished, EngineResultOk);
        }
        QTRY_COMPARE(w.batchTimerId, 0);
        const std::vector<standin::FileCall> calls = standin::Calls();
        QCOMPARE(inputsOf(calls), (std::vector<std::string>{a.toStdString(), b.toStdString(), c.toStdString()}));
        QCOMPARE(calls[2].output, (dir->path() + "/c_KV.mp3").toStdString());
    }

    // The last file has finished and the position is at the end, so a file dropped now is not
    // converted. The batch ends and its queue is emptied.
    void filesDroppedAfterTheLastFileAreDiscardedWithTheBatch() {
        const QString a = makeFile(*dir, "a.mp3");
        TestWindow& w = *window;
        startBatch({a}, dir->path());
        standin::Finish(EngineStatusFinished, EngineResultOk);
        QVERIFY(standin::WaitRunsFinished(1));
        w.tick();  // finishes the file; the position is now at the end
        dropFiles(w, {makeFile(*dir, "late.mp3")});
        QCoreApplication::processEvents();
        QCOMPARE(w.directoryStarts.size(), 1);
        QTRY_COMPARE(w.batchTimerId, 0);
        QVERIFY(w.queue.isEmpty());
        QCOMPARE(standin::RunsStarted(), 1);
    }

    void stopQuestion_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QList<int>>("commands");
        // The question is asked only while a file converts, and it is never asked while
        // initialising or paused. Yes writes pause then stop, No writes pause then resume, and
        // closing the box writes only pause.
        QTest::newRow("initialising") << int(EngineStatusInitialising) << int(QMessageBox::Yes) << false
                                      << QList<int>();
        QTest::newRow("paused") << int(EngineStatusPaused) << int(QMessageBox::Yes) << false << QList<int>();
        QTest::newRow("converting, yes") << int(EngineStatusConverting) << int(QMessageBox::Yes) << true
                                         << QList<int>({EngineCommandPause, EngineCommandStop});
        QTest::newRow("converting, no") << int(EngineStatusConverting) << int(QMessageBox::No) << true
                                        << QList<int>({EngineCommandPause, EngineCommandResume});
        QTest::newRow("converting, box closed")
            << int(EngineStatusConverting) << int(QMessageBox::NoButton) << true << QList<int>({EngineCommandPause});
    }

    void stopQuestion() {
        QFETCH(int, status);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(QList<int>, commands);
        TestWindow& w = *window;
        startBatch({makeFile(*dir, "a.mp3"), makeFile(*dir, "b.mp3")}, dir->path());
        standin::Report(status, 30);
        QTRY_COMPARE(w.statusCopy, status);
        w.warningAnswers = {QMessageBox::StandardButton(answer)};
        w.stop();
        QCOMPARE(w.warnings.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(w.warnings[0].caption, QStringLiteral("MP3 KV Converter Warning"));
            QCOMPARE(w.warnings[0].text, QStringLiteral("Do you really want to stop converting?"));
            QCOMPARE(w.warnings[0].buttons, QMessageBox::Yes | QMessageBox::No);
        }
        QList<int> written;
        for (int32_t c : standin::Commands()) written.append(c);
        QCOMPARE(written, commands);
        // After Yes, Stop is disabled at once, the batch ends as cancelled, and the second file
        // never starts.
        if (answer == QMessageBox::Yes && asked) {
            QVERIFY(!w.menuItem(MP3oEncWidget::MenuStop)->isEnabled());
            QTRY_COMPARE(w.batchTimerId, 0);
            QCOMPARE(w.dropLabel->text(), QStringLiteral("Processing cancelled"));
            QVERIFY(w.menuItem(MP3oEncWidget::MenuOpen)->isEnabled());
            QVERIFY(!w.menuItem(MP3oEncWidget::MenuStop)->isEnabled());
            QCOMPARE(standin::RunsStarted(), 1);  // the second file is dropped
            QCOMPARE(w.fileNumber, 0);
        } else if (answer == QMessageBox::No && asked) {
            QTRY_COMPARE(standin::Status(), int32_t(EngineStatusConverting));
            standin::Finish(EngineStatusFinished, EngineResultOk);
            QTRY_COMPARE(standin::RunsStarted(), 2);
        } else if (asked) {
            // Left paused; the item has no effect while paused.
            QTRY_COMPARE(w.statusCopy, int(EngineStatusPaused));
            QTRY_COMPARE(w.shownText(), progressText(1, 2, 30));
            w.stop();
            QCOMPARE(w.warnings.size(), 1);
        }
    }

    void stopWhenIdleDoesNothing() {
        window->stop();
        QVERIFY(window->warnings.isEmpty());
        QVERIFY(standin::Commands().empty());
    }

    // whileWarning runs while the error box is open, and the batch ticks that fall then must start
    // nothing. The box shows the file name followed by the engine's text for the result code.
    void errorShowsOneBoxAndTheBatchGoesOn() {
        const QString a = makeFile(*dir, "a.mp3");
        const QString b = makeFile(*dir, "b.mp3");
        TestWindow& w = *window;
        int startedWhileBoxOpen = -1;
        w.whileWarning = [&] {
            QTest::qWait(600);  // ticks fall while the box is open; they must do nothing
            startedWhileBoxOpen = standin::RunsStarted();
        };
        startBatch({a, b}, dir->path());
        standin::Finish(EngineStatusError, EngineResultWrongInput);
        QTRY_COMPARE(standin::RunsStarted(), 2);
        QCOMPARE(startedWhileBoxOpen, 1);
        QCOMPARE(w.warnings.size(), 1);
        QCOMPARE(w.warnings[0].caption, QStringLiteral("mp3KV error"));
        QCOMPARE(w.warnings[0].text, "File: " + a + "\n\nstand-in message 9");
        QCOMPARE(w.warnings[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        // A failure without a stored result code shows no box, only the text.
        standin::Finish(EngineStatusError, EngineResultOk);
        QTRY_COMPARE(w.batchTimerId, 0);
        QCOMPARE(w.warnings.size(), 1);
        QCOMPARE(w.dropLabel->text(), QStringLiteral("Process Failed"));
    }

    void outputThatCannotBeFinishedShowsTheErrorBox() {
        // The conversion itself finished, but its output could not be written in full when it was closed.
        const QString a = makeFile(*dir, "a.mp3");
        TestWindow& w = *window;
        startBatch({a}, dir->path());
        // Passing EngineResultFileIo as the close result turns a finished run into a failure with
        // that message.
        standin::Finish(EngineStatusFinished, EngineResultOk, EngineResultFileIo);
        QTRY_COMPARE(w.batchTimerId, 0);
        QCOMPARE(w.warnings.size(), 1);
        QCOMPARE(w.warnings[0].caption, QStringLiteral("mp3KV error"));
        QCOMPARE(w.warnings[0].text, "File: " + a + "\n\nstand-in message 8");
        QCOMPARE(w.dropLabel->text(), QStringLiteral("Process Failed"));
    }

    // The real message box is answered from inside its own loop. Markup in file names must be
    // shown as plain text.
    void warningBoxShowsNamesAsPlainText() {
        const QString text = QStringLiteral("File: /m/<b>bold</b> &amp; <i>x</i>.mp3\n\nmessage");
        QString seenText;
        int seenFormat = -1;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            seenText = box->text();
            seenFormat = box->textFormat();
            box->button(QMessageBox::Ok)->click();
        });
        QCOMPARE(window->realWarning(QStringLiteral("mp3KV error"), text, QMessageBox::Ok), QMessageBox::Ok);
        QCOMPARE(seenText, text);
        QCOMPARE(seenFormat, int(Qt::PlainText));
    }

    // Switching the animation off hides the player, shows the label and pauses the movie, and
    // later progress goes to the label. Switching it back on restarts the movie, and the overlay
    // carries the latest progress text.
    void animationOffAndOnDuringConversion() {
        TestWindow& w = *window;
        startBatch({makeFile(*dir, "a.mp3")}, dir->path());
        standin::Report(EngineStatusConverting, 20);
        QTRY_COMPARE(w.player->overlayText, progressText(1, 1, 20));
        QVERIFY(!w.player->isHidden());
        w.toggle();
        QVERIFY(!w.animationOn);
        QVERIFY(w.player->isHidden());
        QVERIFY(!w.dropLabel->isHidden());
        QCOMPARE(w.movie->state(), QMovie::Paused);
        QCOMPARE(w.menuItem(MP3oEncWidget::MenuAnimation)->text(), QStringLiteral("Enable Animation"));
        QTRY_COMPARE(w.dropLabel->text(), progressText(1, 1, 20));
        standin::Report(EngineStatusConverting, 70);
        QTRY_COMPARE(w.dropLabel->text(), progressText(1, 1, 70));
        QVERIFY(w.player->isHidden());
        w.toggle();
        QVERIFY(w.animationOn);
        QCOMPARE(w.movie->state(), QMovie::Running);
        QCOMPARE(w.menuItem(MP3oEncWidget::MenuAnimation)->text(), QStringLiteral("Disable Animation"));
        QTRY_VERIFY(!w.player->isHidden());
        QCOMPARE(w.player->overlayText, progressText(1, 1, 70));
    }

    void closeWhileIdle() {
        QVERIFY(window->close());
        QVERIFY(window->warnings.isEmpty());
        QVERIFY(standin::Commands().empty());
    }

    // Between files no worker exists, so closing asks nothing.
    void closeBetweenFiles() {
        TestWindow& w = *window;
        startBatch({makeFile(*dir, "a.mp3"), makeFile(*dir, "b.mp3")}, dir->path());
        standin::Finish(EngineStatusFinished, EngineResultOk);
        QVERIFY(standin::WaitRunsFinished(1));
        w.tick();  // releases the finished worker: no worker exists until the next tick
        QVERIFY(w.close());
        QVERIFY(w.warnings.isEmpty());
        QCOMPARE(standin::RunsStarted(), 1);
    }

    void closeDuringConversion_data() {
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<QList<int>>("commands");
        QTest::newRow("yes") << int(QMessageBox::Yes) << true << QList<int>({EngineCommandPause, EngineCommandStop});
        QTest::newRow("no") << int(QMessageBox::No) << false << QList<int>({EngineCommandPause, EngineCommandResume});
        QTest::newRow("box closed") << int(QMessageBox::NoButton) << false << QList<int>({EngineCommandPause});
    }

    // Closing during a conversion always asks. Yes stops the worker and joins it before close()
    // returns. No resumes the worker, and a closed box leaves it paused; in both of those cases
    // the window stays open.
    void closeDuringConversion() {
        QFETCH(int, answer);
        QFETCH(bool, closes);
        QFETCH(QList<int>, commands);
        TestWindow& w = *window;
        startBatch({makeFile(*dir, "a.mp3")}, dir->path());
        standin::Report(EngineStatusConverting, 40);
        w.warningAnswers = {QMessageBox::StandardButton(answer)};
        QCOMPARE(w.close(), closes);
        QCOMPARE(w.warnings.size(), 1);
        QCOMPARE(w.warnings[0].caption, QStringLiteral("MP3 KV Converter Warning"));
        QCOMPARE(w.warnings[0].text,
                 QStringLiteral("Do you really want to stop converting and\n quit the MP3 KV Converter?"));
        QList<int> written;
        for (int32_t c : standin::Commands()) written.append(c);
        QCOMPARE(written, commands);
        if (closes) {
            // The worker has ended before close() returns.
            QCOMPARE(standin::RunsFinished(), 1);
            QVERIFY(!w.workerThread.Running());
            QCOMPARE(w.batchTimerId, 0);
            QVERIFY(!w.menuItem(MP3oEncWidget::MenuStop)->isEnabled());
        } else if (answer == QMessageBox::No) {
            QTRY_COMPARE(standin::Status(), int32_t(EngineStatusConverting));
            QCOMPARE(standin::RunsFinished(), 0);
        } else {
            QTRY_COMPARE(standin::Status(), int32_t(EngineStatusPaused));
            QCOMPARE(standin::RunsFinished(), 0);
        }
    }

    void quitBehavesLikeClose() {
        TestWindow& w = *window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        startBatch({makeFile(*dir, "a.mp3")}, dir->path());
        w.warningAnswers = {QMessageBox::No};
        // The seventh action is Quit. It asks the same question as close and hides the window only
        // after Yes.
        w.menu->actions().at(6)->trigger();
        QCOMPARE(w.warnings.size(), 1);
        QVERIFY(w.isVisible());
        w.warningAnswers = {QMessageBox::Yes};
        w.menu->actions().at(6)->trigger();
        QCOMPARE(w.warnings.size(), 2);
        QVERIFY(!w.isVisible());
        QCOMPARE(standin::RunsFinished(), 1);
    }

    // Destroying a window with a running worker destroys the engine once, and only after the
    // worker has left EngineRun.
    void destroyingTheWindowStopsAndJoinsTheWorker() {
        startBatch({makeFile(*dir, "a.mp3")}, dir->path());
        standin::Report(EngineStatusConverting, 10);
        window.reset();
        QCOMPARE(standin::Destroys(), 1);
        QVERIFY(!standin::DestroyedWhileRunning());
        QCOMPARE(standin::RunsFinished(), 1);
    }

    void directoryQuestionHoldsTheTick_data() {
        QTest::addColumn<bool>("chosen");
        QTest::newRow("directory chosen") << true;
        QTest::newRow("question cancelled") << false;
    }

    // After a stop, the old batch timer still runs until its next tick. A new queuing event opens
    // the directory question, and the 700 ms held inside that question must start no worker. A
    // chosen directory takes the new file, while a cancelled question ends the batch as cancelled.
    void directoryQuestionHoldsTheTick() {
        QFETCH(bool, chosen);
        TestWindow& w = *window;
        QDir(dir->path()).mkdir("old");
        QDir(dir->path()).mkdir("new");
        startBatch({makeFile(*dir, "a.mp3"), makeFile(*dir, "b.mp3")}, dir->filePath("old"));
        standin::Report(EngineStatusConverting, 10);
        QTRY_COMPARE(w.statusCopy, int(EngineStatusConverting));
        w.warningAnswers = {QMessageBox::Yes};
        w.stop();
        QVERIFY(standin::WaitRunsFinished(1));
        w.tick();  // the stopped file ends; the batch timer still runs until the next tick
        QVERIFY(w.queue.isEmpty());
        QVERIFY(w.batchTimerId != 0);
        int startedWhileAsking = -1;
        w.whileAskingDirectory = [&] {
            QTest::qWait(700);  // several ticks of the old batch's timer fall inside the question
            startedWhileAsking = standin::RunsStarted();
        };
        w.directoryAnswers = {chosen ? dir->filePath("new") : QString()};
        PickedFileList = QStringList({makeFile(*dir, "c.mp3")});
        FilesQueuedEvent event;
        // deliver handles the event synchronously, so the directory question and its wait happen
        // before deliver returns.
        w.deliver(&event);
        QCOMPARE(startedWhileAsking, 1);
        QCOMPARE(w.directoryStarts.size(), 2);
        if (chosen) {
            QTRY_COMPARE(standin::RunsStarted(), 2);
            QCOMPARE(standin::Calls().back().output, (dir->filePath("new") + "/c_KV.mp3").toStdString());
            standin::Finish(EngineStatusFinished, EngineResultOk);
            QTRY_COMPARE(w.batchTimerId, 0);
            QCOMPARE(w.dropLabel->text(), QStringLiteral("Processing successful"));
        } else {
            QTRY_COMPARE(w.batchTimerId, 0);
            QCOMPARE(standin::RunsStarted(), 1);
            QVERIFY(w.queue.isEmpty());
            QCOMPARE(w.dropLabel->text(), QStringLiteral("Processing cancelled"));
        }
    }

    // Each shake moves the window 20 pixels to one side of the origin, alternating and starting on
    // the left. shakeEnd puts it back at the origin.
    void shakeAlternatesAroundTheOrigin() {
        TestWindow& w = *window;
        w.move(100, 100);
        const QPoint origin = w.pos();
        w.shakeOnce();
        QCOMPARE(w.pos(), origin + QPoint(-20, 0));
        w.shakeOnce();
        QCOMPARE(w.pos(), origin + QPoint(20, 0));
        w.shakeOnce();
        QCOMPARE(w.pos(), origin + QPoint(-20, 0));
        w.shakeEnd();
        QCOMPARE(w.pos(), origin);
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"

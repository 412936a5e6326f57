// Shows the window in the middle of a conversion (stand-in engine at 42 %) and saves what the screen
// shows of it. Usage: gui_screenshot <output.png> <any existing file to queue>
#include <QApplication>
#include <QScreen>
#include <QtTest/QtTest>
#include <cstdio>

#include "tests/gui/stand_in_engine.h"
#include "tests/gui/test_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: gui_screenshot <output.png> <existing file>\n");
        return 2;
    }
    TestWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        std::fprintf(stderr, "window not exposed\n");
        return 1;
    }
    window.directoryAnswers = {QDir::tempPath()};
    PickedFileList = QStringList({QString::fromLocal8Bit(argv[2])});
    FilesQueuedEvent event;
    window.deliver(&event);
    for (int i = 0; i < 100 && standin::RunsStarted() < 1; ++i) QTest::qWait(50);
    if (standin::RunsStarted() < 1) {
        std::fprintf(stderr, "no conversion started\n");
        return 1;
    }
    standin::Report(EngineStatusConverting, 42);
    const QString text = QStringLiteral("Converting to KV \n1 of 1\n42%");
    for (int i = 0; i < 100 && window.shownText() != text; ++i) QTest::qWait(50);
    QTest::qWait(400);  // a few frames into the animation
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    const bool saved = shot.save(QString::fromLocal8Bit(argv[1]), "PNG");
    standin::Finish(EngineStatusFinished, EngineResultOk);
    QTest::qWait(600);
    return saved && window.shownText() != QString() ? 0 : 1;
}

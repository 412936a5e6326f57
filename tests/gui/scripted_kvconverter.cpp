// The window program with its questions answered from the command line, for tests that run it as a
// process of its own:  scripted_kvconverter [--ask-stop | --print-warnings] <save folder> <input>...
// The batch of the inputs starts as soon as the event loop runs. With --ask-stop the window asks whether
// to stop converting once the conversion has written into its temporary file, prints "asking" and leaves
// the question open for ever (the conversion stays paused). With --print-warnings every warning box's text
// is printed, followed by a line "end of warning", and answered at once.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "gui/window_program.h"
#include "tests/gui/test_window.h"

namespace {

// A non-empty hidden file in `folder`: the conversion has begun writing its output.
bool writingInto(const QString& folder) {
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (info.fileName().startsWith(QLatin1Char('.')) && info.size() > 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const bool askStop = argc > 1 && std::strcmp(argv[1], "--ask-stop") == 0;
    const bool printWarnings = argc > 1 && std::strcmp(argv[1], "--print-warnings") == 0;
    const int first = askStop || printWarnings ? 2 : 1;
    if (argc - first < 2) {
        std::fputs("usage: scripted_kvconverter [--ask-stop | --print-warnings] <save folder> <input>...\n", stderr);
        return 2;
    }
    const QString saveDir = QString::fromLocal8Bit(argv[first]);
    QStringList inputs;
    for (int i = first + 1; i < argc; ++i) inputs.append(QString::fromLocal8Bit(argv[i]));

    auto* window = new TestWindow();
    window->directoryAnswers = {saveDir};
    window->openAnswers = {inputs};
    QTimer::singleShot(0, window, [window] { window->open(); });

    if (printWarnings) {
        window->whileWarning = [window] {
            std::printf("%s\nend of warning\n", window->warnings.last().text.toLocal8Bit().constData());
            std::fflush(stdout);
        };
    }

    bool asking = false;
    QTimer asker;
    if (askStop) {
        window->whileWarning = [&asking] {
            asking = true;
            std::puts("asking");
            std::fflush(stdout);
            QEventLoop unanswered;
            unanswered.exec();
        };
        // The window asks only while the conversion runs; until then the call does nothing.
        QObject::connect(&asker, &QTimer::timeout, window, [window, saveDir, &asking] {
            if (!asking && writingInto(saveDir)) window->stop();
        });
        asker.start(20);
    }
    return runWindowProgram(app, window);
}

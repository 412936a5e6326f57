#include "gui/window_program.h"

#include <QPointer>

#include "gui/termination_signals.h"

int runWindowProgram(QApplication& app, MP3oEncWidget* window) {
    IgnoreFileSizeLimitSignal();
    TerminationSignalWatch watch;
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Once the window has deleted itself it is the last window gone, and the loop ends.
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    QObject::connect(window, &MP3oEncWidget::quit, &app, &QApplication::quit);
    const QPointer<MP3oEncWidget> alive(window);
    QObject::connect(&watch, &TerminationSignalWatch::arrived, &app, [alive](int signalNumber) {
        if (alive) alive->stopForExit();
        EndBySignal(signalNumber);
    });
    window->show();
    const int code = app.exec();
    // A signal after the loop's last turn: the window closed meanwhile, and closing stops any conversion.
    if (const int signalNumber = watch.uninstall()) EndBySignal(signalNumber);
    return code;
}

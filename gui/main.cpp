// kvconverter: the windowed front end. No file name is taken from the command line.
#include <QApplication>

#include "gui/mp3o_enc_widget.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A title bar with a system menu and a close button, no minimise or maximise button.
    const Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    auto* window = new MP3oEncWidget(nullptr, nullptr, flags);
    // The window deletes itself when it closes; it is then the last window and the loop ends.
    window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    QObject::connect(window, &MP3oEncWidget::quit, &app, &QApplication::quit);
    window->show();
    return app.exec();
}

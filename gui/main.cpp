// kvconverter: the windowed front end. No file name is taken from the command line.
#include <QApplication>

#include "gui/mp3o_enc_widget.h"
#include "gui/window_program.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // A title bar with a system menu and a close button, no minimise or maximise button.
    const Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                  Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    return runWindowProgram(app, new MP3oEncWidget(nullptr, nullptr, flags));
}

// The window program around its main window: the event loop, its end when the window closes, and the
// termination signals, which stop a running conversion before the program ends by the signal.
#pragma once

#include <QApplication>

#include "gui/mp3o_enc_widget.h"

// Shows `window` (made with new; it deletes itself when it closes) and runs the event loop until the
// window has closed; returns the loop's exit code. SIGINT, SIGTERM or SIGHUP stop the file converting,
// whose unfinished output the engine removes, and then end the process by that signal. SIGXFSZ is ignored:
// an output past the file-size limit fails as on a full disk.
int runWindowProgram(QApplication& app, MP3oEncWidget* window);

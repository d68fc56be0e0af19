#pragma once
// The application object of the widget tests.

#include <QApplication>

namespace pw::test {

// The running QApplication, made at first use (and again after a fixture deleted its own) and kept
// for the rest of the program, with the program's resources (icons, pictures) loaded.
QApplication* guiApp();

}  // namespace pw::test

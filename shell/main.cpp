// Postwarden: files that land in a folder go out by e-mail.

#include "diag/Prompt.h"
#include "shell/Shell.h"
#include "ui/QtPrompter.h"

#include <QApplication>

#include <cstdlib>

int main(int argc, char** argv) {
  // Without any display, run on Qt's offscreen platform instead of aborting: prompts then go to
  // standard error with their safe default answers.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication oApp(argc, argv);
  Q_INIT_RESOURCE(resources);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("Postwarden"));
  pw::ui::TQtPrompter oPrompter;
  pw::prompt::setPrompter(&oPrompter);
  pw::shell::wireDesktop();

  pw::shell::catchTermination();
  pw::shell::INITAPP();
  const int nResult = pw::shell::MAIN(argc > 1 ? argv[1] : "");
  pw::shell::EXITAPP();
  pw::prompt::setPrompter(nullptr);
  return nResult;
}

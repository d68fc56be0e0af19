// The program's desktop: the Qt one of ui/, plus what only the running program knows and does.

#include "shell/Shell.h"

#include "base/App.h"

#include <QCoreApplication>
#include <QThread>

#include <unistd.h>

namespace pw::shell {

std::vector<std::string> ShellDesktop::windowTitles() {
  std::vector<std::string> a;
  for (const CopyRegistry::Copy& o : CopyRegistry::list()) a.push_back(o.title);
  return a;
}

bool ShellDesktop::normalCopyRunning() {
  for (const CopyRegistry::Copy& o : CopyRegistry::list())
    if (o.pid != static_cast<long>(::getpid()) && o.title.compare(0, 15, "Postwarden rel.") == 0) return true;
  return false;
}

// A Retry needs the run's event loop: during start-up it ends the program like Quit.
bool ShellDesktop::loopRunning() {
  return wndMain != nullptr && QThread::currentThread()->loopLevel() > 0;
}

void ShellDesktop::quit(int code) {
  app::requestQuit();  // temporary files, tray icon, window
  QCoreApplication::exit(code);
}

void ShellDesktop::endProgram() {
  requestQuit();
}

}  // namespace pw::shell

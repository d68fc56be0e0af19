// The program's desktop: the Qt one of ui/, plus what only the running program knows and does.

#include "shell/Shell.h"

#include "base/App.h"

#include <QCoreApplication>
#include <QThread>

#include <unistd.h>

namespace pw::shell {

std::vector<std::string> TShellDesktop::WindowTitles() {
  std::vector<std::string> a;
  for (const TCopyRegistry::Copy& o : TCopyRegistry::List()) a.push_back(o.cTitle);
  return a;
}

bool TShellDesktop::NormalCopyRunning() {
  for (const TCopyRegistry::Copy& o : TCopyRegistry::List())
    if (o.nPid != static_cast<long>(::getpid()) && o.cTitle.compare(0, 15, "Postwarden rel.") == 0) return true;
  return false;
}

// A Retry needs the run's event loop: during start-up it ends the program like Quit.
bool TShellDesktop::LoopRunning() {
  return oWndMain != nullptr && QThread::currentThread()->loopLevel() > 0;
}

void TShellDesktop::Quit(int nCode) {
  app::FINEPROG();  // temporary files, tray icon, window
  QCoreApplication::exit(nCode);
}

void TShellDesktop::EndProgram() {
  FINEPROG();
}

}  // namespace pw::shell

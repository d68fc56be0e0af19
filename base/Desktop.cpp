#include "base/Desktop.h"

#include "base/Text.h"

#include "base/Journal.h"
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace pw::desktop {

namespace {

HeadlessDesktop headless;
Desktop* current = &headless;

}  // namespace

bool HeadlessDesktop::canShowWindows() {
  return false;
}

void HeadlessDesktop::tray(watch::TrayPicture) {}

void HeadlessDesktop::notice(const std::string& msg, std::function<void()>, std::function<bool()> onValid) {
  // Nobody can click a line on standard error.
  journal::warning("notice: " + text::replaceAll(msg, "\r\n", "\n  "));
  if (!onValid) return;
  // Its time still runs out: callers keep a "notice on screen" flag that must come down, or every
  // later notice would be swallowed.
  if (QCoreApplication::instance())
    QTimer::singleShot(m_noticeMs, QCoreApplication::instance(), [onValid] { onValid(); });
  else
    onValid();
}

bool HeadlessDesktop::mailWindow(const mail::MailWindowJob&) {
  return false;
}

bool HeadlessDesktop::cleanupOffer(const std::vector<sys::DirEntry>&, int) {
  return false;
}

void HeadlessDesktop::configDialog() {}

Answer HeadlessDesktop::errorWindow(const ErrorDialogInfo&) {
  return Answer::Quit;
}

bool HeadlessDesktop::reportPreview(const std::string&, const std::string&, const std::string&) {
  return true;  // nobody can read it here, and the save picker that follows answers Cancel
}

void HeadlessDesktop::openDocument(const std::string&) {}

void HeadlessDesktop::navigate(const std::string&, const std::string&, std::function<void()> onOnClose) {
  if (onOnClose) onOnClose();
}

std::vector<std::string> HeadlessDesktop::windowTitles() {
  return {};
}

bool HeadlessDesktop::normalCopyRunning() {
  return false;
}

bool HeadlessDesktop::loopRunning() {
  return false;
}

void HeadlessDesktop::quit(int code) {
  std::exit(code);
}

void HeadlessDesktop::endProgram() {
  QCoreApplication::quit();
}

Desktop& desktop() {
  return *current;
}

void setDesktop(Desktop* desktop) {
  current = desktop ? desktop : &headless;
}

}  // namespace pw::desktop

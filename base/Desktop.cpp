#include "base/Desktop.h"

#include "base/Text.h"

#include "base/Journal.h"
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace pw::desktop {

namespace {

THeadlessDesktop oHeadless;
TDesktop* oCurrent = &oHeadless;

}  // namespace

bool THeadlessDesktop::CanShowWindows() {
  return false;
}

void THeadlessDesktop::Tray(watch::TrayIcon) {}

void THeadlessDesktop::Notice(const std::string& cMsg, std::function<void()>, std::function<bool()> bValid) {
  // Nobody can click a line on standard error.
  journal::warning("notice: " + text::replaceAll(cMsg, "\r\n", "\n  "));
  if (!bValid) return;
  // Its time still runs out: callers keep a "notice on screen" flag that must come down, or every
  // later notice would be swallowed.
  if (QCoreApplication::instance())
    QTimer::singleShot(nNoticeMs, QCoreApplication::instance(), [bValid] { bValid(); });
  else
    bValid();
}

bool THeadlessDesktop::MailWindow(const mail::MailWindowJob&) {
  return false;
}

bool THeadlessDesktop::CleanupOffer(const std::vector<sys::DirEntry>&, int) {
  return false;
}

void THeadlessDesktop::ConfigDialog() {}

Answer THeadlessDesktop::ErrorWindow(const ErrorDialogInfo&) {
  return Answer::Quit;
}

bool THeadlessDesktop::ReportPreview(const std::string&, const std::string&, const std::string&) {
  return true;  // nobody can read it here, and the save picker that follows answers Cancel
}

void THeadlessDesktop::OpenDocument(const std::string&) {}

void THeadlessDesktop::Navigate(const std::string&, const std::string&, std::function<void()> bOnClose) {
  if (bOnClose) bOnClose();
}

std::vector<std::string> THeadlessDesktop::WindowTitles() {
  return {};
}

bool THeadlessDesktop::NormalCopyRunning() {
  return false;
}

bool THeadlessDesktop::LoopRunning() {
  return false;
}

void THeadlessDesktop::Quit(int nCode) {
  std::exit(nCode);
}

void THeadlessDesktop::EndProgram() {
  QCoreApplication::quit();
}

TDesktop& desktop() {
  return *oCurrent;
}

void setDesktop(TDesktop* oDesktop) {
  oCurrent = oDesktop ? oDesktop : &oHeadless;
}

}  // namespace pw::desktop

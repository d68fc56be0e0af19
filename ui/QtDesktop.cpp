/*
 * Answers desktop calls with Qt windows, or passes them to the headless desktop where no user
 * could see one. The notice, mail, clean-up and document calls make that choice here, asking
 * QtPrompter::headless() afresh each time; the error and report windows leave it to their own
 * classes. Questions about the running program and the calls that end it go straight to
 * m_headless, so a shell derived from this class has to override them to give its own answers.
 */
#include "ui/QtDesktop.h"

#include "base/Sys.h"
#include "mail/Dispatch.h"
#include "ui/QtPrompter.h"
#include "ui/config/CleanupDlg.h"
#include "ui/config/ConfigDlg.h"
#include "ui/diag/BrowserDlg.h"
#include "ui/diag/ErrorDlg.h"
#include "ui/diag/ReportDlg.h"
#include "ui/mail/MailDlg.h"
#include "ui/tray/NoticeWnd.h"
#include "ui/tray/TrayIcon.h"
#include "watch/Scan.h"

namespace pw::ui {

bool QtDesktop::canShowWindows() {
  return !QtPrompter::headless();
}

void QtDesktop::tray(watch::TrayPicture icon) {
  // Returning here also keeps m_pictures empty until there is a tray icon to draw for.
  if (!trayIcon) return;  // no tray icon (yet): nothing to draw
  auto it = m_pictures.find(icon);
  if (it == m_pictures.end()) {
    // A value other than Suspend or Sending gets the "FileIcon" picture, stored under its own key.
    const char* name = icon == watch::TrayPicture::Suspend   ? "Suspend"
                       : icon == watch::TrayPicture::Sending ? "Sending"
                                                             : "FileIcon";
    it = m_pictures.emplace(icon, trayPicture(name)).first;
  }
  setTrayIcon(it->second);
}

void QtDesktop::notice(const std::string& msg, std::function<void()> onClick, std::function<bool()> onValid) {
  if (QtPrompter::headless()) return m_headless.notice(msg, std::move(onClick), std::move(onValid));
  trayNotice(msg, std::move(onClick), std::move(onValid));
}

bool QtDesktop::mailWindow(const mail::MailWindowJob& job) {
  if (QtPrompter::headless()) return m_headless.mailWindow(job);
  return mail::MailDialog::open(job);
}

bool QtDesktop::cleanupOffer(const std::vector<sys::DirEntry>& list, int days) {
  if (QtPrompter::headless()) return m_headless.cleanupOffer(list, days);
  watch::openCleanupDlg(list, days);
  // True means that the window was opened, not that files were deleted: the window is not modal,
  // and the user may still close it unused.
  return true;
}

void QtDesktop::configDialog() {
  watch::openConfigDialog();
}

desktop::Answer QtDesktop::errorWindow(const desktop::ErrorDialogInfo& info) {
  return diag::ErrorDialog::ask(info);  // says Quit on standard error without a display
}

bool QtDesktop::reportPreview(const std::string& title, const std::string& text, const std::string& file) {
  return diag::ReportDialog::showModal(title, text, file);  // goes straight on without a display
}

void QtDesktop::openDocument(const std::string& file) {
  if (QtPrompter::headless()) return m_headless.openDocument(file);  // nobody could read it
  sys::startProgram(file);
}

void QtDesktop::navigate(const std::string& url, const std::string& title, std::function<void()> onOnClose) {
  diag::showWebPage(url, title, std::move(onOnClose));
}

std::vector<std::string> QtDesktop::windowTitles() {
  return m_headless.windowTitles();
}

bool QtDesktop::normalCopyRunning() {
  return m_headless.normalCopyRunning();
}

bool QtDesktop::loopRunning() {
  return m_headless.loopRunning();
}

void QtDesktop::quit(int code) {
  m_headless.quit(code);
}

void QtDesktop::endProgram() {
  m_headless.endProgram();
}

}  // namespace pw::ui

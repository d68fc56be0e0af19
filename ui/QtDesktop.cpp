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

bool TQtDesktop::CanShowWindows() {
  return !TQtPrompter::headless();
}

void TQtDesktop::Tray(watch::TrayIcon eIcon) {
  if (!oTrayIcon) return;  // no tray icon (yet): nothing to draw
  auto it = mPictures.find(eIcon);
  if (it == mPictures.end()) {
    const char* cName = eIcon == watch::TrayIcon::Suspend   ? "Suspend"
                        : eIcon == watch::TrayIcon::Sending ? "Sending"
                                                            : "FileIcon";
    it = mPictures.emplace(eIcon, trayPicture(cName)).first;
  }
  QVRTRAY(it->second);
}

void TQtDesktop::Notice(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) {
  if (TQtPrompter::headless()) return oHeadless.Notice(cMsg, std::move(bClick), std::move(bValid));
  MSGTRAY(cMsg, std::move(bClick), std::move(bValid));
}

bool TQtDesktop::MailWindow(const mail::MailWindowJob& oJob) {
  if (TQtPrompter::headless()) return oHeadless.MailWindow(oJob);
  return mail::TMailDlg::Open(oJob);
}

bool TQtDesktop::CleanupOffer(const std::vector<sys::DirEntry>& aList, int nDays) {
  if (TQtPrompter::headless()) return oHeadless.CleanupOffer(aList, nDays);
  watch::openCleanupDlg(aList, nDays);
  return true;
}

void TQtDesktop::ConfigDialog() {
  watch::CONFDIAG();
}

desktop::Answer TQtDesktop::ErrorWindow(const desktop::ErrorDialogInfo& oInfo) {
  return diag::TErrorDlg::Ask(oInfo);  // says Quit on standard error without a display
}

bool TQtDesktop::ReportPreview(const std::string& cTitle, const std::string& cText, const std::string& cFile) {
  return diag::TReportDlg::Show(cTitle, cText, cFile);  // goes straight on without a display
}

void TQtDesktop::OpenDocument(const std::string& cFile) {
  if (TQtPrompter::headless()) return oHeadless.OpenDocument(cFile);  // nobody could read it
  sys::QVREXECUTE(cFile);
}

void TQtDesktop::Navigate(const std::string& cUrl, const std::string& cTitle, std::function<void()> bOnClose) {
  diag::IENAVIGATE(cUrl, cTitle, std::move(bOnClose));
}

std::vector<std::string> TQtDesktop::WindowTitles() {
  return oHeadless.WindowTitles();
}

bool TQtDesktop::NormalCopyRunning() {
  return oHeadless.NormalCopyRunning();
}

bool TQtDesktop::LoopRunning() {
  return oHeadless.LoopRunning();
}

void TQtDesktop::Quit(int nCode) {
  oHeadless.Quit(nCode);
}

void TQtDesktop::EndProgram() {
  oHeadless.EndProgram();
}

}  // namespace pw::ui

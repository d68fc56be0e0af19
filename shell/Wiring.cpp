// The one place that knows every desktop part: it installs each part's windows into the hooks
// through which the core and the other parts reach them.

#include "shell/Shell.h"

#include "ui/mail/MailDlg.h"
#include "mail/Notice.h"
#include "ui/tray/NoticeWnd.h"
#include "ui/QtPrompter.h"
#include "ui/tray/TrayIcon.h"
#include "watch/Archive.h"
#include "ui/config/CleanupDlg.h"
#include "ui/config/ConfigDlg.h"
#include "watch/Scan.h"
#include "watch/Send.h"

#include "config/Cfg.h"
#include "base/App.h"
#include "base/Sys.h"
#include "ui/diag/ErrorDlg.h"
#include "diag/ErrorLog.h"
#include "diag/Report.h"
#include "ui/diag/ReportDlg.h"
#include "ui/diag/BrowserDlg.h"
#include "diag/Update.h"

#include <QCoreApplication>
#include <QThread>

#include <unistd.h>

namespace pw::shell {

void wireDesktop() {
  // Tray icon and menu, notices, About and the start-up splash.
  bSetupTray = [] {
    if (oWndMain && oIconNormal) ui::SETUPTRAY(oWndMain, *oIconNormal);
  };
  bEndTray = ui::ENDTRAY;
  watch::bTray = [](watch::TrayIcon e) {
    QIcon* o = e == watch::TrayIcon::Suspend   ? oIconSuspend
               : e == watch::TrayIcon::Sending ? oIconSending
                                               : oIconNormal;
    if (o) ui::QVRTRAY(*o);
  };
  // Without a display the core's notice goes to standard error.
  if (!ui::TQtPrompter::headless())
    mail::bMsgTray = [](const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) {
      ui::MSGTRAY(cMsg, std::move(bClick), std::move(bValid));
    };

  // The mail window of jobs to be shown. Without a display a mail to be shown goes out unseen
  // (QVRSENDMAIL) or waits in the outbox, and says so.
  if (!ui::TQtPrompter::headless()) mail::bMailWindow = mail::TMailDlg::Open;

  // Archive clean-up and the mail test.
  // Without a display the offer goes to standard error and nothing is deleted.
  if (!ui::TQtPrompter::headless())
    watch::bBrwDelArchive = [](const std::vector<sys::DirEntry>& aList, int nDays) {
      watch::openCleanupDlg(aList, nDays);
    };

  // Configuration dialog and watch-row editor.
  watch::bConfDiag = [] { watch::CONFDIAG(); };

  // SMTP settings and the guided configuration.

  // Error handler and error log, support report and request.
  diag::bErrorDialog = diag::TErrorDlg::Ask;
  diag::bPreviewReport = diag::TReportDlg::Show;
  diag::bOpenDocument = [](const std::string& cFile) {
    if (!ui::TQtPrompter::headless()) sys::QVREXECUTE(cFile);  // nobody could read it without a display
  };
  diag::bWindowTitles = [] {
    std::vector<std::string> a;
    for (const TCopyRegistry::Copy& o : TCopyRegistry::List()) a.push_back(o.cTitle);
    return a;
  };
  diag::bNormalCopyRunning = [] {
    for (const TCopyRegistry::Copy& o : TCopyRegistry::List())
      if (o.nPid != static_cast<long>(::getpid()) && o.cTitle.compare(0, 15, "Postwarden rel.") == 0) return true;
    return false;
  };
  // A Retry needs the run's event loop: during start-up it ends the program like Quit.
  diag::bLoopRunning = [] { return oWndMain != nullptr && QThread::currentThread()->loopLevel() > 0; };
  diag::bQuitProgram = [](int nCode) {
    app::FINEPROG();  // temporary files, tray icon, window
    QCoreApplication::exit(nCode);
  };
  bCheckErrLog = diag::CHECKERRLOG;
  bSupportReport = [] { diag::SUPPORTREPORT(true); };

  // Update check and the manual window.
  bCheckUpdates = [](bool lAuto) { diag::CHECKUPDATES(lAuto); };
  watch::bUpdateCheck = [](bool lAuto) { diag::CHECKUPDATES(lAuto); };
  config::bPendingInstaller = [](const std::string& cExe, const std::string& cRest, long long nSize) {
    diag::DOWNEXEOK(cExe, cRest, nSize);
  };
  diag::bNavigate = diag::IENAVIGATE;
}

}  // namespace pw::shell

#include "shell/Shell.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Clock.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "diag/ErrorLog.h"
#include "diag/Report.h"
#include "diag/Update.h"
#include "ui/tray/AboutWnd.h"
#include "ui/mail/MailTest.h"
#include "ui/QtPrompter.h"
#include "ui/tray/TrayIcon.h"
#include "ui/config/WizardDlg.h"
#include "ui/config/ConfigDlg.h"
#include "watch/Outbox.h"
#include "watch/Scan.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace pw::shell {

using text::toQ;

namespace {

bool lQuitNow = false;      // FINEPROG ran before any window existed
bool lCloseFailed = false;  // CLOSE: a copy did not end

// Exit code of a copy that ends because another one runs on the same configuration file.
constexpr int nAlreadyRunning = 2;

// Something the user must learn at start-up: on standard error always, and in a box where there
// is a display (without one the box would only repeat the line on standard error).
void tellUser(const std::string& cText) {
  journal::error(cText);
  if (!ui::TQtPrompter::headless()) prompt::MSGALERT(cText, "Postwarden");
}

// Takes the lock of the configuration file for the normal run; false when another copy has it.
bool lockConfiguration() {
  oConfigLock = new TConfigLock;
  const std::string cIni = config::mainIniPath();
  std::string cHolder;
  if (oConfigLock->Acquire(cIni, &cHolder)) return true;
  delete oConfigLock;
  oConfigLock = nullptr;
  tellUser("Postwarden already runs on the configuration " + TConfigLock::keyOf(cIni) +
           (cHolder.empty() ? "" : " (" + cHolder + ")") +
           "; this copy ends. Two copies on one configuration would mail every file twice.");
  return false;
}

// Creates the run's window (the normal one or a mode's), registers it among the running copies
// and puts it into oWndMain. It is never shown.
void makeWindow(const std::string& cTitle) {
  oWndMain = new TMainWindow(cTitle);
  oWndMain->bValid = [] {
    app::DELTEMPFILES();
    ui::ENDTRAY();
    return true;
  };
  if (!oRegistry) oRegistry = new TCopyRegistry;
  oRegistry->Register(cTitle, [] { FINEPROG(); });
}

// A one-shot mode: its window, then its work from the event loop once the window exists.
int runMode(const std::string& cTitle, int nDelayMs, std::function<void()> bWork) {
  makeWindow(cTitle);
  QTimer::singleShot(nDelayMs, oWndMain, std::move(bWork));
  return QApplication::exec();
}

void scanTick() {
  if (watch::updateCheckDue()) diag::CHECKUPDATES(true);
  watch::CHECKFILE();
}

// The SENDNOW word: the running copy sends every waiting mail at once; without one, the mails are
// marked to go at the next start.
int sendNow() {
  int nAsked = 0;
  for (const TCopyRegistry::Copy& o : TCopyRegistry::List()) {
    if (o.cTitle.compare(0, 15, "Postwarden rel.") != 0) continue;
    if (TCopyRegistry::RequestSendNow(o)) ++nAsked;
  }
  if (nAsked > 0) {
    std::printf("Asked the running copy to send every waiting mail now.\n");
    return 0;
  }
  const size_t n = watch::TOutbox::ReleaseFolder(watch::programOutboxFolder());
  std::printf("No copy is running: %zu waiting %s at the next start.\n", n, n == 1 ? "mail goes" : "mails go");
  return 0;
}

// The STATUS word: the running copy's state as JSON on standard output, exit 0; exit 3 when no copy
// runs (what a monitoring check looks for). Where several copies run, the one on this
// configuration answers; failing that, the first that does.
constexpr int nNoCopy = 3;

int statusWord() {
  const std::string cMine = TConfigLock::keyOf(config::mainIniPath());
  std::string cFirst;
  for (const TCopyRegistry::Copy& o : TCopyRegistry::List()) {
    if (o.cTitle.compare(0, 15, "Postwarden rel.") != 0) continue;
    const std::string c = TCopyRegistry::requestStatus(o);
    if (c.empty()) continue;
    const QJsonObject oState = QJsonDocument::fromJson(QByteArray::fromStdString(c)).object();
    if (text::fromQ(oState.value(QStringLiteral("configuration")).toString()) == cMine) {
      std::printf("%s\n", c.c_str());
      return 0;
    }
    if (cFirst.empty()) cFirst = c;
  }
  if (!cFirst.empty()) {
    std::printf("%s\n", cFirst.c_str());
    return 0;
  }
  std::printf("{\"running\":false}\n");
  journal::error("status: no copy of Postwarden is running");
  return nNoCopy;
}

// The words of the desktop entry's actions: the running copy opens the window; without one, or when
// it refuses, the user is told (standard error, and a box where there is a display).
int askRunningCopy(Mode eMode) {
  const char* cWindow = eMode == Mode::Configure  ? "CONFIGURE"
                        : eMode == Mode::Wizard   ? "WIZARD"
                        : eMode == Mode::MailTest ? "MAILTEST"
                                                  : "ABOUT";
  bool lAnswered = false;
  bool lDone = false;
  for (const TCopyRegistry::Copy& o : TCopyRegistry::List()) {
    if (o.cTitle.compare(0, 15, "Postwarden rel.") != 0) continue;
    const TCopyRegistry::Answer e = TCopyRegistry::RequestOpen(o, cWindow);
    lAnswered |= e != TCopyRegistry::Answer::None;
    lDone |= e == TCopyRegistry::Answer::Done;
  }
  if (lDone) return 0;
  tellUser(config::LOADMESS(lAnswered ? 195 : 194));
  return 1;
}

// What another process may open in this copy. The configuration stays closed to a copy started with
// NOMENU, as its menu is. A window already waiting for an answer is brought forward instead of a
// second one stacked on it.
bool openAsked(const std::string& cWindow) {
  const bool lNoMenu = text::startsWithNoCase(app::cArg, "NOMENU");
  if (lNoMenu && (cWindow == "CONFIGURE" || cWindow == "WIZARD")) return false;
  QTimer::singleShot(0, oWndMain, [cWindow] {
    if (QWidget* oModal = QApplication::activeModalWidget()) {
      oModal->raise();
      oModal->activateWindow();
      return;
    }
    if (cWindow == "CONFIGURE")
      watch::CONFDIAG();
    else if (cWindow == "WIZARD")
      ui::CONFWIZARD();
    else if (cWindow == "MAILTEST")
      ui::MAILTEST();
    else if (cWindow == "ABOUT")
      ui::QVRLOGO("LogSShot", 0);
  });
  return true;
}

}  // namespace

Mode modeOf(const std::string& cArg) {
  const std::string c = text::upper(cArg);
  if (c.empty()) return Mode::Normal;
  if (text::startsWith(c, "CLOSE")) return Mode::Close;
  if (text::startsWith(c, "CHECK")) return Mode::Check;
  if (text::startsWith(c, "UNINSTALL")) return Mode::Uninstall;
  if (text::startsWith(c, "REPORT")) return Mode::Report;
  if (text::startsWith(c, "OUTBOX")) return Mode::Outbox;
  if (text::startsWith(c, "SENDNOW")) return Mode::SendNow;
  if (text::startsWith(c, "STATUS")) return Mode::Status;
  if (text::startsWith(c, "CONFIGURE")) return Mode::Configure;
  if (text::startsWith(c, "WIZARD")) return Mode::Wizard;
  if (text::startsWith(c, "MAILTEST")) return Mode::MailTest;
  if (text::startsWith(c, "ABOUT")) return Mode::About;
  return Mode::Normal;
}

TMainWindow::TMainWindow(const std::string& cTitle) {
  setWindowTitle(toQ(cTitle));
  setAttribute(Qt::WA_DontShowOnScreen);
}

void TMainWindow::closeEvent(QCloseEvent* oEvent) {
  if (!bValid || bValid())
    oEvent->accept();
  else
    oEvent->ignore();
}

namespace {
int aSignalPipe[2] = {-1, -1};

void onSignal(int nSignal) {
  const char c = static_cast<char>(nSignal);
  [[maybe_unused]] ssize_t n = ::write(aSignalPipe[1], &c, 1);  // async-signal-safe: only a write
}
}  // namespace

void catchTermination() {
  if (::pipe2(aSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* oNotifier = new QSocketNotifier(aSignalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(oNotifier, &QSocketNotifier::activated, oNotifier, [] {
    bool lEnd = false;
    bool lReload = false;
    char c;
    while (::read(aSignalPipe[0], &c, 1) > 0) (c == SIGHUP && normalRunUp() ? lReload : lEnd) = true;
    if (lEnd)
      FINEPROG();
    else if (lReload)
      reloadConfiguration();
  });
  struct sigaction oAction {};
  oAction.sa_handler = onSignal;
  ::sigemptyset(&oAction.sa_mask);
  oAction.sa_flags = SA_RESTART;
  for (int nSig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(nSig, &oAction, nullptr);
}

void EXITAPP() {
  if (oWndMain) FINEPROG();
  // Windows that live on by themselves (the splash, About, notices, the clean-up list) may still be
  // open when the program ends: they go before the application does. Dialogs with a parent go with it.
  QList<QPointer<QWidget>> aWindows;
  for (QWidget* o : QApplication::topLevelWidgets()) aWindows.append(o);
  for (const QPointer<QWidget>& o : aWindows)
    if (o && !o->parent()) delete o.data();
  watch::resetOutbox("");
  if (oRegistry) {
    oRegistry->Unregister();
    delete oRegistry;
    oRegistry = nullptr;
  }
  delete oIconNormal;
  oIconNormal = nullptr;
  delete oConfigLock;  // the lock goes with it
  oConfigLock = nullptr;
}

int MAIN(const std::string& cArgIn) {
  app::cArg = cArgIn;
  const Mode eMode = modeOf(cArgIn);

  // CLOSE runs before folders, catalogue and configuration are looked at.
  if (eMode == Mode::Close) {
    const int nResult = runMode("Close Postwarden...", 0, [] {
      lCloseFailed = !CLOSEPWAALL();
      FINEPROG();
    });
    if (lCloseFailed) journal::error("close: a running copy did not end");
    return lCloseFailed ? 1 : nResult;
  }

  app::cCurDir = sys::QVRCURPATH();
  app::cIniDir = sys::fileExists(sys::findNoCase(app::cCurDir, config::kIniName)) ? app::cCurDir : sys::configDir();

  // The outbox words need neither catalogue nor configuration: only which configuration it is.
  if (eMode == Mode::Outbox) {
    std::fputs(watch::TOutbox::Describe(watch::TOutbox::ReadFolder(watch::programOutboxFolder())).c_str(), stdout);
    return 0;
  }
  if (eMode == Mode::SendNow) return sendNow();
  if (eMode == Mode::Status) return statusWord();
  // One normal copy per configuration file, before it reads anything; the words above and the
  // other modes run beside it.
  if (eMode == Mode::Normal && !lockConfiguration()) return nAlreadyRunning;
  app::cMsgDir = sys::fileExists(sys::findNoCase(app::cCurDir, "messages.dat")) ? app::cCurDir : sys::programDataDir();

  std::string cWhy;
  const config::CatalogueState eCatalogue = config::checkCatalogue("messages.dat", &cWhy);
  if (eCatalogue == config::CatalogueState::Missing) {
    prompt::MSGSTOP("MESSAGES.DAT: File not found or corrupted", "Postwarden");
    return 1;
  }
  if (eCatalogue == config::CatalogueState::Damaged) {
    // Texts from a damaged catalogue may stand under the wrong numbers; English is better than that.
    config::lBuiltInTexts = true;
    tellUser("the message catalogue " + sys::findNoCase(app::cMsgDir, "messages.dat") + " is damaged: " + cWhy +
             ". The built-in English texts are used until a language is chosen again.");
  }
  // The desktop entry's words need the catalogue (for what they may have to say), nothing more.
  if (eMode == Mode::Configure || eMode == Mode::Wizard || eMode == Mode::MailTest || eMode == Mode::About)
    return askRunningCopy(eMode);
  app::aLanguages = config::LANGUAGES();
  config::LOADCFG();
  // A downloaded installer the last run left waiting is checked (and maybe started) now.
  if (const auto o = config::takePendingInstaller()) diag::startPending(*o);
  // The default archive and the example watched folder live in the program data folder; an
  // installer would have made them, so the first start does.
  for (const char* cSub : {"Sent", "Inbox"}) QDir().mkpath(toQ(sys::programDataDir() + cSub));

  switch (eMode) {
    case Mode::Check:
      return runMode("Postwarden Check", 100, STARTCK2);
    case Mode::Uninstall:
      return runMode("Postwarden Uninstall rel. " + app::cVersion, 100, UNINSPR2);
    case Mode::Report:
      return runMode(config::LOADMESS(164), 0, [] {
        diag::SUPPORTREPORT(true);
        FINEPROG();
      });
    default:
      break;
  }

  if (!diag::CHECKERRLOG() || lQuitNow) return 0;
  if (config::nDelayStartup > 0) app::SLEEP(config::nDelayStartup * 1000.0);

  oIconNormal = new QIcon(ui::trayPicture("FileIcon"));
  makeWindow("Postwarden rel. " + app::cVersion);
  oWndMain->setWindowIcon(*oIconNormal);
  app::oTimer = new QTimer(oWndMain);
  // A negative interval is not guarded by the loader; the shortest interval is 100 ms.
  app::oTimer->setInterval(static_cast<int>(std::clamp(config::nTimerMs, 100.0, 2147483647.0)));
  QObject::connect(app::oTimer, &QTimer::timeout, oWndMain, scanTick);
  app::oTimer->start();
  // The folder watch begins with the timer, so a file dropped before the first tick is heard too.
  watch::syncWatch();
  // The mails the last run left in the outbox go first.
  oRegistry->bSendNow = [] { watch::outbox().SendNow(); };
  oRegistry->bOpen = openAsked;
  oRegistry->bStatus = statusJson;
  QTimer::singleShot(0, oWndMain, [] {
    watch::outbox().Resume();
    // Configuration loaded, outbox resumed, watch begun: the copy is up.
    if (!app::lEnding) serviceStarted();
  });
  QTimer::singleShot(0, oWndMain, [] {
    if (oWndMain && oIconNormal) ui::SETUPTRAY(oWndMain, *oIconNormal);
  });
  if (lQuitNow) return 0;
  return QApplication::exec();
}

void FINEPROG() {
  app::lEnding = true;
  serviceStopping();
  // Whatever is in flight stops now; its mails stay in the outbox for the next start.
  watch::stopOutbox();
  if (!oWndMain) {
    lQuitNow = true;
    QCoreApplication::exit(0);
    return;
  }
  TMainWindow* o = oWndMain;
  oWndMain = nullptr;
  app::oTimer = nullptr;  // owned by the window
  o->close();
  o->deleteLater();
  QCoreApplication::exit(0);
}

void FINEPRGSEC(double nSeconds) {
  if (nSeconds <= 0 || !oWndMain) {
    FINEPROG();
    return;
  }
  QTimer::singleShot(static_cast<int>(nSeconds * 1000), oWndMain, FINEPROG);
}

bool CLOSEPWAALL() {
  const long nSelf = static_cast<long>(::getpid());
  const auto others = [nSelf] {
    std::vector<TCopyRegistry::Copy> a = TCopyRegistry::List();
    std::erase_if(a, [nSelf](const TCopyRegistry::Copy& o) {
      return o.nPid == nSelf || o.cTitle.compare(0, 15, "Postwarden rel.") != 0;
    });
    return a;
  };
  // Each copy is asked once: one that has answered may still be ending, and asking it again would
  // wait for an answer it will never give.
  std::set<long> mAsked;
  for (int i = 0; i < 20; ++i) {
    bool lNew = false;
    for (const TCopyRegistry::Copy& o : others()) {
      if (!mAsked.insert(o.nPid).second) continue;
      lNew = true;
      TCopyRegistry::RequestClose(o);
    }
    if (!lNew) break;
  }
  // Done as soon as every copy asked has ended; a copy that never does is given a few seconds.
  const int64_t nEnd = clk::monoNs() + 10'000'000'000LL;
  while (!others().empty() && clk::monoNs() < nEnd) {
    QEventLoop oLoop;
    QTimer::singleShot(50, &oLoop, &QEventLoop::quit);
    oLoop.exec();
  }
  return others().empty();
}

void STARTCK2() {
  prompt::MSGINFO("Please Connect to the Internet, then click 'Ok'", "Postwarden Check");
  diag::CHECKUPDATES(false);
  FINEPRGSEC(180);
}

void UNINSPR2() {
  CLOSEPWAALL();
  FINEPRGSEC(0);
}

}  // namespace pw::shell

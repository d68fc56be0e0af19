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

bool quitNow = false;      // requestQuit ran before any window existed
bool closeFailed = false;  // CLOSE: a copy did not end

// Exit code of a copy that ends because another one runs on the same configuration file.
constexpr int alreadyRunning = 2;

// Something the user must learn at start-up: on standard error always, and in a box where there
// is a display (without one the box would only repeat the line on standard error).
void tellUser(const std::string& text) {
  journal::error(text);
  if (!ui::QtPrompter::headless()) prompt::warning(text, "Postwarden");
}

// Takes the lock of the configuration file for the normal run; false when another copy has it.
bool lockConfiguration() {
  configLock = new ConfigLock;
  const std::string ini = config::mainIniPath();
  std::string holder;
  if (configLock->acquire(ini, &holder)) return true;
  delete configLock;
  configLock = nullptr;
  tellUser("Postwarden already runs on the configuration " + ConfigLock::keyOf(ini) +
           (holder.empty() ? "" : " (" + holder + ")") +
           "; this copy ends. Two copies on one configuration would mail every file twice.");
  return false;
}

// Creates the run's window (the normal one or a mode's), registers it among the running copies
// and puts it into wndMain. It is never shown.
void makeWindow(const std::string& title) {
  wndMain = new MainWindow(title);
  wndMain->m_onValid = [] {
    app::deleteTempFiles();
    ui::removeTray();
    return true;
  };
  if (!registry) registry = new CopyRegistry;
  registry->registerValue(title, [] { requestQuit(); });
}

// A one-shot mode: its window, then its work from the event loop once the window exists.
int runMode(const std::string& title, int delayMs, std::function<void()> onWork) {
  makeWindow(title);
  QTimer::singleShot(delayMs, wndMain, std::move(onWork));
  return QApplication::exec();
}

void scanTick() {
  if (watch::updateCheckDue()) diag::checkForUpdates(true);
  watch::scanAll();
}

// The SENDNOW word: the running copy sends every waiting mail at once; without one, the mails are
// marked to go at the next start.
int sendNow() {
  int asked = 0;
  for (const CopyRegistry::Copy& o : CopyRegistry::list()) {
    if (o.title.compare(0, 15, "Postwarden rel.") != 0) continue;
    if (CopyRegistry::requestSendNow(o)) ++asked;
  }
  if (asked > 0) {
    std::printf("Asked the running copy to send every waiting mail now.\n");
    return 0;
  }
  const size_t n = watch::Outbox::releaseFolder(watch::programOutboxFolder());
  std::printf("No copy is running: %zu waiting %s at the next start.\n", n, n == 1 ? "mail goes" : "mails go");
  return 0;
}

// The STATUS word: the running copy's state as JSON on standard output, exit 0; exit 3 when no copy
// runs (what a monitoring check looks for). Where several copies run, the one on this
// configuration answers; failing that, the first that does.
constexpr int noCopy = 3;

int statusWord() {
  const std::string mine = ConfigLock::keyOf(config::mainIniPath());
  std::string first;
  for (const CopyRegistry::Copy& o : CopyRegistry::list()) {
    if (o.title.compare(0, 15, "Postwarden rel.") != 0) continue;
    const std::string c = CopyRegistry::requestStatus(o);
    if (c.empty()) continue;
    const QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(c)).object();
    if (text::fromQ(state.value(QStringLiteral("configuration")).toString()) == mine) {
      std::printf("%s\n", c.c_str());
      return 0;
    }
    if (first.empty()) first = c;
  }
  if (!first.empty()) {
    std::printf("%s\n", first.c_str());
    return 0;
  }
  std::printf("{\"running\":false}\n");
  journal::error("status: no copy of Postwarden is running");
  return noCopy;
}

// The words of the desktop entry's actions: the running copy opens the window; without one, or when
// it refuses, the user is told (standard error, and a box where there is a display).
int askRunningCopy(Mode mode) {
  const char* window = mode == Mode::Configure  ? "CONFIGURE"
                       : mode == Mode::Wizard   ? "WIZARD"
                       : mode == Mode::MailTest ? "MAILTEST"
                                                : "ABOUT";
  bool answered = false;
  bool done = false;
  for (const CopyRegistry::Copy& o : CopyRegistry::list()) {
    if (o.title.compare(0, 15, "Postwarden rel.") != 0) continue;
    const CopyRegistry::Answer e = CopyRegistry::requestOpen(o, window);
    answered |= e != CopyRegistry::Answer::None;
    done |= e == CopyRegistry::Answer::Done;
  }
  if (done) return 0;
  tellUser(config::msg(answered ? config::Msg::StartedWithNoMenu : config::Msg::NoRunningCopy));
  return 1;
}

// What another process may open in this copy. The configuration stays closed to a copy started with
// NOMENU, as its menu is. A window already waiting for an answer is brought forward instead of a
// second one stacked on it.
bool openAsked(const std::string& window) {
  const bool noMenu = text::startsWithNoCase(app::arg, "NOMENU");
  if (noMenu && (window == "CONFIGURE" || window == "WIZARD")) return false;
  QTimer::singleShot(0, wndMain, [window] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      modal->raise();
      modal->activateWindow();
      return;
    }
    if (window == "CONFIGURE")
      watch::openConfigDialog();
    else if (window == "WIZARD")
      ui::runWizard();
    else if (window == "MAILTEST")
      ui::runMailTest();
    else if (window == "ABOUT")
      ui::showSplash("LogSShot", 0);
  });
  return true;
}

}  // namespace

Mode modeOf(const std::string& arg) {
  const std::string c = text::upper(arg);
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

MainWindow::MainWindow(const std::string& title) {
  setWindowTitle(toQ(title));
  setAttribute(Qt::WA_DontShowOnScreen);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!m_onValid || m_onValid())
    event->accept();
  else
    event->ignore();
}

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  const char c = static_cast<char>(signal);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);  // async-signal-safe: only a write
}
}  // namespace

void catchTermination() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    bool end = false;
    bool reload = false;
    char c;
    while (::read(signalPipe[0], &c, 1) > 0) (c == SIGHUP && normalRunUp() ? reload : end) = true;
    if (end)
      requestQuit();
    else if (reload)
      reloadConfiguration();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void cleanUpAtExit() {
  if (wndMain) requestQuit();
  // Windows that live on by themselves (the splash, About, notices, the clean-up list) may still be
  // open when the program ends: they go before the application does. Dialogs with a parent go with it.
  QList<QPointer<QWidget>> windows;
  for (QWidget* o : QApplication::topLevelWidgets()) windows.append(o);
  for (const QPointer<QWidget>& o : windows)
    if (o && !o->parent()) delete o.data();
  watch::resetOutbox("");
  if (registry) {
    registry->unregister();
    delete registry;
    registry = nullptr;
  }
  delete iconNormal;
  iconNormal = nullptr;
  delete configLock;  // the lock goes with it
  configLock = nullptr;
}

int run(const std::string& argIn) {
  app::arg = argIn;
  const Mode mode = modeOf(argIn);

  // CLOSE runs before folders, catalogue and configuration are looked at.
  if (mode == Mode::Close) {
    const int result = runMode("Close Postwarden...", 0, [] {
      closeFailed = !closeOtherCopies();
      requestQuit();
    });
    if (closeFailed) journal::error("close: a running copy did not end");
    return closeFailed ? 1 : result;
  }

  app::curDir = sys::currentFolder();
  app::iniDir = sys::fileExists(sys::findNoCase(app::curDir, config::kIniName)) ? app::curDir : sys::configDir();

  // The outbox words need neither catalogue nor configuration: only which configuration it is.
  if (mode == Mode::Outbox) {
    std::fputs(watch::Outbox::describe(watch::Outbox::readFolder(watch::programOutboxFolder())).c_str(), stdout);
    return 0;
  }
  if (mode == Mode::SendNow) return sendNow();
  if (mode == Mode::Status) return statusWord();
  // One normal copy per configuration file, before it reads anything; the words above and the
  // other modes run beside it.
  if (mode == Mode::Normal && !lockConfiguration()) return alreadyRunning;
  app::msgDir = sys::fileExists(sys::findNoCase(app::curDir, "messages.dat")) ? app::curDir : sys::programDataDir();

  std::string why;
  const config::CatalogueState catalogue = config::checkCatalogue("messages.dat", &why);
  if (catalogue == config::CatalogueState::Missing) {
    prompt::critical("MESSAGES.DAT: File not found or corrupted", "Postwarden");
    return 1;
  }
  if (catalogue == config::CatalogueState::Damaged) {
    // Texts from a damaged catalogue may stand under the wrong numbers; English is better than that.
    config::builtInTexts = true;
    tellUser("the message catalogue " + sys::findNoCase(app::msgDir, "messages.dat") + " is damaged: " + why +
             ". The built-in English texts are used until a language is chosen again.");
  }
  // The desktop entry's words need the catalogue (for what they may have to say), nothing more.
  if (mode == Mode::Configure || mode == Mode::Wizard || mode == Mode::MailTest || mode == Mode::About)
    return askRunningCopy(mode);
  app::languages = config::availableLanguages();
  config::loadConfig();
  // A downloaded installer the last run left waiting is checked (and maybe started) now.
  if (const auto o = config::takePendingInstaller()) diag::startPending(*o);
  // The default archive and the example watched folder live in the program data folder; an
  // installer would have made them, so the first start does.
  for (const char* sub : {"Sent", "Inbox"}) QDir().mkpath(toQ(sys::programDataDir() + sub));

  switch (mode) {
    case Mode::Check:
      return runMode("Postwarden Check", 100, runCheck);
    case Mode::Uninstall:
      return runMode("Postwarden Uninstall rel. " + app::version, 100, runUninstall);
    case Mode::Report:
      return runMode(config::msg(config::Msg::CreateSupportReport), 0, [] {
        diag::sendSupportReport(true);
        requestQuit();
      });
    default:
      break;
  }

  if (!diag::checkErrorLog() || quitNow) return 0;
  if (config::delayStartup > 0) app::sleepMs(config::delayStartup * 1000.0);

  iconNormal = new QIcon(ui::trayPicture("FileIcon"));
  makeWindow("Postwarden rel. " + app::version);
  wndMain->setWindowIcon(*iconNormal);
  app::timer = new QTimer(wndMain);
  // A negative interval is not guarded by the loader; the shortest interval is 100 ms.
  app::timer->setInterval(static_cast<int>(std::clamp(config::timerMs, 100.0, 2147483647.0)));
  QObject::connect(app::timer, &QTimer::timeout, wndMain, scanTick);
  app::timer->start();
  // The folder watch begins with the timer, so a file dropped before the first tick is heard too.
  watch::syncWatch();
  // The mails the last run left in the outbox go first.
  registry->m_onSendNow = [] { watch::outbox().sendNow(); };
  registry->m_onOpen = openAsked;
  registry->m_onStatus = statusJson;
  QTimer::singleShot(0, wndMain, [] {
    watch::outbox().resume();
    // Configuration loaded, outbox resumed, watch begun: the copy is up.
    if (!app::ending) serviceStarted();
  });
  QTimer::singleShot(0, wndMain, [] {
    if (wndMain && iconNormal) ui::setUpTray(wndMain, *iconNormal);
  });
  if (quitNow) return 0;
  return QApplication::exec();
}

void requestQuit() {
  app::ending = true;
  serviceStopping();
  // Whatever is in flight stops now; its mails stay in the outbox for the next start.
  watch::stopOutbox();
  if (!wndMain) {
    quitNow = true;
    QCoreApplication::exit(0);
    return;
  }
  MainWindow* o = wndMain;
  wndMain = nullptr;
  app::timer = nullptr;  // owned by the window
  o->close();
  o->deleteLater();
  QCoreApplication::exit(0);
}

void quitAfter(double seconds) {
  if (seconds <= 0 || !wndMain) {
    requestQuit();
    return;
  }
  QTimer::singleShot(static_cast<int>(seconds * 1000), wndMain, requestQuit);
}

bool closeOtherCopies() {
  const long self = static_cast<long>(::getpid());
  const auto others = [self] {
    std::vector<CopyRegistry::Copy> a = CopyRegistry::list();
    std::erase_if(a, [self](const CopyRegistry::Copy& o) {
      return o.pid == self || o.title.compare(0, 15, "Postwarden rel.") != 0;
    });
    return a;
  };
  // Each copy is asked once: one that has answered may still be ending, and asking it again would
  // wait for an answer it will never give.
  std::set<long> asked;
  for (int i = 0; i < 20; ++i) {
    bool newValue = false;
    for (const CopyRegistry::Copy& o : others()) {
      if (!asked.insert(o.pid).second) continue;
      newValue = true;
      CopyRegistry::requestClose(o);
    }
    if (!newValue) break;
  }
  // Done as soon as every copy asked has ended; a copy that never does is given a few seconds.
  const int64_t end = clk::monoNs() + 10'000'000'000LL;
  while (!others().empty() && clk::monoNs() < end) {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return others().empty();
}

void runCheck() {
  prompt::information("Please Connect to the Internet, then click 'Ok'", "Postwarden Check");
  diag::checkForUpdates(false);
  quitAfter(180);
}

void runUninstall() {
  closeOtherCopies();
  quitAfter(0);
}

}  // namespace pw::shell

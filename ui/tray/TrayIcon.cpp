#include "ui/tray/TrayIcon.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "diag/Report.h"
#include "ui/diag/BrowserDlg.h"
#include "diag/Update.h"
#include "ui/tray/AboutWnd.h"
#include "ui/mail/MailTest.h"
#include "ui/tray/NoticeWnd.h"
#include "ui/QtPrompter.h"
#include "ui/config/WizardDlg.h"
#include "watch/Archive.h"
#include "ui/config/ConfigDlg.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <cstdio>

namespace pw::ui {

using text::fromQ;
using text::toQ;

namespace {

bool menuOpen = false;         // a tray menu is being shown
bool host = false;             // a tray host was there at the last look
bool everShown = false;        // the icon has been in a tray once (its balloon with it)
bool noTrayTold = false;       // the notice about a missing tray was shown
QPointer<QTimer> hostTimer;    // looks for a tray host that comes or goes
QPointer<QTimer> remakeTimer;  // the icon made anew after the desktop lost it
QIcon iconToRemake;

bool hostNow() {
  return trayHostHook ? trayHostHook() : QSystemTrayIcon::isSystemTrayAvailable();
}

// No display at all: no tray can ever come, so nothing waits or looks for one.
bool noDisplay() {
  return !trayHostHook && QtPrompter::headless();
}

void leftClick(int, int) {
  showSplash("LogSShot", 0);
}

void rightClick(int row, int col) {
  showTrayMenu(row, col, trayIcon);
}

// The icon removed and added again (without the balloon once it has been seen), as the desktop
// sees a new program's icon: the way back after the panel was restarted or came after us.
void remakeIcon(QIcon icon) {  // a copy: the old icon object goes first
  if (!trayIcon) return;
  QWidget* wnd = trayIcon->m_wnd;
  if (!wnd) return;
  trayIcon->end();
  delete trayIcon;
  trayIcon = new TrayIcon(wnd, icon, "", leftClick, rightClick, {}, {}, {}, {},
                          everShown ? "" : config::msg(config::Msg::RightClickTrayIcon));
}

// How to reach a program whose icon nobody can see: the desktop entry's actions and the words.
std::string noTrayText() {
  return config::msg(config::Msg::NoTrayIcon) + "\r\n" + config::msg(config::Msg::NoNotificationArea) + " " +
         config::msg(config::Msg::ReachFromMenu);
}

void tellNoTray() {
  if (noTrayTold) return;
  noTrayTold = true;
  const std::string msg = noTrayText();
  if (noTrayNoticeHook)
    noTrayNoticeHook(msg);
  else if (QtPrompter::headless())
    journal::warning(text::replaceAll(msg, "\r\n", "\n  "));
  else
    trayNotice(msg, {}, {}, "", 20, "MsgTray", 380, 170, 50);
}

// Looks for a tray host every trayPollMs: one that appears (a panel started after us, or
// restarted) gets the icon at once. Without a display there is nothing to look for.
void watchTrayHost(QWidget* wnd) {
  if (hostTimer || noDisplay()) return;
  hostTimer = new QTimer(wnd);
  QObject::connect(hostTimer, &QTimer::timeout, hostTimer, [] {
    const bool now = hostNow();
    const bool came = now && !host;
    host = now;
    if (came && trayIcon) remakeIcon(trayIcon->m_icon);
  });
  hostTimer->start(trayPollMs);
}

QAction* addEntry(QMenu* menu, const std::string& text, const char* name, TrayMenu& owner,
                  std::function<void()> onAction) {
  // A "&" in a language or file name is a character, not a mnemonic.
  QAction* o = menu->addAction(toQ(text::replaceAll(text, "&", "&&")));
  o->setObjectName(QLatin1String(name));
  QObject::connect(o, &QAction::triggered, menu, [&owner, bAction = std::move(onAction)] { owner.onChosen = bAction; });
  return o;
}

QMenu* addSubmenu(QMenu* menu, int msg, const char* name) {
  QMenu* o = menu->addMenu(toQ(text::replaceAll(config::msg(msg), "&", "&&")));
  o->setObjectName(QLatin1String(name));
  o->menuAction()->setObjectName(QLatin1String(name));
  return o;
}

// The first "man*.htm" of the program folder, by name; "" when there is none.
std::string findManual() {
  std::vector<sys::DirEntry> a = sys::listFiles(app::msgDir + "man*.htm");
  if (a.empty()) return "";
  std::vector<std::string> names;
  for (const sys::DirEntry& o : a) names.push_back(sys::fileNameOf(o.name));
  return *std::min_element(names.begin(), names.end());
}

// "manual.htm" is shown as "Manual": without its last four characters, first letter upper case.
std::string manualEntry(const std::string& file) {
  QString c = toQ(file.substr(0, file.size() - 4)).toLower();
  if (!c.isEmpty()) c[0] = c[0].toUpper();
  return fromQ(c);
}

}  // namespace

// ---- TrayIcon ----

TrayIcon::TrayIcon(QWidget* owner, const QIcon& iconIn, const std::string& captionIn, bMouseFn onLClickedIn,
                   bMouseFn onRClickedIn, bMouseFn onMMovedIn, bMouseFn onLDblClickIn, bMouseFn onLButtonUpIn,
                   bMouseFn onRButtonUpIn, const std::string& balloonIn)
    : m_wnd(owner) {
  m_tray = new QSystemTrayIcon(this);
  // The owner lends what is left empty: its icon and its title.
  QIcon iconToUse = iconIn;
  std::string captionToUse = captionIn;
  if (m_wnd) {
    if (iconToUse.isNull()) iconToUse = m_wnd->windowIcon();
    if (captionToUse.empty()) captionToUse = fromQ(m_wnd->windowTitle());
  }
  m_balloon = balloonIn;
  refresh(iconToUse, captionToUse, true);
  m_onLClicked = std::move(onLClickedIn);
  m_onRClicked = std::move(onRClickedIn);
  m_onMMoved = std::move(onMMovedIn);
  m_onLDblClick = std::move(onLDblClickIn);
  m_onLButtonUp = std::move(onLButtonUpIn);
  m_onRButtonUp = std::move(onRButtonUpIn);
  QObject::connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason e) {
    switch (e) {
      case QSystemTrayIcon::Trigger:
        command(1, 513);
        break;
      case QSystemTrayIcon::Context:
        command(1, 516);
        break;
      case QSystemTrayIcon::DoubleClick:
        command(1, 515);
        break;
      default:
        break;
    }
  });
}

TrayIcon::~TrayIcon() {
  end();
}

void TrayIcon::refresh(const QIcon& iconIn, const std::string& captionIn, bool add) {
  if (!iconIn.isNull()) m_icon = iconIn;
  if (!captionIn.empty()) m_caption = captionIn;
  if (!m_tray) {
    m_success = false;
    return;
  }
  m_tray->setIcon(m_icon);
  m_tray->setToolTip(toQ(m_caption));
  if (add) {
    host = hostNow();
    m_tray->show();
  }
  m_success = host && m_tray->isVisible();
  if (add && m_success) {
    // A moment after the icon is in the panel, so the balloon points at where it landed.
    if (!m_balloon.empty())
      QTimer::singleShot(800, m_tray, [o = m_tray, cTitle = toQ(m_caption), cText = toQ(m_balloon)] {
        o->showMessage(cTitle, cText, QSystemTrayIcon::Information);
      });
    everShown = true;
  }
}

void TrayIcon::command(int, int lParam) {
  const QPoint pos = QCursor::pos();
  const bMouseFn* b = nullptr;
  switch (lParam) {
    case 513:
      b = &m_onLClicked;
      break;
    case 516:
      b = &m_onRClicked;
      break;
    case 512:
      b = &m_onMMoved;
      break;
    case 515:
      b = &m_onLDblClick;
      break;
    case 514:
      b = &m_onLButtonUp;
      break;
    case 517:
      b = &m_onRButtonUp;
      break;
    default:
      return;
  }
  if (*b) (*b)(pos.y(), pos.x());
}

bool TrayIcon::end() {
  if (m_tray) {
    m_tray->hide();
    delete m_tray;
    m_tray = nullptr;
  }
  m_success = false;
  return true;
}

// ---- program functions ----

QIcon trayPicture(const std::string& name) {
  QIcon o;
  for (const int n : {16, 22, 24, 32, 48, 64})
    o.addFile(QStringLiteral(":/icons/%1-%2.png").arg(toQ(name)).arg(n), QSize(n, n));
  o.addFile(QStringLiteral(":/icons/") + toQ(name) + QStringLiteral(".png"), QSize(32, 32));
  return o;
}

void setTrayIcon(const QIcon& icon) {
  if (!trayIcon) return;
  trayIcon->setIcon(icon);
  if (trayIcon->m_success || !host || !trayIcon->m_wnd) return;
  // A host is there but the icon is not: give the desktop a moment, then add the icon anew. A timer,
  // not a blocking wait: sends in flight keep going meanwhile.
  iconToRemake = icon;
  if (remakeTimer) return;
  remakeTimer = new QTimer(trayIcon->m_wnd);
  remakeTimer->setSingleShot(true);
  QObject::connect(remakeTimer, &QTimer::timeout, remakeTimer, [] {
    remakeTimer->deleteLater();
    remakeIcon(iconToRemake);
  });
  remakeTimer->start(1000);
}

void setUpTray(QWidget* wndMain, const QIcon& iconNormal) {
  if (!wndMain) return;
  delete trayIcon;
  everShown = false;
  noTrayTold = false;
  trayIcon = new TrayIcon(wndMain, iconNormal, fromQ(wndMain->windowTitle()), leftClick, rightClick, {}, {}, {}, {},
                          config::msg(config::Msg::RightClickTrayIcon));
  watchTrayHost(wndMain);
  if (!trayIcon->m_success) {
    // The panel may start after us: a few seconds' grace before saying the icon cannot be seen.
    if (noDisplay())
      tellNoTray();
    else
      QTimer::singleShot(noTrayNoticeMs, wndMain, [] {
        if (!host && !(trayIcon && trayIcon->m_success)) tellNoTray();
      });
  }
  QTimer::singleShot(100, wndMain, finishTraySetUp);
}

void finishTraySetUp() {
  // The splash shows without taking the focus, so the active window stays active.
  showSplash("LogSShot", 5);
  watch::cleanUpArchive(config::archiveRoot, static_cast<int>(config::archiveDelDays));
}

void removeTray() {
  delete hostTimer;
  delete remakeTimer;
  if (trayIcon) {
    trayIcon->end();
    delete trayIcon;
    trayIcon = nullptr;
  }
}

// ---- the menu ----

QAction* TrayMenu::find(const std::string& name) const {
  return menu ? menu->findChild<QAction*>(toQ(name)) : nullptr;
}

void TrayMenu::runChosen() {
  std::function<void()> b = std::move(onChosen);
  onChosen = nullptr;
  if (b) b();
}

std::unique_ptr<TrayMenu> makeTrayMenu() {
  auto owner = std::make_unique<TrayMenu>();
  TrayMenu& o = *owner;
  o.menu = std::make_unique<QMenu>();
  QMenu* m = o.menu.get();
  m->setObjectName(QStringLiteral("TrayMenu"));
  m->setAccessibleName(QStringLiteral("Postwarden"));

  const bool full = !text::startsWithNoCase(app::arg, "NOMENU");
  if (full) {
    QMenu* conf = addSubmenu(m, 3, "mnuConfiguration");
    addEntry(conf, config::msg(config::Msg::Standard), "mnuStandard", o, [] { watch::openConfigDialog(); });
    addEntry(conf, config::msg(config::Msg::Guided), "mnuGuided", o, [] { runWizard(); });
    conf->addSeparator();
    addEntry(conf, config::msg(config::Msg::Import), "mnuImport", o, [] { config::importConfig(); });
    addEntry(conf, config::msg(config::Msg::Export), "mnuExport", o, [] { config::exportConfig(); });
    if (app::languages.size() > 1) {
      QMenu* languageMenu = addSubmenu(m, 80, "mnuLanguage");
      int n = 0;
      for (const std::string& lang : app::languages) {
        const std::string name = "mnuLang" + std::to_string(++n);
        addEntry(languageMenu, lang, name.c_str(), o, [lang] { config::chooseLanguage(lang); });
      }
    }
    m->addSeparator();
  }
  if (config::updateTick > -2)
    addEntry(m, config::msg(config::Msg::SearchForUpdates), "mnuUpdates", o, [] { diag::checkForUpdates(false); });

  QMenu* help = addSubmenu(m, 84, "mnuHelp");
  if (const std::string manual = findManual(); !manual.empty()) {
    const std::string path = app::msgDir + manual;  // the file as it is named on disk
    const std::string shown = manualEntry(manual);
    addEntry(help, shown, "mnuManual", o, [path, shown] { diag::showWebPage(path, shown); });
  }
  // The support switch is ".F." exactly: ".f." keeps the entries.
  if (!text::startsWith(config::supportMail, ".F.")) {
    addEntry(help, config::msg(config::Msg::ContactSupport), "mnuSupport", o, [] { diag::mailSupport(); });
    addEntry(help, config::msg(config::Msg::CreateSupportReport), "mnuReport", o,
             [] { diag::sendSupportReport(false); });
  }
  addEntry(help, "Test", "mnuTest", o, [] { runMailTest(); });
  help->addSeparator();
  addEntry(help, config::msg(config::Msg::About), "mnuAbout", o, [] { showSplash("LogSShot", 0); });

  m->addSeparator();
  // Suspend: the user's switch while the timer runs or the user stopped it; checked and greyed while
  // a send, a dialog or a question under way has stopped it.
  const bool running = watch::timerRunning();
  const bool mine = !running && watch::userSuspended;
  QAction* suspend = addEntry(m, config::msg(config::Msg::Suspend), "mnuSuspend", o, [running] {
    watch::suspendScan(running);
    watch::userSuspended = running;
  });
  suspend->setCheckable(true);
  suspend->setChecked(!running);
  suspend->setEnabled(running || mine);
  addEntry(m, config::msg(config::Msg::Close), "mnuClose", o, [] { app::requestQuit(); });
  return owner;
}

void showTrayMenu(int row, int col, TrayIcon*) {
  if (menuOpen) return;
  menuOpen = true;
  std::unique_ptr<TrayMenu> o = makeTrayMenu();
  o->menu->exec(QPoint(col, row));
  menuOpen = false;
  // After the menu has closed, and once the icon's click handler that opened it has returned: Close
  // ends the program and deletes that very icon.
  QTimer::singleShot(0, QCoreApplication::instance(),
                     [oMenu = std::shared_ptr<TrayMenu>(std::move(o))] { oMenu->runChosen(); });
}

}  // namespace pw::ui

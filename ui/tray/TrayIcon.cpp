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

bool lMenuOpen = false;         // a tray menu is being shown
bool lHost = false;             // a tray host was there at the last look
bool lEverShown = false;        // the icon has been in a tray once (its balloon with it)
bool lNoTrayTold = false;       // the notice about a missing tray was shown
QPointer<QTimer> oHostTimer;    // looks for a tray host that comes or goes
QPointer<QTimer> oRemakeTimer;  // the icon made anew after the desktop lost it
QIcon oRemakeIcon;

bool hostNow() {
  return bTrayHost ? bTrayHost() : QSystemTrayIcon::isSystemTrayAvailable();
}

// No display at all: no tray can ever come, so nothing waits or looks for one.
bool noDisplay() {
  return !bTrayHost && TQtPrompter::headless();
}

void leftClick(int, int) {
  QVRLOGO("LogSShot", 0);
}

void rightClick(int nRow, int nCol) {
  MENUTRAY(nRow, nCol, oTrayIcon);
}

// The icon removed and added again (without the balloon once it has been seen), as the desktop
// sees a new program's icon: the way back after the panel was restarted or came after us.
void remakeIcon(QIcon oIcon) {  // a copy: the old icon object goes first
  if (!oTrayIcon) return;
  QWidget* oWnd = oTrayIcon->oWnd;
  if (!oWnd) return;
  oTrayIcon->End();
  delete oTrayIcon;
  oTrayIcon =
      new TTrayIcon(oWnd, oIcon, "", leftClick, rightClick, {}, {}, {}, {}, lEverShown ? "" : config::LOADMESS(167));
}

// How to reach a program whose icon nobody can see: the desktop entry's actions and the words.
std::string noTrayText() {
  return config::LOADMESS(191) + "\r\n" + config::LOADMESS(192) + " " + config::LOADMESS(193);
}

void tellNoTray() {
  if (lNoTrayTold) return;
  lNoTrayTold = true;
  const std::string cMsg = noTrayText();
  if (bNoTrayNotice)
    bNoTrayNotice(cMsg);
  else if (TQtPrompter::headless())
    journal::warning(text::replaceAll(cMsg, "\r\n", "\n  "));
  else
    MSGTRAY(cMsg, {}, {}, "", 20, "MsgTray", 380, 170, 50);
}

// Looks for a tray host every nTrayPollMs: one that appears (a panel started after us, or
// restarted) gets the icon at once. Without a display there is nothing to look for.
void watchTrayHost(QWidget* oWnd) {
  if (oHostTimer || noDisplay()) return;
  oHostTimer = new QTimer(oWnd);
  QObject::connect(oHostTimer, &QTimer::timeout, oHostTimer, [] {
    const bool lNow = hostNow();
    const bool lCame = lNow && !lHost;
    lHost = lNow;
    if (lCame && oTrayIcon) remakeIcon(oTrayIcon->oIcon);
  });
  oHostTimer->start(nTrayPollMs);
}

QAction* addEntry(QMenu* oMenu, const std::string& cText, const char* cName, TTrayMenu& oOwner,
                  std::function<void()> bAction) {
  // A "&" in a language or file name is a character, not a mnemonic.
  QAction* o = oMenu->addAction(toQ(text::replaceAll(cText, "&", "&&")));
  o->setObjectName(QLatin1String(cName));
  QObject::connect(o, &QAction::triggered, oMenu,
                   [&oOwner, bAction = std::move(bAction)] { oOwner.bChosen = bAction; });
  return o;
}

QMenu* addSubmenu(QMenu* oMenu, int nMsg, const char* cName) {
  QMenu* o = oMenu->addMenu(toQ(text::replaceAll(config::LOADMESS(nMsg), "&", "&&")));
  o->setObjectName(QLatin1String(cName));
  o->menuAction()->setObjectName(QLatin1String(cName));
  return o;
}

// The first "man*.htm" of the program folder, by name; "" when there is none.
std::string findManual() {
  std::vector<sys::DirEntry> a = sys::QVRDIRECTORY(app::cMsgDir + "man*.htm");
  if (a.empty()) return "";
  std::vector<std::string> aNames;
  for (const sys::DirEntry& o : a) aNames.push_back(sys::QVRFILENAME(o.cName));
  return *std::min_element(aNames.begin(), aNames.end());
}

// "manual.htm" is shown as "Manual": without its last four characters, first letter upper case.
std::string manualEntry(const std::string& cFile) {
  QString c = toQ(cFile.substr(0, cFile.size() - 4)).toLower();
  if (!c.isEmpty()) c[0] = c[0].toUpper();
  return fromQ(c);
}

}  // namespace

// ---- TTrayIcon ----

TTrayIcon::TTrayIcon(QWidget* oOwner, const QIcon& oIconIn, const std::string& cCaptionIn, bMouseFn bLClickedIn,
                     bMouseFn bRClickedIn, bMouseFn bMMovedIn, bMouseFn bLDblClickIn, bMouseFn bLButtonUpIn,
                     bMouseFn bRButtonUpIn, const std::string& cBalloonIn)
    : oWnd(oOwner) {
  oTray = new QSystemTrayIcon(this);
  // The owner lends what is left empty: its icon and its title.
  QIcon oUse = oIconIn;
  std::string cUse = cCaptionIn;
  if (oWnd) {
    if (oUse.isNull()) oUse = oWnd->windowIcon();
    if (cUse.empty()) cUse = fromQ(oWnd->windowTitle());
  }
  cBalloon = cBalloonIn;
  Refresh(oUse, cUse, true);
  bLClicked = std::move(bLClickedIn);
  bRClicked = std::move(bRClickedIn);
  bMMoved = std::move(bMMovedIn);
  bLDblClick = std::move(bLDblClickIn);
  bLButtonUp = std::move(bLButtonUpIn);
  bRButtonUp = std::move(bRButtonUpIn);
  QObject::connect(oTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason e) {
    switch (e) {
      case QSystemTrayIcon::Trigger:
        Command(1, 513);
        break;
      case QSystemTrayIcon::Context:
        Command(1, 516);
        break;
      case QSystemTrayIcon::DoubleClick:
        Command(1, 515);
        break;
      default:
        break;
    }
  });
}

TTrayIcon::~TTrayIcon() {
  End();
}

void TTrayIcon::Refresh(const QIcon& oIconIn, const std::string& cCaptionIn, bool lAdd) {
  if (!oIconIn.isNull()) oIcon = oIconIn;
  if (!cCaptionIn.empty()) cCaption = cCaptionIn;
  if (!oTray) {
    lSuccess = false;
    return;
  }
  oTray->setIcon(oIcon);
  oTray->setToolTip(toQ(cCaption));
  if (lAdd) {
    lHost = hostNow();
    oTray->show();
  }
  lSuccess = lHost && oTray->isVisible();
  if (lAdd && lSuccess) {
    // A moment after the icon is in the panel, so the balloon points at where it landed.
    if (!cBalloon.empty())
      QTimer::singleShot(800, oTray, [o = oTray, cTitle = toQ(cCaption), cText = toQ(cBalloon)] {
        o->showMessage(cTitle, cText, QSystemTrayIcon::Information);
      });
    lEverShown = true;
  }
}

void TTrayIcon::Command(int, int nLParam) {
  const QPoint oPos = QCursor::pos();
  const bMouseFn* b = nullptr;
  switch (nLParam) {
    case 513:
      b = &bLClicked;
      break;
    case 516:
      b = &bRClicked;
      break;
    case 512:
      b = &bMMoved;
      break;
    case 515:
      b = &bLDblClick;
      break;
    case 514:
      b = &bLButtonUp;
      break;
    case 517:
      b = &bRButtonUp;
      break;
    default:
      return;
  }
  if (*b) (*b)(oPos.y(), oPos.x());
}

bool TTrayIcon::End() {
  if (oTray) {
    oTray->hide();
    delete oTray;
    oTray = nullptr;
  }
  lSuccess = false;
  return true;
}

// ---- program functions ----

QIcon trayPicture(const std::string& cName) {
  QIcon o;
  for (const int n : {16, 22, 24, 32, 48, 64})
    o.addFile(QStringLiteral(":/icons/%1-%2.png").arg(toQ(cName)).arg(n), QSize(n, n));
  o.addFile(QStringLiteral(":/icons/") + toQ(cName) + QStringLiteral(".png"), QSize(32, 32));
  return o;
}

void QVRTRAY(const QIcon& oIcon) {
  if (!oTrayIcon) return;
  oTrayIcon->SetIcon(oIcon);
  if (oTrayIcon->lSuccess || !lHost || !oTrayIcon->oWnd) return;
  // A host is there but the icon is not: give the desktop a moment, then add the icon anew. A timer,
  // not a blocking wait: sends in flight keep going meanwhile.
  oRemakeIcon = oIcon;
  if (oRemakeTimer) return;
  oRemakeTimer = new QTimer(oTrayIcon->oWnd);
  oRemakeTimer->setSingleShot(true);
  QObject::connect(oRemakeTimer, &QTimer::timeout, oRemakeTimer, [] {
    oRemakeTimer->deleteLater();
    remakeIcon(oRemakeIcon);
  });
  oRemakeTimer->start(1000);
}

void SETUPTRAY(QWidget* oWndMain, const QIcon& oIconNormal) {
  if (!oWndMain) return;
  delete oTrayIcon;
  lEverShown = false;
  lNoTrayTold = false;
  oTrayIcon = new TTrayIcon(oWndMain, oIconNormal, fromQ(oWndMain->windowTitle()), leftClick, rightClick, {}, {}, {},
                            {}, config::LOADMESS(167));
  watchTrayHost(oWndMain);
  if (!oTrayIcon->lSuccess) {
    // The panel may start after us: a few seconds' grace before saying the icon cannot be seen.
    if (noDisplay())
      tellNoTray();
    else
      QTimer::singleShot(nNoTrayNoticeMs, oWndMain, [] {
        if (!lHost && !(oTrayIcon && oTrayIcon->lSuccess)) tellNoTray();
      });
  }
  QTimer::singleShot(100, oWndMain, SETUPTR2);
}

void SETUPTR2() {
  // The splash shows without taking the focus, so the active window stays active.
  QVRLOGO("LogSShot", 5);
  watch::DELARCHIVE(config::cArchiveRoot, static_cast<int>(config::nArchiveDelDays));
}

void ENDTRAY() {
  delete oHostTimer;
  delete oRemakeTimer;
  if (oTrayIcon) {
    oTrayIcon->End();
    delete oTrayIcon;
    oTrayIcon = nullptr;
  }
}

// ---- the menu ----

QAction* TTrayMenu::Find(const std::string& cName) const {
  return oMenu ? oMenu->findChild<QAction*>(toQ(cName)) : nullptr;
}

void TTrayMenu::RunChosen() {
  std::function<void()> b = std::move(bChosen);
  bChosen = nullptr;
  if (b) b();
}

std::unique_ptr<TTrayMenu> makeTrayMenu() {
  auto oOwner = std::make_unique<TTrayMenu>();
  TTrayMenu& o = *oOwner;
  o.oMenu = std::make_unique<QMenu>();
  QMenu* m = o.oMenu.get();
  m->setObjectName(QStringLiteral("TrayMenu"));
  m->setAccessibleName(QStringLiteral("Postwarden"));

  const bool lFull = !text::startsWithNoCase(app::cArg, "NOMENU");
  if (lFull) {
    QMenu* oConf = addSubmenu(m, 3, "mnuConfiguration");
    addEntry(oConf, config::LOADMESS(113), "mnuStandard", o, [] { watch::CONFDIAG(); });
    addEntry(oConf, config::LOADMESS(114), "mnuGuided", o, [] { CONFWIZARD(); });
    oConf->addSeparator();
    addEntry(oConf, config::LOADMESS(182), "mnuImport", o, [] { config::IMPORTCFG(); });
    addEntry(oConf, config::LOADMESS(183), "mnuExport", o, [] { config::EXPORTCFG(); });
    if (app::aLanguages.size() > 1) {
      QMenu* oLang = addSubmenu(m, 80, "mnuLanguage");
      int n = 0;
      for (const std::string& cLang : app::aLanguages) {
        const std::string cName = "mnuLang" + std::to_string(++n);
        addEntry(oLang, cLang, cName.c_str(), o, [cLang] { config::CHOOSELANG(cLang); });
      }
    }
    m->addSeparator();
  }
  if (config::nUpdateTick > -2) addEntry(m, config::LOADMESS(81), "mnuUpdates", o, [] { diag::CHECKUPDATES(false); });

  QMenu* oHelp = addSubmenu(m, 84, "mnuHelp");
  if (const std::string cManual = findManual(); !cManual.empty()) {
    const std::string cPath = app::cMsgDir + cManual;  // the file as it is named on disk
    const std::string cShown = manualEntry(cManual);
    addEntry(oHelp, cShown, "mnuManual", o, [cPath, cShown] { diag::IENAVIGATE(cPath, cShown); });
  }
  // The support switch is ".F." exactly: ".f." keeps the entries.
  if (!text::startsWith(config::cSupportMail, ".F.")) {
    addEntry(oHelp, config::LOADMESS(85), "mnuSupport", o, [] { diag::EMAILSUPPORT(); });
    addEntry(oHelp, config::LOADMESS(164), "mnuReport", o, [] { diag::SUPPORTREPORT(false); });
  }
  addEntry(oHelp, "Test", "mnuTest", o, [] { MAILTEST(); });
  oHelp->addSeparator();
  addEntry(oHelp, config::LOADMESS(6), "mnuAbout", o, [] { QVRLOGO("LogSShot", 0); });

  m->addSeparator();
  // Suspend: the user's switch while the timer runs or the user stopped it; checked and greyed while
  // a send, a dialog or a question under way has stopped it.
  const bool lRunning = watch::TIMERATTIVO();
  const bool lMine = !lRunning && watch::lUserSuspended;
  QAction* oSuspend = addEntry(m, config::LOADMESS(82), "mnuSuspend", o, [lRunning] {
    watch::MAILSUSPEND(lRunning);
    watch::lUserSuspended = lRunning;
  });
  oSuspend->setCheckable(true);
  oSuspend->setChecked(!lRunning);
  oSuspend->setEnabled(lRunning || lMine);
  addEntry(m, config::LOADMESS(7), "mnuClose", o, [] { app::FINEPROG(); });
  return oOwner;
}

void MENUTRAY(int nRow, int nCol, TTrayIcon*) {
  if (lMenuOpen) return;
  lMenuOpen = true;
  std::unique_ptr<TTrayMenu> o = makeTrayMenu();
  o->oMenu->exec(QPoint(nCol, nRow));
  lMenuOpen = false;
  // After the menu has closed, and once the icon's click handler that opened it has returned: Close
  // ends the program and deletes that very icon.
  QTimer::singleShot(0, QCoreApplication::instance(),
                     [oMenu = std::shared_ptr<TTrayMenu>(std::move(o))] { oMenu->RunChosen(); });
}

}  // namespace pw::ui

#pragma once
// The program's face on the desktop: the icon in the notification area with its three pictures,
// the right-click menu built afresh at each opening, and the tray start-up (balloon, splash,
// archive clean-up). Desktops without a tray host get one notice saying how to reach the program,
// and the icon appears as soon as a host does.

#include "watch/Scan.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace pw::ui {

// One icon in the notification area over QSystemTrayIcon. The owner window lends its icon and title
// to arguments left empty. The mouse callbacks get the pointer's screen position (row = y, col = x).
class TTrayIcon : public QObject {
 public:
  using bMouseFn = std::function<void(int nRow, int nCol)>;
  // New: adds the icon (with the balloon, when cBalloon is not empty).
  TTrayIcon(QWidget* oWnd, const QIcon& oIcon, const std::string& cCaption, bMouseFn bLClicked, bMouseFn bRClicked,
            bMouseFn bMMoved = {}, bMouseFn bLDblClick = {}, bMouseFn bLButtonUp = {}, bMouseFn bRButtonUp = {},
            const std::string& cBalloon = "");
  ~TTrayIcon() override;
  TTrayIcon(const TTrayIcon&) = delete;
  TTrayIcon& operator=(const TTrayIcon&) = delete;

  // A null oIcon or an empty cCaption keeps the current one; lAdd shows the icon (and the balloon).
  void Refresh(const QIcon& oIcon = QIcon(), const std::string& cCaption = "", bool lAdd = false);
  void SetIcon(const QIcon& oIcon, const std::string& cCaption = "") { Refresh(oIcon, cCaption); }
  void SetText(const std::string& cText) { Refresh(QIcon(), cText); }
  // A mouse message on the icon (513 left down, 516 right down, 512 move, 515 left double click,
  // 514 left up, 517 right up) calls its callback; other values are ignored.
  void Command(int nWParam, int nLParam);
  // Removes the icon from the tray. Returns true.
  bool End();

  QSystemTrayIcon* oTray = nullptr;  // the icon as the desktop has it; null after End
  QPointer<QWidget> oWnd;
  QIcon oIcon;
  std::string cCaption;
  bool lSuccess = false;  // false when the icon could not be shown (no tray host)
  std::string cBalloon;
  bMouseFn bLClicked, bRClicked, bMMoved, bLDblClick, bLButtonUp, bRButtonUp;
};

// The program's tray icon, from SETUPTRAY until the main window closes.
inline TTrayIcon* oTrayIcon = nullptr;

// A tray picture ("FileIcon", "Suspend", "Sending") with every size drawn for it, so the panel
// picks a crisp one at 16, 22, 24 or 32 pixels.
QIcon trayPicture(const std::string& cName);

// Shows oIcon in the tray. When the desktop lost the icon while a tray host is there, the icon is
// made anew a second later (without balloon); without any tray host it does nothing and never waits.
void QVRTRAY(const QIcon& oIcon);
// The tray start-up: the icon with its balloon and callbacks, then 100 ms later SETUPTR2.
void SETUPTRAY(QWidget* oWndMain, const QIcon& oIconNormal);
// The splash (5 s) and the archive clean-up.
void SETUPTR2();
// Removes the icon; the main window's close handler calls it.
void ENDTRAY();
// Opens the tray menu at the pointer and runs the chosen entry after it closed. A right click that
// comes while the menu is open is ignored.
void MENUTRAY(int nRow, int nCol, TTrayIcon* oTray);

// The tray menu as MENUTRAY opens it: entries with stable object names ("mnuConfiguration",
// "mnuStandard", "mnuGuided", "mnuImport", "mnuExport", "mnuLanguage", "mnuLang1"..., "mnuUpdates",
// "mnuHelp", "mnuManual", "mnuSupport", "mnuReport", "mnuTest", "mnuAbout", "mnuSuspend",
// "mnuClose"). Triggering an entry only records it; RunChosen runs it.
struct TTrayMenu {
  std::unique_ptr<QMenu> oMenu;
  std::function<void()> bChosen;
  QAction* Find(const std::string& cName) const;  // null when the entry is not in the menu
  void RunChosen();
};
std::unique_ptr<TTrayMenu> makeTrayMenu();

// ---- test seams: installed by tests only, empty in the program (tests also shorten the waits) ----
// Whether a tray host is there now; empty: QSystemTrayIcon::isSystemTrayAvailable().
inline std::function<bool()> bTrayHost;
// How often a missing tray host is looked for, and how long the start waits for one (the panel may
// start after us) before the notice that tells how to reach the program.
inline int nTrayPollMs = 2000;
inline int nNoTrayNoticeMs = 5000;
// The notice shown when no tray host came; empty: the notice window (standard error when headless).
inline std::function<void(const std::string& cMsg)> bNoTrayNotice;

}  // namespace pw::ui

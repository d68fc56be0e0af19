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
class TrayIcon : public QObject {
 public:
  using bMouseFn = std::function<void(int row, int col)>;
  // New: adds the icon (with the balloon, when cBalloon is not empty).
  TrayIcon(QWidget* wnd, const QIcon& icon, const std::string& caption, bMouseFn onLClicked, bMouseFn onRClicked,
           bMouseFn onMMoved = {}, bMouseFn onLDblClick = {}, bMouseFn onLButtonUp = {}, bMouseFn onRButtonUp = {},
           const std::string& balloon = "");
  ~TrayIcon() override;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // A null oIcon or an empty cCaption keeps the current one; add shows the icon (and the balloon).
  void refresh(const QIcon& icon = QIcon(), const std::string& caption = "", bool add = false);
  void setIcon(const QIcon& icon, const std::string& caption = "") { refresh(icon, caption); }
  void setText(const std::string& text) { refresh(QIcon(), text); }
  // A mouse message on the icon (513 left down, 516 right down, 512 move, 515 left double click,
  // 514 left up, 517 right up) calls its callback; other values are ignored.
  void command(int wParam, int lParam);
  // Removes the icon from the tray. Returns true.
  bool end();

  QSystemTrayIcon* m_tray = nullptr;  // the icon as the desktop has it; null after End
  QPointer<QWidget> m_wnd;
  QIcon m_icon;
  std::string m_caption;
  bool m_success = false;  // false when the icon could not be shown (no tray host)
  std::string m_balloon;
  bMouseFn m_onLClicked, m_onRClicked, m_onMMoved, m_onLDblClick, m_onLButtonUp, m_onRButtonUp;
};

// The program's tray icon, from setUpTray until the main window closes.
inline TrayIcon* trayIcon = nullptr;

// A tray picture ("FileIcon", "Suspend", "Sending") with every size drawn for it, so the panel
// picks a crisp one at 16, 22, 24 or 32 pixels.
QIcon trayPicture(const std::string& name);

// Shows oIcon in the tray. When the desktop lost the icon while a tray host is there, the icon is
// made anew a second later (without balloon); without any tray host it does nothing and never waits.
void setTrayIcon(const QIcon& icon);
// The tray start-up: the icon with its balloon and callbacks, then 100 ms later finishTraySetUp.
void setUpTray(QWidget* wndMain, const QIcon& iconNormal);
// The splash (5 s) and the archive clean-up.
void finishTraySetUp();
// Removes the icon; the main window's close handler calls it.
void removeTray();
// Opens the tray menu at the pointer and runs the chosen entry after it closed. A right click that
// comes while the menu is open is ignored.
void showTrayMenu(int row, int col, TrayIcon* tray);

// The tray menu as showTrayMenu opens it: entries with stable object names ("mnuConfiguration",
// "mnuStandard", "mnuGuided", "mnuImport", "mnuExport", "mnuLanguage", "mnuLang1"..., "mnuUpdates",
// "mnuHelp", "mnuManual", "mnuSupport", "mnuReport", "mnuTest", "mnuAbout", "mnuSuspend",
// "mnuClose"). Triggering an entry only records it; RunChosen runs it.
struct TrayMenu {
  std::unique_ptr<QMenu> menu;
  std::function<void()> onChosen;
  QAction* find(const std::string& name) const;  // null when the entry is not in the menu
  void runChosen();
};
std::unique_ptr<TrayMenu> makeTrayMenu();

// ---- test seams: installed by tests only, empty in the program (tests also shorten the waits) ----
// Whether a tray host is there now; empty: QSystemTrayIcon::isSystemTrayAvailable().
inline std::function<bool()> trayHostHook;
// How often a missing tray host is looked for, and how long the start waits for one (the panel may
// start after us) before the notice that tells how to reach the program.
inline int trayPollMs = 2000;
inline int noTrayNoticeMs = 5000;
// The notice shown when no tray host came; empty: the notice window (standard error when headless).
inline std::function<void(const std::string& msg)> noTrayNoticeHook;

}  // namespace pw::ui

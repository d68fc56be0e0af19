#pragma once
// The program's entry and exit: start-up, the one-shot command-line modes, the hidden main window
// with the scan timer, ending the program and closing the other running copies.

#include "ui/QtDesktop.h"

#include <QIcon>
#include <QLocalServer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pw::shell {

// The modes an argument selects, compared by prefix without case.
enum class Mode {
  Normal,
  Close,
  Check,
  Uninstall,
  Report,
  Outbox,
  SendNow,
  Status,
  Configure,
  Wizard,
  MailTest,
  About
};
Mode modeOf(const std::string& arg);

// One normal copy per configuration file: two copies on one file would mail every file twice.
// Two flock(2) locks, which the kernel drops when the process ends however it ends, so a crash
// never leaves a lock that blocks the next start:
// - a lock file beside the real configuration file ("." + its name + ".lock"): any user who can
//   read the file can open and lock it, so it holds across users who share one INI;
// - a lock file in the per-user runtime folder named after a hash of the canonical path, which
//   still keeps this user's copies apart where no lock file can be made beside the INI.
// Both are keyed by the canonical path, so a link to the file or "./x.ini" is the same file. The
// lock files stay on disk: removing one would let two copies lock two different files.
class ConfigLock {
 public:
  ~ConfigLock() { release(); }
  // Takes both locks for the configuration file ini (which need not exist yet). False when
  // another copy holds one; holder then names that copy's process when it is known.
  bool acquire(const std::string& ini, std::string* holder = nullptr);
  void release();
  // The canonical path of ini; for a file not made yet, its folder's canonical path + its name.
  static std::string keyOf(const std::string& ini);

 private:
  std::vector<int> m_fds;
};

// A never-shown window: it carries the title by which copies are found, and the close handler.
class MainWindow : public QWidget {
 public:
  explicit MainWindow(const std::string& title);
  std::function<bool()> m_onValid;  // close-permission handler
 protected:
  void closeEvent(QCloseEvent* event) override;
};

// Per-user registry of running copies: each copy with a window listens on a local socket in the
// runtime folder named after its window title and process id. A close request is a line on that
// socket, answered once the copy's close handler has run.
class CopyRegistry {
 public:
  struct Copy {
    std::string title;
    long pid = 0;
    std::string socket;
  };
  // Registers this copy under title; on a close request bClose runs and the answer goes back;
  // on a send-now request m_onSendNow runs (when set).
  bool registerValue(const std::string& title, std::function<void()> onClose);
  std::function<void()> m_onSendNow;
  // The state a status request is answered with: one line of JSON (when set).
  std::function<std::string()> m_onStatus;
  // A window another process asks this copy to open ("CONFIGURE", "WIZARD", "MAILTEST", "ABOUT";
  // nothing else is passed on). It answers at once whether the copy agrees and opens the window
  // later, from the event loop, so the asking process never waits for a dialog to close.
  std::function<bool(const std::string& window)> m_onOpen;
  void unregister();
  // Live copies (stale sockets of dead copies are removed), this one included.
  static std::vector<Copy> list();
  // Asks the copy to close and waits (events keep running) for its answer; false on time-out.
  static bool requestClose(const Copy& copy, int timeoutMs = 15000);
  // Asks the copy to send every waiting mail now; false when it did not answer.
  static bool requestSendNow(const Copy& copy, int timeoutMs = 5000);
  // Asks the copy for its state; "" when it did not answer.
  static std::string requestStatus(const Copy& copy, int timeoutMs = 5000);
  // Asks the copy to open a window (see m_onOpen).
  enum class Answer { Done, Refused, None };
  static Answer requestOpen(const Copy& copy, const std::string& window, int timeoutMs = 5000);

 private:
  std::unique_ptr<QLocalServer> m_server;
  std::function<void()> m_onClose;
};

// The shell's state for the current run.
inline QIcon* iconNormal = nullptr;  // "FileIcon": window icon and the tray icon's first picture
inline MainWindow* wndMain = nullptr;
inline CopyRegistry* registry = nullptr;
inline ConfigLock* configLock = nullptr;  // held by the normal run only

// Ends the run cleanly (temporary files deleted, tray icon removed) on SIGTERM and SIGINT, as a
// close request would. SIGHUP reloads the configuration of a normal run that is up, and ends any
// other run as before.
void catchTermination();

// ---- running as a service (Service.cpp) ----
// The normal run is up (configuration loaded, outbox resumed, watch started): says so on standard
// error and, under a service manager (NOTIFY_SOCKET), sends READY=1, keeps its STATUS= line up to
// date and answers the watchdog from the event loop.
void serviceStarted();
// The normal run ends: STOPPING=1, and a line saying how many mails stay in the outbox.
void serviceStopping();
// Whether the normal run is up.
bool normalRunUp();
// Reads the configuration again (SIGHUP): the outbox, its mails and a hand-over under way stay; a
// configuration that cannot be loaded (config::configProblem) leaves the one in force, and says
// why on standard error and in the status.
void reloadConfiguration();
// The state of this copy as one line of JSON (the STATUS word prints it).
std::string statusJson();

// The program's desktop: the Qt windows of ui/, and the facts and acts of this run (its windows
// among the running copies, its event loop, its ending). main() installs one once the
// application object exists (desktop::setDesktop).
class ShellDesktop : public ui::QtDesktop {
 public:
  std::vector<std::string> windowTitles() override;
  bool normalCopyRunning() override;
  bool loopRunning() override;
  void quit(int code) override;
  void endProgram() override;  // requestQuit
};

int run(const std::string& arg);
void cleanUpAtExit();
void requestQuit();
void quitAfter(double seconds);
// Asks every other running copy to close; true when each one ended.
bool closeOtherCopies();
// The CHECK and UNINSTALL command-line words.
void runCheck();
void runUninstall();

}  // namespace pw::shell

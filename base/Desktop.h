#pragma once
// The one way the core reaches the desktop and the running program: the tray picture, notices,
// the windows it asks to show (mail window, archive clean-up, configuration, error window, report
// preview, documents and web pages), and the few facts and acts only the running program has
// (its window titles, whether the main loop runs, how it ends). The Qt implementation lives in
// ui/ and the shell installs it once; until then, and in the core's own tools and tests, the
// headless one answers as a run without a display does: lines on standard error, safe answers.

#include "base/Sys.h"

#include <functional>
#include <string>
#include <vector>

namespace pw::watch {
enum class TrayPicture;  // watch/Scan.h
}
namespace pw::mail {
struct MailWindowJob;  // mail/Dispatch.h
}

namespace pw::desktop {

// The error handler's answer (diag/ErrorLog.h): a substitute result of 0, go on with the default
// result, repeat the operation, or end the program. The error window answers Retry, Default or Quit.
enum class Answer { Substitute, Default, Retry, Quit };

// What the error window shows.
struct ErrorDialogInfo {
  std::string title{};    // "Error " + full path of the executable
  std::string message{};  // the error description line
  std::vector<std::string> calls{};
  std::string logFile{};  // for "See Error"
  bool canRetry = false;
  bool canDefault = false;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // ---- what the core asks the desktop to show ----
  // Whether windows can be shown at all (false without a display).
  virtual bool canShowWindows() = 0;
  // The tray picture.
  virtual void tray(watch::TrayPicture icon) = 0;
  // A notice; msg may hold line breaks (CR LF), its first line is the title. onClick runs after
  // the user clicked it away, onValid whenever it is about to close (its time runs out too).
  virtual void notice(const std::string& msg, std::function<void()> onClick, std::function<bool()> onValid) = 0;
  // The mail window for the job; false when no window could be shown (nothing shown).
  virtual bool mailWindow(const mail::MailWindowJob& job) = 0;
  // The archive clean-up offer over list (files older than days); it lives on by itself. False
  // when it could not be shown: the caller then says so and nothing is deleted.
  virtual bool cleanupOffer(const std::vector<sys::DirEntry>& list, int days) = 0;
  // The configuration dialog.
  virtual void configDialog() = 0;
  // The error window; answers Retry, Default or Quit.
  virtual Answer errorWindow(const ErrorDialogInfo& info) = 0;
  // The support report before it is saved; true: go on to the ZIP.
  virtual bool reportPreview(const std::string& title, const std::string& text, const std::string& file) = 0;
  // Opens a document of ours (the report's text file) for the user.
  virtual void openDocument(const std::string& file) = 0;
  // Shows a web page or a local HTML file; onOnClose runs once the user is done with it.
  virtual void navigate(const std::string& url, const std::string& title, std::function<void()> onOnClose) = 0;

  // ---- what only the running program knows and does ----
  // The titles of the program's own windows (for the error log).
  virtual std::vector<std::string> windowTitles() = 0;
  // Whether a normal run of the program is running (the support report's "PW Status").
  virtual bool normalCopyRunning() = 0;
  // Whether the main event loop runs (a Retry before it does ends the program).
  virtual bool loopRunning() = 0;
  // Ends the program with exit code code, after the error handler said so.
  virtual void quit(int code) = 0;
  // The real ending routine behind app::requestQuit.
  virtual void endProgram() = 0;
};

// A run without a display: notices and offers are lines on standard error, nothing waits for an
// answer nobody can give.
class HeadlessDesktop : public Desktop {
 public:
  bool canShowWindows() override;               // false
  void tray(watch::TrayPicture icon) override;  // nothing
  void notice(const std::string& msg, std::function<void()> onClick, std::function<bool()> onValid) override;
  bool mailWindow(const mail::MailWindowJob& job) override;                                                 // false
  bool cleanupOffer(const std::vector<sys::DirEntry>& list, int days) override;                             // false
  void configDialog() override;                                                                             // nothing
  Answer errorWindow(const ErrorDialogInfo& info) override;                                                 // Quit
  bool reportPreview(const std::string& title, const std::string& text, const std::string& file) override;  // true
  void openDocument(const std::string& file) override;  // nothing: the caller said where it is
  void navigate(const std::string& url, const std::string& title, std::function<void()> onOnClose) override;
  std::vector<std::string> windowTitles() override;  // none
  bool normalCopyRunning() override;                 // false
  bool loopRunning() override;                       // false
  void quit(int code) override;                      // std::exit
  void endProgram() override;                        // quits the event loop

  int m_noticeMs = 10000;  // a notice's time on "screen" (tests shorten it)
};

// The desktop in force; the headless one until another is installed. Not owned.
Desktop& desktop();
void setDesktop(Desktop* desktop);  // nullptr restores the headless one

}  // namespace pw::desktop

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
enum class TrayIcon;  // watch/Scan.h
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
  std::string cTitle{};    // "Error " + full path of the executable
  std::string cMessage{};  // the error description line
  std::vector<std::string> aCalls{};
  std::string cLogFile{};  // for "See Error"
  bool canRetry = false;
  bool canDefault = false;
};

class TDesktop {
 public:
  virtual ~TDesktop() = default;

  // ---- what the core asks the desktop to show ----
  // Whether windows can be shown at all (false without a display).
  virtual bool CanShowWindows() = 0;
  // The tray picture.
  virtual void Tray(watch::TrayIcon eIcon) = 0;
  // A notice; cMsg may hold line breaks (CR LF), its first line is the title. bClick runs after
  // the user clicked it away, bValid whenever it is about to close (its time runs out too).
  virtual void Notice(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) = 0;
  // The mail window for the job; false when no window could be shown (nothing shown).
  virtual bool MailWindow(const mail::MailWindowJob& oJob) = 0;
  // The archive clean-up offer over aList (files older than nDays); it lives on by itself. False
  // when it could not be shown: the caller then says so and nothing is deleted.
  virtual bool CleanupOffer(const std::vector<sys::DirEntry>& aList, int nDays) = 0;
  // The configuration dialog.
  virtual void ConfigDialog() = 0;
  // The error window; answers Retry, Default or Quit.
  virtual Answer ErrorWindow(const ErrorDialogInfo& oInfo) = 0;
  // The support report before it is saved; true: go on to the ZIP.
  virtual bool ReportPreview(const std::string& cTitle, const std::string& cText, const std::string& cFile) = 0;
  // Opens a document of ours (the report's text file) for the user.
  virtual void OpenDocument(const std::string& cFile) = 0;
  // Shows a web page or a local HTML file; bOnClose runs once the user is done with it.
  virtual void Navigate(const std::string& cUrl, const std::string& cTitle, std::function<void()> bOnClose) = 0;

  // ---- what only the running program knows and does ----
  // The titles of the program's own windows (for the error log).
  virtual std::vector<std::string> WindowTitles() = 0;
  // Whether a normal run of the program is running (the support report's "PW Status").
  virtual bool NormalCopyRunning() = 0;
  // Whether the main event loop runs (a Retry before it does ends the program).
  virtual bool LoopRunning() = 0;
  // Ends the program with exit code nCode, after the error handler said so.
  virtual void Quit(int nCode) = 0;
  // The real ending routine behind app::FINEPROG.
  virtual void EndProgram() = 0;
};

// A run without a display: notices and offers are lines on standard error, nothing waits for an
// answer nobody can give.
class THeadlessDesktop : public TDesktop {
 public:
  bool CanShowWindows() override;             // false
  void Tray(watch::TrayIcon eIcon) override;  // nothing
  void Notice(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) override;
  bool MailWindow(const mail::MailWindowJob& oJob) override;                       // false
  bool CleanupOffer(const std::vector<sys::DirEntry>& aList, int nDays) override;  // false
  void ConfigDialog() override;                                                    // nothing
  Answer ErrorWindow(const ErrorDialogInfo& oInfo) override;                       // Quit
  bool ReportPreview(const std::string& cTitle, const std::string& cText, const std::string& cFile) override;  // true
  void OpenDocument(const std::string& cFile) override;  // nothing: the caller said where it is
  void Navigate(const std::string& cUrl, const std::string& cTitle, std::function<void()> bOnClose) override;
  std::vector<std::string> WindowTitles() override;  // none
  bool NormalCopyRunning() override;                 // false
  bool LoopRunning() override;                       // false
  void Quit(int nCode) override;                     // std::exit
  void EndProgram() override;                        // quits the event loop

  int nNoticeMs = 10000;  // a notice's time on "screen" (tests shorten it)
};

// The desktop in force; the headless one until another is installed. Not owned.
TDesktop& desktop();
void setDesktop(TDesktop* oDesktop);  // nullptr restores the headless one

}  // namespace pw::desktop

#pragma once
// A desktop for tests: installs itself while it lives (the one before comes back when it ends),
// records every call and answers from settable fields, by default as a run without a display
// would. A test that needs a call to do something overrides that one method in a small subclass.

#include "base/Desktop.h"
#include "mail/Dispatch.h"
#include "watch/Scan.h"

#include <functional>
#include <string>
#include <vector>

namespace pw::test {

class TRecordingDesktop : public desktop::TDesktop {
 public:
  TRecordingDesktop();
  ~TRecordingDesktop() override;  // closes the notices still on screen, then puts the old one back
  TRecordingDesktop(const TRecordingDesktop&) = delete;
  TRecordingDesktop& operator=(const TRecordingDesktop&) = delete;

  // Every call by method name ("Tray", "Notice", ..., "EndProgram"), in order.
  std::vector<std::string> aCalls;

  // ---- records ----
  std::vector<watch::TrayIcon> aTray;
  std::vector<std::string> aNotices;
  std::vector<std::function<void()>> aNoticeClicks;  // one per notice (empty when it has none)
  std::vector<std::function<bool()>> aOpenNotices;   // bValid of the notices still "on screen"
  std::vector<mail::MailWindowJob> aMailJobs;
  std::vector<std::vector<sys::DirEntry>> aCleanupLists;
  std::vector<int> aCleanupDays;
  int nConfigDialogs = 0;
  std::vector<desktop::ErrorDialogInfo> aErrors;
  std::vector<std::string> aPreviewTitles;
  std::vector<std::string> aPreviewTexts;
  std::vector<std::string> aDocuments;
  std::vector<std::string> aPages;  // addresses Navigate was given; their bOnClose runs at once
  std::vector<int> aQuit;           // exit codes Quit was given; the test goes on
  int nEnded = 0;                   // EndProgram calls

  // ---- answers ----
  bool lWindows = false;      // CanShowWindows, and whether MailWindow showed the job
  bool lCleanupShown = true;  // whether CleanupOffer showed the list
  desktop::Answer eErrorChoice = desktop::Answer::Quit;
  bool lPreviewGoesOn = true;  // ReportPreview
  std::vector<std::string> aTitles;
  bool lNormalCopy = false;
  bool lLoop = false;

  // The notices run out of time: each open one's bValid runs once. A notice opened while another
  // closes stays open.
  void CloseNotices();

  bool CanShowWindows() override;
  void Tray(watch::TrayIcon eIcon) override;
  void Notice(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) override;
  bool MailWindow(const mail::MailWindowJob& oJob) override;
  bool CleanupOffer(const std::vector<sys::DirEntry>& aList, int nDays) override;
  void ConfigDialog() override;
  desktop::Answer ErrorWindow(const desktop::ErrorDialogInfo& oInfo) override;
  bool ReportPreview(const std::string& cTitle, const std::string& cText, const std::string& cFile) override;
  void OpenDocument(const std::string& cFile) override;
  void Navigate(const std::string& cUrl, const std::string& cTitle, std::function<void()> bOnClose) override;
  std::vector<std::string> WindowTitles() override;
  bool NormalCopyRunning() override;
  bool LoopRunning() override;
  void Quit(int nCode) override;
  void EndProgram() override;

 private:
  desktop::TDesktop* oPrevious = nullptr;
};

}  // namespace pw::test

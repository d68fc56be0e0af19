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

class RecordingDesktop : public desktop::Desktop {
 public:
  RecordingDesktop();
  ~RecordingDesktop() override;  // closes the notices still on screen, then puts the old one back
  RecordingDesktop(const RecordingDesktop&) = delete;
  RecordingDesktop& operator=(const RecordingDesktop&) = delete;

  // Every call by method name ("Tray", "Notice", ..., "EndProgram"), in order.
  std::vector<std::string> m_calls;

  // ---- records ----
  std::vector<watch::TrayPicture> m_tray;
  std::vector<std::string> m_notices;
  std::vector<std::function<void()>> m_noticeClicks;  // one per notice (empty when it has none)
  std::vector<std::function<bool()>> m_openNotices;   // onValid of the notices still "on screen"
  std::vector<mail::MailWindowJob> m_mailJobs;
  std::vector<std::vector<sys::DirEntry>> m_cleanupLists;
  std::vector<int> m_cleanupDays;
  int m_configDialogs = 0;
  std::vector<desktop::ErrorDialogInfo> m_errors;
  std::vector<std::string> m_previewTitles;
  std::vector<std::string> m_previewTexts;
  std::vector<std::string> m_documents;
  std::vector<std::string> m_pages;  // addresses Navigate was given; their onOnClose runs at once
  std::vector<int> m_quit;           // exit codes Quit was given; the test goes on
  int m_ended = 0;                   // EndProgram calls

  // ---- answers ----
  bool m_windows = false;      // CanShowWindows, and whether MailWindow showed the job
  bool m_cleanupShown = true;  // whether CleanupOffer showed the list
  desktop::Answer m_errorChoice = desktop::Answer::Quit;
  bool m_previewGoesOn = true;  // ReportPreview
  std::vector<std::string> m_titles;
  bool m_normalCopy = false;
  bool m_loop = false;

  // The notices run out of time: each open one's onValid runs once. A notice opened while another
  // closes stays open.
  void closeNotices();

  bool canShowWindows() override;
  void tray(watch::TrayPicture icon) override;
  void notice(const std::string& msg, std::function<void()> onClick, std::function<bool()> onValid) override;
  bool mailWindow(const mail::MailWindowJob& job) override;
  bool cleanupOffer(const std::vector<sys::DirEntry>& list, int days) override;
  void configDialog() override;
  desktop::Answer errorWindow(const desktop::ErrorDialogInfo& info) override;
  bool reportPreview(const std::string& title, const std::string& text, const std::string& file) override;
  void openDocument(const std::string& file) override;
  void navigate(const std::string& url, const std::string& title, std::function<void()> onOnClose) override;
  std::vector<std::string> windowTitles() override;
  bool normalCopyRunning() override;
  bool loopRunning() override;
  void quit(int code) override;
  void endProgram() override;

 private:
  desktop::Desktop* m_previous = nullptr;
};

}  // namespace pw::test

/*
 * Puts itself in place of the global desktop, so code under test that asks for the desktop reaches
 * these methods. Each override first logs its name in m_calls, then keeps what it was given in a
 * per-method list or raises a counter, and answers from a field the test can set beforehand.
 * Nothing is shown and nothing ends the process: quit and endProgram return to their caller. Only
 * navigate and closeNotices run callbacks; click handlers are just stored.
 */
#include "tests/support/RecordingDesktop.h"

namespace pw::test {

RecordingDesktop::RecordingDesktop() : m_previous(&desktop::desktop()) {
  desktop::setDesktop(this);
}

RecordingDesktop::~RecordingDesktop() {
  // Notices close while this recorder is still installed, so desktop calls made by their callbacks
  // land here and not on the previous desktop.
  closeNotices();
  desktop::setDesktop(m_previous);
}

void RecordingDesktop::closeNotices() {
  std::vector<std::function<bool()>> closing;
  // Emptied before any callback runs: one that opens a notice appends to m_openNotices, which
  // could invalidate a loop running over it.
  closing.swap(m_openNotices);
  for (auto& b : closing) b();
}

bool RecordingDesktop::canShowWindows() {
  m_calls.push_back("CanShowWindows");
  return m_windows;
}

void RecordingDesktop::tray(watch::TrayPicture icon) {
  m_calls.push_back("Tray");
  m_tray.push_back(icon);
}

void RecordingDesktop::notice(const std::string& msg, std::function<void()> onClick, std::function<bool()> onValid) {
  m_calls.push_back("Notice");
  m_notices.push_back(msg);
  m_noticeClicks.push_back(std::move(onClick));
  // A notice without onValid is not tracked as open, so indexes here need not match those of
  // m_notices.
  if (onValid) m_openNotices.push_back(std::move(onValid));
}

bool RecordingDesktop::mailWindow(const mail::MailWindowJob& job) {
  m_calls.push_back("MailWindow");
  m_mailJobs.push_back(job);
  return m_windows;
}

bool RecordingDesktop::cleanupOffer(const std::vector<sys::DirEntry>& list, int days) {
  m_calls.push_back("CleanupOffer");
  m_cleanupLists.push_back(list);
  m_cleanupDays.push_back(days);
  return m_cleanupShown;
}

void RecordingDesktop::configDialog() {
  m_calls.push_back("ConfigDialog");
  ++m_configDialogs;
}

desktop::Answer RecordingDesktop::errorWindow(const desktop::ErrorDialogInfo& info) {
  m_calls.push_back("ErrorWindow");
  m_errors.push_back(info);
  return m_errorChoice;
}

bool RecordingDesktop::reportPreview(const std::string& title, const std::string& text, const std::string&) {
  m_calls.push_back("ReportPreview");
  m_previewTitles.push_back(title);
  m_previewTexts.push_back(text);
  return m_previewGoesOn;
}

void RecordingDesktop::openDocument(const std::string& file) {
  m_calls.push_back("OpenDocument");
  m_documents.push_back(file);
}

void RecordingDesktop::navigate(const std::string& url, const std::string&, std::function<void()> onOnClose) {
  m_calls.push_back("Navigate");
  m_pages.push_back(url);
  if (onOnClose) onOnClose();
}

std::vector<std::string> RecordingDesktop::windowTitles() {
  m_calls.push_back("WindowTitles");
  return m_titles;
}

bool RecordingDesktop::normalCopyRunning() {
  m_calls.push_back("NormalCopyRunning");
  return m_normalCopy;
}

bool RecordingDesktop::loopRunning() {
  m_calls.push_back("LoopRunning");
  return m_loop;
}

void RecordingDesktop::quit(int code) {
  m_calls.push_back("Quit");
  m_quit.push_back(code);
}

void RecordingDesktop::endProgram() {
  m_calls.push_back("EndProgram");
  ++m_ended;
}

}  // namespace pw::test

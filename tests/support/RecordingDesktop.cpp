#include "tests/support/RecordingDesktop.h"

namespace pw::test {

TRecordingDesktop::TRecordingDesktop() : oPrevious(&desktop::desktop()) {
  desktop::setDesktop(this);
}

TRecordingDesktop::~TRecordingDesktop() {
  CloseNotices();
  desktop::setDesktop(oPrevious);
}

void TRecordingDesktop::CloseNotices() {
  std::vector<std::function<bool()>> aClosing;
  aClosing.swap(aOpenNotices);
  for (auto& b : aClosing) b();
}

bool TRecordingDesktop::CanShowWindows() {
  aCalls.push_back("CanShowWindows");
  return lWindows;
}

void TRecordingDesktop::Tray(watch::TrayIcon eIcon) {
  aCalls.push_back("Tray");
  aTray.push_back(eIcon);
}

void TRecordingDesktop::Notice(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) {
  aCalls.push_back("Notice");
  aNotices.push_back(cMsg);
  aNoticeClicks.push_back(std::move(bClick));
  if (bValid) aOpenNotices.push_back(std::move(bValid));
}

bool TRecordingDesktop::MailWindow(const mail::MailWindowJob& oJob) {
  aCalls.push_back("MailWindow");
  aMailJobs.push_back(oJob);
  return lWindows;
}

bool TRecordingDesktop::CleanupOffer(const std::vector<sys::DirEntry>& aList, int nDays) {
  aCalls.push_back("CleanupOffer");
  aCleanupLists.push_back(aList);
  aCleanupDays.push_back(nDays);
  return lCleanupShown;
}

void TRecordingDesktop::ConfigDialog() {
  aCalls.push_back("ConfigDialog");
  ++nConfigDialogs;
}

desktop::Answer TRecordingDesktop::ErrorWindow(const desktop::ErrorDialogInfo& oInfo) {
  aCalls.push_back("ErrorWindow");
  aErrors.push_back(oInfo);
  return eErrorChoice;
}

bool TRecordingDesktop::ReportPreview(const std::string& cTitle, const std::string& cText, const std::string&) {
  aCalls.push_back("ReportPreview");
  aPreviewTitles.push_back(cTitle);
  aPreviewTexts.push_back(cText);
  return lPreviewGoesOn;
}

void TRecordingDesktop::OpenDocument(const std::string& cFile) {
  aCalls.push_back("OpenDocument");
  aDocuments.push_back(cFile);
}

void TRecordingDesktop::Navigate(const std::string& cUrl, const std::string&, std::function<void()> bOnClose) {
  aCalls.push_back("Navigate");
  aPages.push_back(cUrl);
  if (bOnClose) bOnClose();
}

std::vector<std::string> TRecordingDesktop::WindowTitles() {
  aCalls.push_back("WindowTitles");
  return aTitles;
}

bool TRecordingDesktop::NormalCopyRunning() {
  aCalls.push_back("NormalCopyRunning");
  return lNormalCopy;
}

bool TRecordingDesktop::LoopRunning() {
  aCalls.push_back("LoopRunning");
  return lLoop;
}

void TRecordingDesktop::Quit(int nCode) {
  aCalls.push_back("Quit");
  aQuit.push_back(nCode);
}

void TRecordingDesktop::EndProgram() {
  aCalls.push_back("EndProgram");
  ++nEnded;
}

}  // namespace pw::test

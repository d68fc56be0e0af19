#pragma once
// The desktop as Qt Widgets show it: the tray, the notice window, the mail window, the clean-up
// window, the configuration dialog, the error and report windows and the browser. Where nobody
// can see a window (Qt's offscreen or minimal platform) it answers as the headless desktop does.
// What only the running program knows (its windows, its loop, how it ends) the shell adds.

#include "base/Desktop.h"

#include <QIcon>

#include <map>

namespace pw::ui {

class TQtDesktop : public desktop::TDesktop {
 public:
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

  // The running program's facts and acts: the headless answers here, the shell's own there.
  std::vector<std::string> WindowTitles() override;
  bool NormalCopyRunning() override;
  bool LoopRunning() override;
  void Quit(int nCode) override;
  void EndProgram() override;

 protected:
  desktop::THeadlessDesktop oHeadless;

 private:
  std::map<watch::TrayIcon, QIcon> mPictures;  // drawn at first use
};

}  // namespace pw::ui

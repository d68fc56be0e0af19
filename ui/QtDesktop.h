#pragma once
// The desktop as Qt Widgets show it: the tray, the notice window, the mail window, the clean-up
// window, the configuration dialog, the error and report windows and the browser. Where nobody
// can see a window (Qt's offscreen or minimal platform) it answers as the headless desktop does.
// What only the running program knows (its windows, its loop, how it ends) the shell adds.

#include "base/Desktop.h"

#include <QIcon>

#include <map>

namespace pw::ui {

class QtDesktop : public desktop::Desktop {
 public:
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

  // The running program's facts and acts: the headless answers here, the shell's own there.
  std::vector<std::string> windowTitles() override;
  bool normalCopyRunning() override;
  bool loopRunning() override;
  void quit(int code) override;
  void endProgram() override;

 protected:
  desktop::HeadlessDesktop m_headless;

 private:
  std::map<watch::TrayPicture, QIcon> m_pictures;  // drawn at first use
};

}  // namespace pw::ui

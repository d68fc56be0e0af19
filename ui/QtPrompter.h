#pragma once
// Prompts as Qt message boxes and dialogs. On Qt's offscreen or minimal platform nobody can click,
// so every prompt goes to standard error with its safe default answer instead.

#include "base/Prompt.h"

#include <QMessageBox>

#include <memory>

namespace pw::ui {

class QtPrompter : public prompt::Prompter {
 public:
  void message(prompt::Kind kind, const std::string& title, const std::string& text) override;
  bool yesNo(const std::string& title, const std::string& text) override;
  std::string openFile(const std::string& title, const std::string& filter, const std::string& proposed) override;
  std::string saveFile(const std::string& title, const std::string& filter, const std::string& proposed) override;
  std::string folder(const std::string& title, const std::string& start) override;
  bool input(const std::string& title, const std::string& label, std::string& value) override;

  // True when no user can answer (no display).
  static bool headless();
  // The message box of Message and YesNo, not yet shown. Its text is plain text: prompts carry
  // server replies, update notices and file names, where markup or a link must not come alive.
  static std::unique_ptr<QMessageBox> box(QMessageBox::Icon icon, const std::string& title, const std::string& text,
                                          QMessageBox::StandardButtons buttons);

 private:
  prompt::HeadlessPrompter m_headless;
};

}  // namespace pw::ui

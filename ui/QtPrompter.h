#pragma once
// Prompts as Qt message boxes and dialogs. On Qt's offscreen or minimal platform nobody can click,
// so every prompt goes to standard error with its safe default answer instead.

#include "base/Prompt.h"

#include <QMessageBox>

#include <memory>

namespace pw::ui {

class TQtPrompter : public prompt::TPrompter {
 public:
  void Message(prompt::Kind eKind, const std::string& cTitle, const std::string& cText) override;
  bool YesNo(const std::string& cTitle, const std::string& cText) override;
  std::string OpenFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) override;
  std::string SaveFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) override;
  std::string Folder(const std::string& cTitle, const std::string& cStart) override;
  bool Input(const std::string& cTitle, const std::string& cLabel, std::string& cValue) override;

  // True when no user can answer (no display).
  static bool headless();
  // The message box of Message and YesNo, not yet shown. Its text is plain text: prompts carry
  // server replies, update notices and file names, where markup or a link must not come alive.
  static std::unique_ptr<QMessageBox> Box(QMessageBox::Icon eIcon, const std::string& cTitle, const std::string& cText,
                                          QMessageBox::StandardButtons nButtons);

 private:
  prompt::THeadlessPrompter oHeadless;
};

}  // namespace pw::ui

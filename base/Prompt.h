#pragma once
// The one way the core talks to the user: message boxes, yes/no questions, file and folder
// pickers and a one-line input box. The Qt Widgets implementation lives in ui/; without a
// display every prompt goes to standard error and takes its safe default answer (OK, No, Cancel),
// so a headless run never waits for a click that cannot come. Tests install a scripted one.

#include <string>

namespace pw::prompt {

enum class Kind { Stop, Alert, Info };

class TPrompter {
 public:
  virtual ~TPrompter() = default;
  virtual void Message(Kind eKind, const std::string& cTitle, const std::string& cText) = 0;
  virtual bool YesNo(const std::string& cTitle, const std::string& cText) = 0;
  // Pickers return "" when cancelled. cFilter is a Qt filter text ("Configuration (INI) (*.ini)").
  virtual std::string OpenFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) = 0;
  virtual std::string SaveFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) = 0;
  virtual std::string Folder(const std::string& cTitle, const std::string& cStart) = 0;
  // Returns false when cancelled; cValue holds the default on entry and the answer on exit.
  virtual bool Input(const std::string& cTitle, const std::string& cLabel, std::string& cValue) = 0;
};

// Writes every prompt to standard error ("<kind>: <title>: <text>") and answers OK/No/Cancel.
class THeadlessPrompter : public TPrompter {
 public:
  void Message(Kind eKind, const std::string& cTitle, const std::string& cText) override;
  bool YesNo(const std::string& cTitle, const std::string& cText) override;
  std::string OpenFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) override;
  std::string SaveFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) override;
  std::string Folder(const std::string& cTitle, const std::string& cStart) override;
  bool Input(const std::string& cTitle, const std::string& cLabel, std::string& cValue) override;
};

// The prompter in force; the headless one until another is installed. Not owned.
TPrompter& prompter();
void setPrompter(TPrompter* oPrompter);  // nullptr restores the headless one

// The four box kinds of the program.
void MSGSTOP(const std::string& cText, const std::string& cTitle);
void MSGALERT(const std::string& cText, const std::string& cTitle);
void MSGINFO(const std::string& cText, const std::string& cTitle);
bool MSGYESNO(const std::string& cText, const std::string& cTitle);

}  // namespace pw::prompt

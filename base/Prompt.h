#pragma once
// The one way the core talks to the user: message boxes, yes/no questions, file and folder
// pickers and a one-line input box. The Qt Widgets implementation lives in ui/; without a
// display every prompt goes to standard error and takes its safe default answer (OK, No, Cancel),
// so a headless run never waits for a click that cannot come. Tests install a scripted one.

#include <string>

namespace pw::prompt {

enum class Kind { Stop, Alert, Info };

class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual void message(Kind kind, const std::string& title, const std::string& text) = 0;
  virtual bool yesNo(const std::string& title, const std::string& text) = 0;
  // Pickers return "" when cancelled. filter is a Qt filter text ("Configuration (INI) (*.ini)").
  virtual std::string openFile(const std::string& title, const std::string& filter, const std::string& proposed) = 0;
  virtual std::string saveFile(const std::string& title, const std::string& filter, const std::string& proposed) = 0;
  virtual std::string folder(const std::string& title, const std::string& start) = 0;
  // Returns false when cancelled; value holds the default on entry and the answer on exit.
  virtual bool input(const std::string& title, const std::string& label, std::string& value) = 0;
};

// Writes every prompt to standard error ("<kind>: <title>: <text>") and answers OK/No/Cancel.
class HeadlessPrompter : public Prompter {
 public:
  void message(Kind kind, const std::string& title, const std::string& text) override;
  bool yesNo(const std::string& title, const std::string& text) override;
  std::string openFile(const std::string& title, const std::string& filter, const std::string& proposed) override;
  std::string saveFile(const std::string& title, const std::string& filter, const std::string& proposed) override;
  std::string folder(const std::string& title, const std::string& start) override;
  bool input(const std::string& title, const std::string& label, std::string& value) override;
};

// The prompter in force; the headless one until another is installed. Not owned.
Prompter& prompter();
void setPrompter(Prompter* prompter);  // nullptr restores the headless one

// The four box kinds of the program.
void critical(const std::string& text, const std::string& title);
void warning(const std::string& text, const std::string& title);
void information(const std::string& text, const std::string& title);
bool question(const std::string& text, const std::string& title);

}  // namespace pw::prompt

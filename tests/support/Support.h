#pragma once
// Test helpers: a scripted prompter that records every prompt and answers from a queue, and a
// temporary folder that cleans itself up.

#include "diag/Prompt.h"

#include <QTemporaryDir>

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

namespace pw::test {

struct PromptCall {
  std::string cWhat;  // "stop", "alert", "info", "yesno", "open", "save", "folder", "input"
  std::string cTitle;
  std::string cText;
};

// Records prompts; answers yes/no, pickers and input boxes from queues (No / Cancel when empty).
// Installs itself for its lifetime.
class TScriptedPrompter : public prompt::TPrompter {
 public:
  TScriptedPrompter();
  ~TScriptedPrompter() override;
  std::vector<PromptCall> aCalls;
  std::deque<bool> aYesNo;
  std::deque<std::string> aPaths;   // answers of OpenFile, SaveFile, Folder ("" = cancel)
  std::deque<std::string> aInputs;  // answers of Input

  void Message(prompt::Kind eKind, const std::string& cTitle, const std::string& cText) override;
  bool YesNo(const std::string& cTitle, const std::string& cText) override;
  std::string OpenFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) override;
  std::string SaveFile(const std::string& cTitle, const std::string& cFilter, const std::string& cProposed) override;
  std::string Folder(const std::string& cTitle, const std::string& cStart) override;
  bool Input(const std::string& cTitle, const std::string& cLabel, std::string& cValue) override;
};

class TTempDir {
 public:
  TTempDir();
  std::string path() const;                                                        // ends with "/"
  std::string write(const std::string& cName, const std::string& cContent) const;  // returns the full path
  std::string read(const std::string& cName) const;                                // "" when missing
  bool exists(const std::string& cName) const;

 private:
  QTemporaryDir oDir;
};

// A full disk as the kernel reports it, to root too: while it lives, writes beyond nBytes fail
// (SIGXFSZ ignored, so the write returns an error instead of ending the process).
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(long nBytes);
  ~TFileSizeLimit();
  bool Active() const { return lActive; }

 private:
  long nOldCur = 0;
  void (*bOldSignal)(int) = nullptr;
  bool lActive = false;
};

std::string readFile(const std::string& cPath);
mode_t fileMode(const std::string& cPath);  // permission bits, 0 when missing
ino_t fileInode(const std::string& cPath);
void writeFile(const std::string& cPath, const std::string& cContent);

}  // namespace pw::test

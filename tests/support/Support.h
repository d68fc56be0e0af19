#pragma once
// Test helpers: a scripted prompter that records every prompt and answers from a queue, a
// temporary folder that cleans itself up, guards that put back what a test changed in the process
// (environment, file size limit) even when an assertion ends the test early, and the private XDG
// folders every test program runs in.

#include "base/Prompt.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// Environment variables changed for the guard's lifetime: each name given to the constructor, Set
// or Unset gets its earlier value (or its absence) back when the guard ends, however the test ends.
//   TEnvGuard oEnv;  oEnv.Set("TEMP", cFolder);                  // the usual case
//   TEnvGuard oEnv({"TEMP", "TMP"});  ::unsetenv("TMP"); ...      // around code that calls setenv itself
class TEnvGuard {
 public:
  TEnvGuard() = default;
  explicit TEnvGuard(std::initializer_list<const char*> aNames);
  TEnvGuard(const TEnvGuard&) = delete;
  TEnvGuard& operator=(const TEnvGuard&) = delete;
  ~TEnvGuard();
  void Set(const char* cName, const std::string& cValue);
  void Unset(const char* cName);

 private:
  void Save(const char* cName);  // the first time a name is seen only
  std::vector<std::pair<std::string, std::optional<std::string>>> aSaved;
};

// Every test program runs with its own XDG data, config and runtime folders, so tests never touch
// the user's settings, catalogues or running copies. Registered by the tests' main (Main.cpp).
class TIsolatedHome : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<QTemporaryDir> oDir;
  std::unique_ptr<TEnvGuard> oEnv;
};

std::string readFile(const std::string& cPath);
mode_t fileMode(const std::string& cPath);  // permission bits, 0 when missing
ino_t fileInode(const std::string& cPath);
void writeFile(const std::string& cPath, const std::string& cContent);

// The core application object for tests that run an event loop without widgets; made on the
// first call and kept for the whole program.
QCoreApplication& coreApp();

}  // namespace pw::test

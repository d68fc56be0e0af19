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
  std::string what;  // "stop", "alert", "info", "yesno", "open", "save", "folder", "input"
  std::string title;
  std::string text;
};

// Records prompts; answers yes/no, pickers and input boxes from queues (No / Cancel when empty).
// Installs itself for its lifetime.
class ScriptedPrompter : public prompt::Prompter {
 public:
  ScriptedPrompter();
  ~ScriptedPrompter() override;
  std::vector<PromptCall> m_calls;
  std::deque<bool> m_yesNo;
  std::deque<std::string> m_paths;   // answers of OpenFile, SaveFile, Folder ("" = cancel)
  std::deque<std::string> m_inputs;  // answers of Input

  void message(prompt::Kind kind, const std::string& title, const std::string& text) override;
  bool yesNo(const std::string& title, const std::string& text) override;
  std::string openFile(const std::string& title, const std::string& filter, const std::string& proposed) override;
  std::string saveFile(const std::string& title, const std::string& filter, const std::string& proposed) override;
  std::string folder(const std::string& title, const std::string& start) override;
  bool input(const std::string& title, const std::string& label, std::string& value) override;
};

class TempDir {
 public:
  TempDir();
  std::string path() const;                                                      // ends with "/"
  std::string write(const std::string& name, const std::string& content) const;  // returns the full path
  std::string read(const std::string& name) const;                               // "" when missing
  bool exists(const std::string& name) const;

 private:
  QTemporaryDir m_dir;
};

// A full disk as the kernel reports it, to root too: while it lives, writes beyond bytes fail
// (SIGXFSZ ignored, so the write returns an error instead of ending the process).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(long bytes);
  ~FileSizeLimit();
  bool active() const { return m_active; }

 private:
  long m_oldCur = 0;
  void (*m_onOldSignal)(int) = nullptr;
  bool m_active = false;
};

// Environment variables changed for the guard's lifetime: each name given to the constructor, Set
// or Unset gets its earlier value (or its absence) back when the guard ends, however the test ends.
//   EnvGuard m_env;  m_env.set("TEMP", cFolder);                  // the usual case
//   EnvGuard m_env({"TEMP", "TMP"});  ::unsetenv("TMP"); ...      // around code that calls setenv itself
class EnvGuard {
 public:
  EnvGuard() = default;
  explicit EnvGuard(std::initializer_list<const char*> names);
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const char* name, const std::string& value);
  void unset(const char* name);

 private:
  void save(const char* name);  // the first time a name is seen only
  std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// Every test program runs with its own XDG data, config and runtime folders, so tests never touch
// the user's settings, catalogues or running copies. Registered by the tests' main (Main.cpp).
class IsolatedHome : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<QTemporaryDir> m_dir;
  std::unique_ptr<EnvGuard> m_env;
};

std::string readFile(const std::string& path);
mode_t fileMode(const std::string& path);  // permission bits, 0 when missing
ino_t fileInode(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// The core application object for tests that run an event loop without widgets; made on the
// first call and kept for the whole program.
QCoreApplication& coreApp();

}  // namespace pw::test

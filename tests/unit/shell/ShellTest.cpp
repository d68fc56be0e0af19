// Command-line modes and the registry through which copies find and close each other.

#include "shell/Shell.h"
#include "tests/support/Support.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace pw;
using shell::Mode;

TEST(Modes, PrefixWithoutCase) {
  struct {
    const char* arg;
    Mode mode;
  } cases[] = {
      {"", Mode::Normal},       {"close", Mode::Close},       {"closeall", Mode::Close}, {"CLO", Mode::Normal},
      {"report", Mode::Report}, {"RePort-now", Mode::Report}, {"Checkup", Mode::Check},  {"UNINSTALL", Mode::Uninstall},
      {"uninst", Mode::Normal}, {"NOMENU", Mode::Normal},     {"x", Mode::Normal},       {"Status", Mode::Status},
      {"stat", Mode::Normal},
  };
  for (const auto& o : cases) EXPECT_EQ(shell::modeOf(o.arg), o.mode) << o.arg;
}

TEST(Registry, ListsAndClosesACopyAndDropsStaleSockets) {
  int argc = 1;
  char name[] = "test_shell";
  char* argv[] = {name};
  test::EnvGuard env;
  env.set("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  test::TempDir d;
  env.set("XDG_RUNTIME_DIR", d.path());

  // A stale socket of a copy that no longer runs (pid 999999 is above the kernel's default limit).
  test::writeFile(d.path() + "pw-999999-Postwarden%20rel.%20old", "");

  shell::CopyRegistry reg;
  int closed = 0;
  ASSERT_TRUE(reg.registerValue("Postwarden rel. 2.6 -2-", [&] { ++closed; }));
  auto a = shell::CopyRegistry::list();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].title, "Postwarden rel. 2.6 -2-");
  EXPECT_EQ(a[0].pid, static_cast<long>(::getpid()));
  EXPECT_FALSE(d.exists("pw-999999-Postwarden%20rel.%20old"));

  // The close request is answered after the handler has run; events keep running while we wait.
  EXPECT_TRUE(shell::CopyRegistry::requestClose(a[0], 5000));
  EXPECT_EQ(closed, 1);

  reg.unregister();
  EXPECT_TRUE(shell::CopyRegistry::list().empty());
}

// One normal copy per configuration file. Each ConfigLock opens its own lock files, so two of
// them in one process conflict exactly as two processes would.
TEST(ConfigLock, OneHolderPerRealFile) {
  test::TempDir d;
  test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", d.path() + "run");
  ASSERT_EQ(::mkdir((d.path() + "run").c_str(), 0700), 0);
  for (const char* sub : {"cfg", "other"}) ASSERT_EQ(::mkdir((d.path() + sub).c_str(), 0700), 0);
  const std::string ini = d.write("cfg/Postwarden.ini", "[Options]\r\n");
  ASSERT_EQ(::symlink(ini.c_str(), (d.path() + "link.ini").c_str()), 0);
  char oldDir[4096];
  ASSERT_TRUE(::getcwd(oldDir, sizeof oldDir));
  ASSERT_EQ(::chdir(d.path().c_str()), 0);

  shell::ConfigLock first;
  ASSERT_TRUE(first.acquire(ini));
  // The same file by another name: a link, a relative path with "./" and "..".
  for (const std::string& name : {d.path() + "link.ini", std::string("./cfg/../cfg/Postwarden.ini")}) {
    shell::ConfigLock second;
    std::string holder = "unset";
    EXPECT_FALSE(second.acquire(name, &holder)) << name;
    EXPECT_EQ(holder.rfind("process " + std::to_string(::getpid()) + " on ", 0), 0u) << holder;
  }
  // Another file, and one not made yet, run side by side.
  shell::ConfigLock other, newValue;
  EXPECT_TRUE(other.acquire(d.write("other/Postwarden.ini", "")));
  EXPECT_TRUE(newValue.acquire(d.path() + "other/new.ini"));
  // Released (as by the end of the process, however it ends), the file is free again.
  first.release();
  shell::ConfigLock again;
  EXPECT_TRUE(again.acquire(d.path() + "link.ini"));
  EXPECT_TRUE(d.exists("cfg/.Postwarden.ini.lock")) << "the lock file beside the configuration";
  ASSERT_EQ(::chdir(oldDir), 0);
}

// A copy started at the same instant as the holder may look between the holder's lock and its
// name (an empty lock file, or one still naming a copy that is gone): it waits a moment for the
// name instead of telling the user nothing or the wrong process.
TEST(ConfigLock, HolderNamedEvenWhenLookedAtBeforeItWroteItsName) {
  test::TempDir d;
  test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", d.path() + "run");
  ASSERT_EQ(::mkdir((d.path() + "run").c_str(), 0700), 0);
  const std::string ini = d.write("Postwarden.ini", "[Options]\r\n");
  shell::ConfigLock first;
  ASSERT_TRUE(first.acquire(ini));
  const std::string lock = d.path() + ".Postwarden.ini.lock";
  const std::string name = test::readFile(lock);
  ASSERT_EQ(name.rfind(std::to_string(::getpid()) + " ", 0), 0u) << name;
  for (const std::string& before : {std::string(), std::string("999999999 ") + name.substr(name.find(' ') + 1)}) {
    ASSERT_EQ(::truncate(lock.c_str(), 0), 0);
    if (!before.empty()) test::writeFile(lock, before);
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const int fd = ::open(lock.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      ASSERT_EQ(::pwrite(fd, name.data(), name.size(), 0), static_cast<ssize_t>(name.size()));
      ::close(fd);
    });
    shell::ConfigLock second;
    std::string holder = "unset";
    EXPECT_FALSE(second.acquire(ini, &holder));
    late.join();
    EXPECT_EQ(holder.rfind("process " + std::to_string(::getpid()) + " on ", 0), 0u) << before << " -> " << holder;
  }
}

// Where no lock file can be made beside the configuration (here a folder stands under its name),
// the runtime folder's lock still keeps this user's copies apart; a link planted under the lock
// file's name is never followed.
TEST(ConfigLock, RuntimeLockWhenNoneBesideAndNoLinkFollowed) {
  test::TempDir d;
  test::EnvGuard env;
  env.set("XDG_RUNTIME_DIR", d.path() + "run");
  ASSERT_EQ(::mkdir((d.path() + "run").c_str(), 0700), 0);
  for (const char* sub : {"a", "b"}) ASSERT_EQ(::mkdir((d.path() + sub).c_str(), 0700), 0);
  const std::string ini = d.write("a/Postwarden.ini", "");
  ASSERT_EQ(::mkdir((d.path() + "a/.Postwarden.ini.lock").c_str(), 0700), 0);
  const std::string victim = d.path() + "victim";
  const std::string ini2 = d.write("b/Postwarden.ini", "");
  ASSERT_EQ(::symlink(victim.c_str(), (d.path() + "b/.Postwarden.ini.lock").c_str()), 0);

  for (const std::string& file : {ini, ini2}) {
    shell::ConfigLock first, second;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(first.acquire(file)) << file;
    EXPECT_FALSE(second.acquire(file)) << file;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("a copy another user starts on this configuration is not kept out"), std::string::npos) << said;
  }
  EXPECT_FALSE(d.exists("victim"));
}

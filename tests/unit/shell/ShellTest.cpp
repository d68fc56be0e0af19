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
    const char* cArg;
    Mode eMode;
  } aCases[] = {
      {"", Mode::Normal},       {"close", Mode::Close},       {"closeall", Mode::Close}, {"CLO", Mode::Normal},
      {"report", Mode::Report}, {"RePort-now", Mode::Report}, {"Checkup", Mode::Check},  {"UNINSTALL", Mode::Uninstall},
      {"uninst", Mode::Normal}, {"NOMENU", Mode::Normal},     {"x", Mode::Normal},       {"Status", Mode::Status},
      {"stat", Mode::Normal},
  };
  for (const auto& o : aCases) EXPECT_EQ(shell::modeOf(o.cArg), o.eMode) << o.cArg;
}

TEST(Registry, ListsAndClosesACopyAndDropsStaleSockets) {
  int argc = 1;
  char cName[] = "test_shell";
  char* argv[] = {cName};
  test::TEnvGuard oEnv;
  oEnv.Set("QT_QPA_PLATFORM", "offscreen");
  QApplication oApp(argc, argv);
  test::TTempDir d;
  oEnv.Set("XDG_RUNTIME_DIR", d.path());

  // A stale socket of a copy that no longer runs (pid 999999 is above the kernel's default limit).
  test::writeFile(d.path() + "pw-999999-Postwarden%20rel.%20old", "");

  shell::TCopyRegistry oReg;
  int nClosed = 0;
  ASSERT_TRUE(oReg.Register("Postwarden rel. 2.6 -2-", [&] { ++nClosed; }));
  auto a = shell::TCopyRegistry::List();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].cTitle, "Postwarden rel. 2.6 -2-");
  EXPECT_EQ(a[0].nPid, static_cast<long>(::getpid()));
  EXPECT_FALSE(d.exists("pw-999999-Postwarden%20rel.%20old"));

  // The close request is answered after the handler has run; events keep running while we wait.
  EXPECT_TRUE(shell::TCopyRegistry::RequestClose(a[0], 5000));
  EXPECT_EQ(nClosed, 1);

  oReg.Unregister();
  EXPECT_TRUE(shell::TCopyRegistry::List().empty());
}

// One normal copy per configuration file. Each TConfigLock opens its own lock files, so two of
// them in one process conflict exactly as two processes would.
TEST(ConfigLock, OneHolderPerRealFile) {
  test::TTempDir d;
  test::TEnvGuard oEnv;
  oEnv.Set("XDG_RUNTIME_DIR", d.path() + "run");
  ASSERT_EQ(::mkdir((d.path() + "run").c_str(), 0700), 0);
  for (const char* cSub : {"cfg", "other"}) ASSERT_EQ(::mkdir((d.path() + cSub).c_str(), 0700), 0);
  const std::string cIni = d.write("cfg/Postwarden.ini", "[Options]\r\n");
  ASSERT_EQ(::symlink(cIni.c_str(), (d.path() + "link.ini").c_str()), 0);
  char cOldDir[4096];
  ASSERT_TRUE(::getcwd(cOldDir, sizeof cOldDir));
  ASSERT_EQ(::chdir(d.path().c_str()), 0);

  shell::TConfigLock oFirst;
  ASSERT_TRUE(oFirst.Acquire(cIni));
  // The same file by another name: a link, a relative path with "./" and "..".
  for (const std::string& cName : {d.path() + "link.ini", std::string("./cfg/../cfg/Postwarden.ini")}) {
    shell::TConfigLock oSecond;
    std::string cHolder = "unset";
    EXPECT_FALSE(oSecond.Acquire(cName, &cHolder)) << cName;
    EXPECT_EQ(cHolder.rfind("process " + std::to_string(::getpid()) + " on ", 0), 0u) << cHolder;
  }
  // Another file, and one not made yet, run side by side.
  shell::TConfigLock oOther, oNew;
  EXPECT_TRUE(oOther.Acquire(d.write("other/Postwarden.ini", "")));
  EXPECT_TRUE(oNew.Acquire(d.path() + "other/new.ini"));
  // Released (as by the end of the process, however it ends), the file is free again.
  oFirst.Release();
  shell::TConfigLock oAgain;
  EXPECT_TRUE(oAgain.Acquire(d.path() + "link.ini"));
  EXPECT_TRUE(d.exists("cfg/.Postwarden.ini.lock")) << "the lock file beside the configuration";
  ASSERT_EQ(::chdir(cOldDir), 0);
}

// A copy started at the same instant as the holder may look between the holder's lock and its
// name (an empty lock file, or one still naming a copy that is gone): it waits a moment for the
// name instead of telling the user nothing or the wrong process.
TEST(ConfigLock, HolderNamedEvenWhenLookedAtBeforeItWroteItsName) {
  test::TTempDir d;
  test::TEnvGuard oEnv;
  oEnv.Set("XDG_RUNTIME_DIR", d.path() + "run");
  ASSERT_EQ(::mkdir((d.path() + "run").c_str(), 0700), 0);
  const std::string cIni = d.write("Postwarden.ini", "[Options]\r\n");
  shell::TConfigLock oFirst;
  ASSERT_TRUE(oFirst.Acquire(cIni));
  const std::string cLock = d.path() + ".Postwarden.ini.lock";
  const std::string cName = test::readFile(cLock);
  ASSERT_EQ(cName.rfind(std::to_string(::getpid()) + " ", 0), 0u) << cName;
  for (const std::string& cBefore : {std::string(), std::string("999999999 ") + cName.substr(cName.find(' ') + 1)}) {
    ASSERT_EQ(::truncate(cLock.c_str(), 0), 0);
    if (!cBefore.empty()) test::writeFile(cLock, cBefore);
    std::thread oLate([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const int fd = ::open(cLock.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      ASSERT_EQ(::pwrite(fd, cName.data(), cName.size(), 0), static_cast<ssize_t>(cName.size()));
      ::close(fd);
    });
    shell::TConfigLock oSecond;
    std::string cHolder = "unset";
    EXPECT_FALSE(oSecond.Acquire(cIni, &cHolder));
    oLate.join();
    EXPECT_EQ(cHolder.rfind("process " + std::to_string(::getpid()) + " on ", 0), 0u) << cBefore << " -> " << cHolder;
  }
}

// Where no lock file can be made beside the configuration (here a folder stands under its name),
// the runtime folder's lock still keeps this user's copies apart; a link planted under the lock
// file's name is never followed.
TEST(ConfigLock, RuntimeLockWhenNoneBesideAndNoLinkFollowed) {
  test::TTempDir d;
  test::TEnvGuard oEnv;
  oEnv.Set("XDG_RUNTIME_DIR", d.path() + "run");
  ASSERT_EQ(::mkdir((d.path() + "run").c_str(), 0700), 0);
  for (const char* cSub : {"a", "b"}) ASSERT_EQ(::mkdir((d.path() + cSub).c_str(), 0700), 0);
  const std::string cIni = d.write("a/Postwarden.ini", "");
  ASSERT_EQ(::mkdir((d.path() + "a/.Postwarden.ini.lock").c_str(), 0700), 0);
  const std::string cVictim = d.path() + "victim";
  const std::string cIni2 = d.write("b/Postwarden.ini", "");
  ASSERT_EQ(::symlink(cVictim.c_str(), (d.path() + "b/.Postwarden.ini.lock").c_str()), 0);

  for (const std::string& cFile : {cIni, cIni2}) {
    shell::TConfigLock oFirst, oSecond;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(oFirst.Acquire(cFile)) << cFile;
    EXPECT_FALSE(oSecond.Acquire(cFile)) << cFile;
    const std::string cSaid = testing::internal::GetCapturedStderr();
    EXPECT_NE(cSaid.find("a copy another user starts on this configuration is not kept out"), std::string::npos)
        << cSaid;
  }
  EXPECT_FALSE(d.exists("victim"));
}

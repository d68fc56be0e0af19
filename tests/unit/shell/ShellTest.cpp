// Command-line modes and the registry through which copies find and close each other.

#include "shell/Shell.h"
#include "tests/support/Support.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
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
      {"uninst", Mode::Normal}, {"NOMENU", Mode::Normal},     {"x", Mode::Normal},
  };
  for (const auto& o : aCases) EXPECT_EQ(shell::modeOf(o.cArg), o.eMode) << o.cArg;
}

TEST(Registry, ListsAndClosesACopyAndDropsStaleSockets) {
  int argc = 1;
  char cName[] = "test_shell";
  char* argv[] = {cName};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication oApp(argc, argv);
  test::TTempDir d;
  ::setenv("XDG_RUNTIME_DIR", d.path().c_str(), 1);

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

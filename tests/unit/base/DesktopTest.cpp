// The headless desktop: what a run without a display shows on standard error, and the safe
// answers it gives in place of windows nobody can see.

#include "base/App.h"
#include "base/Desktop.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pw::test {
namespace {

using desktop::THeadlessDesktop;

TEST(HeadlessDesktop, IsTheDesktopUntilAnotherIsInstalledAndComesBack) {
  EXPECT_NE(dynamic_cast<THeadlessDesktop*>(&desktop::desktop()), nullptr);
  THeadlessDesktop oOther;
  desktop::setDesktop(&oOther);
  EXPECT_EQ(&desktop::desktop(), &oOther);
  desktop::setDesktop(nullptr);
  EXPECT_NE(&desktop::desktop(), &oOther);
  EXPECT_NE(dynamic_cast<THeadlessDesktop*>(&desktop::desktop()), nullptr);
}

TEST(HeadlessDesktop, ANoticeIsALineOnStandardErrorAndClosesAtOnceWithoutAnApplication) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  THeadlessDesktop o;
  int nClicked = 0;
  int nClosed = 0;
  testing::internal::CaptureStderr();
  o.Notice(
      "Mail not sent: a.txt\r\n421 try later\r\nClick here", [&] { ++nClicked; }, [&] { return ++nClosed > 0; });
  o.Notice("No callback at all", {}, {});
  const std::string cErr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cErr,
            "postwarden: notice: Mail not sent: a.txt\n  421 try later\n  Click here\n"
            "postwarden: notice: No callback at all\n");
  EXPECT_EQ(nClosed, 1);   // its time ran out at once: a caller's "on screen" flag comes down
  EXPECT_EQ(nClicked, 0);  // nobody can click a line
}

// The windows nobody could see: nothing on standard error (the callers say what they must), and
// the answer a user who cannot answer would give.
TEST(HeadlessDesktop, WindowsAreNotShownAndAnswerSafely) {
  THeadlessDesktop o;
  int nOnClose = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(o.CanShowWindows());
  o.Tray(static_cast<watch::TrayIcon>(1));
  EXPECT_FALSE(o.CleanupOffer({sys::DirEntry{}}, 30));  // not shown: the caller says so, nothing deleted
  o.ConfigDialog();
  desktop::ErrorDialogInfo oInfo;
  oInfo.canRetry = true;
  oInfo.canDefault = true;
  EXPECT_EQ(o.ErrorWindow(oInfo), desktop::Answer::Quit);
  EXPECT_TRUE(o.ReportPreview("Create Support Report", "text", "/tmp/PW1.txt"));  // goes straight on
  o.OpenDocument("/tmp/PW1.txt");
  o.Navigate("https://u.example/news.htm", "", [&] { ++nOnClose; });
  o.Navigate("https://u.example/news.htm", "", {});
  EXPECT_TRUE(o.WindowTitles().empty());
  EXPECT_FALSE(o.NormalCopyRunning());
  EXPECT_FALSE(o.LoopRunning());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(nOnClose, 1);  // the page is not shown, what follows it runs at once
}

TEST(HeadlessDesktop, QuitEndsTheProcessWithTheCode) {
  THeadlessDesktop o;
  EXPECT_EXIT(o.Quit(3), testing::ExitedWithCode(3), "");
}

// With an event loop: a notice stays "on screen" for its time, and ending the program (FINEPROG)
// quits the loop.
TEST(HeadlessDesktop, WithAnEventLoopTheNoticeTimesOutAndFineprogQuitsTheLoop) {
  static int argc = 1;
  static char cName[] = "test_base";
  static char* argv[] = {cName, nullptr};
  QCoreApplication oApp(argc, argv);
  THeadlessDesktop o;
  o.nNoticeMs = 20;
  desktop::setDesktop(&o);
  std::vector<std::string> aEvents;
  testing::internal::CaptureStderr();
  o.Notice("Given up", {}, [&] {
    aEvents.push_back("notice closed");
    app::FINEPROG();
    return true;
  });
  aEvents.push_back("notice shown");
  const int nCode = QCoreApplication::exec();  // runs until FINEPROG quits it
  const std::string cErr = testing::internal::GetCapturedStderr();
  desktop::setDesktop(nullptr);
  app::lEnding = false;
  EXPECT_EQ(nCode, 0);
  EXPECT_EQ(aEvents, (std::vector<std::string>{"notice shown", "notice closed"}));
  EXPECT_EQ(cErr, "postwarden: notice: Given up\n");
}

}  // namespace
}  // namespace pw::test

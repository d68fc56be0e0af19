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

using desktop::HeadlessDesktop;

TEST(HeadlessDesktop, IsTheDesktopUntilAnotherIsInstalledAndComesBack) {
  EXPECT_NE(dynamic_cast<HeadlessDesktop*>(&desktop::desktop()), nullptr);
  HeadlessDesktop other;
  desktop::setDesktop(&other);
  EXPECT_EQ(&desktop::desktop(), &other);
  desktop::setDesktop(nullptr);
  EXPECT_NE(&desktop::desktop(), &other);
  EXPECT_NE(dynamic_cast<HeadlessDesktop*>(&desktop::desktop()), nullptr);
}

TEST(HeadlessDesktop, ANoticeIsALineOnStandardErrorAndClosesAtOnceWithoutAnApplication) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  HeadlessDesktop o;
  int clicked = 0;
  int closed = 0;
  testing::internal::CaptureStderr();
  o.notice(
      "Mail not sent: a.txt\r\n421 try later\r\nClick here", [&] { ++clicked; }, [&] { return ++closed > 0; });
  o.notice("No callback at all", {}, {});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "postwarden: notice: Mail not sent: a.txt\n  421 try later\n  Click here\n"
            "postwarden: notice: No callback at all\n");
  EXPECT_EQ(closed, 1);   // its time ran out at once: a caller's "on screen" flag comes down
  EXPECT_EQ(clicked, 0);  // nobody can click a line
}

// The windows nobody could see: nothing on standard error (the callers say what they must), and
// the answer a user who cannot answer would give.
TEST(HeadlessDesktop, WindowsAreNotShownAndAnswerSafely) {
  HeadlessDesktop o;
  int onClose = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(o.canShowWindows());
  o.tray(static_cast<watch::TrayPicture>(1));
  EXPECT_FALSE(o.cleanupOffer({sys::DirEntry{}}, 30));  // not shown: the caller says so, nothing deleted
  o.configDialog();
  desktop::ErrorDialogInfo info;
  info.canRetry = true;
  info.canDefault = true;
  EXPECT_EQ(o.errorWindow(info), desktop::Answer::Quit);
  EXPECT_TRUE(o.reportPreview("Create Support Report", "text", "/tmp/PW1.txt"));  // goes straight on
  o.openDocument("/tmp/PW1.txt");
  o.navigate("https://u.example/news.htm", "", [&] { ++onClose; });
  o.navigate("https://u.example/news.htm", "", {});
  EXPECT_TRUE(o.windowTitles().empty());
  EXPECT_FALSE(o.normalCopyRunning());
  EXPECT_FALSE(o.loopRunning());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(onClose, 1);  // the page is not shown, what follows it runs at once
}

TEST(HeadlessDesktop, QuitEndsTheProcessWithTheCode) {
  HeadlessDesktop o;
  EXPECT_EXIT(o.quit(3), testing::ExitedWithCode(3), "");
}

// With an event loop: a notice stays "on screen" for its time, and ending the program (requestQuit)
// quits the loop.
TEST(HeadlessDesktop, WithAnEventLoopTheNoticeTimesOutAndFineprogQuitsTheLoop) {
  static int argc = 1;
  static char name[] = "test_base";
  static char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  HeadlessDesktop o;
  o.m_noticeMs = 20;
  desktop::setDesktop(&o);
  std::vector<std::string> events;
  testing::internal::CaptureStderr();
  o.notice("Given up", {}, [&] {
    events.push_back("notice closed");
    app::requestQuit();
    return true;
  });
  events.push_back("notice shown");
  const int code = QCoreApplication::exec();  // runs until requestQuit quits it
  const std::string err = testing::internal::GetCapturedStderr();
  desktop::setDesktop(nullptr);
  app::ending = false;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"notice shown", "notice closed"}));
  EXPECT_EQ(err, "postwarden: notice: Given up\n");
}

}  // namespace
}  // namespace pw::test

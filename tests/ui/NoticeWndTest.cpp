// The sliding notice: its title, where it starts and ends, the slide step by step, the time-out,
// clicks, a refusing bValid, and a text too long for the default height.

#include "tests/support/Support.h"
#include "tests/ui/GuiApp.h"
#include "ui/tray/NoticeWnd.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// The pictures live in the UI library's resources, which a static library must register.
namespace pw::test {
namespace {

QApplication* application() {
  return guiApp();
}

// processEvents() called from a test body, outside a running event loop, leaves deleteLater()
// requests pending, so they are flushed explicitly. Several rounds are made because handling one
// event may post another.
void settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Only the press is sent, at a fixed point inside the window, with no release after it.
// sendEvent() runs the handler before it returns, but a window that closes itself on the click may
// be freed later, so callers run settle() before they check their QPointer.
void click(QWidget* o) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(20, 20), o->mapToGlobal(QPointF(20, 20)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(o, &press);
}

class NoticeTest : public ::testing::Test {
 protected:
  QRect m_area;
  void SetUp() override {
    application();
    m_savedTick = ui::noticeTickMs;
    // One million milliseconds is over sixteen minutes, so the window's own timer stays out of the
    // way and each tick() in a test is one exact step.
    ui::noticeTickMs = 1000000;  // the slide is stepped by hand unless a test says otherwise
    m_area = QGuiApplication::primaryScreen()->availableGeometry();
  }
  void TearDown() override {
    // Closes whatever a test left open, also after a failed assertion. Deletions are flushed
    // before the shared tick length goes back to its saved value.
    for (QWidget* o : QApplication::topLevelWidgets()) o->close();
    settle();
    ui::noticeTickMs = m_savedTick;
  }

 private:
  int m_savedTick = 50;
};

TEST_F(NoticeTest, TitleIsTheFirstLineUnlessGiven) {
  struct Case {
    const char* msg;
    const char* title;
    const char* expected;
  } cases[] = {
      {"Could not process file\r\ninvoice.pdf\r\nProbably locked", "", "Could not process file"},
      {"One line only, no break", "", "One line only, no break"},
      {"First\r\nSecond", "Given title", "Given title"},
      {"\r\nStarts with a break", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    ui::NoticeWindow* o = ui::trayNotice(c.msg, {}, {}, c.title);
    EXPECT_EQ(o->windowTitle().toStdString(), c.expected);
    EXPECT_EQ(o->accessibleName().toStdString(), c.expected);
    // The label shows the whole text, breaks as lines, as plain text.
    auto* label = o->findChild<QLabel*>(QStringLiteral("lblNotice"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text().toStdString().find('\r'), std::string::npos);
    o->close();
  }
}

TEST_F(NoticeTest, RisesTenPixelsPerStepFromBelowTheWorkAreaAndClosesOnTime) {
  bool clicked = false;
  int asked = 0;
  // QPointer becomes null when the window is destroyed, which is how the test sees that it closed.
  // A plain pointer would dangle.
  QPointer<ui::NoticeWindow> o = ui::trayNotice(
      "Slide\r\ntext", [&] { clicked = true; },
      [&] {
        ++asked;
        return true;
      },
      "", 1);
  const int bottom = m_area.y() + m_area.height();
  const int right = m_area.x() + m_area.width();
  EXPECT_EQ(o->size(), QSize(300, 150));
  EXPECT_EQ(o->x(), right - 300 - 5);
  // On a work area at 0,0 of 800 by 600 the window starts at x = 495, y = 600 and is to end at y =
  // 450.
  EXPECT_EQ(o->y(), bottom) << "starts just below the work area";
  EXPECT_EQ(o->topEnd(), bottom - 150);
  EXPECT_TRUE(o->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(o->testAttribute(Qt::WA_ShowWithoutActivating));

  for (int n = 1; n <= 15; ++n) {
    o->tick();
    ASSERT_EQ(o->y(), bottom - 10 * n) << "step " << n;
  }
  // Fully up after 15 steps (0.75 s); it stays there until its second is over at step 20.
  for (int n = 16; n < 20; ++n) o->tick();
  EXPECT_EQ(o->y(), bottom - 150);
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(o);
  o->tick();
  settle();
  EXPECT_FALSE(o) << "closed at step 20 with nSecs = 1";
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(clicked) << "bClick is for a click only";
}

TEST_F(NoticeTest, RefusingValidKeepsItOpenUntilItAgrees) {
  bool mayClose = false;
  int clicks = 0;
  QPointer<ui::NoticeWindow> o = ui::trayNotice(
      "Busy", [&] { ++clicks; }, [&] { return mayClose; }, "", 1);
  // Five ticks more than the 20 that make up one second, so the refusal has to hold on repeated
  // attempts too.
  for (int n = 0; n < 25; ++n) o->tick();
  settle();
  ASSERT_TRUE(o) << "time is up but bValid said no";
  click(o);
  settle();
  ASSERT_TRUE(o);
  EXPECT_EQ(clicks, 0) << "not closed, so no click callback";
  // The lambda holds mayClose by reference, so this changes the answer the open window gets.
  mayClose = true;
  click(o);
  settle();
  EXPECT_FALSE(o);
  EXPECT_EQ(clicks, 1);
}

TEST_F(NoticeTest, ItsOwnTimerSlidesAndClosesIt) {
  // Set before the notice is created, so that its timer starts with the short interval. The
  // time-out is counted in steps, so one nominal second shrinks to 20 steps of 2 ms, about 40 ms.
  ui::noticeTickMs = 2;
  QPointer<ui::NoticeWindow> o = ui::trayNotice("Quick", {}, {}, "", 1);
  ASSERT_TRUE(o->timer() && o->timer()->isActive());
  QElapsedTimer clock;
  clock.start();
  // Ends as soon as the window is destroyed; the five-second limit turns a notice that never
  // closes into a failure instead of a hang.
  while (o && clock.elapsed() < 5000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_FALSE(o) << "20 steps of 2 ms should have closed it";
}

TEST_F(NoticeTest, LongTextMakesTheWindowTallerInsteadOfCuttingIt) {
  std::string longText = "A long notice\r\n";
  for (int n = 0; n < 12; ++n) longText += "/home/someone/Documents/Scans/2026/invoice-" + std::to_string(n) + ".pdf ";
  ui::NoticeWindow* o = ui::trayNotice(longText);
  auto* label = o->findChild<QLabel*>(QStringLiteral("lblNotice"));
  EXPECT_GT(o->height(), 150);
  // heightForWidth() is the height the wrapped text needs at the label's actual width, so a
  // smaller label would cut lines off.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  EXPECT_LE(label->geometry().bottom(), o->height());
  const int bottom = m_area.y() + m_area.height();
  EXPECT_EQ(o->topEnd(), bottom - o->height()) << "fully up means fully visible";
  if (const char* dir = std::getenv("PW_SHOT_DIR")) {
    // Forty steps allow a rise of 400 pixels, since a window taller than 150 needs more than the
    // usual 15.
    for (int n = 0; n < 40; ++n) o->tick();
    QDir().mkpath(QString::fromLocal8Bit(dir));
    o->grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/notice-long.png"));
    ui::trayNotice("Could not process file\r\ninvoice-0001.pdf\r\nProbably locked by an external program.")
        ->grab()
        .save(QString::fromLocal8Bit(dir) + QStringLiteral("/notice.png"));
  }
}

}  // namespace
}  // namespace pw::test

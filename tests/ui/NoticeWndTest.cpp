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

void settle() {
  for (int i = 0; i < 3; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void click(QWidget* o) {
  QMouseEvent oPress(QEvent::MouseButtonPress, QPointF(20, 20), o->mapToGlobal(QPointF(20, 20)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(o, &oPress);
}

class NoticeTest : public ::testing::Test {
 protected:
  QRect oArea;
  void SetUp() override {
    application();
    nSavedTick = ui::nNoticeTickMs;
    ui::nNoticeTickMs = 1000000;  // the slide is stepped by hand unless a test says otherwise
    oArea = QGuiApplication::primaryScreen()->availableGeometry();
  }
  void TearDown() override {
    for (QWidget* o : QApplication::topLevelWidgets()) o->close();
    settle();
    ui::nNoticeTickMs = nSavedTick;
  }

 private:
  int nSavedTick = 50;
};

TEST_F(NoticeTest, TitleIsTheFirstLineUnlessGiven) {
  struct Case {
    const char* cMsg;
    const char* cTitle;
    const char* cExpected;
  } aCases[] = {
      {"Could not process file\r\ninvoice.pdf\r\nProbably locked", "", "Could not process file"},
      {"One line only, no break", "", "One line only, no break"},
      {"First\r\nSecond", "Given title", "Given title"},
      {"\r\nStarts with a break", "", ""},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.cMsg);
    ui::TNoticeWnd* o = ui::MSGTRAY(c.cMsg, {}, {}, c.cTitle);
    EXPECT_EQ(o->windowTitle().toStdString(), c.cExpected);
    EXPECT_EQ(o->accessibleName().toStdString(), c.cExpected);
    // The label shows the whole text, breaks as lines, as plain text.
    auto* oLabel = o->findChild<QLabel*>(QStringLiteral("lblNotice"));
    ASSERT_NE(oLabel, nullptr);
    EXPECT_EQ(oLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(oLabel->text().toStdString().find('\r'), std::string::npos);
    o->close();
  }
}

TEST_F(NoticeTest, RisesTenPixelsPerStepFromBelowTheWorkAreaAndClosesOnTime) {
  bool lClicked = false;
  int nAsked = 0;
  QPointer<ui::TNoticeWnd> o = ui::MSGTRAY(
      "Slide\r\ntext", [&] { lClicked = true; },
      [&] {
        ++nAsked;
        return true;
      },
      "", 1);
  const int nBottom = oArea.y() + oArea.height();
  const int nRight = oArea.x() + oArea.width();
  EXPECT_EQ(o->size(), QSize(300, 150));
  EXPECT_EQ(o->x(), nRight - 300 - 5);
  EXPECT_EQ(o->y(), nBottom) << "starts just below the work area";
  EXPECT_EQ(o->TopEnd(), nBottom - 150);
  EXPECT_TRUE(o->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(o->testAttribute(Qt::WA_ShowWithoutActivating));

  for (int n = 1; n <= 15; ++n) {
    o->Tick();
    ASSERT_EQ(o->y(), nBottom - 10 * n) << "step " << n;
  }
  // Fully up after 15 steps (0.75 s); it stays there until its second is over at step 20.
  for (int n = 16; n < 20; ++n) o->Tick();
  EXPECT_EQ(o->y(), nBottom - 150);
  EXPECT_EQ(nAsked, 0);
  ASSERT_TRUE(o);
  o->Tick();
  settle();
  EXPECT_FALSE(o) << "closed at step 20 with nSecs = 1";
  EXPECT_EQ(nAsked, 1);
  EXPECT_FALSE(lClicked) << "bClick is for a click only";
}

TEST_F(NoticeTest, RefusingValidKeepsItOpenUntilItAgrees) {
  bool lMayClose = false;
  int nClicks = 0;
  QPointer<ui::TNoticeWnd> o = ui::MSGTRAY(
      "Busy", [&] { ++nClicks; }, [&] { return lMayClose; }, "", 1);
  for (int n = 0; n < 25; ++n) o->Tick();
  settle();
  ASSERT_TRUE(o) << "time is up but bValid said no";
  click(o);
  settle();
  ASSERT_TRUE(o);
  EXPECT_EQ(nClicks, 0) << "not closed, so no click callback";
  lMayClose = true;
  click(o);
  settle();
  EXPECT_FALSE(o);
  EXPECT_EQ(nClicks, 1);
}

TEST_F(NoticeTest, ItsOwnTimerSlidesAndClosesIt) {
  ui::nNoticeTickMs = 2;
  QPointer<ui::TNoticeWnd> o = ui::MSGTRAY("Quick", {}, {}, "", 1);
  ASSERT_TRUE(o->Timer() && o->Timer()->isActive());
  QElapsedTimer oClock;
  oClock.start();
  while (o && oClock.elapsed() < 5000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_FALSE(o) << "20 steps of 2 ms should have closed it";
}

TEST_F(NoticeTest, LongTextMakesTheWindowTallerInsteadOfCuttingIt) {
  std::string cLong = "A long notice\r\n";
  for (int n = 0; n < 12; ++n) cLong += "/home/someone/Documents/Scans/2026/invoice-" + std::to_string(n) + ".pdf ";
  ui::TNoticeWnd* o = ui::MSGTRAY(cLong);
  auto* oLabel = o->findChild<QLabel*>(QStringLiteral("lblNotice"));
  EXPECT_GT(o->height(), 150);
  EXPECT_GE(oLabel->height(), oLabel->heightForWidth(oLabel->width()));
  EXPECT_LE(oLabel->geometry().bottom(), o->height());
  const int nBottom = oArea.y() + oArea.height();
  EXPECT_EQ(o->TopEnd(), nBottom - o->height()) << "fully up means fully visible";
  if (const char* cDir = std::getenv("PW_SHOT_DIR")) {
    for (int n = 0; n < 40; ++n) o->Tick();
    QDir().mkpath(QString::fromLocal8Bit(cDir));
    o->grab().save(QString::fromLocal8Bit(cDir) + QStringLiteral("/notice-long.png"));
    ui::MSGTRAY("Could not process file\r\ninvoice-0001.pdf\r\nProbably locked by an external program.")
        ->grab()
        .save(QString::fromLocal8Bit(cDir) + QStringLiteral("/notice.png"));
  }
}

}  // namespace
}  // namespace pw::test

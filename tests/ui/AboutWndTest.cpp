// The About window and the start-up splash: texts, closing on a click, on Escape and on time, and
// that each opening is a window of its own. With PW_SHOT_DIR set, screenshots of both, of a notice
// and of the tray menu, in English and Italian, go there.

#include "config/Msg.h"
#include "base/App.h"
#include "tests/support/Support.h"
#include "tests/ui/GuiApp.h"
#include "ui/tray/AboutWnd.h"
#include "ui/tray/NoticeWnd.h"
#include "ui/tray/TrayIcon.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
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

std::string label(QWidget* o, const char* cName) {
  auto* oLabel = o->findChild<QLabel*>(QString::fromLatin1(cName));
  return oLabel ? oLabel->text().toStdString() : "<none>";
}

class AboutTest : public ::testing::Test {
 protected:
  TTempDir oDir;
  void SetUp() override {
    application();
    cSavedMsgDir = app::cMsgDir;
    app::cMsgDir = oDir.path();  // no catalogue: the built-in English texts
  }
  void TearDown() override {
    for (QWidget* o : QApplication::topLevelWidgets()) o->close();
    settle();
    app::cMsgDir = cSavedMsgDir;
  }

 private:
  std::string cSavedMsgDir;
};

// Every picture the windows and the tray ask for by name is in the resources, each tray picture in
// the sizes panels use.
TEST_F(AboutTest, PicturesAreThereUnderTheirNames) {
  for (const char* c : {"MsgTray", "LogSShot"}) EXPECT_FALSE(ui::bitmapOf(c).isNull()) << c;
  EXPECT_EQ(ui::bitmapOf("MsgTray").size(), QSize(300, 150));
  EXPECT_EQ(ui::bitmapOf("LogSShot").size(), QSize(500, 275));
  for (const char* c : {"FileIcon", "Suspend", "Sending"}) {
    const QList<QSize> aSizes = ui::trayPicture(c).availableSizes();
    for (const int n : {16, 22, 24, 32}) EXPECT_TRUE(aSizes.contains(QSize(n, n))) << c << " at " << n;
    EXPECT_EQ(ui::trayPicture(c).pixmap(22, 22).size(), QSize(22, 22)) << c;
  }
  EXPECT_TRUE(ui::bitmapOf("NoSuchPicture").isNull());
}

TEST_F(AboutTest, AboutShowsVersionAndHintAndClosesOnClickOrEscape) {
  QPointer<ui::TAboutWnd> o = ui::QVRLOGO("LogSShot", 0);
  EXPECT_EQ(o->windowTitle().toStdString(), "Postwarden - About");
  EXPECT_EQ(o->accessibleName().toStdString(), "Postwarden - About");
  EXPECT_EQ(label(o, "lblVersion"), app::cVersion.substr(0, app::cVersion.find(' ')));
  EXPECT_EQ(label(o, "lblVersion").find(' '), std::string::npos);
  EXPECT_EQ(label(o, "lblHint"), "Click here to close the window");
  EXPECT_EQ(o->size(), QSize(500, 275));
  EXPECT_TRUE(o->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(o->Timer(), nullptr) << "About stays until closed";

  // A second opening is a second window; each closes on its own click.
  QPointer<ui::TAboutWnd> o2 = ui::QVRLOGO("LogSShot", 0);
  EXPECT_NE(o.data(), o2.data());
  QMouseEvent oPress(QEvent::MouseButtonPress, QPointF(250, 100), o->mapToGlobal(QPointF(250, 100)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(o, &oPress);
  settle();
  EXPECT_FALSE(o);
  ASSERT_TRUE(o2);
  QKeyEvent oEscape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(o2, &oEscape);
  settle();
  EXPECT_FALSE(o2);
}

TEST_F(AboutTest, SplashClosesItselfOnTimeOrAtOnceOnAClick) {
  QPointer<ui::TAboutWnd> o = ui::QVRLOGO("LogSShot", 0.05);
  EXPECT_FALSE(o->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(o->testAttribute(Qt::WA_ShowWithoutActivating)) << "the splash leaves the focus where it was";
  ASSERT_NE(o->Timer(), nullptr);
  EXPECT_TRUE(o->Timer()->isActive());
  QElapsedTimer oClock;
  oClock.start();
  while (o && oClock.elapsed() < 3000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_FALSE(o) << "closed by its own timer";
  EXPECT_GE(oClock.elapsed(), 40);

  // Clicked before its time: closed at once, and its timer went with it.
  QPointer<ui::TAboutWnd> o2 = ui::QVRLOGO("LogSShot", 5);
  QPointer<QTimer> oTimer = o2->Timer();
  QMouseEvent oPress(QEvent::MouseButtonPress, QPointF(10, 10), o2->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(o2, &oPress);
  settle();
  EXPECT_FALSE(o2);
  EXPECT_FALSE(oTimer);
}

// Texts come from the catalogue in force when a window or the menu opens: a language switch shows
// at the next opening. With PW_SHOT_DIR set, screenshots of each window in both languages go there.
TEST_F(AboutTest, WindowsAndMenuTakeTheirTextsAtEachOpening) {
  const char* cDir = std::getenv("PW_SHOT_DIR");
  const QString cOut = cDir ? QString::fromLocal8Bit(cDir) : QString();
  if (cDir) QDir().mkpath(cOut);
  struct Case {
    const char* cLang;
    const char* cAboutTitle;
    const char* cConfiguration;
    const char* cHint;
  } aCases[] = {{"English", "Postwarden - About", "Configuration", "Click here to close the window"},
                {"Italiano", "Postwarden - Informazioni", "Configurazione", "Fare clic qui per chiudere la finestra"}};
  app::aLanguages = {"English", "Italiano"};
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.cLang);
    TTempDir oLang;
    ASSERT_TRUE(QFile::copy(QStringLiteral(PW_BUILD_DIR "/") + QLatin1String(c.cLang) + QStringLiteral(".msg"),
                            QString::fromStdString(oLang.path() + "messages.dat")));
    app::cMsgDir = oLang.path();
    ui::TAboutWnd* oAbout = ui::QVRLOGO("LogSShot", 0);
    EXPECT_EQ(oAbout->windowTitle().toStdString(), c.cAboutTitle);
    EXPECT_EQ(label(oAbout, "lblHint"), c.cHint);
    std::unique_ptr<ui::TTrayMenu> oMenu = ui::makeTrayMenu();
    EXPECT_EQ(oMenu->Find("mnuConfiguration")->text().toStdString(), c.cConfiguration);
    if (!cDir) continue;
    const QString cSuffix = QStringLiteral("-") + QLatin1String(c.cLang) + QStringLiteral(".png");
    oAbout->grab().save(cOut + QStringLiteral("/about") + cSuffix);
    ui::TNoticeWnd* oNotice =
        ui::MSGTRAY(config::LOADMESS(191) + "\r\n" + config::LOADMESS(192) + " " + config::LOADMESS(193), {}, {}, "",
                    20, "MsgTray", 380, 170, 50);
    oNotice->grab().save(cOut + QStringLiteral("/notice-notray") + cSuffix);
    oMenu->oMenu->adjustSize();
    oMenu->oMenu->grab().save(cOut + QStringLiteral("/menu") + cSuffix);
    for (const char* cSub : {"mnuHelp", "mnuConfiguration"}) {
      QMenu* o = oMenu->oMenu->findChild<QMenu*>(QLatin1String(cSub));
      o->adjustSize();
      o->grab().save(cOut + QStringLiteral("/") + QLatin1String(cSub) + cSuffix);
    }
  }
  app::aLanguages.clear();
}

}  // namespace
}  // namespace pw::test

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

std::string label(QWidget* o, const char* name) {
  auto* label = o->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text().toStdString() : "<none>";
}

class AboutTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  void SetUp() override {
    application();
    m_savedMsgDir = app::msgDir;
    app::msgDir = m_dir.path();  // no catalogue: the built-in English texts
  }
  void TearDown() override {
    for (QWidget* o : QApplication::topLevelWidgets()) o->close();
    settle();
    app::msgDir = m_savedMsgDir;
  }

 private:
  std::string m_savedMsgDir;
};

// Every picture the windows and the tray ask for by name is in the resources, each tray picture in
// the sizes panels use.
TEST_F(AboutTest, PicturesAreThereUnderTheirNames) {
  for (const char* c : {"MsgTray", "LogSShot"}) EXPECT_FALSE(ui::bitmapOf(c).isNull()) << c;
  EXPECT_EQ(ui::bitmapOf("MsgTray").size(), QSize(300, 150));
  EXPECT_EQ(ui::bitmapOf("LogSShot").size(), QSize(500, 275));
  for (const char* c : {"FileIcon", "Suspend", "Sending"}) {
    const QList<QSize> sizes = ui::trayPicture(c).availableSizes();
    for (const int n : {16, 22, 24, 32}) EXPECT_TRUE(sizes.contains(QSize(n, n))) << c << " at " << n;
    EXPECT_EQ(ui::trayPicture(c).pixmap(22, 22).size(), QSize(22, 22)) << c;
  }
  EXPECT_TRUE(ui::bitmapOf("NoSuchPicture").isNull());
}

TEST_F(AboutTest, AboutShowsVersionAndHintAndClosesOnClickOrEscape) {
  QPointer<ui::AboutWindow> o = ui::showSplash("LogSShot", 0);
  EXPECT_EQ(o->windowTitle().toStdString(), "Postwarden - About");
  EXPECT_EQ(o->accessibleName().toStdString(), "Postwarden - About");
  EXPECT_EQ(label(o, "lblVersion"), app::version.substr(0, app::version.find(' ')));
  EXPECT_EQ(label(o, "lblVersion").find(' '), std::string::npos);
  EXPECT_EQ(label(o, "lblHint"), "Click here to close the window");
  EXPECT_EQ(o->size(), QSize(500, 275));
  EXPECT_TRUE(o->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(o->timer(), nullptr) << "About stays until closed";

  // A second opening is a second window; each closes on its own click.
  QPointer<ui::AboutWindow> o2 = ui::showSplash("LogSShot", 0);
  EXPECT_NE(o.data(), o2.data());
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(250, 100), o->mapToGlobal(QPointF(250, 100)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(o, &press);
  settle();
  EXPECT_FALSE(o);
  ASSERT_TRUE(o2);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(o2, &escape);
  settle();
  EXPECT_FALSE(o2);
}

TEST_F(AboutTest, SplashClosesItselfOnTimeOrAtOnceOnAClick) {
  QPointer<ui::AboutWindow> o = ui::showSplash("LogSShot", 0.05);
  EXPECT_FALSE(o->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(o->testAttribute(Qt::WA_ShowWithoutActivating)) << "the splash leaves the focus where it was";
  ASSERT_NE(o->timer(), nullptr);
  EXPECT_TRUE(o->timer()->isActive());
  EXPECT_TRUE(o->timer()->isSingleShot());
  EXPECT_EQ(o->timer()->interval(), 50) << "the seconds asked for";
  QElapsedTimer clock;
  clock.start();
  while (o && clock.elapsed() < 3000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  EXPECT_FALSE(o) << "closed by its own timer";

  // Clicked before its time: closed at once, and its timer went with it.
  QPointer<ui::AboutWindow> o2 = ui::showSplash("LogSShot", 5);
  QPointer<QTimer> timer = o2->timer();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), o2->mapToGlobal(QPointF(10, 10)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(o2, &press);
  settle();
  EXPECT_FALSE(o2);
  EXPECT_FALSE(timer);
}

// Texts come from the catalogue in force when a window or the menu opens: a language switch shows
// at the next opening. With PW_SHOT_DIR set, screenshots of each window in both languages go there.
TEST_F(AboutTest, WindowsAndMenuTakeTheirTextsAtEachOpening) {
  const char* dir = std::getenv("PW_SHOT_DIR");
  const QString out = dir ? QString::fromLocal8Bit(dir) : QString();
  if (dir) QDir().mkpath(out);
  struct Case {
    const char* lang;
    const char* aboutTitle;
    const char* configuration;
    const char* hint;
  } cases[] = {{"English", "Postwarden - About", "Configuration", "Click here to close the window"},
               {"Italiano", "Postwarden - Informazioni", "Configurazione", "Fare clic qui per chiudere la finestra"}};
  app::languages = {"English", "Italiano"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    TempDir lang;
    ASSERT_TRUE(QFile::copy(QStringLiteral(PW_BUILD_DIR "/") + QLatin1String(c.lang) + QStringLiteral(".msg"),
                            QString::fromStdString(lang.path() + "messages.dat")));
    app::msgDir = lang.path();
    ui::AboutWindow* about = ui::showSplash("LogSShot", 0);
    EXPECT_EQ(about->windowTitle().toStdString(), c.aboutTitle);
    EXPECT_EQ(label(about, "lblHint"), c.hint);
    std::unique_ptr<ui::TrayMenu> menu = ui::makeTrayMenu();
    EXPECT_EQ(menu->find("mnuConfiguration")->text().toStdString(), c.configuration);
    if (!dir) continue;
    const QString suffix = QStringLiteral("-") + QLatin1String(c.lang) + QStringLiteral(".png");
    about->grab().save(out + QStringLiteral("/about") + suffix);
    ui::NoticeWindow* notice =
        ui::trayNotice(config::msg(config::Msg::NoTrayIcon) + "\r\n" + config::msg(config::Msg::NoNotificationArea) +
                           " " + config::msg(config::Msg::ReachFromMenu),
                       {}, {}, "", 20, "MsgTray", 380, 170, 50);
    notice->grab().save(out + QStringLiteral("/notice-notray") + suffix);
    menu->menu->adjustSize();
    menu->menu->grab().save(out + QStringLiteral("/menu") + suffix);
    for (const char* sub : {"mnuHelp", "mnuConfiguration"}) {
      QMenu* o = menu->menu->findChild<QMenu*>(QLatin1String(sub));
      o->adjustSize();
      o->grab().save(out + QStringLiteral("/") + QLatin1String(sub) + suffix);
    }
  }
  app::languages.clear();
}

}  // namespace
}  // namespace pw::test

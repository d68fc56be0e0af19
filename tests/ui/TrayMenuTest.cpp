// The tray menu as it is built at each opening (entries, submenus, separators and their
// conditions, the three forms of Suspend) and the tray set-up on a desktop whose tray host is
// missing at start and appears later.

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Text.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/Support.h"
#include "tests/ui/GuiApp.h"
#include "ui/tray/TrayIcon.h"
#include "watch/Scan.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The pictures live in the UI library's resources, which a static library must register.
namespace pw::test {
namespace {

using text::fromQ;

QApplication* application() {
  return guiApp();
}

void waitMs(int ms) {
  QElapsedTimer o;
  o.start();
  while (o.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs events until onDone or ms have passed; a slow (sanitized, loaded) build may need the time.
bool waitUntil(const std::function<bool()>& onDone, int ms = 5000) {
  QElapsedTimer o;
  o.start();
  while (!onDone() && o.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return onDone();
}

class TrayTest : public ::testing::Test {
 protected:
  using TTrayMenuPtr = std::unique_ptr<ui::TrayMenu>;
  TempDir m_dir;
  QTimer m_timer;              // stands in for the scan timer
  RecordingDesktop m_desktop;  // the tray pictures and the ending, recorded
  std::vector<watch::TrayPicture>& m_icons = m_desktop.m_tray;
  int& m_fineProg = m_desktop.m_ended;

  void SetUp() override {
    application();
    m_savedArg = app::arg;
    m_savedLanguages = app::languages;
    m_savedMsgDir = app::msgDir;
    m_savedTimer = app::timer;
    m_savedSuspended = watch::userSuspended;
    app::msgDir = m_dir.path();  // no catalogue: the built-in English texts
    app::timer = &m_timer;
    m_timer.setInterval(600000);
    watch::userSuspended = false;
  }
  void TearDown() override {
    app::arg = m_savedArg;
    app::languages = m_savedLanguages;
    app::msgDir = m_savedMsgDir;
    app::timer = m_savedTimer;
    app::ending = false;
    watch::userSuspended = m_savedSuspended;
  }

  // Loads the options from a small INI (only the keys the menu looks at).
  void options(const std::string& lines) {
    writeFile(m_dir.path() + "menu.ini", "[Options]\r\nArchiveDelDays=0\r\n" + lines);
    config::loadConfig(m_dir.path() + "menu.ini");
  }

  // The entries of a menu by object name, "-" for a separator.
  static std::vector<std::string> entries(const QMenu* menu) {
    std::vector<std::string> a;
    for (const QAction* o : menu->actions()) a.push_back(o->isSeparator() ? "-" : fromQ(o->objectName()));
    return a;
  }
  static std::vector<std::string> texts(const QMenu* menu) {
    std::vector<std::string> a;
    for (const QAction* o : menu->actions())
      if (!o->isSeparator()) a.push_back(fromQ(o->text()));
    return a;
  }
  static const QMenu* submenu(const TTrayMenuPtr& o, const char* name) {
    return o->menu->findChild<QMenu*>(QString::fromLatin1(name));
  }

 private:
  std::string m_savedArg, m_savedMsgDir;
  std::vector<std::string> m_savedLanguages;
  QTimer* m_savedTimer = nullptr;
  bool m_savedSuspended = false;
};

TEST_F(TrayTest, MenuFollowsArgumentLanguagesUpdatesManualAndSupport) {
  struct Case {
    const char* what;
    const char* arg;
    std::vector<std::string> languages;
    const char* options;  // INI lines
    const char* manual;   // file made in the program folder, "" for none
    std::vector<std::string> top;
    std::vector<std::string> help;
  };
  const std::vector<std::string> fullHelp = {"mnuManual", "mnuSupport", "mnuReport", "mnuTest", "-", "mnuAbout"};
  const std::vector<Case> cases = {
      {"everything",
       "",
       {"English", "Italiano"},
       "WebSite=https://updates.example.org/\r\nAutoUpdate=YES\r\nSupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuConfiguration", "mnuLanguage", "-", "mnuUpdates", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       fullHelp},
      {"nomenu, any case and longer",
       "NoMenuPlease",
       {"English", "Italiano"},
       "WebSite=https://updates.example.org/\r\nAutoUpdate=YES\r\nSupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuUpdates", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       fullHelp},
      {"nomenu, updates off",
       "nomenu",
       {"English"},
       "SupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuHelp", "-", "mnuSuspend", "mnuClose"},
       fullHelp},
      {"one language: no Language submenu, the separator stays",
       "",
       {"English"},
       "SupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuConfiguration", "-", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       fullHelp},
      {"no manual, support switched off",
       "",
       {"English"},
       "SupportEmail=.F.\r\n",
       "",
       {"mnuConfiguration", "-", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       {"mnuTest", "-", "mnuAbout"}},
      {"the support switch respects case",
       "",
       {"English"},
       "SupportEmail=.f.\r\n",
       "",
       {"mnuConfiguration", "-", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       {"mnuSupport", "mnuReport", "mnuTest", "-", "mnuAbout"}},
      {"a manual file that is not man*.htm",
       "",
       {"English"},
       "SupportEmail=.F.\r\n",
       "guide.htm",
       {"mnuConfiguration", "-", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       {"mnuTest", "-", "mnuAbout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir folder;
    app::msgDir = folder.path();
    if (*c.manual) folder.write(c.manual, "<html></html>");
    app::arg = c.arg;
    app::languages = c.languages;
    options(c.options);
    m_timer.start();
    TTrayMenuPtr o = ui::makeTrayMenu();
    EXPECT_EQ(entries(o->menu.get()), c.top);
    const QMenu* help = submenu(o, "mnuHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(entries(help), c.help);
  }
}

TEST_F(TrayTest, SubmenusCarryTheCatalogueTextsInOrder) {
  TempDir folder;
  app::msgDir = folder.path();
  folder.write("MANual.htm", "<html></html>");
  app::languages = {"English", "Fran&cais", "Italiano"};
  options("WebSite=https://updates.example.org/\r\nAutoUpdate=YES\r\nSupportEmail=help@example.org\r\n");
  m_timer.start();
  TTrayMenuPtr o = ui::makeTrayMenu();
  EXPECT_EQ(texts(o->menu.get()),
            (std::vector<std::string>{"Configuration", "Language", "Search for updates", "Help", "Suspend", "Close"}));
  EXPECT_EQ(texts(submenu(o, "mnuConfiguration")),
            (std::vector<std::string>{"Standard", "Guided", "Import", "Export"}));
  EXPECT_EQ(entries(submenu(o, "mnuConfiguration")),
            (std::vector<std::string>{"mnuStandard", "mnuGuided", "-", "mnuImport", "mnuExport"}));
  // An "&" in a name is shown, not taken as a keyboard mark.
  EXPECT_EQ(texts(submenu(o, "mnuLanguage")), (std::vector<std::string>{"English", "Fran&&cais", "Italiano"}));
  EXPECT_EQ(fromQ(submenu(o, "mnuLanguage")->actions()[1]->iconText()), "Fran&cais");
  // The manual's entry: without ".htm", first letter upper case, the rest lower case.
  EXPECT_EQ(texts(submenu(o, "mnuHelp")),
            (std::vector<std::string>{"Manual", "Contact Support", "Create Support Report", "Test", "About"}));
}

TEST_F(TrayTest, SuspendHasThreeFormsAndSwapsTheIcon) {
  options("");
  m_timer.start();

  // Running: unchecked and enabled; choosing it stops the timer, shows Suspend, marks it the user's.
  TTrayMenuPtr o = ui::makeTrayMenu();
  QAction* suspend = o->find("mnuSuspend");
  ASSERT_NE(suspend, nullptr);
  EXPECT_TRUE(suspend->isCheckable());
  EXPECT_FALSE(suspend->isChecked());
  EXPECT_TRUE(suspend->isEnabled());
  suspend->trigger();
  EXPECT_TRUE(m_timer.isActive()) << "the entry runs after the menu closed, not while it is open";
  o->runChosen();
  EXPECT_FALSE(m_timer.isActive());
  EXPECT_TRUE(watch::userSuspended);
  EXPECT_EQ(m_icons, (std::vector<watch::TrayPicture>{watch::TrayPicture::Suspend}));

  // Suspended by the user: checked and enabled; choosing it resumes and puts FileIcon back.
  o = ui::makeTrayMenu();
  suspend = o->find("mnuSuspend");
  EXPECT_TRUE(suspend->isChecked());
  EXPECT_TRUE(suspend->isEnabled());
  suspend->trigger();
  o->runChosen();
  EXPECT_TRUE(m_timer.isActive());
  EXPECT_FALSE(watch::userSuspended);
  EXPECT_EQ(m_icons, (std::vector<watch::TrayPicture>{watch::TrayPicture::Suspend, watch::TrayPicture::FileIcon}));

  // Stopped by a send or a dialog: checked and greyed, and nothing to run.
  m_timer.stop();
  o = ui::makeTrayMenu();
  suspend = o->find("mnuSuspend");
  EXPECT_TRUE(suspend->isChecked());
  EXPECT_FALSE(suspend->isEnabled());
  suspend->trigger();  // a disabled action does not trigger
  o->runChosen();
  EXPECT_FALSE(m_timer.isActive());
  EXPECT_EQ(m_icons.size(), 2u);
}

TEST_F(TrayTest, CloseEndsTheProgramOnceTheMenuHasClosed) {
  options("");
  TTrayMenuPtr o = ui::makeTrayMenu();
  o->find("mnuClose")->trigger();
  EXPECT_EQ(m_fineProg, 0);
  o->runChosen();
  EXPECT_EQ(m_fineProg, 1);
  o->runChosen();  // chosen once, run once
  EXPECT_EQ(m_fineProg, 1);
}

// The desktop's tray host is faked: missing at start, it brings one notice after the grace time;
// when it appears, the icon is made anew and shows.
class TrayHostTest : public TrayTest {
 protected:
  bool m_hostNow = false;
  std::vector<std::string> m_notices;
  std::unique_ptr<QWidget> m_owner;  // made once the application exists

  void SetUp() override {
    TrayTest::SetUp();
    options("");
    m_owner = std::make_unique<QWidget>();
    m_owner->setWindowTitle(QStringLiteral("Postwarden rel. 2.6 -2-"));
    ui::trayHostHook = [this] { return m_hostNow; };
    ui::noTrayNoticeHook = [this](const std::string& c) { m_notices.push_back(c); };
    m_savedPoll = ui::trayPollMs;
    m_savedGrace = ui::noTrayNoticeMs;
    ui::trayPollMs = 20;
    ui::noTrayNoticeMs = 150;
  }
  void TearDown() override {
    ui::removeTray();
    ui::trayHostHook = nullptr;
    ui::noTrayNoticeHook = nullptr;
    ui::trayPollMs = m_savedPoll;
    ui::noTrayNoticeMs = m_savedGrace;
    for (QWidget* o : QApplication::topLevelWidgets())
      if (o != m_owner.get()) o->close();  // the splash
    waitMs(20);
    TrayTest::TearDown();
  }

 private:
  int m_savedPoll = 0, m_savedGrace = 0;
};

TEST_F(TrayHostTest, NoHostGivesOneNoticeAndTheIconComesWithTheHost) {
  const QIcon icon = ui::trayPicture("FileIcon");
  ASSERT_FALSE(icon.isNull());
  ui::setUpTray(m_owner.get(), icon);
  ASSERT_NE(ui::trayIcon, nullptr);
  EXPECT_FALSE(ui::trayIcon->m_success);
  EXPECT_EQ(ui::trayIcon->m_caption, "Postwarden rel. 2.6 -2-");
  waitMs(60);
  EXPECT_TRUE(m_notices.empty()) << "the panel may start after us: no notice before the grace time";
  ASSERT_TRUE(waitUntil([&] { return !m_notices.empty(); }));
  ASSERT_EQ(m_notices.size(), 1u);
  EXPECT_EQ(m_notices[0].substr(0, m_notices[0].find("\r\n")), config::msg(config::Msg::NoTrayIcon));
  EXPECT_NE(m_notices[0].find("postwarden configure"), std::string::npos);

  // An icon change without a host does nothing: no remake of the icon is scheduled.
  const auto timers = m_owner->findChildren<QTimer*>().size();
  ui::setTrayIcon(ui::trayPicture("Sending"));
  EXPECT_EQ(m_owner->findChildren<QTimer*>().size(), timers);
  EXPECT_FALSE(ui::trayIcon->m_success);

  m_hostNow = true;
  waitUntil([] { return ui::trayIcon && ui::trayIcon->m_success; });
  ASSERT_NE(ui::trayIcon, nullptr);
  EXPECT_TRUE(ui::trayIcon->m_success) << "the icon is made anew for the host that came";
  EXPECT_TRUE(ui::trayIcon->m_tray->isVisible());
  EXPECT_EQ(m_notices.size(), 1u);
}

TEST_F(TrayHostTest, HostThereAtStartMeansNoNotice) {
  m_hostNow = true;
  ui::setUpTray(m_owner.get(), ui::trayPicture("FileIcon"));
  EXPECT_TRUE(ui::trayIcon->m_success);
  EXPECT_EQ(ui::trayIcon->m_balloon, config::msg(config::Msg::RightClickTrayIcon));
  // The splash comes 100 ms after the icon.
  EXPECT_TRUE(waitUntil([] {
    for (QWidget* o : QApplication::topLevelWidgets())
      if (o->objectName() == QLatin1String("SplashWnd")) return true;
    return false;
  }));
  waitMs(300);  // past the grace time of the notice
  EXPECT_TRUE(m_notices.empty());
}

}  // namespace
}  // namespace pw::test

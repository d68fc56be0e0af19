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

void waitMs(int nMs) {
  QElapsedTimer o;
  o.start();
  while (o.elapsed() < nMs) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs events until bDone or nMs have passed; a slow (sanitized, loaded) build may need the time.
bool waitUntil(const std::function<bool()>& bDone, int nMs = 5000) {
  QElapsedTimer o;
  o.start();
  while (!bDone() && o.elapsed() < nMs) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return bDone();
}

class TrayTest : public ::testing::Test {
 protected:
  using TTrayMenuPtr = std::unique_ptr<ui::TTrayMenu>;
  TTempDir oDir;
  QTimer oTimer;               // stands in for the scan timer
  TRecordingDesktop oDesktop;  // the tray pictures and the ending, recorded
  std::vector<watch::TrayIcon>& aIcons = oDesktop.aTray;
  int& nFineProg = oDesktop.nEnded;

  void SetUp() override {
    application();
    cSavedArg = app::cArg;
    aSavedLanguages = app::aLanguages;
    cSavedMsgDir = app::cMsgDir;
    oSavedTimer = app::oTimer;
    lSavedSuspended = watch::lUserSuspended;
    app::cMsgDir = oDir.path();  // no catalogue: the built-in English texts
    app::oTimer = &oTimer;
    oTimer.setInterval(600000);
    watch::lUserSuspended = false;
  }
  void TearDown() override {
    app::cArg = cSavedArg;
    app::aLanguages = aSavedLanguages;
    app::cMsgDir = cSavedMsgDir;
    app::oTimer = oSavedTimer;
    app::lEnding = false;
    watch::lUserSuspended = lSavedSuspended;
  }

  // Loads the options from a small INI (only the keys the menu looks at).
  void options(const std::string& cLines) {
    writeFile(oDir.path() + "menu.ini", "[Options]\r\nArchiveDelDays=0\r\n" + cLines);
    config::LOADCFG(oDir.path() + "menu.ini");
  }

  // The entries of a menu by object name, "-" for a separator.
  static std::vector<std::string> entries(const QMenu* oMenu) {
    std::vector<std::string> a;
    for (const QAction* o : oMenu->actions()) a.push_back(o->isSeparator() ? "-" : fromQ(o->objectName()));
    return a;
  }
  static std::vector<std::string> texts(const QMenu* oMenu) {
    std::vector<std::string> a;
    for (const QAction* o : oMenu->actions())
      if (!o->isSeparator()) a.push_back(fromQ(o->text()));
    return a;
  }
  static const QMenu* submenu(const TTrayMenuPtr& o, const char* cName) {
    return o->oMenu->findChild<QMenu*>(QString::fromLatin1(cName));
  }

 private:
  std::string cSavedArg, cSavedMsgDir;
  std::vector<std::string> aSavedLanguages;
  QTimer* oSavedTimer = nullptr;
  bool lSavedSuspended = false;
};

TEST_F(TrayTest, MenuFollowsArgumentLanguagesUpdatesManualAndSupport) {
  struct Case {
    const char* cWhat;
    const char* cArg;
    std::vector<std::string> aLanguages;
    const char* cOptions;  // INI lines
    const char* cManual;   // file made in the program folder, "" for none
    std::vector<std::string> aTop;
    std::vector<std::string> aHelp;
  };
  const std::vector<std::string> aFullHelp = {"mnuManual", "mnuSupport", "mnuReport", "mnuTest", "-", "mnuAbout"};
  const std::vector<Case> aCases = {
      {"everything",
       "",
       {"English", "Italiano"},
       "WebSite=https://updates.example.org/\r\nAutoUpdate=YES\r\nSupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuConfiguration", "mnuLanguage", "-", "mnuUpdates", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       aFullHelp},
      {"nomenu, any case and longer",
       "NoMenuPlease",
       {"English", "Italiano"},
       "WebSite=https://updates.example.org/\r\nAutoUpdate=YES\r\nSupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuUpdates", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       aFullHelp},
      {"nomenu, updates off",
       "nomenu",
       {"English"},
       "SupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuHelp", "-", "mnuSuspend", "mnuClose"},
       aFullHelp},
      {"one language: no Language submenu, the separator stays",
       "",
       {"English"},
       "SupportEmail=help@example.org\r\n",
       "manual.htm",
       {"mnuConfiguration", "-", "mnuHelp", "-", "mnuSuspend", "mnuClose"},
       aFullHelp},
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
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.cWhat);
    TTempDir oFolder;
    app::cMsgDir = oFolder.path();
    if (*c.cManual) oFolder.write(c.cManual, "<html></html>");
    app::cArg = c.cArg;
    app::aLanguages = c.aLanguages;
    options(c.cOptions);
    oTimer.start();
    TTrayMenuPtr o = ui::makeTrayMenu();
    EXPECT_EQ(entries(o->oMenu.get()), c.aTop);
    const QMenu* oHelp = submenu(o, "mnuHelp");
    ASSERT_NE(oHelp, nullptr);
    EXPECT_EQ(entries(oHelp), c.aHelp);
  }
}

TEST_F(TrayTest, SubmenusCarryTheCatalogueTextsInOrder) {
  TTempDir oFolder;
  app::cMsgDir = oFolder.path();
  oFolder.write("MANual.htm", "<html></html>");
  app::aLanguages = {"English", "Fran&cais", "Italiano"};
  options("WebSite=https://updates.example.org/\r\nAutoUpdate=YES\r\nSupportEmail=help@example.org\r\n");
  oTimer.start();
  TTrayMenuPtr o = ui::makeTrayMenu();
  EXPECT_EQ(texts(o->oMenu.get()),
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
  oTimer.start();

  // Running: unchecked and enabled; choosing it stops the timer, shows Suspend, marks it the user's.
  TTrayMenuPtr o = ui::makeTrayMenu();
  QAction* oSuspend = o->Find("mnuSuspend");
  ASSERT_NE(oSuspend, nullptr);
  EXPECT_TRUE(oSuspend->isCheckable());
  EXPECT_FALSE(oSuspend->isChecked());
  EXPECT_TRUE(oSuspend->isEnabled());
  oSuspend->trigger();
  EXPECT_TRUE(oTimer.isActive()) << "the entry runs after the menu closed, not while it is open";
  o->RunChosen();
  EXPECT_FALSE(oTimer.isActive());
  EXPECT_TRUE(watch::lUserSuspended);
  EXPECT_EQ(aIcons, (std::vector<watch::TrayIcon>{watch::TrayIcon::Suspend}));

  // Suspended by the user: checked and enabled; choosing it resumes and puts FileIcon back.
  o = ui::makeTrayMenu();
  oSuspend = o->Find("mnuSuspend");
  EXPECT_TRUE(oSuspend->isChecked());
  EXPECT_TRUE(oSuspend->isEnabled());
  oSuspend->trigger();
  o->RunChosen();
  EXPECT_TRUE(oTimer.isActive());
  EXPECT_FALSE(watch::lUserSuspended);
  EXPECT_EQ(aIcons, (std::vector<watch::TrayIcon>{watch::TrayIcon::Suspend, watch::TrayIcon::FileIcon}));

  // Stopped by a send or a dialog: checked and greyed, and nothing to run.
  oTimer.stop();
  o = ui::makeTrayMenu();
  oSuspend = o->Find("mnuSuspend");
  EXPECT_TRUE(oSuspend->isChecked());
  EXPECT_FALSE(oSuspend->isEnabled());
  oSuspend->trigger();  // a disabled action does not trigger
  o->RunChosen();
  EXPECT_FALSE(oTimer.isActive());
  EXPECT_EQ(aIcons.size(), 2u);
}

TEST_F(TrayTest, CloseEndsTheProgramOnceTheMenuHasClosed) {
  options("");
  TTrayMenuPtr o = ui::makeTrayMenu();
  o->Find("mnuClose")->trigger();
  EXPECT_EQ(nFineProg, 0);
  o->RunChosen();
  EXPECT_EQ(nFineProg, 1);
  o->RunChosen();  // chosen once, run once
  EXPECT_EQ(nFineProg, 1);
}

// The desktop's tray host is faked: missing at start, it brings one notice after the grace time;
// when it appears, the icon is made anew and shows.
class TrayHostTest : public TrayTest {
 protected:
  bool lHostNow = false;
  std::vector<std::string> aNotices;
  std::unique_ptr<QWidget> oOwner;  // made once the application exists

  void SetUp() override {
    TrayTest::SetUp();
    options("");
    oOwner = std::make_unique<QWidget>();
    oOwner->setWindowTitle(QStringLiteral("Postwarden rel. 2.6 -2-"));
    ui::bTrayHost = [this] { return lHostNow; };
    ui::bNoTrayNotice = [this](const std::string& c) { aNotices.push_back(c); };
    nSavedPoll = ui::nTrayPollMs;
    nSavedGrace = ui::nNoTrayNoticeMs;
    ui::nTrayPollMs = 20;
    ui::nNoTrayNoticeMs = 150;
  }
  void TearDown() override {
    ui::ENDTRAY();
    ui::bTrayHost = nullptr;
    ui::bNoTrayNotice = nullptr;
    ui::nTrayPollMs = nSavedPoll;
    ui::nNoTrayNoticeMs = nSavedGrace;
    for (QWidget* o : QApplication::topLevelWidgets())
      if (o != oOwner.get()) o->close();  // the splash
    waitMs(20);
    TrayTest::TearDown();
  }

 private:
  int nSavedPoll = 0, nSavedGrace = 0;
};

TEST_F(TrayHostTest, NoHostGivesOneNoticeAndTheIconComesWithTheHost) {
  const QIcon oIcon = ui::trayPicture("FileIcon");
  ASSERT_FALSE(oIcon.isNull());
  ui::SETUPTRAY(oOwner.get(), oIcon);
  ASSERT_NE(ui::oTrayIcon, nullptr);
  EXPECT_FALSE(ui::oTrayIcon->lSuccess);
  EXPECT_EQ(ui::oTrayIcon->cCaption, "Postwarden rel. 2.6 -2-");
  waitMs(60);
  EXPECT_TRUE(aNotices.empty()) << "the panel may start after us: no notice before the grace time";
  ASSERT_TRUE(waitUntil([&] { return !aNotices.empty(); }));
  ASSERT_EQ(aNotices.size(), 1u);
  EXPECT_EQ(aNotices[0].substr(0, aNotices[0].find("\r\n")), config::LOADMESS(191));
  EXPECT_NE(aNotices[0].find("postwarden configure"), std::string::npos);

  // An icon change without a host does nothing: no remake of the icon is scheduled.
  const auto nTimers = oOwner->findChildren<QTimer*>().size();
  ui::QVRTRAY(ui::trayPicture("Sending"));
  EXPECT_EQ(oOwner->findChildren<QTimer*>().size(), nTimers);
  EXPECT_FALSE(ui::oTrayIcon->lSuccess);

  lHostNow = true;
  waitUntil([] { return ui::oTrayIcon && ui::oTrayIcon->lSuccess; });
  ASSERT_NE(ui::oTrayIcon, nullptr);
  EXPECT_TRUE(ui::oTrayIcon->lSuccess) << "the icon is made anew for the host that came";
  EXPECT_TRUE(ui::oTrayIcon->oTray->isVisible());
  EXPECT_EQ(aNotices.size(), 1u);
}

TEST_F(TrayHostTest, HostThereAtStartMeansNoNotice) {
  lHostNow = true;
  ui::SETUPTRAY(oOwner.get(), ui::trayPicture("FileIcon"));
  EXPECT_TRUE(ui::oTrayIcon->lSuccess);
  EXPECT_EQ(ui::oTrayIcon->cBalloon, config::LOADMESS(167));
  // The splash comes 100 ms after the icon.
  EXPECT_TRUE(waitUntil([] {
    for (QWidget* o : QApplication::topLevelWidgets())
      if (o->objectName() == QLatin1String("SplashWnd")) return true;
    return false;
  }));
  waitMs(300);  // past the grace time of the notice
  EXPECT_TRUE(aNotices.empty());
}

}  // namespace
}  // namespace pw::test

// The guided configuration driven page by page through its buttons: the way through the five pages
// and back, the row editor on page 2, the values of page 3 kept across Previous, the SMTP choice
// falling back on page 4, Close before the end restoring the rows, and Close at the end saving.

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Text.h"
#include "tests/support/Support.h"
#include "ui/config/WizardDlg.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace pw::test {
namespace {

using text::fromQ;
using text::toQ;

// Acts on the modal windows as they open, one queued action per window, while it lives.
class TWizDriver {
 public:
  std::deque<std::function<void(QWidget*)>> aActions;
  std::vector<std::string> aHeadings;  // of every wizard page seen, in order
  TWizDriver() {
    QObject::connect(&oTimer, &QTimer::timeout, [this] {
      QWidget* o = QApplication::activeModalWidget();
      if (!o || o == pLast || aActions.empty()) return;
      pLast = o;
      if (auto* oHead = o->findChild<QLabel*>(QStringLiteral("headingLabel")))
        aHeadings.push_back(fromQ(oHead->text()));
      if (const char* pShots = std::getenv("PW_SHOTS"); pShots && o->objectName() == QStringLiteral("WizardDlg"))
        o->grab().save(toQ(std::string(pShots) + "/wizard-" + cShotPrefix + std::to_string(aHeadings.size()) + ".png"));
      auto bAct = std::move(aActions.front());
      aActions.pop_front();
      bAct(o);
    });
    oTimer.start(5);
  }
  std::string cShotPrefix = "x-";

 private:
  QTimer oTimer;
  QPointer<QWidget> pLast;  // a window at the address of a closed one is a new window
};

template <class T>
T* ctl(QWidget* oDlg, const char* cName) {
  T* o = oDlg->findChild<T*>(QLatin1String(cName));
  EXPECT_NE(o, nullptr) << cName << " on " << fromQ(oDlg->objectName());
  return o;
}

std::function<void(QWidget*)> press(const char* cButton) {
  return [cButton](QWidget* o) {
    auto* oButton = ctl<QPushButton>(o, cButton);
    if (oButton) oButton->click();
  };
}

class WizardDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char cName[] = "test_ui";
      static char* argv[] = {cName, nullptr};
      oApp = std::make_unique<QApplication>(argc, argv);
    }
    cSavedMsgDir = app::cMsgDir;
    cSavedIniDir = app::cIniDir;
    app::cMsgDir = oMsgDir.path();  // built-in English texts
    app::cIniDir = oIniDir.path();
    oIniDir.write(config::kIniName, "[Options]\r\nTimer=30\r\nMode=0\r\nEMailClient=MAPI\r\n");
    config::LOADCFG();
    config::aRows = {{oWatch.path() + "*.pdf", "Bob <bob@example.org>", "s", "b", true, false, false},
                     {oWatch.path() + "*.doc", "Eve <eve@example.org>", "s2", "b2", false, true, false}};
    aRowsBefore = config::aRows;
    cIniBefore = oIniDir.read(config::kIniName);
  }
  void TearDown() override {
    ui::bWizEditRow = nullptr;
    ui::bWizSelectArch = nullptr;
    app::cMsgDir = cSavedMsgDir;
    app::cIniDir = cSavedIniDir;
    config::aRows.clear();
  }

  std::unique_ptr<QApplication> oApp;
  TTempDir oMsgDir, oIniDir, oWatch;
  std::string cSavedMsgDir, cSavedIniDir, cIniBefore;
  std::vector<config::WatchRow> aRowsBefore;
  TScriptedPrompter oPrompts;
};

TEST_F(WizardDlgTest, CloseOnTheFirstPagesRestoresTheRowsAndSavesNothing) {
  int nEdits = 0;
  ui::bWizEditRow = [&](int nRow) {
    ++nEdits;
    config::aRows[nRow - 1].cPath = nEdits == 1 ? "" : oWatch.path() + "*.txt";  // first time: left empty
    if (nEdits == 1) config::aRows.pop_back();
  };
  TWizDriver oDriver;
  oDriver.aActions = {
      [](QWidget* o) {
        EXPECT_FALSE(ctl<QPushButton>(o, "previousButton")->isEnabled());
        EXPECT_EQ(ctl<QPushButton>(o, "closeButton")->text(), QStringLiteral("Close"));
        ctl<QPushButton>(o, "nextButton")->click();
      },
      press("nextButton"),   // page 2: the editor leaves the path empty
      press("nextButton"),   // page 2 again; now the path is set
      press("closeButton"),  // page 3
  };
  ui::CONFWIZARD();
  EXPECT_EQ(nEdits, 2);
  ASSERT_EQ(oDriver.aHeadings.size(), 4u);
  EXPECT_EQ(oDriver.aHeadings[0], "Page 1 / 5 - Welcome");
  EXPECT_EQ(oDriver.aHeadings[1], "Page 2 / 5 - File and Mail Settings");
  EXPECT_EQ(oDriver.aHeadings[2], oDriver.aHeadings[1]);
  EXPECT_EQ(oDriver.aHeadings[3], "Page 3 / 5 - Timer (seconds) and Archiving");
  EXPECT_EQ(config::aRows, aRowsBefore);
  EXPECT_EQ(oIniDir.read(config::kIniName), cIniBefore);
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "info");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Postwarden - Information");
  EXPECT_TRUE(
      text::startsWith(oPrompts.aCalls[0].cText,
                       "Your settings have not been saved.\r\n\r\nYou can restart this tool by right-clicking"));
  EXPECT_NE(oPrompts.aCalls[0].cText.find("'Configuration -> Guided' or access the Standard Configuration at "
                                          "'Configuration -> Standard'."),
            std::string::npos);
}

TEST_F(WizardDlgTest, AllFivePagesBackAndForthThenCloseSavesAndRunsTheTest) {
  config::aRows.clear();  // the wizard gives the editor a blank first row
  int nEdits = 0;
  ui::bWizEditRow = [&](int nRow) {
    ASSERT_EQ(nRow, 1);
    ASSERT_EQ(config::aRows.size(), 1u);
    if (++nEdits == 1) {
      EXPECT_TRUE(config::aRows[0].cPath.empty());
    }
    config::aRows[0].cPath = oWatch.path() + "*.txt";
    config::aRows[0].cAddr = "Bob <bob@example.org>";
  };
  const std::string cArchive = oWatch.path() + "Archive/";
  ui::bWizSelectArch = [&](const std::string&) { return cArchive; };
  TWizDriver oDriver;
  oDriver.aActions = {
      press("nextButton"),  // 1
      press("nextButton"),  // 2: the row editor
      [](QWidget* o) {      // 3: typed values, then back
        EXPECT_EQ(ctl<QLineEdit>(o, "slot3")->text(), QStringLiteral("30"));
        EXPECT_TRUE(ctl<QRadioButton>(o, "slot5_1")->isChecked());
        ctl<QLineEdit>(o, "slot3")->setText(QStringLiteral("45"));
        ctl<QRadioButton>(o, "slot5_2")->click();
        ctl<QPushButton>(o, "slot7")->click();  // the archive folder, with its information box
        ctl<QPushButton>(o, "previousButton")->click();
      },
      [](QWidget* o) {  // 2 again: editor again, then 3
        EXPECT_TRUE(ctl<QPushButton>(o, "previousButton")->isEnabled());
        ctl<QPushButton>(o, "nextButton")->click();
      },
      [&](QWidget* o) {  // 3: the values typed before are back
        EXPECT_EQ(ctl<QLineEdit>(o, "slot3")->text(), QStringLiteral("45"));
        EXPECT_TRUE(ctl<QRadioButton>(o, "slot5_2")->isChecked());
        EXPECT_EQ(ctl<QPushButton>(o, "slot7")->text(), toQ("Path: " + cArchive));
        ctl<QPushButton>(o, "nextButton")->click();
      },
      [](QWidget* o) {  // 4: SMTP, then the settings dialog opens and is cancelled
        EXPECT_TRUE(ctl<QRadioButton>(o, "slot7_2")->isChecked());  // MAPI in the file
        ctl<QRadioButton>(o, "slot7_3")->click();
        ctl<QPushButton>(o, "nextButton")->click();
      },
      press("cancelButton"),  // SMTP settings
      [](QWidget* o) {        // 5: back to 4
        EXPECT_FALSE(ctl<QPushButton>(o, "nextButton")->isEnabled());
        ctl<QPushButton>(o, "previousButton")->click();
      },
      [](QWidget* o) {  // 4: the choice fell back to Outlook/MAPI
        EXPECT_TRUE(ctl<QRadioButton>(o, "slot7_1")->isChecked());
        ctl<QPushButton>(o, "nextButton")->click();
      },
      [&](QWidget* o) {  // 5: the test file's type and folder, and the interval still in force
        const std::string c = fromQ(ctl<QLabel>(o, "slot2")->text());
        EXPECT_NE(c.find("create a testing txt file in " + oWatch.path() + " . After about 30 seconds"),
                  std::string::npos)
            << c;
        ctl<QPushButton>(o, "closeButton")->click();
      },
  };
  ui::CONFWIZARD();
  EXPECT_TRUE(oDriver.aActions.empty());
  ASSERT_EQ(oDriver.aHeadings.size(), 9u);  // 1 2 3 2 3 4 5 4 5; the SMTP settings have no heading
  EXPECT_EQ(oDriver.aHeadings[5], "Page 4 / 5 - E-Mail Client");
  EXPECT_EQ(oDriver.aHeadings[6], "Page 5 / 5 - Save and Test");

  // Saved: interval, mode, archive folder, method (Outlook after the cancelled SMTP choice), row.
  EXPECT_EQ(config::nTimerMs, 45000);
  EXPECT_EQ(config::nMode, 1);
  EXPECT_EQ(config::cArchiveRoot, cArchive);
  EXPECT_EQ(config::cMailMethod, "");
  const std::string cIni = oIniDir.read(config::kIniName);
  EXPECT_NE(cIni.find("Timer=45.00"), std::string::npos) << cIni;
  EXPECT_NE(cIni.find(oWatch.path() + "*.txt"), std::string::npos) << cIni;

  // The boxes on the way: the archive folder, the interval-changed notice, then the mail test's.
  ASSERT_GE(oPrompts.aCalls.size(), 3u);
  EXPECT_EQ(oPrompts.aCalls[0].cText, "Archiving Path: " + cArchive);
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Information");
  EXPECT_EQ(oPrompts.aCalls[1].cTitle, "Information");
  EXPECT_NE(oPrompts.aCalls.back().cText.find(oWatch.path() + "Test.txt"), std::string::npos)
      << oPrompts.aCalls.back().cText;
  EXPECT_TRUE(oWatch.exists("Test.txt"));
}

TEST_F(WizardDlgTest, AnIntervalThatIsNoNumberKeepsThePage) {
  TWizDriver oDriver;
  oDriver.aActions = {
      press("nextButton"),
      press("nextButton"),  // the editor is a stand-in that keeps the row
      [](QWidget* o) {
        ctl<QLineEdit>(o, "slot3")->setText(QStringLiteral("abc"));
        ctl<QPushButton>(o, "nextButton")->click();
      },
      [](QWidget* o) {  // page 3 again, the typed text kept
        EXPECT_EQ(ctl<QLineEdit>(o, "slot3")->text(), QStringLiteral("abc"));
        ctl<QPushButton>(o, "closeButton")->click();
      },
  };
  ui::bWizEditRow = [](int) {};
  ui::CONFWIZARD();
  ASSERT_EQ(oDriver.aHeadings.size(), 4u);
  EXPECT_EQ(oDriver.aHeadings[3], oDriver.aHeadings[2]);
  ASSERT_EQ(oPrompts.aCalls.size(), 2u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompts.aCalls[0].cText, "The scan interval must be a number of seconds greater than 0.\r\nabc");
  EXPECT_EQ(config::nTimerMs, 30000);
}

TEST_F(WizardDlgTest, ItalianPagesAndScreenshots) {
  const char* pShots = std::getenv("PW_SHOTS");
  for (const char* cLang : {"Italiano", "English"}) {
    const std::string cCatalogue = std::string(PW_BUILD_DIR) + "/" + cLang + ".msg";
    if (!QFile::exists(toQ(cCatalogue))) GTEST_SKIP() << cCatalogue << " is not built";
    QFile::remove(toQ(oMsgDir.path() + "messages.dat"));
    QFile::copy(toQ(cCatalogue), toQ(oMsgDir.path() + "messages.dat"));
    ui::bWizEditRow = [](int) {};
    TWizDriver oDriver;
    oDriver.cShotPrefix = std::string(cLang) + "-";
    oDriver.aActions = {press("nextButton"), press("nextButton"), press("nextButton"), press("nextButton"),
                        press("closeButton")};
    if (!pShots) {  // without pictures to take, leave without saving: back from page 5, Close on 4
      oDriver.aActions.back() = press("previousButton");
      oDriver.aActions.push_back(press("closeButton"));
    }
    ui::CONFWIZARD();
    ASSERT_GE(oDriver.aHeadings.size(), 5u);
    if (std::string(cLang) == "Italiano") {
      EXPECT_EQ(oDriver.aHeadings[0], "Pagina 1 / 5 - Benvenuti");
      EXPECT_EQ(oDriver.aHeadings[4], "Pagina 5 / 5 - Salvataggio e Prova");
    }
  }
}

}  // namespace
}  // namespace pw::test

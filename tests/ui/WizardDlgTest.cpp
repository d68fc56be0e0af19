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
class WizDriver {
 public:
  std::deque<std::function<void(QWidget*)>> m_actions;
  std::vector<std::string> m_headings;  // of every wizard page seen, in order
  WizDriver() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      QWidget* o = QApplication::activeModalWidget();
      if (!o || o == m_last || m_actions.empty()) return;
      m_last = o;
      if (auto* head = o->findChild<QLabel*>(QStringLiteral("headingLabel"))) m_headings.push_back(fromQ(head->text()));
      if (const char* shots = std::getenv("PW_SHOTS"); shots && o->objectName() == QStringLiteral("WizardDlg"))
        o->grab().save(
            toQ(std::string(shots) + "/wizard-" + m_shotPrefix + std::to_string(m_headings.size()) + ".png"));
      auto onAct = std::move(m_actions.front());
      m_actions.pop_front();
      onAct(o);
    });
    m_timer.start(5);
  }
  std::string m_shotPrefix = "x-";

 private:
  QTimer m_timer;
  QPointer<QWidget> m_last;  // a window at the address of a closed one is a new window
};

template <class T>
T* ctl(QWidget* dlg, const char* name) {
  T* o = dlg->findChild<T*>(QLatin1String(name));
  EXPECT_NE(o, nullptr) << name << " on " << fromQ(dlg->objectName());
  return o;
}

std::function<void(QWidget*)> press(const char* button) {
  return [button](QWidget* o) {
    auto* pushButton = ctl<QPushButton>(o, button);
    if (pushButton) pushButton->click();
  };
}

class WizardDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "test_ui";
      static char* argv[] = {name, nullptr};
      m_app = std::make_unique<QApplication>(argc, argv);
    }
    m_savedMsgDir = app::msgDir;
    m_savedIniDir = app::iniDir;
    app::msgDir = m_msgDir.path();  // built-in English texts
    app::iniDir = m_iniDir.path();
    m_iniDir.write(config::kIniName, "[Options]\r\nTimer=30\r\nMode=0\r\nEMailClient=MAPI\r\n");
    config::loadConfig();
    config::rows = {{m_watch.path() + "*.pdf", "Bob <bob@example.org>", "s", "b", true, false, false},
                    {m_watch.path() + "*.doc", "Eve <eve@example.org>", "s2", "b2", false, true, false}};
    m_rowsBefore = config::rows;
    m_iniBefore = m_iniDir.read(config::kIniName);
  }
  void TearDown() override {
    ui::wizEditRowHook = nullptr;
    ui::wizSelectArchHook = nullptr;
    app::msgDir = m_savedMsgDir;
    app::iniDir = m_savedIniDir;
    config::rows.clear();
  }

  std::unique_ptr<QApplication> m_app;
  TempDir m_msgDir, m_iniDir, m_watch;
  std::string m_savedMsgDir, m_savedIniDir, m_iniBefore;
  std::vector<config::WatchRow> m_rowsBefore;
  ScriptedPrompter m_prompts;
};

TEST_F(WizardDlgTest, CloseOnTheFirstPagesRestoresTheRowsAndSavesNothing) {
  int edits = 0;
  ui::wizEditRowHook = [&](int row) {
    ++edits;
    config::rows[row - 1].path = edits == 1 ? "" : m_watch.path() + "*.txt";  // first time: left empty
    if (edits == 1) config::rows.pop_back();
  };
  WizDriver driver;
  driver.m_actions = {
      [](QWidget* o) {
        EXPECT_FALSE(ctl<QPushButton>(o, "previousButton")->isEnabled());
        EXPECT_EQ(ctl<QPushButton>(o, "closeButton")->text(), QStringLiteral("Close"));
        ctl<QPushButton>(o, "nextButton")->click();
      },
      press("nextButton"),   // page 2: the editor leaves the path empty
      press("nextButton"),   // page 2 again; now the path is set
      press("closeButton"),  // page 3
  };
  ui::runWizard();
  EXPECT_EQ(edits, 2);
  ASSERT_EQ(driver.m_headings.size(), 4u);
  EXPECT_EQ(driver.m_headings[0], "Page 1 / 5 - Welcome");
  EXPECT_EQ(driver.m_headings[1], "Page 2 / 5 - File and Mail Settings");
  EXPECT_EQ(driver.m_headings[2], driver.m_headings[1]);
  EXPECT_EQ(driver.m_headings[3], "Page 3 / 5 - Timer (seconds) and Archiving");
  EXPECT_EQ(config::rows, m_rowsBefore);
  EXPECT_EQ(m_iniDir.read(config::kIniName), m_iniBefore);
  ASSERT_EQ(m_prompts.m_calls.size(), 1u);
  EXPECT_EQ(m_prompts.m_calls[0].what, "info");
  EXPECT_EQ(m_prompts.m_calls[0].title, "Postwarden - Information");
  EXPECT_TRUE(
      text::startsWith(m_prompts.m_calls[0].text,
                       "Your settings have not been saved.\r\n\r\nYou can restart this tool by right-clicking"));
  EXPECT_NE(m_prompts.m_calls[0].text.find("'Configuration -> Guided' or access the Standard Configuration at "
                                           "'Configuration -> Standard'."),
            std::string::npos);
}

TEST_F(WizardDlgTest, AllFivePagesBackAndForthThenCloseSavesAndRunsTheTest) {
  config::rows.clear();  // the wizard gives the editor a blank first row
  int edits = 0;
  ui::wizEditRowHook = [&](int row) {
    ASSERT_EQ(row, 1);
    ASSERT_EQ(config::rows.size(), 1u);
    if (++edits == 1) {
      EXPECT_TRUE(config::rows[0].path.empty());
    }
    config::rows[0].path = m_watch.path() + "*.txt";
    config::rows[0].addr = "Bob <bob@example.org>";
  };
  const std::string archive = m_watch.path() + "Archive/";
  ui::wizSelectArchHook = [&](const std::string&) { return archive; };
  WizDriver driver;
  driver.m_actions = {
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
        EXPECT_EQ(ctl<QPushButton>(o, "slot7")->text(), toQ("Path: " + archive));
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
        EXPECT_NE(c.find("create a testing txt file in " + m_watch.path() + " . After about 30 seconds"),
                  std::string::npos)
            << c;
        ctl<QPushButton>(o, "closeButton")->click();
      },
  };
  ui::runWizard();
  EXPECT_TRUE(driver.m_actions.empty());
  ASSERT_EQ(driver.m_headings.size(), 9u);  // 1 2 3 2 3 4 5 4 5; the SMTP settings have no heading
  EXPECT_EQ(driver.m_headings[5], "Page 4 / 5 - E-Mail Client");
  EXPECT_EQ(driver.m_headings[6], "Page 5 / 5 - Save and Test");

  // Saved: interval, mode, archive folder, method (Outlook after the cancelled SMTP choice), row.
  EXPECT_EQ(config::timerMs, 45000);
  EXPECT_EQ(config::mode, 1);
  EXPECT_EQ(config::archiveRoot, archive);
  EXPECT_EQ(config::mailMethod, "");
  const std::string ini = m_iniDir.read(config::kIniName);
  EXPECT_NE(ini.find("Timer=45.00"), std::string::npos) << ini;
  EXPECT_NE(ini.find(m_watch.path() + "*.txt"), std::string::npos) << ini;

  // The boxes on the way: the archive folder, the interval-changed notice, then the mail test's.
  ASSERT_GE(m_prompts.m_calls.size(), 3u);
  EXPECT_EQ(m_prompts.m_calls[0].text, "Archiving Path: " + archive);
  EXPECT_EQ(m_prompts.m_calls[0].title, "Information");
  EXPECT_EQ(m_prompts.m_calls[1].title, "Information");
  EXPECT_NE(m_prompts.m_calls.back().text.find(m_watch.path() + "Test.txt"), std::string::npos)
      << m_prompts.m_calls.back().text;
  EXPECT_TRUE(m_watch.exists("Test.txt"));
}

TEST_F(WizardDlgTest, AnIntervalThatIsNoNumberKeepsThePage) {
  WizDriver driver;
  driver.m_actions = {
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
  ui::wizEditRowHook = [](int) {};
  ui::runWizard();
  ASSERT_EQ(driver.m_headings.size(), 4u);
  EXPECT_EQ(driver.m_headings[3], driver.m_headings[2]);
  ASSERT_EQ(m_prompts.m_calls.size(), 2u);
  EXPECT_EQ(m_prompts.m_calls[0].what, "alert");
  EXPECT_EQ(m_prompts.m_calls[0].text, "The scan interval must be a number of seconds greater than 0.\r\nabc");
  EXPECT_EQ(config::timerMs, 30000);
}

TEST_F(WizardDlgTest, ItalianPagesAndScreenshots) {
  const char* shots = std::getenv("PW_SHOTS");
  for (const char* lang : {"Italiano", "English"}) {
    const std::string catalogue = std::string(PW_BUILD_DIR) + "/" + lang + ".msg";
    if (!QFile::exists(toQ(catalogue))) GTEST_SKIP() << catalogue << " is not built";
    QFile::remove(toQ(m_msgDir.path() + "messages.dat"));
    QFile::copy(toQ(catalogue), toQ(m_msgDir.path() + "messages.dat"));
    ui::wizEditRowHook = [](int) {};
    WizDriver driver;
    driver.m_shotPrefix = std::string(lang) + "-";
    driver.m_actions = {press("nextButton"), press("nextButton"), press("nextButton"), press("nextButton"),
                        press("closeButton")};
    if (!shots) {  // without pictures to take, leave without saving: back from page 5, Close on 4
      driver.m_actions.back() = press("previousButton");
      driver.m_actions.push_back(press("closeButton"));
    }
    ui::runWizard();
    ASSERT_GE(driver.m_headings.size(), 5u);
    if (std::string(lang) == "Italiano") {
      EXPECT_EQ(driver.m_headings[0], "Pagina 1 / 5 - Benvenuti");
      EXPECT_EQ(driver.m_headings[4], "Pagina 5 / 5 - Salvataggio e Prova");
    }
  }
}

}  // namespace
}  // namespace pw::test

// The configuration dialog driven through its controls: OK saves options and rows in one write,
// Cancel, Escape and the close box put the rows back and leave the file alone, refused numbers,
// the mode and mail-method switches, the pickers, and a layout that clips nothing.

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Text.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/Support.h"
#include "watch/Archive.h"
#include "ui/config/ConfigDlg.h"
#include "watch/Scan.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <utime.h>
#include <utility>
#include <unistd.h>
#include <vector>

namespace app = pw::app;
namespace config = pw::config;
namespace watch = pw::watch;
using pw::test::RecordingDesktop;
using pw::test::ScriptedPrompter;
using pw::test::TempDir;

namespace {

// A widget the dialog names itself: ours are lowerCamel; Qt names its own parts "qt_..." or
// "ScrollLeftButton", or not at all.
bool ours(const QWidget* o) {
  const QString c = o->objectName();
  return !c.isEmpty() && c.front().isLower() && !c.startsWith(QLatin1String("qt_"));
}

// Counts the files renamed into a folder while it lives: every save of the INI is one rename.
class RenameCounter {
 public:
  explicit RenameCounter(const std::string& dir) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(m_fd, dir.c_str(), IN_MOVED_TO);
  }
  ~RenameCounter() { ::close(m_fd); }
  int count(const std::string& name) {
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(m_fd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name == e->name) ++m_count;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return m_count;
  }

 private:
  int m_fd;
  int m_count = 0;
};

// Runs onAct on the next modal dialog as soon as it is open (gives up after about three seconds).
void onModal(std::function<void(QDialog*)> onAct) {
  auto* timer = new QTimer;
  auto tries = std::make_shared<int>(0);
  QObject::connect(timer, &QTimer::timeout, [timer, tries, onAct] {
    auto* o = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!o && ++*tries < 300) return;
    timer->stop();
    timer->deleteLater();
    if (o) onAct(o);
  });
  timer->start(10);
}

void pressKey(QWidget* o, int key) {
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(o, &press);
}

std::string rowText(int n, const std::string& path) {
  const std::string c = std::to_string(n);
  return "Path-" + c + "=" + path + "\r\nAddr-" + c + "=A <a@b.c>\r\nSubj-" + c + "=S" + c + "\r\nBody-" + c + "=B" +
         c + "\r\nShow-" + c + "=.F.\r\nZip-" + c + "=.T.\r\nMulti-" + c + "=.F.\r\n";
}

const std::string threeRows =
    "[FileMail]\r\n" + rowText(1, "/in/a/*.pdf") + rowText(2, "/in/b/*.txt") + rowText(3, "/in/c/*");

class ConfigDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) m_app = std::make_unique<QApplication>(m_argc, m_argv);
    m_savedIniDir = app::iniDir;
    m_savedMsgDir = app::msgDir;
    app::iniDir = m_iniDir.path();
    app::msgDir = m_msgDir.path();  // no catalogue: the built-in English texts
  }
  void TearDown() override {
    app::iniDir = m_savedIniDir;
    app::msgDir = m_savedMsgDir;
    m_app.reset();
  }

  void load(const std::string& text) {
    m_iniDir.write(config::kIniName, text);
    config::loadConfig();
  }
  std::string iniText() const { return m_iniDir.read(config::kIniName); }
  bool italianCatalogue() {
    return QFile::copy(QStringLiteral(PW_BUILD_DIR "/Italiano.msg"),
                       QString::fromStdString(m_msgDir.path() + "messages.dat"));
  }

  template <class T>
  static T* ctl(QWidget* dlg, const char* name) {
    T* o = dlg->findChild<T*>(QLatin1String(name));
    EXPECT_NE(o, nullptr) << name;
    return o;
  }

  TempDir m_iniDir;
  TempDir m_msgDir;

 private:
  int m_argc = 1;
  char m_name[8] = "test_ui";
  char* m_argv[2] = {m_name, nullptr};
  std::unique_ptr<QApplication> m_app;
  std::string m_savedIniDir, m_savedMsgDir;
};

// ---- OK, Cancel, Escape, close box ----

enum class CloseBy { CancelButton, Escape, CloseBox };

class ConfigDlgClose : public ConfigDlg, public testing::WithParamInterface<CloseBy> {};

TEST_P(ConfigDlgClose, PutsTheRowsBackAndLeavesTheFileAlone) {
  load(threeRows);
  const std::vector<config::WatchRow> before = config::rows;
  const std::string bytes = iniText();
  ScriptedPrompter prompts;
  RenameCounter renames(m_iniDir.path());

  watch::ConfigDialog dlg;
  dlg.show();
  auto* grid = ctl<QTableWidget>(&dlg, "rowsTable");
  ASSERT_EQ(grid->rowCount(), 3);
  // Two rows deleted, the third edited in the row editor.
  grid->selectRow(0);
  ctl<QPushButton>(&dlg, "deleteButton")->click();
  grid->selectRow(0);
  ctl<QPushButton>(&dlg, "deleteButton")->click();
  bool edited = false;
  onModal([&](QDialog* row) {
    ctl<QLineEdit>(row, "subjectEdit")->setText(QStringLiteral("Edited subject"));
    ctl<QPushButton>(row, "okButton")->click();
    edited = true;
  });
  grid->selectRow(0);
  ctl<QPushButton>(&dlg, "modifyButton")->click();
  ASSERT_TRUE(edited);
  ASSERT_EQ(config::rows.size(), 1u);
  EXPECT_EQ(config::rows[0].path, "/in/c/*");
  EXPECT_EQ(config::rows[0].subj, "Edited subject");
  EXPECT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(grid->item(0, 2)->text(), QStringLiteral("Edited subject"));

  switch (GetParam()) {
    case CloseBy::CancelButton:
      ctl<QPushButton>(&dlg, "cancelButton")->click();
      break;
    case CloseBy::Escape:
      pressKey(&dlg, Qt::Key_Escape);
      break;
    case CloseBy::CloseBox:
      dlg.close();
      break;
  }
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  EXPECT_EQ(config::rows, before);
  EXPECT_EQ(iniText(), bytes);
  EXPECT_EQ(renames.count(config::kIniName), 0);
  EXPECT_TRUE(prompts.m_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ConfigDlgClose,
                         testing::Values(CloseBy::CancelButton, CloseBy::Escape, CloseBy::CloseBox));

TEST_F(ConfigDlg, OkSavesOptionsAndRowsInOneWrite) {
  load(threeRows + "[Options]\r\nTimer=30\r\nDelayMsg=1.5\r\nMode=0\r\nArchiveRoot=" + m_iniDir.path() + "\r\n");
  ScriptedPrompter prompts;
  RenameCounter renames(m_iniDir.path());

  watch::ConfigDialog dlg;
  dlg.show();
  ctl<QTableWidget>(&dlg, "rowsTable")->selectRow(1);
  ctl<QPushButton>(&dlg, "deleteButton")->click();
  ctl<QLineEdit>(&dlg, "timerEdit")->setText(QStringLiteral("60"));
  ctl<QLineEdit>(&dlg, "mailDelayEdit")->setText(QStringLiteral(" 2,5 "));  // the decimal comma is taken
  ctl<QLineEdit>(&dlg, "startupDelayEdit")->setText(QStringLiteral("7"));
  ctl<QPushButton>(&dlg, "okButton")->click();

  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(renames.count(config::kIniName), 1);
  config::IniFile ini(config::mainIniPath());
  EXPECT_EQ(ini.readString("Options", "Timer"), "60.00");
  EXPECT_EQ(ini.readString("Options", "DelayMsg"), "2.5");
  EXPECT_EQ(ini.readString("Options", "DelayStartup"), "7");
  EXPECT_EQ(ini.readString("FileMail", "Path-2"), "/in/c/*");
  EXPECT_EQ(ini.readString("FileMail", "Path-3"), "");
  // The timer changed: the restart notice, and nothing else.
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "info");
  EXPECT_EQ(prompts.m_calls[0].text, "The timer has changed.\r\nPlease restart Postwarden to apply the changes.");
}

TEST_F(ConfigDlg, FailedWriteIsToldAndTheValuesStayInForce) {
  load(threeRows + "[Options]\r\nMode=1\r\n");
  const std::string bytes = iniText();
  ScriptedPrompter prompts;
  watch::ConfigDialog dlg;
  dlg.show();
  app::iniDir = m_iniDir.path() + "gone/";  // a folder that does not exist: the write fails
  ctl<QLineEdit>(&dlg, "startupDelayEdit")->setText(QStringLiteral("9"));
  ctl<QPushButton>(&dlg, "okButton")->click();

  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "alert");
  EXPECT_EQ(prompts.m_calls[0].title, "Error");
  EXPECT_EQ(prompts.m_calls[0].text.rfind("The configuration could not be saved:\r\n", 0), 0u);
  EXPECT_NE(prompts.m_calls[0].text.find("The changes stay in force until the program ends."), std::string::npos);
  EXPECT_EQ(config::delayStartup, 9);
  EXPECT_EQ(iniText(), bytes);
}

struct RefusedCase {
  const char* field;
  const char* value;
  const char* text;  // the alert
};

class ConfigDlgRefused : public ConfigDlg, public testing::WithParamInterface<RefusedCase> {};

TEST_P(ConfigDlgRefused, NumberFieldRefusesTextOnOk) {
  load(threeRows + "[Options]\r\nMode=1\r\n");
  const std::string bytes = iniText();
  ScriptedPrompter prompts;
  watch::ConfigDialog dlg;
  dlg.show();
  auto* field = ctl<QLineEdit>(&dlg, GetParam().field);
  field->setText(QString::fromUtf8(GetParam().value));
  ctl<QPushButton>(&dlg, "okButton")->click();

  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(ctl<QTabWidget>(&dlg, "tabs")->currentIndex(), 1);
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "alert");
  EXPECT_EQ(prompts.m_calls[0].text, GetParam().text);
  EXPECT_EQ(iniText(), bytes);
  EXPECT_DOUBLE_EQ(config::timerMs, 30000);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigDlgRefused,
    testing::Values(RefusedCase{"timerEdit", "abc", "Please enter a number in this field:\r\nTimer (seconds): abc"},
                    RefusedCase{"timerEdit", "", "Please enter a number in this field:\r\nTimer (seconds): "},
                    RefusedCase{"mailDelayEdit", "1.5s",
                                "Please enter a number in this field:\r\nDelay between messages (seconds) 1.5s"},
                    RefusedCase{"startupDelayEdit", "2.5",
                                "Please enter a whole number in this field:\r\nDelay programs's startup (seconds) 2.5"},
                    RefusedCase{"cleanupDaysEdit", "-3",
                                "Please enter a whole number in this field:\r\nDelete archived files older than [N] "
                                "days ( 0=no ): -3"}));

TEST_F(ConfigDlg, ScanSuspendedWhileOpen) {
  load(threeRows);
  QTimer scan;
  scan.setInterval(60000);
  app::timer = &scan;
  for (const bool running : {true, false}) {
    if (running) scan.start();
    bool seen = false;
    bool activeInside = true;
    onModal([&](QDialog* o) {
      seen = qobject_cast<watch::ConfigDialog*>(o) != nullptr;
      activeInside = scan.isActive();
      o->reject();
    });
    watch::openConfigDialog();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(activeInside);
    EXPECT_EQ(scan.isActive(), running) << "running before: " << running;
    scan.stop();
  }
  app::timer = nullptr;
}

TEST_F(ConfigDlg, DeletingTheLastRowEditsANewOne) {
  load("[FileMail]\r\n" + rowText(1, "/in/only/*") + "[Options]\r\nMode=1\r\n");
  ScriptedPrompter prompts;
  watch::ConfigDialog dlg;
  dlg.show();
  bool opened = false;
  onModal([&](QDialog* row) {
    opened = ctl<QLineEdit>(row, "folderEdit")->text().isEmpty();
    row->reject();
  });
  ctl<QPushButton>(&dlg, "deleteButton")->click();
  EXPECT_TRUE(opened);
  // The new row stays blank; OK drops it from the file, and the next start brings the default row.
  ASSERT_EQ(config::rows.size(), 1u);
  EXPECT_EQ(config::rows[0].path, "");
  ctl<QPushButton>(&dlg, "okButton")->click();
  EXPECT_EQ(config::IniFile(config::mainIniPath()).readString("FileMail", "Path-1"), "");
}

// ---- the options page ----

TEST_F(ConfigDlg, ModeSwitchesTheArchiveFields) {
  for (const char* mode : {"0", "1"}) {
    load(threeRows + "[Options]\r\nMode=" + mode + "\r\n");
    watch::ConfigDialog dlg;
    const bool archive = std::string(mode) == "0";
    EXPECT_EQ(ctl<QRadioButton>(&dlg, "archiveModeRadio")->isChecked(), archive);
    EXPECT_EQ(ctl<QRadioButton>(&dlg, "markerModeRadio")->isChecked(), !archive);
    const char* fields[] = {"archiveEdit", "cleanupDaysEdit", "archivePickButton", "cleanupButton"};
    for (const char* c : fields) EXPECT_EQ(ctl<QWidget>(&dlg, c)->isEnabled(), archive) << c << " mode " << mode;
    ctl<QRadioButton>(&dlg, archive ? "markerModeRadio" : "archiveModeRadio")->click();
    for (const char* c : fields) EXPECT_EQ(ctl<QWidget>(&dlg, c)->isEnabled(), !archive) << c << " switched";
  }
}

TEST_F(ConfigDlg, MailMethodChoice) {
  const std::string smtp = "SMTP|Me <me@example.com>|mail.example.com|25|.F.|||.F.";
  load(threeRows + "[Options]\r\nMode=1\r\nEMailClient=" + smtp + "\r\n");
  ScriptedPrompter prompts;
  {
    // SMTP with its settings already there: nothing opens; the settings button is for it alone.
    watch::ConfigDialog dlg;
    dlg.show();
    EXPECT_TRUE(ctl<QRadioButton>(&dlg, "smtpRadio")->isChecked());
    EXPECT_TRUE(ctl<QPushButton>(&dlg, "smtpSettingsButton")->isEnabled());
    ctl<QRadioButton>(&dlg, "mapiRadio")->click();
    EXPECT_FALSE(ctl<QPushButton>(&dlg, "smtpSettingsButton")->isEnabled());
    ctl<QRadioButton>(&dlg, "smtpRadio")->click();
    EXPECT_TRUE(ctl<QPushButton>(&dlg, "smtpSettingsButton")->isEnabled());
    ctl<QRadioButton>(&dlg, "mapiRadio")->click();
    ctl<QPushButton>(&dlg, "okButton")->click();
    EXPECT_EQ(config::mailMethod, "MAPI");
  }
  {
    // SMTP without settings opens them; leaving them empty falls back to Outlook.
    watch::ConfigDialog dlg;
    dlg.show();
    bool opened = false;
    onModal([&](QDialog* o) {
      opened = true;
      o->reject();
    });
    ctl<QRadioButton>(&dlg, "smtpRadio")->click();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(ctl<QRadioButton>(&dlg, "mailClientRadio")->isChecked());
    EXPECT_FALSE(ctl<QPushButton>(&dlg, "smtpSettingsButton")->isEnabled());
    ctl<QPushButton>(&dlg, "okButton")->click();
    EXPECT_EQ(config::mailMethod, "");
  }
}

TEST_F(ConfigDlg, FolderAndDynamicFilePickers) {
  load(threeRows + "[Options]\r\nMode=0\r\nArchiveRoot=/old/arch/\r\nDynamicINI=/old/dyn.ini\r\n");
  TempDir other;
  const std::string dyn = other.write("rows.ini", "[FileMail]\r\n");
  const std::string longText = other.path() + std::string(60, 'x');  // more than the 50 blanks of room
  ScriptedPrompter prompts;
  prompts.m_paths = {longText, "", dyn, config::mainIniPath()};
  watch::ConfigDialog dlg;
  dlg.show();
  auto* archive = ctl<QLineEdit>(&dlg, "archiveEdit");
  auto* dynamic = ctl<QLineEdit>(&dlg, "dynamicIniEdit");

  ctl<QPushButton>(&dlg, "archivePickButton")->click();  // chosen: a "/" is added
  EXPECT_EQ(archive->text().toStdString(), longText + "/");
  ctl<QPushButton>(&dlg, "archivePickButton")->click();  // cancelled: unchanged
  EXPECT_EQ(archive->text().toStdString(), longText + "/");
  ctl<QPushButton>(&dlg, "dynamicIniPickButton")->click();
  EXPECT_EQ(dynamic->text().toStdString(), dyn);
  ctl<QPushButton>(&dlg, "dynamicIniPickButton")->click();  // the main file: refused, the choice before stays
  EXPECT_EQ(dynamic->text().toStdString(), dyn);
  ASSERT_EQ(prompts.m_calls.size(), 4u);
  EXPECT_EQ(prompts.m_calls[0].what, "folder");
  EXPECT_EQ(prompts.m_calls[0].title, "Archiving -> Path:");
  EXPECT_EQ(prompts.m_calls[0].text, "/old/arch/");
  EXPECT_EQ(prompts.m_calls[2].title, "Dynamic configuration:");
  EXPECT_EQ(prompts.m_calls[2].text, "/old/dyn.ini");

  // The long folder does not exist: OK is refused by the archive check until it does.
  ctl<QPushButton>(&dlg, "okButton")->click();
  EXPECT_TRUE(dlg.isVisible());
  ASSERT_EQ(prompts.m_calls.size(), 5u);
  EXPECT_EQ(prompts.m_calls[4].what, "alert");
  ASSERT_EQ(::mkdir(longText.c_str(), 0700), 0);
  ctl<QPushButton>(&dlg, "okButton")->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(config::archiveRoot, longText + "/");
  EXPECT_EQ(config::dynamicIni, dyn);
  EXPECT_EQ(config::IniFile(config::mainIniPath()).readString("Options", "ArchiveRoot"), longText + "/");
}

TEST_F(ConfigDlg, CleanUpUsesTheFieldsAsTheyAre) {
  TempDir archive;
  const std::string old = archive.write("old.pdf", "x");
  const std::time_t tenDaysAgo = std::time(nullptr) - 10 * 86400;
  const struct utimbuf times = {tenDaysAgo, tenDaysAgo};
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  archive.write("new.pdf", "y");
  load(threeRows + "[Options]\r\nMode=0\r\nArchiveDelDays=0\r\nArchiveRoot=/nowhere/\r\n");
  RecordingDesktop desktop;  // records the offers instead of opening the clean-up window
  ScriptedPrompter prompts;
  watch::ConfigDialog dlg;
  dlg.show();
  ctl<QLineEdit>(&dlg, "archiveEdit")->setText(QString::fromStdString(archive.path()));
  auto* days = ctl<QLineEdit>(&dlg, "cleanupDaysEdit");
  auto* cleanUp = ctl<QPushButton>(&dlg, "cleanupButton");
  cleanUp->click();  // 0 days: nothing offered
  days->setText(QStringLiteral("x"));
  cleanUp->click();  // not a number: told, nothing offered
  days->setText(QStringLiteral("5"));
  cleanUp->click();
  std::vector<std::pair<size_t, int>> offers;
  for (size_t i = 0; i < desktop.m_cleanupLists.size(); ++i)
    offers.emplace_back(desktop.m_cleanupLists[i].size(), desktop.m_cleanupDays[i]);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0], std::make_pair(size_t{1}, 5));
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "alert");
  EXPECT_EQ(config::archiveDelDays, 0);  // the fields are not saved by the clean-up
}

TEST_F(ConfigDlg, ArchiveFolderCheckedWhenLeftForAnotherField) {
  load(threeRows + "[Options]\r\nMode=0\r\nArchiveRoot=" + m_iniDir.path() + "\r\n");
  ScriptedPrompter prompts;
  watch::ConfigDialog dlg;
  dlg.show();
  QApplication::setActiveWindow(&dlg);
  ctl<QTabWidget>(&dlg, "tabs")->setCurrentIndex(1);
  auto* archive = ctl<QLineEdit>(&dlg, "archiveEdit");
  const auto leaveFor = [&](const char* name) {
    archive->setFocus();
    QApplication::processEvents();
    ctl<QWidget>(&dlg, name)->setFocus();
    QApplication::processEvents();
  };
  leaveFor("timerEdit");  // a usable folder: no word
  EXPECT_TRUE(prompts.m_calls.empty());
  EXPECT_EQ(QApplication::focusWidget(), ctl<QWidget>(&dlg, "timerEdit"));

  archive->setText(QStringLiteral("/no/such/folder/"));
  leaveFor("cancelButton");  // to Cancel: not checked
  EXPECT_TRUE(prompts.m_calls.empty());
  leaveFor("timerEdit");  // to another field: refused, and the focus comes back
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "alert");
  EXPECT_NE(prompts.m_calls[0].text.find("/no/such/folder/"), std::string::npos);
  EXPECT_EQ(QApplication::focusWidget(), archive);
}

TEST_F(ConfigDlg, TabOrderFollowsTheLayout) {
  load(threeRows + "[Options]\r\nMode=0\r\nEMailClient=SMTP|a <a@b.c>|s|25|.F.|||.F.\r\n");
  watch::ConfigDialog dlg;
  dlg.show();
  std::vector<std::string> chain;
  QWidget* o = ctl<QWidget>(&dlg, "tabs");
  do {
    if (ours(o) && (o->focusPolicy() & Qt::TabFocus)) chain.push_back(o->objectName().toStdString());
    o = o->nextInFocusChain();
  } while (o != ctl<QWidget>(&dlg, "tabs"));
  EXPECT_EQ(chain, (std::vector<std::string>{"tabs",
                                             "modifyButton",
                                             "newButton",
                                             "deleteButton",
                                             "rowsTable",
                                             "archiveModeRadio",
                                             "markerModeRadio",
                                             "archiveEdit",
                                             "archivePickButton",
                                             "cleanupDaysEdit",
                                             "cleanupButton",
                                             "dynamicIniEdit",
                                             "dynamicIniPickButton",
                                             "timerEdit",
                                             "startupDelayEdit",
                                             "mailDelayEdit",
                                             "mailClientRadio",
                                             "mapiRadio",
                                             "smtpRadio",
                                             "smtpSettingsButton",
                                             "okButton",
                                             "cancelButton"}));
}

// ---- import and export around the dialog ----

TEST_F(ConfigDlg, ExportCarriesWhatOkSavedAndImportReachesTheDialog) {
  load(threeRows + "[Options]\r\nMode=1\r\n");
  TempDir out;
  ScriptedPrompter prompts;
  {
    watch::ConfigDialog dlg;
    dlg.show();
    ctl<QLineEdit>(&dlg, "startupDelayEdit")->setText(QStringLiteral("12"));
    ctl<QPushButton>(&dlg, "okButton")->click();
  }
  prompts.m_paths = {out.path() + "saved.ini"};
  config::exportConfig();
  EXPECT_EQ(out.read("saved.ini"), iniText());
  EXPECT_NE(out.read("saved.ini").find("DelayStartup=12"), std::string::npos);

  // Another configuration comes in through the open picker; the program would end, and the
  // dialog opened before that shows the imported values.
  RecordingDesktop desktop;
  const int& ended = desktop.m_ended;
  const std::string other =
      out.write("other.ini", "[FileMail]\r\n" + rowText(1, "/elsewhere/*.doc") + "[Options]\r\nDelayStartup=4\r\n");
  prompts.m_paths = {other};
  config::importConfig();
  app::ending = false;  // requestQuit marks the program as ending
  EXPECT_EQ(ended, 1);
  watch::ConfigDialog dlg;
  EXPECT_EQ(ctl<QTableWidget>(&dlg, "rowsTable")->rowCount(), 1);
  EXPECT_EQ(ctl<QTableWidget>(&dlg, "rowsTable")->item(0, 0)->text(), QStringLiteral("/elsewhere/*.doc"));
  EXPECT_EQ(ctl<QLineEdit>(&dlg, "startupDelayEdit")->text(), QStringLiteral("4"));
}

// ---- layout and accessibility ----

// Every label and button shows its whole text, every control has a name a screen reader can say,
// in English and in Italian. With PW_SHOTS_DIR set, both pages are saved as pictures to look at.
TEST_F(ConfigDlg, NothingClippedAndEveryControlNamed) {
  for (const bool italian : {false, true}) {
    if (italian && !italianCatalogue()) GTEST_SKIP() << "Italiano.msg not built";
    load(threeRows);
    watch::ConfigDialog dlg;
    dlg.show();
    auto* tabs = ctl<QTabWidget>(&dlg, "tabs");
    for (int page = 0; page < 2; ++page) {
      tabs->setCurrentIndex(page);
      QApplication::processEvents();
      for (QWidget* o : tabs->currentWidget()->findChildren<QWidget*>()) {
        if (!o->isVisible() || !ours(o)) continue;
        // A push button may be narrower than the style's usual minimum, as long as its text fits.
        if (auto* push = qobject_cast<QPushButton*>(o)) {
          EXPECT_GE(o->width(), o->fontMetrics().horizontalAdvance(push->text().remove(QLatin1Char('&'))) + 8)
              << o->objectName().toStdString() << " it " << italian;
        } else if (qobject_cast<QLabel*>(o) || qobject_cast<QAbstractButton*>(o)) {
          EXPECT_GE(o->width(), o->minimumSizeHint().width()) << o->objectName().toStdString() << " it " << italian;
        }
        // A control a screen reader reaches is named by its own text, its label or an explicit name.
        if (o->focusPolicy() != Qt::NoFocus && !qobject_cast<QLabel*>(o)) {
          const auto* button = qobject_cast<QAbstractButton*>(o);
          bool named = !o->accessibleName().isEmpty() || (button && !button->text().isEmpty());
          for (const QLabel* l : dlg.findChildren<QLabel*>()) named = named || l->buddy() == o;
          EXPECT_TRUE(named) << o->objectName().toStdString() << " has no name";
        }
      }
      if (const char* dir = std::getenv("PW_SHOTS_DIR"))
        dlg.grab().save(QString::fromUtf8(dir) + QStringLiteral("/config-page%1-%2.png")
                                                     .arg(page + 1)
                                                     .arg(italian ? QStringLiteral("it") : QStringLiteral("en")));
    }
    if (italian) {
      EXPECT_EQ(tabs->tabText(1), QStringLiteral("Opzioni"));
    }
  }
}

}  // namespace

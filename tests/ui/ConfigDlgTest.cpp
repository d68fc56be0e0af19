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
using pw::test::TRecordingDesktop;
using pw::test::TScriptedPrompter;
using pw::test::TTempDir;

namespace {

// A widget the dialog names itself: ours are lowerCamel; Qt names its own parts "qt_..." or
// "ScrollLeftButton", or not at all.
bool ours(const QWidget* o) {
  const QString c = o->objectName();
  return !c.isEmpty() && c.front().isLower() && !c.startsWith(QLatin1String("qt_"));
}

// Counts the files renamed into a folder while it lives: every save of the INI is one rename.
class TRenameCounter {
 public:
  explicit TRenameCounter(const std::string& cDir) : nFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(nFd, cDir.c_str(), IN_MOVED_TO);
  }
  ~TRenameCounter() { ::close(nFd); }
  int Count(const std::string& cName) {
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(nFd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && cName == e->name) ++nCount;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return nCount;
  }

 private:
  int nFd;
  int nCount = 0;
};

// Runs bAct on the next modal dialog as soon as it is open (gives up after about three seconds).
void onModal(std::function<void(QDialog*)> bAct) {
  auto* oTimer = new QTimer;
  auto nTries = std::make_shared<int>(0);
  QObject::connect(oTimer, &QTimer::timeout, [oTimer, nTries, bAct] {
    auto* o = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!o && ++*nTries < 300) return;
    oTimer->stop();
    oTimer->deleteLater();
    if (o) bAct(o);
  });
  oTimer->start(10);
}

void pressKey(QWidget* o, int nKey) {
  QKeyEvent oPress(QEvent::KeyPress, nKey, Qt::NoModifier);
  QApplication::sendEvent(o, &oPress);
}

std::string rowText(int n, const std::string& cPath) {
  const std::string c = std::to_string(n);
  return "Path-" + c + "=" + cPath + "\r\nAddr-" + c + "=A <a@b.c>\r\nSubj-" + c + "=S" + c + "\r\nBody-" + c + "=B" +
         c + "\r\nShow-" + c + "=.F.\r\nZip-" + c + "=.T.\r\nMulti-" + c + "=.F.\r\n";
}

const std::string cThreeRows =
    "[FileMail]\r\n" + rowText(1, "/in/a/*.pdf") + rowText(2, "/in/b/*.txt") + rowText(3, "/in/c/*");

class ConfigDlg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) oApp = std::make_unique<QApplication>(nArgc, aArgv);
    cSavedIniDir = app::cIniDir;
    cSavedMsgDir = app::cMsgDir;
    app::cIniDir = oIniDir.path();
    app::cMsgDir = oMsgDir.path();  // no catalogue: the built-in English texts
  }
  void TearDown() override {
    app::cIniDir = cSavedIniDir;
    app::cMsgDir = cSavedMsgDir;
    oApp.reset();
  }

  void load(const std::string& cText) {
    oIniDir.write(config::kIniName, cText);
    config::LOADCFG();
  }
  std::string iniText() const { return oIniDir.read(config::kIniName); }
  bool italianCatalogue() {
    return QFile::copy(QStringLiteral(PW_BUILD_DIR "/Italiano.msg"),
                       QString::fromStdString(oMsgDir.path() + "messages.dat"));
  }

  template <class T>
  static T* ctl(QWidget* oDlg, const char* cName) {
    T* o = oDlg->findChild<T*>(QLatin1String(cName));
    EXPECT_NE(o, nullptr) << cName;
    return o;
  }

  TTempDir oIniDir;
  TTempDir oMsgDir;

 private:
  int nArgc = 1;
  char cName[8] = "test_ui";
  char* aArgv[2] = {cName, nullptr};
  std::unique_ptr<QApplication> oApp;
  std::string cSavedIniDir, cSavedMsgDir;
};

// ---- OK, Cancel, Escape, close box ----

enum class CloseBy { CancelButton, Escape, CloseBox };

class ConfigDlgClose : public ConfigDlg, public testing::WithParamInterface<CloseBy> {};

TEST_P(ConfigDlgClose, PutsTheRowsBackAndLeavesTheFileAlone) {
  load(cThreeRows);
  const std::vector<config::WatchRow> aBefore = config::aRows;
  const std::string cBytes = iniText();
  TScriptedPrompter oPrompts;
  TRenameCounter oRenames(oIniDir.path());

  watch::TConfigDlg oDlg;
  oDlg.show();
  auto* oGrid = ctl<QTableWidget>(&oDlg, "rowsTable");
  ASSERT_EQ(oGrid->rowCount(), 3);
  // Two rows deleted, the third edited in the row editor.
  oGrid->selectRow(0);
  ctl<QPushButton>(&oDlg, "deleteButton")->click();
  oGrid->selectRow(0);
  ctl<QPushButton>(&oDlg, "deleteButton")->click();
  bool lEdited = false;
  onModal([&](QDialog* oRow) {
    ctl<QLineEdit>(oRow, "subjectEdit")->setText(QStringLiteral("Edited subject"));
    ctl<QPushButton>(oRow, "okButton")->click();
    lEdited = true;
  });
  oGrid->selectRow(0);
  ctl<QPushButton>(&oDlg, "modifyButton")->click();
  ASSERT_TRUE(lEdited);
  ASSERT_EQ(config::aRows.size(), 1u);
  EXPECT_EQ(config::aRows[0].cPath, "/in/c/*");
  EXPECT_EQ(config::aRows[0].cSubj, "Edited subject");
  EXPECT_EQ(oGrid->rowCount(), 1);
  EXPECT_EQ(oGrid->item(0, 2)->text(), QStringLiteral("Edited subject"));

  switch (GetParam()) {
    case CloseBy::CancelButton:
      ctl<QPushButton>(&oDlg, "cancelButton")->click();
      break;
    case CloseBy::Escape:
      pressKey(&oDlg, Qt::Key_Escape);
      break;
    case CloseBy::CloseBox:
      oDlg.close();
      break;
  }
  EXPECT_FALSE(oDlg.isVisible());
  EXPECT_EQ(oDlg.result(), QDialog::Rejected);
  EXPECT_EQ(config::aRows, aBefore);
  EXPECT_EQ(iniText(), cBytes);
  EXPECT_EQ(oRenames.Count(config::kIniName), 0);
  EXPECT_TRUE(oPrompts.aCalls.empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, ConfigDlgClose,
                         testing::Values(CloseBy::CancelButton, CloseBy::Escape, CloseBy::CloseBox));

TEST_F(ConfigDlg, OkSavesOptionsAndRowsInOneWrite) {
  load(cThreeRows + "[Options]\r\nTimer=30\r\nDelayMsg=1.5\r\nMode=0\r\nArchiveRoot=" + oIniDir.path() + "\r\n");
  TScriptedPrompter oPrompts;
  TRenameCounter oRenames(oIniDir.path());

  watch::TConfigDlg oDlg;
  oDlg.show();
  ctl<QTableWidget>(&oDlg, "rowsTable")->selectRow(1);
  ctl<QPushButton>(&oDlg, "deleteButton")->click();
  ctl<QLineEdit>(&oDlg, "timerEdit")->setText(QStringLiteral("60"));
  ctl<QLineEdit>(&oDlg, "mailDelayEdit")->setText(QStringLiteral(" 2,5 "));  // the decimal comma is taken
  ctl<QLineEdit>(&oDlg, "startupDelayEdit")->setText(QStringLiteral("7"));
  ctl<QPushButton>(&oDlg, "okButton")->click();

  EXPECT_FALSE(oDlg.isVisible());
  EXPECT_EQ(oRenames.Count(config::kIniName), 1);
  config::TIniFile oIni(config::mainIniPath());
  EXPECT_EQ(oIni.ReadString("Options", "Timer"), "60.00");
  EXPECT_EQ(oIni.ReadString("Options", "DelayMsg"), "2.5");
  EXPECT_EQ(oIni.ReadString("Options", "DelayStartup"), "7");
  EXPECT_EQ(oIni.ReadString("FileMail", "Path-2"), "/in/c/*");
  EXPECT_EQ(oIni.ReadString("FileMail", "Path-3"), "");
  // The timer changed: the restart notice, and nothing else.
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "info");
  EXPECT_EQ(oPrompts.aCalls[0].cText, "The timer has changed.\r\nPlease restart Postwarden to apply the changes.");
}

TEST_F(ConfigDlg, FailedWriteIsToldAndTheValuesStayInForce) {
  load(cThreeRows + "[Options]\r\nMode=1\r\n");
  const std::string cBytes = iniText();
  TScriptedPrompter oPrompts;
  watch::TConfigDlg oDlg;
  oDlg.show();
  app::cIniDir = oIniDir.path() + "gone/";  // a folder that does not exist: the write fails
  ctl<QLineEdit>(&oDlg, "startupDelayEdit")->setText(QStringLiteral("9"));
  ctl<QPushButton>(&oDlg, "okButton")->click();

  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Error");
  EXPECT_EQ(oPrompts.aCalls[0].cText.rfind("The configuration could not be saved:\r\n", 0), 0u);
  EXPECT_NE(oPrompts.aCalls[0].cText.find("The changes stay in force until the program ends."), std::string::npos);
  EXPECT_EQ(config::nDelayStartup, 9);
  EXPECT_EQ(iniText(), cBytes);
}

struct RefusedCase {
  const char* cField;
  const char* cValue;
  const char* cText;  // the alert
};

class ConfigDlgRefused : public ConfigDlg, public testing::WithParamInterface<RefusedCase> {};

TEST_P(ConfigDlgRefused, NumberFieldRefusesTextOnOk) {
  load(cThreeRows + "[Options]\r\nMode=1\r\n");
  const std::string cBytes = iniText();
  TScriptedPrompter oPrompts;
  watch::TConfigDlg oDlg;
  oDlg.show();
  auto* oField = ctl<QLineEdit>(&oDlg, GetParam().cField);
  oField->setText(QString::fromUtf8(GetParam().cValue));
  ctl<QPushButton>(&oDlg, "okButton")->click();

  EXPECT_TRUE(oDlg.isVisible());
  EXPECT_EQ(ctl<QTabWidget>(&oDlg, "tabs")->currentIndex(), 1);
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompts.aCalls[0].cText, GetParam().cText);
  EXPECT_EQ(iniText(), cBytes);
  EXPECT_DOUBLE_EQ(config::nTimerMs, 30000);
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
  load(cThreeRows);
  QTimer oScan;
  oScan.setInterval(60000);
  app::oTimer = &oScan;
  for (const bool lRunning : {true, false}) {
    if (lRunning) oScan.start();
    bool lSeen = false;
    bool lActiveInside = true;
    onModal([&](QDialog* o) {
      lSeen = qobject_cast<watch::TConfigDlg*>(o) != nullptr;
      lActiveInside = oScan.isActive();
      o->reject();
    });
    watch::CONFDIAG();
    EXPECT_TRUE(lSeen);
    EXPECT_FALSE(lActiveInside);
    EXPECT_EQ(oScan.isActive(), lRunning) << "running before: " << lRunning;
    oScan.stop();
  }
  app::oTimer = nullptr;
}

TEST_F(ConfigDlg, DeletingTheLastRowEditsANewOne) {
  load("[FileMail]\r\n" + rowText(1, "/in/only/*") + "[Options]\r\nMode=1\r\n");
  TScriptedPrompter oPrompts;
  watch::TConfigDlg oDlg;
  oDlg.show();
  bool lOpened = false;
  onModal([&](QDialog* oRow) {
    lOpened = ctl<QLineEdit>(oRow, "folderEdit")->text().isEmpty();
    oRow->reject();
  });
  ctl<QPushButton>(&oDlg, "deleteButton")->click();
  EXPECT_TRUE(lOpened);
  // The new row stays blank; OK drops it from the file, and the next start brings the default row.
  ASSERT_EQ(config::aRows.size(), 1u);
  EXPECT_EQ(config::aRows[0].cPath, "");
  ctl<QPushButton>(&oDlg, "okButton")->click();
  EXPECT_EQ(config::TIniFile(config::mainIniPath()).ReadString("FileMail", "Path-1"), "");
}

// ---- the options page ----

TEST_F(ConfigDlg, ModeSwitchesTheArchiveFields) {
  for (const char* cMode : {"0", "1"}) {
    load(cThreeRows + "[Options]\r\nMode=" + cMode + "\r\n");
    watch::TConfigDlg oDlg;
    const bool lArchive = std::string(cMode) == "0";
    EXPECT_EQ(ctl<QRadioButton>(&oDlg, "archiveModeRadio")->isChecked(), lArchive);
    EXPECT_EQ(ctl<QRadioButton>(&oDlg, "markerModeRadio")->isChecked(), !lArchive);
    const char* aFields[] = {"archiveEdit", "cleanupDaysEdit", "archivePickButton", "cleanupButton"};
    for (const char* c : aFields) EXPECT_EQ(ctl<QWidget>(&oDlg, c)->isEnabled(), lArchive) << c << " mode " << cMode;
    ctl<QRadioButton>(&oDlg, lArchive ? "markerModeRadio" : "archiveModeRadio")->click();
    for (const char* c : aFields) EXPECT_EQ(ctl<QWidget>(&oDlg, c)->isEnabled(), !lArchive) << c << " switched";
  }
}

TEST_F(ConfigDlg, MailMethodChoice) {
  const std::string cSmtp = "SMTP|Me <me@example.com>|mail.example.com|25|.F.|||.F.";
  load(cThreeRows + "[Options]\r\nMode=1\r\nEMailClient=" + cSmtp + "\r\n");
  TScriptedPrompter oPrompts;
  {
    // SMTP with its settings already there: nothing opens; the settings button is for it alone.
    watch::TConfigDlg oDlg;
    oDlg.show();
    EXPECT_TRUE(ctl<QRadioButton>(&oDlg, "smtpRadio")->isChecked());
    EXPECT_TRUE(ctl<QPushButton>(&oDlg, "smtpSettingsButton")->isEnabled());
    ctl<QRadioButton>(&oDlg, "mapiRadio")->click();
    EXPECT_FALSE(ctl<QPushButton>(&oDlg, "smtpSettingsButton")->isEnabled());
    ctl<QRadioButton>(&oDlg, "smtpRadio")->click();
    EXPECT_TRUE(ctl<QPushButton>(&oDlg, "smtpSettingsButton")->isEnabled());
    ctl<QRadioButton>(&oDlg, "mapiRadio")->click();
    ctl<QPushButton>(&oDlg, "okButton")->click();
    EXPECT_EQ(config::cMailMethod, "MAPI");
  }
  {
    // SMTP without settings opens them; leaving them empty falls back to Outlook.
    watch::TConfigDlg oDlg;
    oDlg.show();
    bool lOpened = false;
    onModal([&](QDialog* o) {
      lOpened = true;
      o->reject();
    });
    ctl<QRadioButton>(&oDlg, "smtpRadio")->click();
    EXPECT_TRUE(lOpened);
    EXPECT_TRUE(ctl<QRadioButton>(&oDlg, "mailClientRadio")->isChecked());
    EXPECT_FALSE(ctl<QPushButton>(&oDlg, "smtpSettingsButton")->isEnabled());
    ctl<QPushButton>(&oDlg, "okButton")->click();
    EXPECT_EQ(config::cMailMethod, "");
  }
}

TEST_F(ConfigDlg, FolderAndDynamicFilePickers) {
  load(cThreeRows + "[Options]\r\nMode=0\r\nArchiveRoot=/old/arch/\r\nDynamicINI=/old/dyn.ini\r\n");
  TTempDir oOther;
  const std::string cDyn = oOther.write("rows.ini", "[FileMail]\r\n");
  const std::string cLong = oOther.path() + std::string(60, 'x');  // more than the 50 blanks of room
  TScriptedPrompter oPrompts;
  oPrompts.aPaths = {cLong, "", cDyn, config::mainIniPath()};
  watch::TConfigDlg oDlg;
  oDlg.show();
  auto* oArchive = ctl<QLineEdit>(&oDlg, "archiveEdit");
  auto* oDynamic = ctl<QLineEdit>(&oDlg, "dynamicIniEdit");

  ctl<QPushButton>(&oDlg, "archivePickButton")->click();  // chosen: a "/" is added
  EXPECT_EQ(oArchive->text().toStdString(), cLong + "/");
  ctl<QPushButton>(&oDlg, "archivePickButton")->click();  // cancelled: unchanged
  EXPECT_EQ(oArchive->text().toStdString(), cLong + "/");
  ctl<QPushButton>(&oDlg, "dynamicIniPickButton")->click();
  EXPECT_EQ(oDynamic->text().toStdString(), cDyn);
  ctl<QPushButton>(&oDlg, "dynamicIniPickButton")->click();  // the main file: refused, the choice before stays
  EXPECT_EQ(oDynamic->text().toStdString(), cDyn);
  ASSERT_EQ(oPrompts.aCalls.size(), 4u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "folder");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Archiving -> Path:");
  EXPECT_EQ(oPrompts.aCalls[0].cText, "/old/arch/");
  EXPECT_EQ(oPrompts.aCalls[2].cTitle, "Dynamic configuration:");
  EXPECT_EQ(oPrompts.aCalls[2].cText, "/old/dyn.ini");

  // The long folder does not exist: OK is refused by the archive check until it does.
  ctl<QPushButton>(&oDlg, "okButton")->click();
  EXPECT_TRUE(oDlg.isVisible());
  ASSERT_EQ(oPrompts.aCalls.size(), 5u);
  EXPECT_EQ(oPrompts.aCalls[4].cWhat, "alert");
  ASSERT_EQ(::mkdir(cLong.c_str(), 0700), 0);
  ctl<QPushButton>(&oDlg, "okButton")->click();
  EXPECT_FALSE(oDlg.isVisible());
  EXPECT_EQ(config::cArchiveRoot, cLong + "/");
  EXPECT_EQ(config::cDynamicIni, cDyn);
  EXPECT_EQ(config::TIniFile(config::mainIniPath()).ReadString("Options", "ArchiveRoot"), cLong + "/");
}

TEST_F(ConfigDlg, CleanUpUsesTheFieldsAsTheyAre) {
  TTempDir oArchive;
  const std::string cOld = oArchive.write("old.pdf", "x");
  const std::time_t nTenDaysAgo = std::time(nullptr) - 10 * 86400;
  const struct utimbuf oTimes = {nTenDaysAgo, nTenDaysAgo};
  ASSERT_EQ(::utime(cOld.c_str(), &oTimes), 0);
  oArchive.write("new.pdf", "y");
  load(cThreeRows + "[Options]\r\nMode=0\r\nArchiveDelDays=0\r\nArchiveRoot=/nowhere/\r\n");
  TRecordingDesktop oDesktop;  // records the offers instead of opening the clean-up window
  TScriptedPrompter oPrompts;
  watch::TConfigDlg oDlg;
  oDlg.show();
  ctl<QLineEdit>(&oDlg, "archiveEdit")->setText(QString::fromStdString(oArchive.path()));
  auto* oDays = ctl<QLineEdit>(&oDlg, "cleanupDaysEdit");
  auto* oCleanUp = ctl<QPushButton>(&oDlg, "cleanupButton");
  oCleanUp->click();  // 0 days: nothing offered
  oDays->setText(QStringLiteral("x"));
  oCleanUp->click();  // not a number: told, nothing offered
  oDays->setText(QStringLiteral("5"));
  oCleanUp->click();
  std::vector<std::pair<size_t, int>> aOffers;
  for (size_t i = 0; i < oDesktop.aCleanupLists.size(); ++i)
    aOffers.emplace_back(oDesktop.aCleanupLists[i].size(), oDesktop.aCleanupDays[i]);
  ASSERT_EQ(aOffers.size(), 1u);
  EXPECT_EQ(aOffers[0], std::make_pair(size_t{1}, 5));
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
  EXPECT_EQ(config::nArchiveDelDays, 0);  // the fields are not saved by the clean-up
}

TEST_F(ConfigDlg, ArchiveFolderCheckedWhenLeftForAnotherField) {
  load(cThreeRows + "[Options]\r\nMode=0\r\nArchiveRoot=" + oIniDir.path() + "\r\n");
  TScriptedPrompter oPrompts;
  watch::TConfigDlg oDlg;
  oDlg.show();
  QApplication::setActiveWindow(&oDlg);
  ctl<QTabWidget>(&oDlg, "tabs")->setCurrentIndex(1);
  auto* oArchive = ctl<QLineEdit>(&oDlg, "archiveEdit");
  const auto leaveFor = [&](const char* cName) {
    oArchive->setFocus();
    QApplication::processEvents();
    ctl<QWidget>(&oDlg, cName)->setFocus();
    QApplication::processEvents();
  };
  leaveFor("timerEdit");  // a usable folder: no word
  EXPECT_TRUE(oPrompts.aCalls.empty());
  EXPECT_EQ(QApplication::focusWidget(), ctl<QWidget>(&oDlg, "timerEdit"));

  oArchive->setText(QStringLiteral("/no/such/folder/"));
  leaveFor("cancelButton");  // to Cancel: not checked
  EXPECT_TRUE(oPrompts.aCalls.empty());
  leaveFor("timerEdit");  // to another field: refused, and the focus comes back
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
  EXPECT_NE(oPrompts.aCalls[0].cText.find("/no/such/folder/"), std::string::npos);
  EXPECT_EQ(QApplication::focusWidget(), oArchive);
}

TEST_F(ConfigDlg, TabOrderFollowsTheLayout) {
  load(cThreeRows + "[Options]\r\nMode=0\r\nEMailClient=SMTP|a <a@b.c>|s|25|.F.|||.F.\r\n");
  watch::TConfigDlg oDlg;
  oDlg.show();
  std::vector<std::string> aChain;
  QWidget* o = ctl<QWidget>(&oDlg, "tabs");
  do {
    if (ours(o) && (o->focusPolicy() & Qt::TabFocus)) aChain.push_back(o->objectName().toStdString());
    o = o->nextInFocusChain();
  } while (o != ctl<QWidget>(&oDlg, "tabs"));
  EXPECT_EQ(aChain, (std::vector<std::string>{"tabs",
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
  load(cThreeRows + "[Options]\r\nMode=1\r\n");
  TTempDir oOut;
  TScriptedPrompter oPrompts;
  {
    watch::TConfigDlg oDlg;
    oDlg.show();
    ctl<QLineEdit>(&oDlg, "startupDelayEdit")->setText(QStringLiteral("12"));
    ctl<QPushButton>(&oDlg, "okButton")->click();
  }
  oPrompts.aPaths = {oOut.path() + "saved.ini"};
  config::EXPORTCFG();
  EXPECT_EQ(oOut.read("saved.ini"), iniText());
  EXPECT_NE(oOut.read("saved.ini").find("DelayStartup=12"), std::string::npos);

  // Another configuration comes in through the open picker; the program would end, and the
  // dialog opened before that shows the imported values.
  TRecordingDesktop oDesktop;
  const int& nEnded = oDesktop.nEnded;
  const std::string cOther =
      oOut.write("other.ini", "[FileMail]\r\n" + rowText(1, "/elsewhere/*.doc") + "[Options]\r\nDelayStartup=4\r\n");
  oPrompts.aPaths = {cOther};
  config::IMPORTCFG();
  app::lEnding = false;  // FINEPROG marks the program as ending
  EXPECT_EQ(nEnded, 1);
  watch::TConfigDlg oDlg;
  EXPECT_EQ(ctl<QTableWidget>(&oDlg, "rowsTable")->rowCount(), 1);
  EXPECT_EQ(ctl<QTableWidget>(&oDlg, "rowsTable")->item(0, 0)->text(), QStringLiteral("/elsewhere/*.doc"));
  EXPECT_EQ(ctl<QLineEdit>(&oDlg, "startupDelayEdit")->text(), QStringLiteral("4"));
}

// ---- layout and accessibility ----

// Every label and button shows its whole text, every control has a name a screen reader can say,
// in English and in Italian. With PW_SHOTS_DIR set, both pages are saved as pictures to look at.
TEST_F(ConfigDlg, NothingClippedAndEveryControlNamed) {
  for (const bool lItalian : {false, true}) {
    if (lItalian && !italianCatalogue()) GTEST_SKIP() << "Italiano.msg not built";
    load(cThreeRows);
    watch::TConfigDlg oDlg;
    oDlg.show();
    auto* oTabs = ctl<QTabWidget>(&oDlg, "tabs");
    for (int nPage = 0; nPage < 2; ++nPage) {
      oTabs->setCurrentIndex(nPage);
      QApplication::processEvents();
      for (QWidget* o : oTabs->currentWidget()->findChildren<QWidget*>()) {
        if (!o->isVisible() || !ours(o)) continue;
        // A push button may be narrower than the style's usual minimum, as long as its text fits.
        if (auto* oPush = qobject_cast<QPushButton*>(o)) {
          EXPECT_GE(o->width(), o->fontMetrics().horizontalAdvance(oPush->text().remove(QLatin1Char('&'))) + 8)
              << o->objectName().toStdString() << " it " << lItalian;
        } else if (qobject_cast<QLabel*>(o) || qobject_cast<QAbstractButton*>(o)) {
          EXPECT_GE(o->width(), o->minimumSizeHint().width()) << o->objectName().toStdString() << " it " << lItalian;
        }
        // A control a screen reader reaches is named by its own text, its label or an explicit name.
        if (o->focusPolicy() != Qt::NoFocus && !qobject_cast<QLabel*>(o)) {
          const auto* oButton = qobject_cast<QAbstractButton*>(o);
          bool lNamed = !o->accessibleName().isEmpty() || (oButton && !oButton->text().isEmpty());
          for (const QLabel* l : oDlg.findChildren<QLabel*>()) lNamed = lNamed || l->buddy() == o;
          EXPECT_TRUE(lNamed) << o->objectName().toStdString() << " has no name";
        }
      }
      if (const char* cDir = std::getenv("PW_SHOTS_DIR"))
        oDlg.grab().save(QString::fromUtf8(cDir) + QStringLiteral("/config-page%1-%2.png")
                                                       .arg(nPage + 1)
                                                       .arg(lItalian ? QStringLiteral("it") : QStringLiteral("en")));
    }
    if (lItalian) {
      EXPECT_EQ(oTabs->tabText(1), QStringLiteral("Opzioni"));
    }
  }
}

}  // namespace

// The archive clean-up window: what it shows (title, grid, footer, status line) in English and in
// Italian, and what its buttons do: a no keeps the files and the window, a yes deletes the files
// and closes it, Close only closes.

#include "config/Msg.h"
#include "base/App.h"
#include "base/Clock.h"
#include "base/Text.h"
#include "tests/support/Support.h"
#include "watch/Archive.h"
#include "ui/config/CleanupDlg.h"
#include "watch/Naming.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTableWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace pw::test {
namespace {

class CleanupDlgTest : public ::testing::Test {
 protected:
  std::unique_ptr<QApplication> oApp;
  TTempDir oDir;
  TScriptedPrompter oPrompter;
  std::string cArchive;
  std::string cSavedMsgDir;
  QDate dToday = QDate::currentDate();

  void SetUp() override {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char arg0[] = "test_ui";
      static char* argv[] = {arg0, nullptr};
      oApp = std::make_unique<QApplication>(argc, argv);
    }
    cSavedMsgDir = app::cMsgDir;
    app::cMsgDir = oDir.path();  // no catalogue: the built-in English texts
    cArchive = oDir.path() + "Sent/";
    ::mkdir(cArchive.c_str(), 0755);
  }
  void TearDown() override {
    for (QWidget* o : QApplication::topLevelWidgets()) delete qobject_cast<QMainWindow*>(o);
    app::cMsgDir = cSavedMsgDir;
  }

  std::string old(const std::string& cName, int nDaysAgo) const {
    const std::string cPath = cArchive + cName;
    writeFile(cPath, "archived " + cName);
    struct timespec aTimes[2];
    aTimes[0].tv_sec = QDateTime(dToday.addDays(-nDaysAgo), QTime(12, 0)).toSecsSinceEpoch();
    aTimes[0].tv_nsec = 0;
    aTimes[1] = aTimes[0];
    ::utimensat(AT_FDCWD, cPath.c_str(), aTimes, 0);
    return cPath;
  }

  static std::string cell(QTableWidget* oGrid, int nRow, int nCol) {
    QTableWidgetItem* o = oGrid->item(nRow, nCol);
    return o ? text::fromQ(o->text()) : std::string("<none>");
  }

  static std::string label(QWidget* oWnd, const char* cName) {
    auto* o = oWnd->findChild<QLabel*>(QString::fromLatin1(cName));
    return o ? text::fromQ(o->text()) : std::string("<none>");
  }

  static QToolButton* button(QWidget* oWnd, const char* cName) {
    return oWnd->findChild<QToolButton*>(QString::fromLatin1(cName));
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // A screenshot to look at (not compared): /tmp/shots/archive/<name>.png.
  static void shoot(QWidget* oWnd, const std::string& cName) {
    QDir().mkpath(QStringLiteral("/tmp/shots/archive"));
    oWnd->grab().save(text::toQ("/tmp/shots/archive/" + cName + ".png"));
  }
};

TEST_F(CleanupDlgTest, ShowsTheOldFilesWithFooterAndStatusAndAsksBeforeDeleting) {
  const std::string cA = old("invoice 2023-001.pdf", 75);
  const std::string cB = old("scan0042.pdf", 40);
  const std::vector<sys::DirEntry> aList = watch::oldArchiveFiles(cArchive, 30, dToday);
  ASSERT_EQ(aList.size(), 2u);

  QPointer<watch::CleanupDlg> oWnd = watch::openCleanupDlg(aList, 30);
  settle();
  ASSERT_TRUE(oWnd);
  EXPECT_EQ(text::fromQ(oWnd->windowTitle()),
            "Postwarden " + app::cVersion + " - Delete archived files older than 30 days ");
  auto* oGrid = oWnd->findChild<QTableWidget*>(QStringLiteral("grid"));
  ASSERT_NE(oGrid, nullptr);
  ASSERT_EQ(oGrid->rowCount(), 2);
  ASSERT_EQ(oGrid->columnCount(), 2);
  EXPECT_EQ(text::fromQ(oGrid->horizontalHeaderItem(0)->text()), "File");
  EXPECT_EQ(text::fromQ(oGrid->horizontalHeaderItem(1)->text()), "");
  EXPECT_FALSE(oGrid->verticalHeader()->isVisible());
  EXPECT_EQ(cell(oGrid, 0, 0), cA);  // oldest first, full names
  EXPECT_EQ(cell(oGrid, 0, 1), watch::QVRCEXTDATE(dToday.addDays(-75)));
  EXPECT_EQ(cell(oGrid, 1, 0), cB);
  EXPECT_EQ(label(oWnd, "footFile"), "--> 2");
  EXPECT_EQ(label(oWnd, "footDate"), "<= " + watch::QVRCEXTDATE(dToday.addDays(-30)));
  EXPECT_EQ(label(oWnd, "status"), "Delete archived files older than 30 days");
  EXPECT_EQ(QApplication::focusWidget(), oGrid);
  QToolButton* oDel = button(oWnd, "del");
  QToolButton* oQuit = button(oWnd, "quit");
  ASSERT_TRUE(oDel && oQuit);
  EXPECT_EQ(text::fromQ(oDel->accessibleName()), "Delete archived files older than 30 days");
  EXPECT_EQ(text::fromQ(oQuit->accessibleName()), "Close");
  EXPECT_EQ(text::fromQ(oGrid->accessibleName()), "File");
  shoot(oWnd, "cleanup-en");

  oPrompter.aYesNo = {false};
  oDel->click();
  settle();
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Select an option");
  EXPECT_EQ(oPrompter.aCalls[0].cText, "Delete archived files older than 30 days  ( --> 2 ) ?");
  EXPECT_TRUE(oWnd && oWnd->isVisible()) << "a no leaves the window open";
  EXPECT_TRUE(fileMode(cA) != 0 && fileMode(cB) != 0);

  oPrompter.aYesNo = {true};
  oDel->click();
  settle();
  EXPECT_FALSE(oWnd) << "a yes closes the window";
  EXPECT_EQ(fileMode(cA), 0u);
  EXPECT_EQ(fileMode(cB), 0u);
}

TEST_F(CleanupDlgTest, CloseOnlyClosesAndHostileNamesShowOnOneLine) {
  const std::string cOdd = old("two\nlines.pdf", 60);
  QPointer<watch::CleanupDlg> oWnd = watch::openCleanupDlg(watch::oldArchiveFiles(cArchive, 30, dToday), 30);
  settle();
  ASSERT_TRUE(oWnd);
  auto* oGrid = oWnd->findChild<QTableWidget*>(QStringLiteral("grid"));
  ASSERT_NE(oGrid, nullptr);
  ASSERT_EQ(oGrid->rowCount(), 1);
  EXPECT_EQ(cell(oGrid, 0, 0), cArchive + "two\u240Alines.pdf");
  button(oWnd, "quit")->click();
  settle();
  EXPECT_FALSE(oWnd);
  EXPECT_TRUE(oPrompter.aCalls.empty());
  EXPECT_NE(fileMode(cOdd), 0u);
}

TEST_F(CleanupDlgTest, ItalianTexts) {
  const std::string cCatalogue = std::string(PW_BUILD_DIR) + "/Italiano.msg";
  ASSERT_NE(fileMode(cCatalogue), 0u);
  writeFile(oDir.path() + "messages.dat", readFile(cCatalogue));
  old("fattura 2023-001.pdf", 75);
  old("scansione0042.pdf", 40);
  QPointer<watch::CleanupDlg> oWnd = watch::openCleanupDlg(watch::oldArchiveFiles(cArchive, 30, dToday), 30);
  settle();
  ASSERT_TRUE(oWnd);
  EXPECT_EQ(text::fromQ(oWnd->windowTitle()),
            "Postwarden " + app::cVersion + " - Elimina i file archiviati da più di 30 giorni ");
  EXPECT_EQ(text::fromQ(button(oWnd, "quit")->accessibleName()), "Chiudi");
  EXPECT_EQ(text::fromQ(button(oWnd, "del")->text()), "Elimina i file archiviati da più di 30 giorni");
  shoot(oWnd, "cleanup-it");
  oPrompter.aYesNo = {false};
  button(oWnd, "del")->click();
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, config::LOADMESS(12));
}

}  // namespace
}  // namespace pw::test

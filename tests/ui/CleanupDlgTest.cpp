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
  std::unique_ptr<QApplication> m_app;
  TempDir m_dir;
  ScriptedPrompter m_prompter;
  std::string m_archive;
  std::string m_savedMsgDir;
  QDate m_today = QDate::currentDate();

  void SetUp() override {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char arg0[] = "test_ui";
      static char* argv[] = {arg0, nullptr};
      m_app = std::make_unique<QApplication>(argc, argv);
    }
    m_savedMsgDir = app::msgDir;
    app::msgDir = m_dir.path();  // no catalogue: the built-in English texts
    m_archive = m_dir.path() + "Sent/";
    ::mkdir(m_archive.c_str(), 0755);
  }
  void TearDown() override {
    for (QWidget* o : QApplication::topLevelWidgets()) delete qobject_cast<QMainWindow*>(o);
    app::msgDir = m_savedMsgDir;
  }

  std::string old(const std::string& name, int daysAgo) const {
    const std::string path = m_archive + name;
    writeFile(path, "archived " + name);
    struct timespec times[2];
    times[0].tv_sec = QDateTime(m_today.addDays(-daysAgo), QTime(12, 0)).toSecsSinceEpoch();
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  static std::string cell(QTableWidget* grid, int row, int col) {
    QTableWidgetItem* o = grid->item(row, col);
    return o ? text::fromQ(o->text()) : std::string("<none>");
  }

  static std::string label(QWidget* wnd, const char* name) {
    auto* o = wnd->findChild<QLabel*>(QString::fromLatin1(name));
    return o ? text::fromQ(o->text()) : std::string("<none>");
  }

  static QToolButton* button(QWidget* wnd, const char* name) {
    return wnd->findChild<QToolButton*>(QString::fromLatin1(name));
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // A screenshot to look at (not compared): /tmp/shots/archive/<name>.png.
  static void shoot(QWidget* wnd, const std::string& name) {
    QDir().mkpath(QStringLiteral("/tmp/shots/archive"));
    wnd->grab().save(text::toQ("/tmp/shots/archive/" + name + ".png"));
  }
};

TEST_F(CleanupDlgTest, ShowsTheOldFilesWithFooterAndStatusAndAsksBeforeDeleting) {
  const std::string a = old("invoice 2023-001.pdf", 75);
  const std::string b = old("scan0042.pdf", 40);
  const std::vector<sys::DirEntry> list = watch::oldArchiveFiles(m_archive, 30, m_today);
  ASSERT_EQ(list.size(), 2u);

  QPointer<watch::CleanupDlg> wnd = watch::openCleanupDlg(list, 30);
  settle();
  ASSERT_TRUE(wnd);
  EXPECT_EQ(text::fromQ(wnd->windowTitle()),
            "Postwarden " + app::version + " - Delete archived files older than 30 days ");
  auto* grid = wnd->findChild<QTableWidget*>(QStringLiteral("grid"));
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->rowCount(), 2);
  ASSERT_EQ(grid->columnCount(), 2);
  EXPECT_EQ(text::fromQ(grid->horizontalHeaderItem(0)->text()), "File");
  EXPECT_EQ(text::fromQ(grid->horizontalHeaderItem(1)->text()), "");
  EXPECT_FALSE(grid->verticalHeader()->isVisible());
  EXPECT_EQ(cell(grid, 0, 0), a);  // oldest first, full names
  EXPECT_EQ(cell(grid, 0, 1), watch::dateText(m_today.addDays(-75)));
  EXPECT_EQ(cell(grid, 1, 0), b);
  EXPECT_EQ(label(wnd, "footFile"), "--> 2");
  EXPECT_EQ(label(wnd, "footDate"), "<= " + watch::dateText(m_today.addDays(-30)));
  EXPECT_EQ(label(wnd, "status"), "Delete archived files older than 30 days");
  EXPECT_EQ(QApplication::focusWidget(), grid);
  QToolButton* del = button(wnd, "del");
  QToolButton* quit = button(wnd, "quit");
  ASSERT_TRUE(del && quit);
  EXPECT_EQ(text::fromQ(del->accessibleName()), "Delete archived files older than 30 days");
  EXPECT_EQ(text::fromQ(quit->accessibleName()), "Close");
  EXPECT_EQ(text::fromQ(grid->accessibleName()), "File");
  shoot(wnd, "cleanup-en");

  m_prompter.m_yesNo = {false};
  del->click();
  settle();
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].title, "Select an option");
  EXPECT_EQ(m_prompter.m_calls[0].text, "Delete archived files older than 30 days  ( --> 2 ) ?");
  EXPECT_TRUE(wnd && wnd->isVisible()) << "a no leaves the window open";
  EXPECT_TRUE(fileMode(a) != 0 && fileMode(b) != 0);

  m_prompter.m_yesNo = {true};
  del->click();
  settle();
  EXPECT_FALSE(wnd) << "a yes closes the window";
  EXPECT_EQ(fileMode(a), 0u);
  EXPECT_EQ(fileMode(b), 0u);
}

TEST_F(CleanupDlgTest, CloseOnlyClosesAndHostileNamesShowOnOneLine) {
  const std::string odd = old("two\nlines.pdf", 60);
  QPointer<watch::CleanupDlg> wnd = watch::openCleanupDlg(watch::oldArchiveFiles(m_archive, 30, m_today), 30);
  settle();
  ASSERT_TRUE(wnd);
  auto* grid = wnd->findChild<QTableWidget*>(QStringLiteral("grid"));
  ASSERT_NE(grid, nullptr);
  ASSERT_EQ(grid->rowCount(), 1);
  EXPECT_EQ(cell(grid, 0, 0), m_archive + "two\u240Alines.pdf");
  button(wnd, "quit")->click();
  settle();
  EXPECT_FALSE(wnd);
  EXPECT_TRUE(m_prompter.m_calls.empty());
  EXPECT_NE(fileMode(odd), 0u);
}

TEST_F(CleanupDlgTest, ItalianTexts) {
  const std::string catalogue = std::string(PW_BUILD_DIR) + "/Italiano.msg";
  ASSERT_NE(fileMode(catalogue), 0u);
  writeFile(m_dir.path() + "messages.dat", readFile(catalogue));
  old("fattura 2023-001.pdf", 75);
  old("scansione0042.pdf", 40);
  QPointer<watch::CleanupDlg> wnd = watch::openCleanupDlg(watch::oldArchiveFiles(m_archive, 30, m_today), 30);
  settle();
  ASSERT_TRUE(wnd);
  EXPECT_EQ(text::fromQ(wnd->windowTitle()),
            "Postwarden " + app::version + " - Elimina i file archiviati da più di 30 giorni ");
  EXPECT_EQ(text::fromQ(button(wnd, "quit")->accessibleName()), "Chiudi");
  EXPECT_EQ(text::fromQ(button(wnd, "del")->text()), "Elimina i file archiviati da più di 30 giorni");
  shoot(wnd, "cleanup-it");
  m_prompter.m_yesNo = {false};
  button(wnd, "del")->click();
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].title, config::msg(config::Msg::SelectAnOption));
}

}  // namespace
}  // namespace pw::test

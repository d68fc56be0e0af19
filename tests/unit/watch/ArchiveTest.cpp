// The archive clean-up: which files are old, what the user is asked, what a yes deletes (only the
// files that were listed, never through a link), the archive folder check, and the private ZIP
// folders a killed send job leaves behind.

#include "base/Text.h"
#include "tests/unit/watch/WatchFixture.h"
#include "watch/Archive.h"
#include "watch/Naming.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pw::test {
namespace {

// Sets the last write of path (a link itself, not its target) to noon of day.
void dateFile(const std::string& path, const QDate& day) {
  struct timespec times[2];
  times[0].tv_sec = QDateTime(day, QTime(12, 0)).toSecsSinceEpoch();
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> names(const std::vector<sys::DirEntry>& list) {
  std::vector<std::string> a;
  for (const sys::DirEntry& o : list) a.push_back(sys::fileNameOf(o.name));
  return a;
}

class ArchiveTest : public WatchFixture {
 protected:
  QDate m_today = QDate::currentDate();

  std::string old(const std::string& name, int daysAgo, const std::string& content = "x") const {
    const std::string path = m_sent + name;
    writeFile(path, content);
    dateFile(path, m_today.addDays(-daysAgo));
    return path;
  }
};

TEST_F(ArchiveTest, OnlyPlainFilesLastWrittenOnOrBeforeTheCutOffAreOfferedOldestFirst) {
  old("b-on-cutoff.txt", 30);
  old("c-day-after.txt", 29);
  old("a-older.pdf", 45);
  old("new.txt", 0);
  old(".hidden", 90);
  old("line\nbreak.txt", 40);
  ::mkdir((m_sent + "folder").c_str(), 0755);
  dateFile(m_sent + "folder", m_today.addDays(-90));
  // A link in the archive to an old file elsewhere is not an archived file.
  writeFile(m_dir.path() + "outside.txt", "keep");
  dateFile(m_dir.path() + "outside.txt", m_today.addDays(-90));
  ASSERT_EQ(::symlink((m_dir.path() + "outside.txt").c_str(), (m_sent + "link.txt").c_str()), 0);
  dateFile(m_sent + "link.txt", m_today.addDays(-90));

  const std::vector<sys::DirEntry> old = watch::oldArchiveFiles(m_sent, 30, m_today);
  EXPECT_EQ(names(old), (std::vector<std::string>{"a-older.pdf", "line\nbreak.txt", "b-on-cutoff.txt"}));
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(old.front().name, m_sent + "a-older.pdf");  // full names, ready to delete

  // Age is the last write, not the day of archiving; a file dated in the future is never old.
  EXPECT_EQ(names(watch::oldArchiveFiles(m_sent, 45, m_today)), (std::vector<std::string>{"a-older.pdf"}));
  EXPECT_TRUE(watch::oldArchiveFiles(m_sent, 46, m_today).empty());
}

TEST_F(ArchiveTest, FolderWrittenAsPrefixOffersTheFilesBeginningWithIt) {
  old("Sent-a.txt", 60);
  old("other.txt", 60);
  EXPECT_EQ(names(watch::oldArchiveFiles(m_sent + "Sent-", 30, m_today)), (std::vector<std::string>{"Sent-a.txt"}));
  // An environment reference in the setting is resolved first.
  EnvGuard env;
  env.set("PW_ARCHIVE_TEST", m_sent);
  EXPECT_EQ(watch::oldArchiveFiles("  [e:PW_ARCHIVE_TEST]  ", 30, m_today).size(), 2u);
}

TEST_F(ArchiveTest, CleanUpOffersOnlyWithDaysAFolderAndTheArchiveMode) {
  old("report.txt", 60);
  load({row(m_in + "*.txt")});
  watch::cleanUpArchive(m_sent, 0);
  watch::cleanUpArchive("   ", 30);
  watch::cleanUpArchive(m_sent + "missing/", 30);
  EXPECT_TRUE(m_desktop.m_cleanupLists.empty());
  load({row(m_in + "*.txt")}, "Mode=1\r\n");
  watch::cleanUpArchive(m_sent, 30);
  EXPECT_TRUE(m_desktop.m_cleanupLists.empty()) << "marker mode has no archive to clean";
  load({row(m_in + "*.txt")});
  watch::cleanUpArchive(m_sent, 30);
  ASSERT_EQ(m_desktop.m_cleanupLists.size(), 1u);
  EXPECT_EQ(names(m_desktop.m_cleanupLists[0]), (std::vector<std::string>{"report.txt"}));
  EXPECT_EQ(m_desktop.m_cleanupDays[0], 30);
  EXPECT_TRUE(m_prompter.m_calls.empty()) << "nothing is asked before the window";
}

// Without a display (the headless desktop) the offer is a line on standard error and nothing is
// deleted.
TEST_F(ArchiveTest, WithoutADisplayTheOfferGoesToStandardErrorAndNothingIsDeleted) {
  const std::string oldFile = old("report.txt", 60);
  load({row(m_in + "*.txt")});
  desktop::HeadlessDesktop headless;
  desktop::setDesktop(&headless);
  testing::internal::CaptureStderr();
  watch::cleanUpArchive(m_sent, 30);
  const std::string err = testing::internal::GetCapturedStderr();
  desktop::setDesktop(&m_desktop);
  EXPECT_EQ(err, "Delete archived files older than 30 days ( --> 1 ): no window to offer them in, nothing deleted\n");
  EXPECT_TRUE(exists(oldFile));
  EXPECT_TRUE(m_prompter.m_calls.empty());
}

TEST_F(ArchiveTest, TitleAndQuestionTexts) {
  EXPECT_EQ(watch::cleanupTitle(30), "Delete archived files older than 30 days ");
  EXPECT_EQ(watch::cleanupTitle(7), "Delete archived files older than 7 days ");
  EXPECT_EQ(watch::deleteQuestion(watch::cleanupTitle(30), 12),
            "Delete archived files older than 30 days  ( --> 12 ) ?");
}

TEST_F(ArchiveTest, NoDeletesNothingYesDeletesEveryListedFile) {
  const std::string a = old("a.txt", 60);
  const std::string b = old("b\nc.txt", 60);
  const std::vector<sys::DirEntry> list = watch::oldArchiveFiles(m_sent, 30, m_today);
  ASSERT_EQ(list.size(), 2u);
  const std::string title = watch::cleanupTitle(30);

  m_prompter.m_yesNo = {false};
  EXPECT_FALSE(watch::deleteArchiveFiles(list, title));
  EXPECT_TRUE(exists(a) && exists(b));
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "yesno");
  EXPECT_EQ(m_prompter.m_calls[0].title, "Select an option");
  EXPECT_EQ(m_prompter.m_calls[0].text, "Delete archived files older than 30 days  ( --> 2 ) ?");

  // One file already gone: the others are deleted all the same.
  ::unlink(a.c_str());
  m_prompter.m_yesNo = {true};
  EXPECT_TRUE(watch::deleteArchiveFiles(list, title));
  EXPECT_FALSE(exists(b));
}

TEST_F(ArchiveTest, YesNeverDeletesWhatTookAListedNameSince) {
  const std::string linked = old("linked.txt", 60);
  const std::string swapped = old("swapped.txt", 60);
  const std::string stays = old("stays.txt", 60);
  const std::vector<sys::DirEntry> list = watch::oldArchiveFiles(m_sent, 30, m_today);
  ASSERT_EQ(list.size(), 3u);

  // While the window is open: one name becomes a link to a file outside the archive, another a
  // new file, and the archive folder itself is moved away and replaced by a link to a folder
  // holding a file of a listed name.
  const std::string outside = m_dir.path() + "outside.txt";
  writeFile(outside, "precious");
  ::unlink(linked.c_str());
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);
  ::unlink(swapped.c_str());
  writeFile(swapped, "a newer file under the same name");
  const std::string elsewhere = m_dir.path() + "elsewhere/";
  ::mkdir(elsewhere.c_str(), 0755);
  writeFile(elsewhere + "stays.txt", "not archived");
  const std::string moved = m_dir.path() + "sent-moved";
  ASSERT_EQ(::rename(m_sent.substr(0, m_sent.size() - 1).c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), m_sent.substr(0, m_sent.size() - 1).c_str()), 0);

  m_prompter.m_yesNo = {true};
  EXPECT_TRUE(watch::deleteArchiveFiles(list, watch::cleanupTitle(30)));
  EXPECT_EQ(readFile(outside), "precious");
  EXPECT_EQ(readFile(elsewhere + "stays.txt"), "not archived");
  EXPECT_TRUE(exists(moved + "/linked.txt"));
  EXPECT_EQ(readFile(moved + "/swapped.txt"), "a newer file under the same name");
  EXPECT_TRUE(exists(moved + "/stays.txt")) << "its name no longer leads to it";
  (void)stays;
}

TEST_F(ArchiveTest, CheckArchiveTestsTheFolderPartAndTellsWhatToFix) {
  EnvGuard env;
  env.set("PW_ARCHIVE_TEST", m_dir.path());
  const std::string noSlash = m_sent.substr(0, m_sent.size() - 1);  // tests the folder above it
  struct Case {
    std::string path;
    bool usable;
  };
  for (const Case& o : std::vector<Case>{{m_sent, true},
                                         {noSlash, true},
                                         {"[e:PW_ARCHIVE_TEST]sent/", true},
                                         {m_sent + "missing/", false},
                                         {"", false},
                                         {"     ", false}}) {
    m_prompter.m_calls.clear();
    EXPECT_EQ(watch::checkArchiveFolder(o.path), o.usable) << o.path;
    if (o.usable) {
      EXPECT_TRUE(m_prompter.m_calls.empty()) << o.path;
    } else {
      ASSERT_EQ(m_prompter.m_calls.size(), 1u) << o.path;
      EXPECT_EQ(m_prompter.m_calls[0].what, "alert");
      EXPECT_EQ(m_prompter.m_calls[0].title, "Alert");
      EXPECT_EQ(m_prompter.m_calls[0].text, "Fix Path: " + o.path);  // padding kept
    }
  }
  EXPECT_FALSE(exists(m_sent + "testpath.txt")) << "nothing is created";
}

TEST_F(ArchiveTest, SendJobRefusesABlankArchiveSettingWithTheSameCheck) {
  put("a.txt", "data");
  load({row(m_in + "*.txt")}, "ArchiveRoot=   \r\n");
  watch::scanAll();
  EXPECT_TRUE(exists(m_in + "a.txt"));
  EXPECT_TRUE(m_mail.m_mails.empty());
  ASSERT_FALSE(m_prompter.m_calls.empty());
  EXPECT_TRUE(text::startsWith(m_prompter.m_calls[0].text, "Fix Path: ")) << m_prompter.m_calls[0].text;
}

// ---- the private folders of a ZIP cut short ----

class StaleZipTest : public ArchiveTest {
 protected:
  // A folder as mkdtemp makes it, with a half-written archive in it, untouched for ageSec.
  std::string zipFolder(const std::string& name, long ageSec, mode_t mode = 0700) const {
    const std::string path = m_sent + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    writeFile(path + "/a.zip.k2J9x", "PK half");
    age(path + "/a.zip.k2J9x", ageSec);
    ::chmod(path.c_str(), mode);
    age(path, ageSec);
    return path;
  }
};

TEST_F(StaleZipTest, OnlyOurOldPrivateFoldersOfPlainFilesGo) {
  const long kDay = 24 * 3600;
  const std::string stale = zipFolder(".pw-zip-Ab12Cd", 2 * kDay);
  const std::string young = zipFolder(".pw-zip-Young1", 60);
  const std::string open = zipFolder(".pw-zip-Open01", 2 * kDay, 0755);
  const std::string otherName = zipFolder(".pw-zip-toolong1", 2 * kDay);
  // A stale folder holding a link: not what a ZIP job leaves, so it stays, and so does the target.
  const std::string withLink = zipFolder(".pw-zip-Link01", 2 * kDay);
  const std::string target = m_dir.path() + "target.txt";
  writeFile(target, "keep");
  ASSERT_EQ(::symlink(target.c_str(), (withLink + "/l").c_str()), 0);
  age(withLink, 2 * kDay);
  // A link with the name of a private folder, leading to an old folder elsewhere.
  const std::string far = m_dir.path() + "far";
  ::mkdir(far.c_str(), 0700);
  writeFile(far + "/file", "keep");
  age(far + "/file", 2 * kDay);
  age(far, 2 * kDay);
  ASSERT_EQ(::symlink(far.c_str(), (m_sent + ".pw-zip-Linked").c_str()), 0);

  EXPECT_EQ(watch::removeStaleZipFolders(m_sent), 1);
  EXPECT_FALSE(exists(stale));
  for (const std::string& c : {young, open, otherName, withLink, target, far + "/file"}) EXPECT_TRUE(exists(c)) << c;
}

TEST_F(StaleZipTest, CleanUpAtStartRemovesThemWithoutAsking) {
  const std::string stale = zipFolder(".pw-zip-Ab12Cd", 3 * 24 * 3600);
  load({row(m_in + "*.txt")});
  watch::cleanUpArchive(m_sent, 0);
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(m_prompter.m_calls.empty());
  EXPECT_TRUE(m_desktop.m_cleanupLists.empty()) << "the folder is never offered as a file";
}

}  // namespace
}  // namespace pw::test

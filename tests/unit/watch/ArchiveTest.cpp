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

// Sets the last write of cPath (a link itself, not its target) to noon of dDay.
void dateFile(const std::string& cPath, const QDate& dDay) {
  struct timespec aTimes[2];
  aTimes[0].tv_sec = QDateTime(dDay, QTime(12, 0)).toSecsSinceEpoch();
  aTimes[0].tv_nsec = 0;
  aTimes[1] = aTimes[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, cPath.c_str(), aTimes, AT_SYMLINK_NOFOLLOW), 0) << cPath;
}

std::vector<std::string> names(const std::vector<sys::DirEntry>& aList) {
  std::vector<std::string> a;
  for (const sys::DirEntry& o : aList) a.push_back(sys::QVRFILENAME(o.cName));
  return a;
}

class ArchiveTest : public WatchFixture {
 protected:
  QDate dToday = QDate::currentDate();

  std::string old(const std::string& cName, int nDaysAgo, const std::string& cContent = "x") const {
    const std::string cPath = cSent + cName;
    writeFile(cPath, cContent);
    dateFile(cPath, dToday.addDays(-nDaysAgo));
    return cPath;
  }
};

TEST_F(ArchiveTest, OnlyPlainFilesLastWrittenOnOrBeforeTheCutOffAreOfferedOldestFirst) {
  old("b-on-cutoff.txt", 30);
  old("c-day-after.txt", 29);
  old("a-older.pdf", 45);
  old("new.txt", 0);
  old(".hidden", 90);
  old("line\nbreak.txt", 40);
  ::mkdir((cSent + "folder").c_str(), 0755);
  dateFile(cSent + "folder", dToday.addDays(-90));
  // A link in the archive to an old file elsewhere is not an archived file.
  writeFile(oDir.path() + "outside.txt", "keep");
  dateFile(oDir.path() + "outside.txt", dToday.addDays(-90));
  ASSERT_EQ(::symlink((oDir.path() + "outside.txt").c_str(), (cSent + "link.txt").c_str()), 0);
  dateFile(cSent + "link.txt", dToday.addDays(-90));

  const std::vector<sys::DirEntry> aOld = watch::oldArchiveFiles(cSent, 30, dToday);
  EXPECT_EQ(names(aOld), (std::vector<std::string>{"a-older.pdf", "line\nbreak.txt", "b-on-cutoff.txt"}));
  ASSERT_FALSE(aOld.empty());
  EXPECT_EQ(aOld.front().cName, cSent + "a-older.pdf");  // full names, ready to delete

  // Age is the last write, not the day of archiving; a file dated in the future is never old.
  EXPECT_EQ(names(watch::oldArchiveFiles(cSent, 45, dToday)), (std::vector<std::string>{"a-older.pdf"}));
  EXPECT_TRUE(watch::oldArchiveFiles(cSent, 46, dToday).empty());
}

TEST_F(ArchiveTest, FolderWrittenAsPrefixOffersTheFilesBeginningWithIt) {
  old("Sent-a.txt", 60);
  old("other.txt", 60);
  EXPECT_EQ(names(watch::oldArchiveFiles(cSent + "Sent-", 30, dToday)), (std::vector<std::string>{"Sent-a.txt"}));
  // An environment reference in the setting is resolved first.
  TEnvGuard oEnv;
  oEnv.Set("PW_ARCHIVE_TEST", cSent);
  EXPECT_EQ(watch::oldArchiveFiles("  [e:PW_ARCHIVE_TEST]  ", 30, dToday).size(), 2u);
}

TEST_F(ArchiveTest, CleanUpOffersOnlyWithDaysAFolderAndTheArchiveMode) {
  old("report.txt", 60);
  load({row(cIn + "*.txt")});
  watch::DELARCHIVE(cSent, 0);
  watch::DELARCHIVE("   ", 30);
  watch::DELARCHIVE(cSent + "missing/", 30);
  EXPECT_TRUE(oDesktop.aCleanupLists.empty());
  load({row(cIn + "*.txt")}, "Mode=1\r\n");
  watch::DELARCHIVE(cSent, 30);
  EXPECT_TRUE(oDesktop.aCleanupLists.empty()) << "marker mode has no archive to clean";
  load({row(cIn + "*.txt")});
  watch::DELARCHIVE(cSent, 30);
  ASSERT_EQ(oDesktop.aCleanupLists.size(), 1u);
  EXPECT_EQ(names(oDesktop.aCleanupLists[0]), (std::vector<std::string>{"report.txt"}));
  EXPECT_EQ(oDesktop.aCleanupDays[0], 30);
  EXPECT_TRUE(oPrompter.aCalls.empty()) << "nothing is asked before the window";
}

// Without a display (the headless desktop) the offer is a line on standard error and nothing is
// deleted.
TEST_F(ArchiveTest, WithoutADisplayTheOfferGoesToStandardErrorAndNothingIsDeleted) {
  const std::string cOld = old("report.txt", 60);
  load({row(cIn + "*.txt")});
  desktop::THeadlessDesktop oHeadless;
  desktop::setDesktop(&oHeadless);
  testing::internal::CaptureStderr();
  watch::DELARCHIVE(cSent, 30);
  const std::string cErr = testing::internal::GetCapturedStderr();
  desktop::setDesktop(&oDesktop);
  EXPECT_EQ(cErr, "Delete archived files older than 30 days ( --> 1 ): no window to offer them in, nothing deleted\n");
  EXPECT_TRUE(exists(cOld));
  EXPECT_TRUE(oPrompter.aCalls.empty());
}

TEST_F(ArchiveTest, TitleAndQuestionTexts) {
  EXPECT_EQ(watch::DELARCHIVETITLE(30), "Delete archived files older than 30 days ");
  EXPECT_EQ(watch::DELARCHIVETITLE(7), "Delete archived files older than 7 days ");
  EXPECT_EQ(watch::deleteQuestion(watch::DELARCHIVETITLE(30), 12),
            "Delete archived files older than 30 days  ( --> 12 ) ?");
}

TEST_F(ArchiveTest, NoDeletesNothingYesDeletesEveryListedFile) {
  const std::string cA = old("a.txt", 60);
  const std::string cB = old("b\nc.txt", 60);
  const std::vector<sys::DirEntry> aList = watch::oldArchiveFiles(cSent, 30, dToday);
  ASSERT_EQ(aList.size(), 2u);
  const std::string cTitle = watch::DELARCHIVETITLE(30);

  oPrompter.aYesNo = {false};
  EXPECT_FALSE(watch::DELFILEARCHIVE(aList, cTitle));
  EXPECT_TRUE(exists(cA) && exists(cB));
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "yesno");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Select an option");
  EXPECT_EQ(oPrompter.aCalls[0].cText, "Delete archived files older than 30 days  ( --> 2 ) ?");

  // One file already gone: the others are deleted all the same.
  ::unlink(cA.c_str());
  oPrompter.aYesNo = {true};
  EXPECT_TRUE(watch::DELFILEARCHIVE(aList, cTitle));
  EXPECT_FALSE(exists(cB));
}

TEST_F(ArchiveTest, YesNeverDeletesWhatTookAListedNameSince) {
  const std::string cLinked = old("linked.txt", 60);
  const std::string cSwapped = old("swapped.txt", 60);
  const std::string cStays = old("stays.txt", 60);
  const std::vector<sys::DirEntry> aList = watch::oldArchiveFiles(cSent, 30, dToday);
  ASSERT_EQ(aList.size(), 3u);

  // While the window is open: one name becomes a link to a file outside the archive, another a
  // new file, and the archive folder itself is moved away and replaced by a link to a folder
  // holding a file of a listed name.
  const std::string cOutside = oDir.path() + "outside.txt";
  writeFile(cOutside, "precious");
  ::unlink(cLinked.c_str());
  ASSERT_EQ(::symlink(cOutside.c_str(), cLinked.c_str()), 0);
  ::unlink(cSwapped.c_str());
  writeFile(cSwapped, "a newer file under the same name");
  const std::string cElsewhere = oDir.path() + "elsewhere/";
  ::mkdir(cElsewhere.c_str(), 0755);
  writeFile(cElsewhere + "stays.txt", "not archived");
  const std::string cMoved = oDir.path() + "sent-moved";
  ASSERT_EQ(::rename(cSent.substr(0, cSent.size() - 1).c_str(), cMoved.c_str()), 0);
  ASSERT_EQ(::symlink(cElsewhere.c_str(), cSent.substr(0, cSent.size() - 1).c_str()), 0);

  oPrompter.aYesNo = {true};
  EXPECT_TRUE(watch::DELFILEARCHIVE(aList, watch::DELARCHIVETITLE(30)));
  EXPECT_EQ(readFile(cOutside), "precious");
  EXPECT_EQ(readFile(cElsewhere + "stays.txt"), "not archived");
  EXPECT_TRUE(exists(cMoved + "/linked.txt"));
  EXPECT_EQ(readFile(cMoved + "/swapped.txt"), "a newer file under the same name");
  EXPECT_TRUE(exists(cMoved + "/stays.txt")) << "its name no longer leads to it";
  (void)cStays;
}

TEST_F(ArchiveTest, CheckArchiveTestsTheFolderPartAndTellsWhatToFix) {
  TEnvGuard oEnv;
  oEnv.Set("PW_ARCHIVE_TEST", oDir.path());
  const std::string cNoSlash = cSent.substr(0, cSent.size() - 1);  // tests the folder above it
  struct Case {
    std::string cPath;
    bool lUsable;
  };
  for (const Case& o : std::vector<Case>{{cSent, true},
                                         {cNoSlash, true},
                                         {"[e:PW_ARCHIVE_TEST]sent/", true},
                                         {cSent + "missing/", false},
                                         {"", false},
                                         {"     ", false}}) {
    oPrompter.aCalls.clear();
    EXPECT_EQ(watch::CHECKARCHIVE(o.cPath), o.lUsable) << o.cPath;
    if (o.lUsable) {
      EXPECT_TRUE(oPrompter.aCalls.empty()) << o.cPath;
    } else {
      ASSERT_EQ(oPrompter.aCalls.size(), 1u) << o.cPath;
      EXPECT_EQ(oPrompter.aCalls[0].cWhat, "alert");
      EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Alert");
      EXPECT_EQ(oPrompter.aCalls[0].cText, "Fix Path: " + o.cPath);  // padding kept
    }
  }
  EXPECT_FALSE(exists(cSent + "testpath.txt")) << "nothing is created";
}

TEST_F(ArchiveTest, SendJobRefusesABlankArchiveSettingWithTheSameCheck) {
  put("a.txt", "data");
  load({row(cIn + "*.txt")}, "ArchiveRoot=   \r\n");
  watch::CHECKFILE();
  EXPECT_TRUE(exists(cIn + "a.txt"));
  EXPECT_TRUE(oMail.aMails.empty());
  ASSERT_FALSE(oPrompter.aCalls.empty());
  EXPECT_TRUE(text::startsWith(oPrompter.aCalls[0].cText, "Fix Path: ")) << oPrompter.aCalls[0].cText;
}

// ---- the private folders of a ZIP cut short ----

class StaleZipTest : public ArchiveTest {
 protected:
  // A folder as mkdtemp makes it, with a half-written archive in it, untouched for nAgeSec.
  std::string zipFolder(const std::string& cName, long nAgeSec, mode_t nMode = 0700) const {
    const std::string cPath = cSent + cName;
    EXPECT_EQ(::mkdir(cPath.c_str(), 0700), 0);
    writeFile(cPath + "/a.zip.k2J9x", "PK half");
    age(cPath + "/a.zip.k2J9x", nAgeSec);
    ::chmod(cPath.c_str(), nMode);
    age(cPath, nAgeSec);
    return cPath;
  }
};

TEST_F(StaleZipTest, OnlyOurOldPrivateFoldersOfPlainFilesGo) {
  const long kDay = 24 * 3600;
  const std::string cStale = zipFolder(".pw-zip-Ab12Cd", 2 * kDay);
  const std::string cYoung = zipFolder(".pw-zip-Young1", 60);
  const std::string cOpen = zipFolder(".pw-zip-Open01", 2 * kDay, 0755);
  const std::string cOtherName = zipFolder(".pw-zip-toolong1", 2 * kDay);
  // A stale folder holding a link: not what a ZIP job leaves, so it stays, and so does the target.
  const std::string cWithLink = zipFolder(".pw-zip-Link01", 2 * kDay);
  const std::string cTarget = oDir.path() + "target.txt";
  writeFile(cTarget, "keep");
  ASSERT_EQ(::symlink(cTarget.c_str(), (cWithLink + "/l").c_str()), 0);
  age(cWithLink, 2 * kDay);
  // A link with the name of a private folder, leading to an old folder elsewhere.
  const std::string cFar = oDir.path() + "far";
  ::mkdir(cFar.c_str(), 0700);
  writeFile(cFar + "/file", "keep");
  age(cFar + "/file", 2 * kDay);
  age(cFar, 2 * kDay);
  ASSERT_EQ(::symlink(cFar.c_str(), (cSent + ".pw-zip-Linked").c_str()), 0);

  EXPECT_EQ(watch::removeStaleZipFolders(cSent), 1);
  EXPECT_FALSE(exists(cStale));
  for (const std::string& c : {cYoung, cOpen, cOtherName, cWithLink, cTarget, cFar + "/file"})
    EXPECT_TRUE(exists(c)) << c;
}

TEST_F(StaleZipTest, CleanUpAtStartRemovesThemWithoutAsking) {
  const std::string cStale = zipFolder(".pw-zip-Ab12Cd", 3 * 24 * 3600);
  load({row(cIn + "*.txt")});
  watch::DELARCHIVE(cSent, 0);
  EXPECT_FALSE(exists(cStale));
  EXPECT_TRUE(oPrompter.aCalls.empty());
  EXPECT_TRUE(oDesktop.aCleanupLists.empty()) << "the folder is never offered as a file";
}

}  // namespace
}  // namespace pw::test

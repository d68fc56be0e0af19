// The send job on real folders: ZIP archives, free archive names, the archive folder check, the
// rollback when a file cannot be processed and the notice about it, and the mail each job leaves
// in the outbox.

#include "WatchFixture.h"

#include "base/File.h"
#include "watch/Naming.h"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <set>

namespace pw::test {
namespace {

using watch::CHECKFILE;

// Entries of a ZIP archive: bare name -> content.
std::map<std::string, std::string> readZip(const std::string& cArchive) {
  std::map<std::string, std::string> m;
  int nError = 0;
  zip_t* oZip = zip_open(cArchive.c_str(), ZIP_RDONLY, &nError);
  if (!oZip) return m;
  for (zip_int64_t i = 0; i < zip_get_num_entries(oZip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(oZip, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string c(st.size, '\0');
    zip_file_t* f = zip_fopen_index(oZip, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, c.data(), st.size);
    zip_fclose(f);
    m[st.name] = c;
  }
  zip_close(oZip);
  return m;
}

// The system file operations, except that chosen calls fail, with errno nErrno (a lock unless a
// test says otherwise).
class TFailingOps : public watch::TFileOps {
 public:
  int nErrno = EBUSY;
  int nMoves = 0, nRemoves = 0, nMarkers = 0;
  std::set<int> aFailMove, aFailRemove, aFailMarker;  // 1-based call numbers that fail
  std::vector<std::string> aMoves;
  std::function<void()> bOnFailedRemove;  // what "another program" does while a removal fails

  TFailingOps() { watch::setFileOps(this); }
  ~TFailingOps() override { watch::setFileOps(nullptr); }

  bool Move(const std::string& cFrom, const std::string& cTo) override {
    aMoves.push_back(cFrom + " -> " + cTo);
    if (aFailMove.count(++nMoves)) return fail();
    return watch::systemFileOps().Move(cFrom, cTo);
  }
  bool Remove(const std::string& cPath) override {
    if (aFailRemove.count(++nRemoves)) {
      if (bOnFailedRemove) bOnFailedRemove();
      return fail();
    }
    return watch::systemFileOps().Remove(cPath);
  }
  bool WriteMarker(const std::string& cPath, const std::string& cContent) override {
    if (aFailMarker.count(++nMarkers)) return fail();
    return watch::systemFileOps().WriteMarker(cPath, cContent);
  }

 private:
  bool fail() const {
    errno = nErrno;
    return false;
  }
};

class SendTest : public WatchFixture {};

TEST_F(SendTest, ZipInArchiveFolderHoldsBareNamesAndReplacesTheSources) {
  for (const bool lMulti : {true, false}) {
    SCOPED_TRACE(lMulti ? "Multi" : "single");
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt", true, lMulti)});
    put("a.txt", "alpha alpha alpha");
    put("b.txt", "beta");
    oMail.aMails.clear();

    CHECKFILE();
    handOver();

    EXPECT_FALSE(exists(cIn + "a.txt"));
    EXPECT_FALSE(exists(cIn + "b.txt"));
    if (lMulti) {
      ASSERT_EQ(oMail.aMails.size(), 1u);
      const std::string cZip = oMail.aMails[0].aFiles[0].cFile;
      EXPECT_TRUE(cZip == cSent + "a.zip" || cZip == cSent + "b.zip") << cZip;  // named after the first found
      EXPECT_EQ(oMail.aMails[0].aFiles[0].cShowName, sys::QVRFILENAME(cZip));
      EXPECT_EQ(oMail.aMails[0].cBody, "Body\r\nof " + sys::QVRFILENAME(cZip));
      EXPECT_EQ(readZip(cZip), (std::map<std::string, std::string>{{"a.txt", "alpha alpha alpha"}, {"b.txt", "beta"}}));
      ::unlink(cZip.c_str());
    } else {
      ASSERT_EQ(oMail.aMails.size(), 2u);
      for (const MailCall& o : oMail.aMails) {
        ASSERT_EQ(o.aFiles.size(), 1u);
        const std::string cName = watch::CAMBIAEXT(o.aFiles[0].cShowName, "txt");
        EXPECT_EQ(readZip(o.aFiles[0].cFile).size(), 1u);
        EXPECT_EQ(readZip(o.aFiles[0].cFile).count(cName), 1u);
      }
    }
  }
}

TEST_F(SendTest, MarkerModeZipLivesWithTheMailInTheOutboxAndTheFilesStay) {
  load({row(cIn + "*.txt", true, true)}, "Mode=1\r\n");
  put("r.txt", "report");
  // What the transport would read while the mail is handed over.
  std::map<std::string, std::string> mZipAtHandOver;
  std::string cZip;
  oMail.bDuringSend = [&] {
    const std::vector<watch::OutboxRecord> a = watch::outbox().List();
    ASSERT_EQ(a.size(), 1u);
    cZip = watch::outbox().JobFolder(a[0], false) + "r.zip";
    mZipAtHandOver = readZip(cZip);
  };

  CHECKFILE();
  handOver();

  ASSERT_EQ(oMail.aMails.size(), 1u);
  ASSERT_EQ(oMail.aMails[0].aFiles.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].aFiles[0].cFile, cZip);
  EXPECT_EQ(cZip.substr(0, cOutbox.size()), cOutbox);
  EXPECT_EQ(mZipAtHandOver, (std::map<std::string, std::string>{{"r.txt", "report"}}));
  EXPECT_EQ(readFile(cIn + "r.txt"), "report");
  EXPECT_TRUE(exists(cIn + "r.txt.Postwarden"));
  // Handed over: the archive went with the record and its folder.
  EXPECT_FALSE(exists(cZip));
  EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
}

TEST_F(SendTest, FreeArchiveNames) {
  writeFile(cSent + "a.txt", "");
  writeFile(cSent + "README", "");
  writeFile(cSent + ".profile", "");
  writeFile(cSent + "r.zip", "");
  writeFile(cSent + "r2.zip", "");
  writeFile(cSent + "notes.", "");
  struct Case {
    std::string cFolder, cSource, cExt, cExpected;
  };
  const std::string cParent = oDir.path();
  const std::vector<Case> aCases = {
      {cSent, "/in/b.txt", "", cSent + "b.txt"},
      {cSent, "/in/a.txt", "", cSent + "a2.txt"},
      {cSent, "README", "", cSent + "README2"},
      {cSent, "/in/.profile", "", cSent + "2.profile"},
      {cSent, "/in/r.txt", "zip", cSent + "r3.zip"},
      {cSent, "archive.tar.gz", "", cSent + "archive.tar.gz"},
      {cSent, "/in/todo.", "", cSent + "todo."},  // a final dot is part of the name
      {cSent, "/in/notes.", "", cSent + "notes2."},
      {cParent + "sent", "/in/x.txt", "", cParent + "sentx.txt"},  // no trailing "/": glued on
      {cParent + "missing/", "/in/x.txt", "", ""},
      {"", "/in/x.txt", "", "x.txt"},
  };
  for (const Case& o : aCases)
    EXPECT_EQ(watch::QVRNEWFILENAME(o.cFolder, o.cSource, o.cExt), o.cExpected) << o.cFolder << " " << o.cSource;

  // Through the job: archived under the free name, offered under the name it was found with.
  load({row(cIn + "*.txt", false, true)});
  put("a.txt", "new a");
  put("b.txt", "b");
  CHECKFILE();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  std::map<std::string, std::string> mPairs;
  for (const mail::AttachPair& a : oMail.aMails[0].aFiles) mPairs[a.cShowName] = a.cFile;
  EXPECT_EQ(mPairs, (std::map<std::string, std::string>{{"a.txt", cSent + "a2.txt"}, {"b.txt", cSent + "b.txt"}}));
  EXPECT_EQ(readFile(cSent + "a2.txt"), "new a");
  EXPECT_EQ(readFile(cSent + "a.txt"), "");
}

TEST_F(SendTest, ArchiveFolderMustNotBeTheWatchedFolderOrAboveIt) {
  int& nDialogs = oDesktop.nConfigDialogs;
  const std::string cBelow = cIn + "sent/";
  ::mkdir(cBelow.c_str(), 0755);
  struct Case {
    std::string cRoot;
    bool lUsable;
  };
  for (const Case& o : {Case{cIn, false}, Case{oDir.path(), false}, Case{cIn + "sent/../", false},
                        Case{oDir.path() + "missing/", false}, Case{cBelow, true}}) {
    SCOPED_TRACE(o.cRoot);
    load({row(cIn + "*.txt")}, "ArchiveRoot=" + o.cRoot + "\r\n");
    if (!exists(cIn + "a.txt")) put("a.txt", "x");  // rewritten between ticks it would wait
    oPrompter.aCalls.clear();
    oMail.aMails.clear();
    nDialogs = 0;

    CHECKFILE();
    handOver();

    EXPECT_EQ(oMail.aMails.size(), o.lUsable ? 1u : 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});  // no record left behind either way
    EXPECT_EQ(exists(cIn + "a.txt"), !o.lUsable);
    EXPECT_EQ(nDialogs, o.lUsable ? 0 : 1);
    if (!o.lUsable) {
      ASSERT_EQ(oPrompter.aCalls.size(), 1u);
      EXPECT_EQ(oPrompter.aCalls[0].cWhat, "alert");
      EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Alert");
      EXPECT_EQ(oPrompter.aCalls[0].cText,
                "Fix Path: " + o.cRoot + "\r\nConfiguration -> Standard -> Options -> Archiving -> Path:");
      EXPECT_TRUE(oDesktop.aNotices.empty());
    }
  }
}

TEST_F(SendTest, RowWithoutRecipientArchivesTheFileAndTheMailWaitsInTheOutbox) {
  config::WatchRow oRow = row(cIn + "*.txt");
  oRow.cAddr = "";
  load({oRow});
  put("a.txt", "x");

  CHECKFILE();
  runUntil([] { return false; }, 100);  // time for a hand-over that must not happen

  EXPECT_TRUE(oMail.aMails.empty());
  EXPECT_FALSE(exists(cIn + "a.txt"));
  EXPECT_EQ(readFile(cSent + "a.txt"), "x");
  const std::vector<watch::OutboxRecord> aJobs = watch::outbox().List();
  ASSERT_EQ(aJobs.size(), 1u);
  EXPECT_EQ(aJobs[0].cState, "held");
  EXPECT_EQ(aJobs[0].cReason, "no recipients");
  EXPECT_TRUE(aJobs[0].aTo.empty());
  EXPECT_EQ(aJobs[0].aFiles[0].cFile, cSent + "a.txt");
  // On disk as well, where the next start finds it.
  const std::string cRecord = readFile(cOutbox + aJobs[0].cId + ".job");
  EXPECT_NE(cRecord.find("\nstate=held\n"), std::string::npos) << cRecord;
  EXPECT_NE(cRecord.find("\nreason=no recipients\n"), std::string::npos) << cRecord;
  EXPECT_EQ(fileMode(cOutbox + aJobs[0].cId + ".job"), 0600u);
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_NE(oDesktop.aNotices[0].find("no recipients"), std::string::npos) << oDesktop.aNotices[0];

  // Sending everything now cannot send a mail that has nowhere to go.
  watch::outbox().SendNow();
  runUntil([] { return false; }, 50);
  EXPECT_TRUE(oMail.aMails.empty());
  EXPECT_EQ(jobsIn("held"), 1u);
}

TEST_F(SendTest, SecondOfThreeCannotBeMovedRollsBackWithOneNotice) {
  load({row(cIn + "*.txt", false, true)});
  const std::vector<std::string> aFiles = {put("a.txt", "1"), put("b.txt", "2"), put("c.txt", "3")};
  std::vector<std::string> aOrder;
  for (const sys::DirEntry& o : watch::FINDFILES(cIn + "*.txt")) aOrder.push_back(o.cName);
  ASSERT_EQ(aOrder.size(), 3u);
  {
    TFailingOps oOps;
    oOps.aFailMove = {2, 5};  // the second file, at this tick and at the next

    CHECKFILE();
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});  // the record went with the job
    EXPECT_EQ(watch::outbox().Waiting(), 0u);
    for (const std::string& c : aFiles) EXPECT_TRUE(exists(c)) << c;
    ASSERT_EQ(oOps.aMoves.size(), 3u);  // first out, second refused, first back; third untouched
    EXPECT_EQ(oOps.aMoves[2], cSent + aOrder[0].substr(cIn.size()) + " -> " + aOrder[0]);
    ASSERT_EQ(oDesktop.aNotices.size(), 1u);
    EXPECT_EQ(oDesktop.aNotices[0], "File " + aOrder[1] +
                                        "\r\n\r\nProbably locked by an external program.\r\n\r\n"
                                        "Click here to close the window");

    // Still failing while the notice is on screen: no second notice.
    CHECKFILE();
    EXPECT_EQ(oDesktop.aNotices.size(), 1u);
    EXPECT_EQ(watch::outbox().Waiting(), 0u);

    // Once the notice has gone, the next failure is shown again.
    oDesktop.CloseNotices();
    oOps.nMoves = 0;
    oOps.aFailMove = {2};
    oOps.aMoves.clear();
    CHECKFILE();
    EXPECT_EQ(oDesktop.aNotices.size(), 2u);
  }
  // Released: all three in one mail.
  CHECKFILE();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].aFiles.size(), 3u);
  for (const std::string& c : aFiles) EXPECT_FALSE(exists(c));
}

TEST_F(SendTest, WithoutMultiOnlyTheFileThatCannotBeMovedWaits) {
  load({row(cIn + "*.txt")});
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) put(c, c);
  std::vector<std::string> aOrder;
  for (const sys::DirEntry& o : watch::FINDFILES(cIn + "*.txt")) aOrder.push_back(o.cName);
  TFailingOps oOps;
  oOps.aFailMove = {2};
  CHECKFILE();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 2u);
  EXPECT_TRUE(exists(aOrder[1]));
  EXPECT_FALSE(exists(aOrder[0]));
  EXPECT_FALSE(exists(aOrder[2]));
  EXPECT_EQ(oDesktop.aNotices.size(), 1u);
}

TEST_F(SendTest, ZipSourceThatCannotBeDeletedIsRestoredFromTheArchive) {
  load({row(cIn + "*.txt", true, true)});
  std::map<std::string, struct stat> aBefore;
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) {
    put(c, std::string("content of ") + c);
    ::chmod((cIn + c).c_str(), 0640);  // files come back with their own permissions
    ::stat((cIn + c).c_str(), &aBefore[c]);
  }
  TFailingOps oOps;
  oOps.aFailRemove = {2};

  CHECKFILE();

  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(readFile(cIn + c), std::string("content of ") + c);
    struct stat st {};
    ::stat((cIn + c).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c;
    EXPECT_EQ(st.st_mtim.tv_sec, aBefore[c].st_mtim.tv_sec) << c;
  }
  EXPECT_FALSE(exists(cSent + "a.zip"));
  EXPECT_FALSE(exists(cSent + "b.zip"));
  EXPECT_FALSE(exists(cSent + "c.zip"));
  EXPECT_EQ(oDesktop.aNotices.size(), 1u);
}

TEST_F(SendTest, FileThatCannotBeMovedBackIsNamedWithWhereItLies) {
  load({row(cIn + "*.txt", false, true)});
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) put(c, c);
  std::vector<std::string> aOrder;
  for (const sys::DirEntry& o : watch::FINDFILES(cIn + "*.txt")) aOrder.push_back(o.cName);
  ASSERT_EQ(aOrder.size(), 3u);
  const auto archived = [&](const std::string& c) { return cSent + c.substr(cIn.size()); };
  const auto notice = [](const std::string& cFailing, const std::string& cFound, const std::string& cNowAt) {
    return "File " + cFailing + "\r\n\r\nProbably locked by an external program.\r\n\r\nFile " + cFound + " -> " +
           cNowAt + "\r\n\r\nClick here to close the window";
  };
  TFailingOps oOps;
  oOps.aFailMove = {2, 3};  // the second cannot be moved, then the first cannot be moved back

  CHECKFILE();

  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_FALSE(exists(aOrder[0]));
  EXPECT_EQ(readFile(archived(aOrder[0])), aOrder[0].substr(cIn.size()));
  EXPECT_TRUE(exists(aOrder[1]));
  EXPECT_TRUE(exists(aOrder[2]));
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_EQ(oDesktop.aNotices[0], notice(aOrder[1], aOrder[0], archived(aOrder[0])));

  // The same at the next tick, with that notice still on screen: this one is shown all the same,
  // a plain failure is not.
  oOps.nMoves = 0;
  CHECKFILE();
  ASSERT_EQ(oDesktop.aNotices.size(), 2u);
  EXPECT_EQ(oDesktop.aNotices[1], notice(aOrder[2], aOrder[1], archived(aOrder[1])));
  oOps.nMoves = 0;
  oOps.aFailMove = {1};
  CHECKFILE();
  EXPECT_EQ(oDesktop.aNotices.size(), 2u);
  EXPECT_EQ(watch::outbox().Waiting(), 0u);
}

TEST_F(SendTest, ZipSourceThatCannotBeRestoredKeepsTheArchiveAndSaysWhere) {
  load({row(cIn + "*.txt", true, true)});
  for (const char* c : {"a.txt", "b.txt"}) put(c, std::string("content of ") + c);
  std::vector<std::string> aOrder;
  for (const sys::DirEntry& o : watch::FINDFILES(cIn + "*.txt")) aOrder.push_back(o.cName);
  ASSERT_EQ(aOrder.size(), 2u);
  const std::string cFirst = aOrder[0].substr(cIn.size());
  const std::string cZip = cSent + watch::CAMBIAEXT(cFirst, "zip");
  TFailingOps oOps;
  oOps.aFailRemove = {2};
  // While the second cannot be deleted, a new file arrives under the first one's name: the first
  // cannot come back, and its only copy is the archive.
  oOps.bOnFailedRemove = [&] { writeFile(aOrder[0], "a newer file"); };

  CHECKFILE();

  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_EQ(readFile(aOrder[0]), "a newer file");
  EXPECT_EQ(readZip(cZip)[cFirst], "content of " + cFirst);
  EXPECT_TRUE(exists(aOrder[1]));
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_EQ(oDesktop.aNotices[0], "File " + aOrder[1] + "\r\n\r\nProbably locked by an external program.\r\n\r\nFile " +
                                      aOrder[0] + " -> " + cZip + "\r\n\r\nClick here to close the window");
}

TEST_F(SendTest, MarkerThatCannotBeWrittenSendsNothing) {
  for (const bool lZip : {false, true}) {
    SCOPED_TRACE(lZip ? "zip" : "plain");
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt", lZip, true)}, "Mode=1\r\n");
    put("a.txt", "1");
    put("b.txt", "2");
    std::vector<std::string> aOrder;
    for (const sys::DirEntry& o : watch::FINDFILES(cIn + "*.txt")) aOrder.push_back(o.cName);
    ASSERT_EQ(aOrder.size(), 2u);
    {
      TFailingOps oOps;
      oOps.aFailMarker = {2};
      CHECKFILE();
    }
    // Neither record nor job folder (with a ZIP) stays behind.
    EXPECT_EQ(watch::outbox().Waiting(), 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    EXPECT_FALSE(exists(aOrder[0] + ".Postwarden"));
    EXPECT_FALSE(exists(aOrder[1] + ".Postwarden"));
    ASSERT_EQ(oDesktop.aNotices.size(), 1u);
    EXPECT_EQ(oDesktop.aNotices[0].substr(0, 5 + aOrder[1].size()), "File " + aOrder[1]);
    oDesktop.CloseNotices();
    oDesktop.aNotices.clear();

    // Writable again: both go out and are marked.
    CHECKFILE();
    handOver();
    EXPECT_EQ(oMail.aMails.size(), 1u);
    EXPECT_TRUE(exists(aOrder[1] + ".Postwarden"));
    oMail.aMails.clear();
  }
}

TEST_F(SendTest, MoveAcrossFileSystemsLeavesExactlyOneCopy) {
  TTempDir oOther;
  const std::string cShm = "/dev/shm/";
  if (!exists(cShm) || ::access(cShm.c_str(), W_OK) != 0) GTEST_SKIP() << "no second file system at /dev/shm";
  char cTemplate[] = "/dev/shm/pwtestXXXXXX";
  ASSERT_NE(::mkdtemp(cTemplate), nullptr);
  const std::string cTarget = std::string(cTemplate) + "/a.txt";
  const std::string cSource = put("a.txt", std::string(100000, 'x'));
  age(cSource, 3600);
  struct stat stBefore;
  ::stat(cSource.c_str(), &stBefore);

  EXPECT_TRUE(watch::systemFileOps().Move(cSource, cTarget));
  EXPECT_FALSE(exists(cSource));
  EXPECT_EQ(readFile(cTarget), std::string(100000, 'x'));
  struct stat stAfter;
  ::stat(cTarget.c_str(), &stAfter);
  EXPECT_EQ(stAfter.st_mtim.tv_sec, stBefore.st_mtim.tv_sec);

  // A taken name is never replaced, across file systems or not.
  writeFile(cSource, "other");
  EXPECT_FALSE(watch::systemFileOps().Move(cSource, cTarget));
  EXPECT_FALSE(watch::systemFileOps().Move(cTarget, cSource));
  EXPECT_EQ(readFile(cSource), "other");
  EXPECT_EQ(readFile(cTarget), std::string(100000, 'x'));

  // No temporary copy left behind: the folder is empty once the file is gone.
  ::unlink(cTarget.c_str());
  EXPECT_EQ(::rmdir(cTemplate), 0);
}

// Bytes that do not compress: a ZIP of them is as large as they are.
std::string noise(size_t n) {
  std::string c(n, '\0');
  uint32_t x = 2463534242u;
  for (char& ch : c) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return c;
}

// ---- what is mailed is exactly the file that was found ----

std::string identityAt(const std::string& cPath) {
  struct stat st;
  return ::lstat(cPath.c_str(), &st) == 0 ? file::identityOf(st) : "";
}

// The hand-overs of the outbox, recorded with the identity each attachment has at that moment.
struct THandOvers {
  std::vector<watch::OutboxRecord> aRecs;
  std::vector<std::vector<std::string>> aIdsThen;
  std::vector<std::string> aFirstContent;  // of the first attachment (a ZIP goes with its job)
  THandOvers() {
    watch::bDeliver = [this](const watch::OutboxRecord& o, mail::bDoneFn bDone) {
      aRecs.push_back(o);
      std::vector<std::string> a;
      for (const mail::AttachPair& p : o.aFiles) a.push_back(identityAt(p.cFile));
      aIdsThen.push_back(a);
      aFirstContent.push_back(o.aFiles.empty() ? "" : readFile(o.aFiles[0].cFile));
      bDone({});
      return std::function<void()>();
    };
  }
  ~THandOvers() { watch::bDeliver = nullptr; }
};

TEST_F(SendTest, FileSwappedAfterTheScanIsLeftAloneAndTheRestGoes) {
  struct Way {
    const char* cName;
    int nMode;
    bool lZip;
  };
  // What another user with write access to the folder puts under the name after the scan.
  const std::vector<std::string> aSwaps = {"link to a private file", "pipe", "other file"};
  for (const Way& oWay :
       {Way{"move", 0, false}, Way{"zip", 0, true}, Way{"mark", 1, false}, Way{"mark+zip", 1, true}}) {
    for (const std::string& cSwap : aSwaps) {
      SCOPED_TRACE(std::string(oWay.cName) + ", " + cSwap);
      TTempDir oRun;
      cIn = oRun.path() + "in/";
      ::mkdir(cIn.c_str(), 0755);
      const std::string cPrivate = oRun.write("private", "SECRET");
      ::chmod(cPrivate.c_str(), 0600);
      load({row(cIn + "*.txt", oWay.lZip, true)}, "Mode=" + std::to_string(oWay.nMode) + "\r\n");
      put("a.txt", "alpha");
      put("b.txt", "beta");
      const std::vector<sys::DirEntry> aFound = watch::FINDFILES(cIn + "*.txt");
      ASSERT_EQ(aFound.size(), 2u);
      const std::string cB = cIn + "b.txt";
      // Made first and renamed over: a file made after the unlink could get the freed inode number.
      const std::string cNew = cIn + ".new";
      if (cSwap == "pipe") {
        ASSERT_EQ(::mkfifo(cNew.c_str(), 0644), 0);
      } else if (cSwap == "other file") {
        writeFile(cNew, "SECRET");
      } else {
        ASSERT_EQ(::symlink(cPrivate.c_str(), cNew.c_str()), 0);
      }
      ASSERT_EQ(::rename(cNew.c_str(), cB.c_str()), 0);
      THandOvers oSeen;
      oDesktop.aNotices.clear();
      oDesktop.CloseNotices();

      watch::SENDFILES(aFound, config::aRows[0]);
      runUntil([&] { return !oSeen.aRecs.empty(); }, 1000);

      // The newcomer is left where it is, untouched and unmarked, and is named in a notice.
      struct stat st;
      ASSERT_EQ(::lstat(cB.c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode), cSwap == "link to a private file");
      EXPECT_EQ(S_ISFIFO(st.st_mode), cSwap == "pipe");
      EXPECT_FALSE(exists(cB + ".Postwarden"));
      EXPECT_EQ(readFile(cPrivate), "SECRET");
      ASSERT_EQ(oDesktop.aNotices.size(), 1u);
      EXPECT_EQ(oDesktop.aNotices[0], "File " + cB +
                                          "\r\nNot the file that was found: a link, a pipe or another file "
                                          "has its name.\r\n\r\nClick here to close the window");
      // The other file goes, alone; nothing of the newcomer is in the mail.
      ASSERT_EQ(oSeen.aRecs.size(), 1u);
      EXPECT_EQ(oSeen.aRecs[0].aFound, std::vector<std::string>{cIn + "a.txt"});
      ASSERT_EQ(oSeen.aRecs[0].aFiles.size(), 1u);
      if (oWay.lZip) {
        EXPECT_EQ(readZip(oRun.write("seen.zip", oSeen.aFirstContent[0])),
                  (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
      } else {
        EXPECT_EQ(oSeen.aFirstContent[0], "alpha");
      }
    }
  }
}

TEST_F(SendTest, EachAttachmentCarriesTheIdentityOfWhatIsMailed) {
  struct Way {
    const char* cName;
    int nMode;
    bool lZip;
  };
  for (const Way& oWay :
       {Way{"move", 0, false}, Way{"zip", 0, true}, Way{"mark", 1, false}, Way{"mark+zip", 1, true}}) {
    SCOPED_TRACE(oWay.cName);
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt", oWay.lZip, true)}, "Mode=" + std::to_string(oWay.nMode) + "\r\n");
    const std::string cA = put("a.txt", "alpha");
    const std::string cFoundId = identityAt(cA);
    THandOvers oSeen;

    CHECKFILE();
    ASSERT_TRUE(runUntil([&] { return !oSeen.aRecs.empty(); }));

    const watch::OutboxRecord& o = oSeen.aRecs[0];
    ASSERT_EQ(o.aFiles.size(), 1u);
    // The identity the mail will insist on is the one the attachment has when it is handed over.
    EXPECT_FALSE(o.aFiles[0].cIdentity.empty());
    EXPECT_EQ(o.aFiles[0].cIdentity, oSeen.aIdsThen[0][0]);
    // A move on one file system keeps the inode; a file left in place is the file found.
    if (!oWay.lZip) {
      EXPECT_EQ(o.aFiles[0].cIdentity, cFoundId);
    }
    // Written down with the job, for a hand-over after a restart.
    EXPECT_NE(watch::TOutbox::RecordText(o).find("\nattachid=" + o.aFiles[0].cIdentity + "\n"), std::string::npos);
  }
}

// ---- names too long for an archive name or a marker ----

TEST_F(SendTest, LongNamesGetAShortenedArchiveNameOrOneNoticeWithoutAMarker) {
  // 250 bytes: room for the name, not for the name plus ".Postwarden".
  std::string cLong;
  while (cLong.size() < 244) cLong += "\xC3\xA9";  // "é": a cut must not split one
  cLong += ".txt";
  ASSERT_EQ(cLong.size(), 248u);
  for (const bool lZip : {false, true}) {
    SCOPED_TRACE(lZip ? "zip" : "plain");
    TTempDir oRun;
    cIn = oRun.path() + "in/";
    cSent = oRun.path() + "sent/";
    ::mkdir(cIn.c_str(), 0755);
    ::mkdir(cSent.c_str(), 0755);
    // Mode 0: taken archive names make the counter needed; the base gives way to it.
    load({row(cIn + "*.txt", lZip)});
    writeFile(cSent + cLong, "");
    writeFile(cSent + watch::CAMBIAEXT(cLong, "zip"), "");
    put(cLong, "long");
    oMail.aMails.clear();
    oDesktop.aNotices.clear();
    CHECKFILE();
    handOver();
    EXPECT_TRUE(oDesktop.aNotices.empty()) << oDesktop.aNotices[0];
    ASSERT_EQ(oMail.aMails.size(), 1u);
    const std::string cArchived = oMail.aMails[0].aFiles[0].cFile;
    const std::string cName = sys::QVRFILENAME(cArchived);
    EXPECT_LE(cName.size(), 255u);
    EXPECT_TRUE(cName.ends_with(lZip ? "2.zip" : "2.txt")) << cName;
    EXPECT_TRUE(QString::fromUtf8(cName.c_str()).toUtf8().toStdString() == cName) << "split character";
    if (!lZip) {
      EXPECT_EQ(oMail.aMails[0].aFiles[0].cShowName, cLong);
    }
    EXPECT_FALSE(exists(cIn + cLong));
  }

  // Mode 1: no marker can be named. One notice, however many ticks find it; the file stays as it
  // is and others still go.
  TTempDir oRun;
  cIn = oRun.path();
  load({row(cIn + "*.txt")}, "Mode=1\r\n");
  put(cLong, "long");
  put("short.txt", "short");
  oMail.aMails.clear();
  oDesktop.aNotices.clear();
  for (int nTick = 0; nTick < 3; ++nTick) {
    CHECKFILE();
    handOver();
    oDesktop.CloseNotices();
  }
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_TRUE(oDesktop.aNotices[0].starts_with("File " + cIn + cLong + "\r\nThe name is too long for a marker file"))
      << oDesktop.aNotices[0];
  EXPECT_EQ(readFile(cIn + cLong), "long");
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].aFiles[0].cFile, cIn + "short.txt");
}

// ---- notices that say why ----

TEST_F(SendTest, NoticeSaysLockedOnlyForALockAndTheSystemsReasonOtherwise) {
  const std::string cLocked = "Probably locked by an external program.";
  struct Case {
    int nErrno;
    std::string cReason;
  };
  const std::vector<Case> aCases = {{EBUSY, cLocked},
                                    {ETXTBSY, cLocked},
                                    {EAGAIN, cLocked},
                                    {ENOSPC, "No space left on device."},
                                    {EROFS, "Read-only file system."},
                                    {EACCES, "Permission denied."}};
  load({row(cIn + "*.txt")});
  const std::string cA = put("a.txt", "x");
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cReason);
    TFailingOps oOps;
    oOps.nErrno = o.nErrno;
    oOps.aFailMove = {1};
    oDesktop.CloseNotices();
    oDesktop.aNotices.clear();
    CHECKFILE();
    ASSERT_EQ(oDesktop.aNotices.size(), 1u);
    EXPECT_EQ(oDesktop.aNotices[0], "File " + cA + "\r\n\r\n" + o.cReason + "\r\n\r\nClick here to close the window");
  }
}

TEST_F(SendTest, RealFaultsAreNamedAsTheSystemNamesThem) {
  const auto noticeOf = [this](const std::string& cFile) {
    EXPECT_EQ(oDesktop.aNotices.size(), 1u);
    const std::string cHead = "File " + cFile + "\r\n\r\n";
    if (oDesktop.aNotices.empty() || !oDesktop.aNotices[0].starts_with(cHead)) return std::string("?");
    const std::string& c = oDesktop.aNotices[0];
    return c.substr(cHead.size(), c.find('\r', cHead.size()) - cHead.size());
  };
  // A full disk, as the size limit simulates it (to root too): the outbox record fits, the ZIP
  // (mode 0) and the marker (mode 1, a body stored with line breaks that the mail trims) do not. The kernel names that
  // limit "File too large".
  const std::string cNoise = noise(20000);
  for (const int nMode : {0, 1}) {
    SCOPED_TRACE(nMode);
    TTempDir oRun;
    cIn = oRun.path();
    config::WatchRow oRow = row(cIn + "*.txt", nMode == 0, true);
    if (nMode == 1) {
      oRow.cBody.clear();
      for (int i = 0; i < 250; ++i) oRow.cBody += "[CR]";
      oRow.cBody += "x";
    }
    load({oRow}, "Mode=" + std::to_string(nMode) + "\r\n");
    const std::string cA = put("a.txt", cNoise);
    oDesktop.CloseNotices();
    oDesktop.aNotices.clear();
    {
      TFileSizeLimit oFull(1100);
      ASSERT_TRUE(oFull.Active());
      CHECKFILE();
    }
    EXPECT_EQ(noticeOf(cA), "File too large.");
    EXPECT_EQ(readFile(cA), cNoise);
    EXPECT_EQ(watch::outbox().Waiting(), 0u);
  }

  // A lock another program holds on the file is a lock.
  TTempDir oRun;
  cIn = oRun.path();
  load({row(cIn + "*.txt")});
  const std::string cA = put("a.txt", "x");
  {
    const int nFd = ::open(cA.c_str(), O_RDWR);
    struct flock oLock {};
    oLock.l_type = F_WRLCK;
    oLock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(nFd, F_OFD_SETLK, &oLock), 0);
    oDesktop.CloseNotices();
    oDesktop.aNotices.clear();
    CHECKFILE();
    EXPECT_EQ(noticeOf(cA), "Probably locked by an external program.");
    EXPECT_TRUE(exists(cA));
    ::close(nFd);
  }
  CHECKFILE();  // released: it goes
  handOver();
  EXPECT_FALSE(exists(cA));
}

TEST_F(SendTest, FolderWithoutWritePermissionIsNamedSo) {
  // Root writes anyway (the failure itself is covered through the file operations seam above).
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  load({row(cIn + "*.txt")}, "Mode=1\r\n");
  const std::string cB = put("b.txt", "x");
  ::chmod(cIn.c_str(), 0555);
  oDesktop.CloseNotices();
  oDesktop.aNotices.clear();
  CHECKFILE();
  ::chmod(cIn.c_str(), 0755);
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_EQ(oDesktop.aNotices[0], "File " + cB + "\r\n\r\nPermission denied.\r\n\r\nClick here to close the window");
}

// ---- ZIP archives are as private as their files ----

TEST_F(SendTest, ZipGetsTheNarrowestModeOfItsFilesAndNoTemporaryFileOutlivesAFailure) {
  struct Case {
    int nMode;
    mode_t nA, nB, nZip;
  };
  for (const Case& o :
       {Case{0, 0600, 0600, 0600}, Case{1, 0600, 0600, 0600}, Case{0, 0640, 0644, 0640}, Case{1, 0644, 0604, 0604}}) {
    SCOPED_TRACE(std::to_string(o.nMode) + " " + std::to_string(o.nZip));
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt", true, true)}, "Mode=" + std::to_string(o.nMode) + "\r\n");
    ::chmod(put("a.txt", "a").c_str(), o.nA);
    ::chmod(put("b.txt", "b").c_str(), o.nB);
    mode_t nAtHandOver = 0;
    std::string cZip;
    watch::bDeliver = [&](const watch::OutboxRecord& oRec, mail::bDoneFn bDone) {
      cZip = oRec.aFiles[0].cFile;
      nAtHandOver = fileMode(cZip);
      bDone({});
      return std::function<void()>();
    };
    CHECKFILE();
    ASSERT_TRUE(runUntil([&] { return !cZip.empty(); }));
    watch::bDeliver = nullptr;
    EXPECT_EQ(nAtHandOver, o.nZip) << cZip;
    if (o.nMode == 0) {
      EXPECT_EQ(fileMode(cZip), o.nZip);
    }
  }

  // A ZIP that cannot be written leaves nothing: neither in the archive folder nor in the outbox.
  for (const int nMode : {0, 1}) {
    SCOPED_TRACE(nMode);
    TTempDir oRun;
    cIn = oRun.path() + "in/";
    cSent = oRun.path() + "sent/";
    ::mkdir(cIn.c_str(), 0755);
    ::mkdir(cSent.c_str(), 0755);
    load({row(cIn + "*.txt", true, true)}, "Mode=" + std::to_string(nMode) + "\r\n");
    const std::string cNoise = noise(20000);
    put("a.txt", cNoise);
    {
      TFileSizeLimit oFull(4000);
      CHECKFILE();
    }
    EXPECT_EQ(watch::outbox().Waiting(), 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    std::vector<std::string> aLeft;
    for (const auto& e : std::filesystem::directory_iterator(cSent)) aLeft.push_back(e.path().filename().string());
    EXPECT_EQ(aLeft, std::vector<std::string>{});
    EXPECT_EQ(readFile(cIn + "a.txt"), cNoise);
    EXPECT_EQ(oDesktop.aNotices.size(), 1u);
    oDesktop.CloseNotices();
    oDesktop.aNotices.clear();
  }
}

}  // namespace
}  // namespace pw::test

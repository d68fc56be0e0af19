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

using watch::scanAll;

// Entries of a ZIP archive: bare name -> content.
std::map<std::string, std::string> readZip(const std::string& archive) {
  std::map<std::string, std::string> m;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return m;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string c(st.size, '\0');
    zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, c.data(), st.size);
    zip_fclose(f);
    m[st.name] = c;
  }
  zip_close(zip);
  return m;
}

// The system file operations, except that chosen calls fail, with errno errorNumber (a lock unless a
// test says otherwise).
class FailingOps : public watch::FileOps {
 public:
  int errorNumber = EBUSY;
  int m_moveCount = 0, m_removes = 0, m_markers = 0;
  std::set<int> m_failMove, m_failRemove, m_failMarker;  // 1-based call numbers that fail
  std::vector<std::string> m_moves;
  std::function<void()> m_onOnFailedRemove;  // what "another program" does while a removal fails

  FailingOps() { watch::setFileOps(this); }
  ~FailingOps() override { watch::setFileOps(nullptr); }

  bool move(const std::string& from, const std::string& to) override {
    m_moves.push_back(from + " -> " + to);
    if (m_failMove.count(++m_moveCount)) return fail();
    return watch::systemFileOps().move(from, to);
  }
  bool remove(const std::string& path) override {
    if (m_failRemove.count(++m_removes)) {
      if (m_onOnFailedRemove) m_onOnFailedRemove();
      return fail();
    }
    return watch::systemFileOps().remove(path);
  }
  bool writeMarker(const std::string& path, const std::string& content) override {
    if (m_failMarker.count(++m_markers)) return fail();
    return watch::systemFileOps().writeMarker(path, content);
  }

 private:
  bool fail() const {
    errno = errorNumber;
    return false;
  }
};

class SendTest : public WatchFixture {};

TEST_F(SendTest, ZipInArchiveFolderHoldsBareNamesAndReplacesTheSources) {
  for (const bool multi : {true, false}) {
    SCOPED_TRACE(multi ? "Multi" : "single");
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt", true, multi)});
    put("a.txt", "alpha alpha alpha");
    put("b.txt", "beta");
    m_mail.m_mails.clear();

    scanAll();
    handOver();

    EXPECT_FALSE(exists(m_in + "a.txt"));
    EXPECT_FALSE(exists(m_in + "b.txt"));
    if (multi) {
      ASSERT_EQ(m_mail.m_mails.size(), 1u);
      const std::string zip = m_mail.m_mails[0].files[0].file;
      EXPECT_TRUE(zip == m_sent + "a.zip" || zip == m_sent + "b.zip") << zip;  // named after the first found
      EXPECT_EQ(m_mail.m_mails[0].files[0].showName, sys::fileNameOf(zip));
      EXPECT_EQ(m_mail.m_mails[0].body, "Body\r\nof " + sys::fileNameOf(zip));
      EXPECT_EQ(readZip(zip), (std::map<std::string, std::string>{{"a.txt", "alpha alpha alpha"}, {"b.txt", "beta"}}));
      ::unlink(zip.c_str());
    } else {
      ASSERT_EQ(m_mail.m_mails.size(), 2u);
      for (const MailCall& o : m_mail.m_mails) {
        ASSERT_EQ(o.files.size(), 1u);
        const std::string name = watch::replaceExtension(o.files[0].showName, "txt");
        EXPECT_EQ(readZip(o.files[0].file).size(), 1u);
        EXPECT_EQ(readZip(o.files[0].file).count(name), 1u);
      }
    }
  }
}

TEST_F(SendTest, MarkerModeZipLivesWithTheMailInTheOutboxAndTheFilesStay) {
  load({row(m_in + "*.txt", true, true)}, "Mode=1\r\n");
  put("r.txt", "report");
  // What the transport would read while the mail is handed over.
  std::map<std::string, std::string> zipAtHandOver;
  std::string zip;
  m_mail.m_onDuringSend = [&] {
    const std::vector<watch::OutboxRecord> a = watch::outbox().list();
    ASSERT_EQ(a.size(), 1u);
    zip = watch::outbox().jobFolder(a[0], false) + "r.zip";
    zipAtHandOver = readZip(zip);
  };

  scanAll();
  handOver();

  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  ASSERT_EQ(m_mail.m_mails[0].files.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].files[0].file, zip);
  EXPECT_EQ(zip.substr(0, m_outbox.size()), m_outbox);
  EXPECT_EQ(zipAtHandOver, (std::map<std::string, std::string>{{"r.txt", "report"}}));
  EXPECT_EQ(readFile(m_in + "r.txt"), "report");
  EXPECT_TRUE(exists(m_in + "r.txt.Postwarden"));
  // Handed over: the archive went with the record and its folder.
  EXPECT_FALSE(exists(zip));
  EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
}

TEST_F(SendTest, FreeArchiveNames) {
  writeFile(m_sent + "a.txt", "");
  writeFile(m_sent + "README", "");
  writeFile(m_sent + ".profile", "");
  writeFile(m_sent + "r.zip", "");
  writeFile(m_sent + "r2.zip", "");
  writeFile(m_sent + "notes.", "");
  struct Case {
    std::string folder, source, ext, expected;
  };
  const std::string parent = m_dir.path();
  const std::vector<Case> cases = {
      {m_sent, "/in/b.txt", "", m_sent + "b.txt"},
      {m_sent, "/in/a.txt", "", m_sent + "a2.txt"},
      {m_sent, "README", "", m_sent + "README2"},
      {m_sent, "/in/.profile", "", m_sent + "2.profile"},
      {m_sent, "/in/r.txt", "zip", m_sent + "r3.zip"},
      {m_sent, "archive.tar.gz", "", m_sent + "archive.tar.gz"},
      {m_sent, "/in/todo.", "", m_sent + "todo."},  // a final dot is part of the name
      {m_sent, "/in/notes.", "", m_sent + "notes2."},
      {parent + "sent", "/in/x.txt", "", parent + "sentx.txt"},  // no trailing "/": glued on
      {parent + "missing/", "/in/x.txt", "", ""},
      {"", "/in/x.txt", "", "x.txt"},
  };
  for (const Case& o : cases)
    EXPECT_EQ(watch::freeFileName(o.folder, o.source, o.ext), o.expected) << o.folder << " " << o.source;

  // Through the job: archived under the free name, offered under the name it was found with.
  load({row(m_in + "*.txt", false, true)});
  put("a.txt", "new a");
  put("b.txt", "b");
  scanAll();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  std::map<std::string, std::string> pairs;
  for (const mail::AttachPair& a : m_mail.m_mails[0].files) pairs[a.showName] = a.file;
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"a.txt", m_sent + "a2.txt"}, {"b.txt", m_sent + "b.txt"}}));
  EXPECT_EQ(readFile(m_sent + "a2.txt"), "new a");
  EXPECT_EQ(readFile(m_sent + "a.txt"), "");
}

TEST_F(SendTest, ArchiveFolderMustNotBeTheWatchedFolderOrAboveIt) {
  int& dialogs = m_desktop.m_configDialogs;
  const std::string below = m_in + "sent/";
  ::mkdir(below.c_str(), 0755);
  struct Case {
    std::string root;
    bool usable;
  };
  for (const Case& o : {Case{m_in, false}, Case{m_dir.path(), false}, Case{m_in + "sent/../", false},
                        Case{m_dir.path() + "missing/", false}, Case{below, true}}) {
    SCOPED_TRACE(o.root);
    load({row(m_in + "*.txt")}, "ArchiveRoot=" + o.root + "\r\n");
    if (!exists(m_in + "a.txt")) put("a.txt", "x");  // rewritten between ticks it would wait
    m_prompter.m_calls.clear();
    m_mail.m_mails.clear();
    dialogs = 0;

    scanAll();
    handOver();

    EXPECT_EQ(m_mail.m_mails.size(), o.usable ? 1u : 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});  // no record left behind either way
    EXPECT_EQ(exists(m_in + "a.txt"), !o.usable);
    EXPECT_EQ(dialogs, o.usable ? 0 : 1);
    if (!o.usable) {
      ASSERT_EQ(m_prompter.m_calls.size(), 1u);
      EXPECT_EQ(m_prompter.m_calls[0].what, "alert");
      EXPECT_EQ(m_prompter.m_calls[0].title, "Alert");
      EXPECT_EQ(m_prompter.m_calls[0].text,
                "Fix Path: " + o.root + "\r\nConfiguration -> Standard -> Options -> Archiving -> Path:");
      EXPECT_TRUE(m_desktop.m_notices.empty());
    }
  }
}

TEST_F(SendTest, RowWithoutRecipientArchivesTheFileAndTheMailWaitsInTheOutbox) {
  config::WatchRow watchRow = row(m_in + "*.txt");
  watchRow.addr = "";
  load({watchRow});
  put("a.txt", "x");

  scanAll();
  runUntil([] { return false; }, 100);  // time for a hand-over that must not happen

  EXPECT_TRUE(m_mail.m_mails.empty());
  EXPECT_FALSE(exists(m_in + "a.txt"));
  EXPECT_EQ(readFile(m_sent + "a.txt"), "x");
  const std::vector<watch::OutboxRecord> jobs = watch::outbox().list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, "held");
  EXPECT_EQ(jobs[0].reason, "no recipients");
  EXPECT_TRUE(jobs[0].to.empty());
  EXPECT_EQ(jobs[0].files[0].file, m_sent + "a.txt");
  // On disk as well, where the next start finds it.
  const std::string record = readFile(m_outbox + jobs[0].id + ".job");
  EXPECT_NE(record.find("\nstate=held\n"), std::string::npos) << record;
  EXPECT_NE(record.find("\nreason=no recipients\n"), std::string::npos) << record;
  EXPECT_EQ(fileMode(m_outbox + jobs[0].id + ".job"), 0600u);
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_NE(m_desktop.m_notices[0].find("no recipients"), std::string::npos) << m_desktop.m_notices[0];

  // Sending everything now cannot send a mail that has nowhere to go.
  watch::outbox().sendNow();
  runUntil([] { return false; }, 50);
  EXPECT_TRUE(m_mail.m_mails.empty());
  EXPECT_EQ(jobsIn("held"), 1u);
}

TEST_F(SendTest, SecondOfThreeCannotBeMovedRollsBackWithOneNotice) {
  load({row(m_in + "*.txt", false, true)});
  const std::vector<std::string> files = {put("a.txt", "1"), put("b.txt", "2"), put("c.txt", "3")};
  std::vector<std::string> order;
  for (const sys::DirEntry& o : watch::findFiles(m_in + "*.txt")) order.push_back(o.name);
  ASSERT_EQ(order.size(), 3u);
  {
    FailingOps ops;
    ops.m_failMove = {2, 5};  // the second file, at this tick and at the next

    scanAll();
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});  // the record went with the job
    EXPECT_EQ(watch::outbox().waiting(), 0u);
    for (const std::string& c : files) EXPECT_TRUE(exists(c)) << c;
    ASSERT_EQ(ops.m_moves.size(), 3u);  // first out, second refused, first back; third untouched
    EXPECT_EQ(ops.m_moves[2], m_sent + order[0].substr(m_in.size()) + " -> " + order[0]);
    ASSERT_EQ(m_desktop.m_notices.size(), 1u);
    EXPECT_EQ(m_desktop.m_notices[0], "File " + order[1] +
                                          "\r\n\r\nProbably locked by an external program.\r\n\r\n"
                                          "Click here to close the window");

    // Still failing while the notice is on screen: no second notice.
    scanAll();
    EXPECT_EQ(m_desktop.m_notices.size(), 1u);
    EXPECT_EQ(watch::outbox().waiting(), 0u);

    // Once the notice has gone, the next failure is shown again.
    m_desktop.closeNotices();
    ops.m_moveCount = 0;
    ops.m_failMove = {2};
    ops.m_moves.clear();
    scanAll();
    EXPECT_EQ(m_desktop.m_notices.size(), 2u);
  }
  // Released: all three in one mail.
  scanAll();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].files.size(), 3u);
  for (const std::string& c : files) EXPECT_FALSE(exists(c));
}

TEST_F(SendTest, WithoutMultiOnlyTheFileThatCannotBeMovedWaits) {
  load({row(m_in + "*.txt")});
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) put(c, c);
  std::vector<std::string> order;
  for (const sys::DirEntry& o : watch::findFiles(m_in + "*.txt")) order.push_back(o.name);
  FailingOps ops;
  ops.m_failMove = {2};
  scanAll();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 2u);
  EXPECT_TRUE(exists(order[1]));
  EXPECT_FALSE(exists(order[0]));
  EXPECT_FALSE(exists(order[2]));
  EXPECT_EQ(m_desktop.m_notices.size(), 1u);
}

TEST_F(SendTest, ZipSourceThatCannotBeDeletedIsRestoredFromTheArchive) {
  load({row(m_in + "*.txt", true, true)});
  std::map<std::string, struct stat> before;
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) {
    put(c, std::string("content of ") + c);
    ::chmod((m_in + c).c_str(), 0640);  // files come back with their own permissions
    ::stat((m_in + c).c_str(), &before[c]);
  }
  FailingOps ops;
  ops.m_failRemove = {2};

  scanAll();

  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(readFile(m_in + c), std::string("content of ") + c);
    struct stat st {};
    ::stat((m_in + c).c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c;
    EXPECT_EQ(st.st_mtim.tv_sec, before[c].st_mtim.tv_sec) << c;
  }
  EXPECT_FALSE(exists(m_sent + "a.zip"));
  EXPECT_FALSE(exists(m_sent + "b.zip"));
  EXPECT_FALSE(exists(m_sent + "c.zip"));
  EXPECT_EQ(m_desktop.m_notices.size(), 1u);
}

TEST_F(SendTest, FileThatCannotBeMovedBackIsNamedWithWhereItLies) {
  load({row(m_in + "*.txt", false, true)});
  for (const char* c : {"a.txt", "b.txt", "c.txt"}) put(c, c);
  std::vector<std::string> order;
  for (const sys::DirEntry& o : watch::findFiles(m_in + "*.txt")) order.push_back(o.name);
  ASSERT_EQ(order.size(), 3u);
  const auto archived = [&](const std::string& c) { return m_sent + c.substr(m_in.size()); };
  const auto notice = [](const std::string& failing, const std::string& found, const std::string& nowAt) {
    return "File " + failing + "\r\n\r\nProbably locked by an external program.\r\n\r\nFile " + found + " -> " + nowAt +
           "\r\n\r\nClick here to close the window";
  };
  FailingOps ops;
  ops.m_failMove = {2, 3};  // the second cannot be moved, then the first cannot be moved back

  scanAll();

  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_FALSE(exists(order[0]));
  EXPECT_EQ(readFile(archived(order[0])), order[0].substr(m_in.size()));
  EXPECT_TRUE(exists(order[1]));
  EXPECT_TRUE(exists(order[2]));
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_EQ(m_desktop.m_notices[0], notice(order[1], order[0], archived(order[0])));

  // The same at the next tick, with that notice still on screen: this one is shown all the same,
  // a plain failure is not.
  ops.m_moveCount = 0;
  scanAll();
  ASSERT_EQ(m_desktop.m_notices.size(), 2u);
  EXPECT_EQ(m_desktop.m_notices[1], notice(order[2], order[1], archived(order[1])));
  ops.m_moveCount = 0;
  ops.m_failMove = {1};
  scanAll();
  EXPECT_EQ(m_desktop.m_notices.size(), 2u);
  EXPECT_EQ(watch::outbox().waiting(), 0u);
}

TEST_F(SendTest, ZipSourceThatCannotBeRestoredKeepsTheArchiveAndSaysWhere) {
  load({row(m_in + "*.txt", true, true)});
  for (const char* c : {"a.txt", "b.txt"}) put(c, std::string("content of ") + c);
  std::vector<std::string> order;
  for (const sys::DirEntry& o : watch::findFiles(m_in + "*.txt")) order.push_back(o.name);
  ASSERT_EQ(order.size(), 2u);
  const std::string first = order[0].substr(m_in.size());
  const std::string zip = m_sent + watch::replaceExtension(first, "zip");
  FailingOps ops;
  ops.m_failRemove = {2};
  // While the second cannot be deleted, a new file arrives under the first one's name: the first
  // cannot come back, and its only copy is the archive.
  ops.m_onOnFailedRemove = [&] { writeFile(order[0], "a newer file"); };

  scanAll();

  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_EQ(readFile(order[0]), "a newer file");
  EXPECT_EQ(readZip(zip)[first], "content of " + first);
  EXPECT_TRUE(exists(order[1]));
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_EQ(m_desktop.m_notices[0], "File " + order[1] +
                                        "\r\n\r\nProbably locked by an external program.\r\n\r\nFile " + order[0] +
                                        " -> " + zip + "\r\n\r\nClick here to close the window");
}

TEST_F(SendTest, MarkerThatCannotBeWrittenSendsNothing) {
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "plain");
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt", zip, true)}, "Mode=1\r\n");
    put("a.txt", "1");
    put("b.txt", "2");
    std::vector<std::string> order;
    for (const sys::DirEntry& o : watch::findFiles(m_in + "*.txt")) order.push_back(o.name);
    ASSERT_EQ(order.size(), 2u);
    {
      FailingOps ops;
      ops.m_failMarker = {2};
      scanAll();
    }
    // Neither record nor job folder (with a ZIP) stays behind.
    EXPECT_EQ(watch::outbox().waiting(), 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    EXPECT_FALSE(exists(order[0] + ".Postwarden"));
    EXPECT_FALSE(exists(order[1] + ".Postwarden"));
    ASSERT_EQ(m_desktop.m_notices.size(), 1u);
    EXPECT_EQ(m_desktop.m_notices[0].substr(0, 5 + order[1].size()), "File " + order[1]);
    m_desktop.closeNotices();
    m_desktop.m_notices.clear();

    // Writable again: both go out and are marked.
    scanAll();
    handOver();
    EXPECT_EQ(m_mail.m_mails.size(), 1u);
    EXPECT_TRUE(exists(order[1] + ".Postwarden"));
    m_mail.m_mails.clear();
  }
}

TEST_F(SendTest, MoveAcrossFileSystemsLeavesExactlyOneCopy) {
  TempDir other;
  const std::string shm = "/dev/shm/";
  if (!exists(shm) || ::access(shm.c_str(), W_OK) != 0) GTEST_SKIP() << "no second file system at /dev/shm";
  char bodyTemplate[] = "/dev/shm/pwtestXXXXXX";
  ASSERT_NE(::mkdtemp(bodyTemplate), nullptr);
  const std::string target = std::string(bodyTemplate) + "/a.txt";
  const std::string source = put("a.txt", std::string(100000, 'x'));
  age(source, 3600);
  struct stat stBefore;
  ::stat(source.c_str(), &stBefore);

  EXPECT_TRUE(watch::systemFileOps().move(source, target));
  EXPECT_FALSE(exists(source));
  EXPECT_EQ(readFile(target), std::string(100000, 'x'));
  struct stat stAfter;
  ::stat(target.c_str(), &stAfter);
  EXPECT_EQ(stAfter.st_mtim.tv_sec, stBefore.st_mtim.tv_sec);

  // A taken name is never replaced, across file systems or not.
  writeFile(source, "other");
  EXPECT_FALSE(watch::systemFileOps().move(source, target));
  EXPECT_FALSE(watch::systemFileOps().move(target, source));
  EXPECT_EQ(readFile(source), "other");
  EXPECT_EQ(readFile(target), std::string(100000, 'x'));

  // No temporary copy left behind: the folder is empty once the file is gone.
  ::unlink(target.c_str());
  EXPECT_EQ(::rmdir(bodyTemplate), 0);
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

std::string identityAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? file::identityOf(st) : "";
}

// The hand-overs of the outbox, recorded with the identity each attachment has at that moment.
struct HandOvers {
  std::vector<watch::OutboxRecord> recs;
  std::vector<std::vector<std::string>> idsThen;
  std::vector<std::string> firstContent;  // of the first attachment (a ZIP goes with its job)
  HandOvers() {
    watch::deliverHook = [this](const watch::OutboxRecord& o, mail::bDoneFn onDone) {
      recs.push_back(o);
      std::vector<std::string> a;
      for (const mail::AttachPair& p : o.files) a.push_back(identityAt(p.file));
      idsThen.push_back(a);
      firstContent.push_back(o.files.empty() ? "" : readFile(o.files[0].file));
      onDone({});
      return std::function<void()>();
    };
  }
  ~HandOvers() { watch::deliverHook = nullptr; }
};

TEST_F(SendTest, FileSwappedAfterTheScanIsLeftAloneAndTheRestGoes) {
  struct Way {
    const char* name;
    int mode;
    bool zip;
  };
  // What another user with write access to the folder puts under the name after the scan.
  const std::vector<std::string> swaps = {"link to a private file", "pipe", "other file"};
  for (const Way& way : {Way{"move", 0, false}, Way{"zip", 0, true}, Way{"mark", 1, false}, Way{"mark+zip", 1, true}}) {
    for (const std::string& swap : swaps) {
      SCOPED_TRACE(std::string(way.name) + ", " + swap);
      TempDir run;
      m_in = run.path() + "in/";
      ::mkdir(m_in.c_str(), 0755);
      const std::string privateValue = run.write("private", "SECRET");
      ::chmod(privateValue.c_str(), 0600);
      load({row(m_in + "*.txt", way.zip, true)}, "Mode=" + std::to_string(way.mode) + "\r\n");
      put("a.txt", "alpha");
      put("b.txt", "beta");
      const std::vector<sys::DirEntry> found = watch::findFiles(m_in + "*.txt");
      ASSERT_EQ(found.size(), 2u);
      const std::string b = m_in + "b.txt";
      // Made first and renamed over: a file made after the unlink could get the freed inode number.
      const std::string newValue = m_in + ".new";
      if (swap == "pipe") {
        ASSERT_EQ(::mkfifo(newValue.c_str(), 0644), 0);
      } else if (swap == "other file") {
        writeFile(newValue, "SECRET");
      } else {
        ASSERT_EQ(::symlink(privateValue.c_str(), newValue.c_str()), 0);
      }
      ASSERT_EQ(::rename(newValue.c_str(), b.c_str()), 0);
      HandOvers seen;
      m_desktop.m_notices.clear();
      m_desktop.closeNotices();

      watch::sendFiles(found, config::rows[0]);
      runUntil([&] { return !seen.recs.empty(); }, 1000);

      // The newcomer is left where it is, untouched and unmarked, and is named in a notice.
      struct stat st;
      ASSERT_EQ(::lstat(b.c_str(), &st), 0);
      EXPECT_EQ(S_ISLNK(st.st_mode), swap == "link to a private file");
      EXPECT_EQ(S_ISFIFO(st.st_mode), swap == "pipe");
      EXPECT_FALSE(exists(b + ".Postwarden"));
      EXPECT_EQ(readFile(privateValue), "SECRET");
      ASSERT_EQ(m_desktop.m_notices.size(), 1u);
      EXPECT_EQ(m_desktop.m_notices[0], "File " + b +
                                            "\r\nNot the file that was found: a link, a pipe or another file "
                                            "has its name.\r\n\r\nClick here to close the window");
      // The other file goes, alone; nothing of the newcomer is in the mail.
      ASSERT_EQ(seen.recs.size(), 1u);
      EXPECT_EQ(seen.recs[0].found, std::vector<std::string>{m_in + "a.txt"});
      ASSERT_EQ(seen.recs[0].files.size(), 1u);
      if (way.zip) {
        EXPECT_EQ(readZip(run.write("seen.zip", seen.firstContent[0])),
                  (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
      } else {
        EXPECT_EQ(seen.firstContent[0], "alpha");
      }
    }
  }
}

TEST_F(SendTest, EachAttachmentCarriesTheIdentityOfWhatIsMailed) {
  struct Way {
    const char* name;
    int mode;
    bool zip;
  };
  for (const Way& way : {Way{"move", 0, false}, Way{"zip", 0, true}, Way{"mark", 1, false}, Way{"mark+zip", 1, true}}) {
    SCOPED_TRACE(way.name);
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt", way.zip, true)}, "Mode=" + std::to_string(way.mode) + "\r\n");
    const std::string a = put("a.txt", "alpha");
    const std::string foundId = identityAt(a);
    HandOvers seen;

    scanAll();
    ASSERT_TRUE(runUntil([&] { return !seen.recs.empty(); }));

    const watch::OutboxRecord& o = seen.recs[0];
    ASSERT_EQ(o.files.size(), 1u);
    // The identity the mail will insist on is the one the attachment has when it is handed over.
    EXPECT_FALSE(o.files[0].identity.empty());
    EXPECT_EQ(o.files[0].identity, seen.idsThen[0][0]);
    // A move on one file system keeps the inode; a file left in place is the file found.
    if (!way.zip) {
      EXPECT_EQ(o.files[0].identity, foundId);
    }
    // Written down with the job, for a hand-over after a restart.
    EXPECT_NE(watch::Outbox::recordText(o).find("\nattachid=" + o.files[0].identity + "\n"), std::string::npos);
  }
}

// ---- names too long for an archive name or a marker ----

TEST_F(SendTest, LongNamesGetAShortenedArchiveNameOrOneNoticeWithoutAMarker) {
  // 250 bytes: room for the name, not for the name plus ".Postwarden".
  std::string longText;
  while (longText.size() < 244) longText += "\xC3\xA9";  // "é": a cut must not split one
  longText += ".txt";
  ASSERT_EQ(longText.size(), 248u);
  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "plain");
    TempDir run;
    m_in = run.path() + "in/";
    m_sent = run.path() + "sent/";
    ::mkdir(m_in.c_str(), 0755);
    ::mkdir(m_sent.c_str(), 0755);
    // Mode 0: taken archive names make the counter needed; the base gives way to it.
    load({row(m_in + "*.txt", zip)});
    writeFile(m_sent + longText, "");
    writeFile(m_sent + watch::replaceExtension(longText, "zip"), "");
    put(longText, "long");
    m_mail.m_mails.clear();
    m_desktop.m_notices.clear();
    scanAll();
    handOver();
    EXPECT_TRUE(m_desktop.m_notices.empty()) << m_desktop.m_notices[0];
    ASSERT_EQ(m_mail.m_mails.size(), 1u);
    const std::string archived = m_mail.m_mails[0].files[0].file;
    const std::string name = sys::fileNameOf(archived);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(zip ? "2.zip" : "2.txt")) << name;
    EXPECT_TRUE(QString::fromUtf8(name.c_str()).toUtf8().toStdString() == name) << "split character";
    if (!zip) {
      EXPECT_EQ(m_mail.m_mails[0].files[0].showName, longText);
    }
    EXPECT_FALSE(exists(m_in + longText));
  }

  // Mode 1: no marker can be named. One notice, however many ticks find it; the file stays as it
  // is and others still go.
  TempDir run;
  m_in = run.path();
  load({row(m_in + "*.txt")}, "Mode=1\r\n");
  put(longText, "long");
  put("short.txt", "short");
  m_mail.m_mails.clear();
  m_desktop.m_notices.clear();
  for (int tick = 0; tick < 3; ++tick) {
    scanAll();
    handOver();
    m_desktop.closeNotices();
  }
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_TRUE(
      m_desktop.m_notices[0].starts_with("File " + m_in + longText + "\r\nThe name is too long for a marker file"))
      << m_desktop.m_notices[0];
  EXPECT_EQ(readFile(m_in + longText), "long");
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].files[0].file, m_in + "short.txt");
}

// ---- notices that say why ----

TEST_F(SendTest, NoticeSaysLockedOnlyForALockAndTheSystemsReasonOtherwise) {
  const std::string locked = "Probably locked by an external program.";
  struct Case {
    int errorNumber;
    std::string reason;
  };
  const std::vector<Case> cases = {{EBUSY, locked},
                                   {ETXTBSY, locked},
                                   {EAGAIN, locked},
                                   {ENOSPC, "No space left on device."},
                                   {EROFS, "Read-only file system."},
                                   {EACCES, "Permission denied."}};
  load({row(m_in + "*.txt")});
  const std::string a = put("a.txt", "x");
  for (const Case& o : cases) {
    SCOPED_TRACE(o.reason);
    FailingOps ops;
    ops.errorNumber = o.errorNumber;
    ops.m_failMove = {1};
    m_desktop.closeNotices();
    m_desktop.m_notices.clear();
    scanAll();
    ASSERT_EQ(m_desktop.m_notices.size(), 1u);
    EXPECT_EQ(m_desktop.m_notices[0], "File " + a + "\r\n\r\n" + o.reason + "\r\n\r\nClick here to close the window");
  }
}

TEST_F(SendTest, RealFaultsAreNamedAsTheSystemNamesThem) {
  const auto noticeOf = [this](const std::string& file) {
    EXPECT_EQ(m_desktop.m_notices.size(), 1u);
    const std::string head = "File " + file + "\r\n\r\n";
    if (m_desktop.m_notices.empty() || !m_desktop.m_notices[0].starts_with(head)) return std::string("?");
    const std::string& c = m_desktop.m_notices[0];
    return c.substr(head.size(), c.find('\r', head.size()) - head.size());
  };
  // A full disk, as the size limit simulates it (to root too): the outbox record fits, the ZIP
  // (mode 0) and the marker (mode 1, a body stored with line breaks that the mail trims) do not. The kernel names that
  // limit "File too large".
  const std::string noiseText = noise(20000);
  for (const int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    TempDir run;
    m_in = run.path();
    config::WatchRow watchRow = row(m_in + "*.txt", mode == 0, true);
    if (mode == 1) {
      watchRow.body.clear();
      for (int i = 0; i < 250; ++i) watchRow.body += "[CR]";
      watchRow.body += "x";
    }
    load({watchRow}, "Mode=" + std::to_string(mode) + "\r\n");
    const std::string a = put("a.txt", noiseText);
    m_desktop.closeNotices();
    m_desktop.m_notices.clear();
    {
      FileSizeLimit full(1100);
      ASSERT_TRUE(full.active());
      scanAll();
    }
    EXPECT_EQ(noticeOf(a), "File too large.");
    EXPECT_EQ(readFile(a), noiseText);
    EXPECT_EQ(watch::outbox().waiting(), 0u);
  }

  // A lock another program holds on the file is a lock.
  TempDir run;
  m_in = run.path();
  load({row(m_in + "*.txt")});
  const std::string a = put("a.txt", "x");
  {
    const int fd = ::open(a.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    m_desktop.closeNotices();
    m_desktop.m_notices.clear();
    scanAll();
    EXPECT_EQ(noticeOf(a), "Probably locked by an external program.");
    EXPECT_TRUE(exists(a));
    ::close(fd);
  }
  scanAll();  // released: it goes
  handOver();
  EXPECT_FALSE(exists(a));
}

TEST_F(SendTest, FolderWithoutWritePermissionIsNamedSo) {
  // Root writes anyway (the failure itself is covered through the file operations seam above).
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  load({row(m_in + "*.txt")}, "Mode=1\r\n");
  const std::string b = put("b.txt", "x");
  ::chmod(m_in.c_str(), 0555);
  m_desktop.closeNotices();
  m_desktop.m_notices.clear();
  scanAll();
  ::chmod(m_in.c_str(), 0755);
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_EQ(m_desktop.m_notices[0], "File " + b + "\r\n\r\nPermission denied.\r\n\r\nClick here to close the window");
}

// ---- ZIP archives are as private as their files ----

TEST_F(SendTest, ZipGetsTheNarrowestModeOfItsFilesAndNoTemporaryFileOutlivesAFailure) {
  struct Case {
    int mode;
    mode_t a, b, zip;
  };
  for (const Case& o :
       {Case{0, 0600, 0600, 0600}, Case{1, 0600, 0600, 0600}, Case{0, 0640, 0644, 0640}, Case{1, 0644, 0604, 0604}}) {
    SCOPED_TRACE(std::to_string(o.mode) + " " + std::to_string(o.zip));
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt", true, true)}, "Mode=" + std::to_string(o.mode) + "\r\n");
    ::chmod(put("a.txt", "a").c_str(), o.a);
    ::chmod(put("b.txt", "b").c_str(), o.b);
    mode_t atHandOver = 0;
    std::string zip;
    watch::deliverHook = [&](const watch::OutboxRecord& rec, mail::bDoneFn onDone) {
      zip = rec.files[0].file;
      atHandOver = fileMode(zip);
      onDone({});
      return std::function<void()>();
    };
    scanAll();
    ASSERT_TRUE(runUntil([&] { return !zip.empty(); }));
    watch::deliverHook = nullptr;
    EXPECT_EQ(atHandOver, o.zip) << zip;
    if (o.mode == 0) {
      EXPECT_EQ(fileMode(zip), o.zip);
    }
  }

  // A ZIP that cannot be written leaves nothing: neither in the archive folder nor in the outbox.
  for (const int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    TempDir run;
    m_in = run.path() + "in/";
    m_sent = run.path() + "sent/";
    ::mkdir(m_in.c_str(), 0755);
    ::mkdir(m_sent.c_str(), 0755);
    load({row(m_in + "*.txt", true, true)}, "Mode=" + std::to_string(mode) + "\r\n");
    const std::string noiseText = noise(20000);
    put("a.txt", noiseText);
    {
      FileSizeLimit full(4000);
      scanAll();
    }
    EXPECT_EQ(watch::outbox().waiting(), 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(m_sent)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(readFile(m_in + "a.txt"), noiseText);
    EXPECT_EQ(m_desktop.m_notices.size(), 1u);
    m_desktop.closeNotices();
    m_desktop.m_notices.clear();
  }
}

}  // namespace
}  // namespace pw::test

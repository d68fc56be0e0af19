// The outbox: its records, the order and limits of the queue, retries and giving up, the mails that
// wait for the user, the recovery at start after a crash, the send log and the stop at the end.
// Time is moved with the test clock; the waits are long enough that no real timer fires meanwhile.

#include "WatchFixture.h"

#include "base/File.h"
#include "base/Text.h"

#include <deque>
#include <memory>
#include <stdexcept>

namespace pw::test {
namespace {

using watch::Outbox;
using watch::OutboxRecord;
using watch::scanAll;
using Delivery = mail::Delivery;

Delivery transient(const std::string& error) {
  return {Delivery::Result::Transient, error, ""};
}

Delivery permanent(const std::string& reason, const std::string& error) {
  return {Delivery::Result::Permanent, error, reason};
}

// Stands in for the mail dispatch: notes every hand-over with the test clock's time and reports the
// scripted results at once; without one left, the hand-over stays open until the test ends it.
class Deliverer {
 public:
  struct Call {
    OutboxRecord rec;
    int64_t atMs = 0;
    mail::bDoneFn onDone;
    std::shared_ptr<bool> cancelled;
  };
  std::vector<Call> m_calls;
  std::deque<Delivery> m_results;

  Deliverer() {
    watch::deliverHook = [this](const OutboxRecord& rec, mail::bDoneFn onDone) {
      auto cancelled = std::make_shared<bool>(false);
      m_calls.push_back({rec, clk::wallNs() / 1'000'000, onDone, cancelled});
      if (!m_results.empty()) {
        const Delivery result = m_results.front();
        m_results.pop_front();
        onDone(result);
      }
      return std::function<void()>([cancelled] { *cancelled = true; });
    };
  }
  ~Deliverer() { watch::deliverHook = nullptr; }

  std::vector<std::string> subjects() const {
    std::vector<std::string> a;
    for (const Call& o : m_calls) a.push_back(o.rec.subject);
    return a;
  }
};

// Lets the outbox settle what was reported (reports are settled from the event loop).
void settle() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

std::vector<std::string> lines(const std::string& c) {
  std::vector<std::string> a = text::split(c, '\n');
  if (a.back().empty()) a.pop_back();  // the end of the last line
  return a;
}

std::vector<std::string> fields(const std::string& line) {
  return text::split(line, '\t');
}

// What a crash does: the file operation of the chosen kind and call number never returns.
struct Crash : std::runtime_error {
  Crash() : std::runtime_error("killed") {}
};

class CrashingOps : public watch::FileOps {
 public:
  std::string m_kind;  // "move", "remove", "marker"
  int m_at = 0;
  int m_calls = 0;
  CrashingOps(std::string kindIn, int atIn) : m_kind(std::move(kindIn)), m_at(atIn) { watch::setFileOps(this); }
  ~CrashingOps() override { watch::setFileOps(nullptr); }

  bool move(const std::string& from, const std::string& to) override {
    crashAt("move");
    return watch::systemFileOps().move(from, to);
  }
  bool remove(const std::string& path) override {
    crashAt("remove");
    return watch::systemFileOps().remove(path);
  }
  bool writeMarker(const std::string& path, const std::string& content) override {
    crashAt("marker");
    return watch::systemFileOps().writeMarker(path, content);
  }

 private:
  void crashAt(const char* thisValue) {
    if (m_kind == thisValue && ++m_calls == m_at) throw Crash();
  }
};

class OutboxTest : public WatchFixture {
 protected:
  EnvGuard m_env;
  std::string m_log;

  void SetUp() override {
    WatchFixture::SetUp();
    m_env.set("XDG_DATA_HOME", m_dir.path() + "data");  // a Sent.log of this test's own
    m_log = sys::userDataDir() + "Sent.log";
  }

  // A committed job, as the send job leaves one.
  std::string queue(const std::string& name, bool show = false,
                    std::vector<mail::AddrPair> to = {{"Anna", "anna@example.org"}}) {
    Outbox& box = watch::outbox();
    OutboxRecord o = box.newRecord();
    o.row = m_in + "*.txt";
    o.subject = name;
    o.to = std::move(to);
    o.found = {m_in + name};
    o.placed = {m_sent + name};
    o.show = show;
    std::string error;
    EXPECT_TRUE(box.prepare(o, &error)) << error;
    box.commit(o);
    return o.id;
  }

  // The record of a job as it is on disk.
  OutboxRecord onDisk(const std::string& id) const {
    OutboxRecord o;
    EXPECT_TRUE(Outbox::parseRecord(readFile(m_outbox + id + ".job"), o)) << id;
    return o;
  }

  // The job as the running outbox has it (an empty record when there is none).
  static OutboxRecord job(const std::string& id) {
    for (const OutboxRecord& o : watch::outbox().list())
      if (o.id == id) return o;
    return {};
  }

  // The result column of each Sent.log line.
  std::vector<std::string> logResults() const {
    std::vector<std::string> a;
    for (const std::string& c : lines(readFile(m_log))) a.push_back(fields(c).back());
    return a;
  }

  // The program starts again on the same outbox folder.
  void restart() {
    watch::resetOutbox(m_outbox);
    watch::outbox().resume();
  }
};

TEST_F(OutboxTest, RecordKeepsEveryCharacterAndEveryValueOnItsLine) {
  OutboxRecord o;
  o.id = "0001700000000000-42-0001";
  o.state = "held";
  o.reason = watch::kReasonRefused;
  o.row = "/in/*.txt";
  o.subject = "Report 100%\r\nline\ttab %41";
  o.body = "a\nb\r\n%0A end\t";
  o.to = {{"Anna\tB", "anna@example.org"}, {"Bob", "CC:bob@example.org"}};
  o.files = {{"/sent/a\tb.txt", "a\tb.txt", "64769:1234"}, {"/sent/%25\n.txt", "%25\n.txt", ""}};
  o.show = true;
  o.release = true;
  o.messageId = "<0001700000000000-42-0001.ab@host.localdomain>";
  o.attempts = 3;
  o.created = 1700000000;
  o.firstFailureMs = 1700000001000;
  o.nextAttemptMs = 1700000002001;  // kept in whole seconds, rounded up: never early
  o.lastError = "421 busy\r\n";
  o.mode = 1;
  o.zipped = true;
  o.found = {"/in/a\tb.txt", "/in/c\r\n.txt"};
  o.placed = {"/in/a\tb.txt.Postwarden", ""};
  o.zip = "/outbox/x/a.zip";

  const std::string text = Outbox::recordText(o);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("\nsubject=Report 100%25%0D%0Aline%09tab %2541\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nto=Anna%09B\tanna@example.org\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nnext=1700000003\n"), std::string::npos) << text;
  for (const std::string& line : lines(text)) EXPECT_NE(line.find('='), std::string::npos) << line;

  OutboxRecord back;
  ASSERT_TRUE(Outbox::parseRecord(text, back));
  EXPECT_EQ(back.subject, o.subject);
  EXPECT_EQ(back.body, o.body);
  EXPECT_EQ(back.lastError, o.lastError);
  ASSERT_EQ(back.to.size(), 2u);
  EXPECT_EQ(back.to[0].name, "Anna\tB");
  EXPECT_EQ(back.to[0].email, "anna@example.org");
  EXPECT_EQ(back.to[1].email, "CC:bob@example.org");
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[0].file, "/sent/a\tb.txt");
  EXPECT_EQ(back.files[0].showName, "a\tb.txt");
  EXPECT_EQ(back.files[1].showName, "%25\n.txt");
  EXPECT_EQ(back.files[0].identity, "64769:1234");
  EXPECT_EQ(back.files[1].identity, "");
  EXPECT_EQ(back.found, o.found);
  EXPECT_EQ(back.placed, o.placed);
  EXPECT_EQ(back.nextAttemptMs, 1700000003000);
  EXPECT_EQ(back.firstFailureMs, 1700000001000);
  EXPECT_EQ(back.attempts, 3);
  EXPECT_TRUE(back.show && back.release && back.zipped);
  EXPECT_EQ(back.mode, 1);
  EXPECT_EQ(back.messageId, o.messageId);
  EXPECT_EQ(back.zip, o.zip);
  EXPECT_EQ(Outbox::recordText(back), text);

  // A record written before attachments carried their identity loads, each accepting any regular
  // file.
  std::string old;
  for (const std::string& line : lines(text))
    if (!line.starts_with("attachid=")) old += line + "\n";
  ASSERT_NE(old, text);
  ASSERT_TRUE(Outbox::parseRecord(old, back));
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[0].file, "/sent/a\tb.txt");
  EXPECT_EQ(back.files[0].identity, "");
}

TEST_F(OutboxTest, BrokenRecordIsLeftAloneAndReportedWhileLeftoversGo) {
  OutboxRecord good;
  good.id = "0000000000001-1-0001";
  good.state = "held";
  std::string otherVersion = Outbox::recordText(good);
  otherVersion.replace(0, otherVersion.find('\n'), "version=2");
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"garbage.job", "\x01\x02 not a record"},
      {"empty.job", ""},
      {"0000000000001-1-0001.job", otherVersion},              // written by a later version
      {"0000000000002-1-0001.job", Outbox::recordText(good)},  // its id names another file
  };
  ::mkdir(m_outbox.c_str(), 0700);
  for (const auto& [cName, cText] : broken) writeFile(m_outbox + cName, cText);
  ::mkdir((m_outbox + "garbage").c_str(), 0700);  // the folder of the broken record: its ZIP stays
  writeFile(m_outbox + "garbage/a.zip", "zip");
  ::mkdir((m_outbox + "0000000000009-1-0001").c_str(), 0700);  // a job whose record went
  writeFile(m_outbox + "0000000000009-1-0001/a.zip", "zip");
  writeFile(m_outbox + ".pw-Ab12Cd", "half a record");  // a record write cut short

  testing::internal::CaptureStderr();
  restart();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(watch::outbox().waiting(), 0u);
  for (const auto& [cName, cText] : broken) {
    EXPECT_EQ(readFile(m_outbox + cName), cText) << cName;
    EXPECT_NE(err.find(cName + ": unreadable record, left alone"), std::string::npos) << cName << "\n" << err;
  }
  EXPECT_EQ(readFile(m_outbox + "garbage/a.zip"), "zip");
  EXPECT_FALSE(exists(m_outbox + "0000000000009-1-0001"));
  EXPECT_FALSE(exists(m_outbox + ".pw-Ab12Cd"));
}

TEST_F(OutboxTest, JobsGoInCreationOrderAtMostMaxSessionsAtATimeAndDelayMsgApart) {
  struct Case {
    long maxSessions;
    std::vector<size_t> inFlight;  // hand-overs under way after each DelayMsg, none finishing
  };
  for (const Case& testCase : {Case{1, {1, 1, 1}}, Case{2, {1, 2, 2}}}) {
    SCOPED_TRACE(testCase.maxSessions);
    watch::resetOutbox(m_dir.path() + "outbox" + std::to_string(testCase.maxSessions) + "/");
    load({row(m_in + "*.txt")}, "MaxSessions=" + std::to_string(testCase.maxSessions) + "\r\nDelayMsg=30\r\n");
    Deliverer deliver;
    for (const char* c : {"a", "b", "c", "d"}) queue(c);
    settle();
    for (size_t i = 0; i < testCase.inFlight.size(); ++i) {
      EXPECT_EQ(deliver.m_calls.size(), testCase.inFlight[i]) << "after gap " << i;
      // Real time runs on as well: the margin before the end of the gap is generous.
      clk::advance(29'500);
      watch::outbox().poll();
      settle();
      EXPECT_EQ(deliver.m_calls.size(), testCase.inFlight[i]) << "before gap " << i + 1 << " is over";
      clk::advance(500);
      watch::outbox().poll();
      settle();
    }
    // A session comes free: the next job goes at once, the gap being over.
    const size_t before = deliver.m_calls.size();
    deliver.m_calls[0].onDone({});
    settle();
    EXPECT_EQ(deliver.m_calls.size(), before + 1);
    for (size_t i = 1; i < deliver.m_calls.size(); ++i) {
      EXPECT_GE(deliver.m_calls[i].atMs - deliver.m_calls[i - 1].atMs, 30'000) << i;
      deliver.m_calls[i].onDone({});
      settle();
    }
    while (deliver.m_calls.size() < 4) {
      const size_t n = deliver.m_calls.size();
      clk::advance(30'000);
      watch::outbox().poll();
      settle();
      ASSERT_EQ(deliver.m_calls.size(), n + 1);
      deliver.m_calls.back().onDone({});
      settle();
    }
    EXPECT_EQ(deliver.subjects(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(watch::outbox().waiting(), 0u);
    EXPECT_EQ(logResults(), std::vector<std::string>(4, "sent"));
    ::unlink(m_log.c_str());
  }
}

TEST_F(OutboxTest, TransientFailureIsRetriedOnTheScheduleThenGivenUpWithOneNoticeEach) {
  // Waits of 1, 2, 2, ... minutes; given up once six minutes have passed since the first failure.
  load({row(m_in + "*.txt")}, "RetryMinutes=1,2\r\nRetryHours=0.1\r\n");
  Deliverer deliver;
  deliver.m_results.assign(5, transient("421 try later"));
  const std::string id = queue("a");
  settle();
  ASSERT_EQ(deliver.m_calls.size(), 1u);
  EXPECT_EQ(job(id).state, "queued");
  EXPECT_EQ(job(id).attempts, 1);
  EXPECT_EQ(onDisk(id).lastError, "421 try later");
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_NE(m_desktop.m_notices[0].find("421 try later"), std::string::npos) << m_desktop.m_notices[0];
  EXPECT_NE(m_desktop.m_notices[0].find("Next try at"), std::string::npos) << m_desktop.m_notices[0];

  for (const int64_t waitMs : {60'000, 120'000, 120'000, 120'000}) {
    SCOPED_TRACE(waitMs);
    const size_t calls = deliver.m_calls.size();
    clk::advance(waitMs - 500);  // real time runs on as well: a generous margin
    watch::outbox().poll();
    settle();
    EXPECT_EQ(deliver.m_calls.size(), calls);
    clk::advance(500);
    watch::outbox().poll();
    settle();
    ASSERT_EQ(deliver.m_calls.size(), calls + 1);
    EXPECT_GE(deliver.m_calls[calls].atMs - deliver.m_calls[calls - 1].atMs, waitMs);  // never early
    EXPECT_EQ(deliver.m_calls.back().rec.messageId, deliver.m_calls[0].rec.messageId);
  }
  // 420 s after the first failure: given up. One notice for it, shown once the first has gone.
  EXPECT_EQ(m_desktop.m_notices.size(), 1u);
  m_desktop.closeNotices();
  ASSERT_EQ(m_desktop.m_notices.size(), 2u);
  EXPECT_NE(m_desktop.m_notices[1].find("Given up"), std::string::npos) << m_desktop.m_notices[1];
  const OutboxRecord failed = onDisk(id);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.reason, "retries given up");
  EXPECT_EQ(failed.attempts, 5);
  EXPECT_EQ(logResults(), std::vector<std::string>{"given up: 421 try later"});
  EXPECT_NE(Outbox::describe(watch::outbox().list()).find("failed (retries given up)"), std::string::npos);

  // Never again by itself; the user's SendNow lets it go.
  clk::advance(24LL * 3600 * 1000);
  watch::outbox().poll();
  settle();
  EXPECT_EQ(deliver.m_calls.size(), 5u);
  deliver.m_results = {Delivery{}};
  watch::outbox().sendNow();
  settle();
  ASSERT_EQ(deliver.m_calls.size(), 6u);
  EXPECT_EQ(deliver.m_calls.back().rec.messageId, deliver.m_calls[0].rec.messageId);
  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_FALSE(exists(m_outbox + id + ".job"));
  EXPECT_EQ(logResults(), (std::vector<std::string>{"given up: 421 try later", "sent"}));
  EXPECT_EQ(m_desktop.m_notices.size(), 2u);
}

TEST_F(OutboxTest, WhatCannotGoWithoutTheUserWaitsAndGoesWhenReleased) {
  load({row(m_in + "*.txt")});
  Deliverer deliver;
  deliver.m_results = {permanent("", "550 no such user"), permanent(watch::kReasonNoMethod, "MAPI E-Mail error -1")};
  struct Case {
    std::string name;
    bool show;
    std::vector<mail::AddrPair> to;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused", false, {{"Anna", "anna@example.org"}}, "refused"},
      {"nomethod", false, {{"Anna", "anna@example.org"}}, "no mail method available"},
      {"shown", true, {{"Anna", "anna@example.org"}}, "to be shown before sending"},
      {"nobody", false, {}, "no recipients"},
  };
  std::vector<std::string> ids;
  for (const Case& o : cases) ids.push_back(queue(o.name, o.show, o.to));
  ASSERT_TRUE(runUntil([] { return jobsIn("held") == 4; }));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(onDisk(ids[i]).state, "held") << cases[i].name;
    EXPECT_EQ(onDisk(ids[i]).reason, cases[i].reason) << cases[i].name;
  }
  EXPECT_EQ(deliver.subjects(), (std::vector<std::string>{"refused", "nomethod"}));
  EXPECT_EQ(logResults(), (std::vector<std::string>{"waiting for the user: refused: 550 no such user",
                                                    "waiting for the user: no mail method available: MAPI "
                                                    "E-Mail error -1"}));
  // No retry of their own, however long.
  clk::advance(100LL * 3600 * 1000);
  watch::outbox().poll();
  runUntil([] { return false; }, 50);
  EXPECT_EQ(deliver.m_calls.size(), 2u);

  // "sendnow" with no copy running marks them to go at the next start; the one to be shown goes
  // unseen; the one without recipients has nowhere to go.
  watch::outbox().stop();
  EXPECT_EQ(Outbox::releaseFolder(m_outbox), 3u);
  deliver.m_results.assign(3, Delivery{});
  restart();
  ASSERT_TRUE(runUntil([&] { return deliver.m_calls.size() == 5 && watch::outbox().waiting() == 1; }));
  EXPECT_EQ(deliver.subjects(), (std::vector<std::string>{"refused", "nomethod", "refused", "nomethod", "shown"}));
  EXPECT_TRUE(deliver.m_calls.back().rec.release);
  ASSERT_EQ(watch::outbox().waiting(), 1u);
  EXPECT_EQ(watch::outbox().list()[0].id, ids[3]);
  EXPECT_EQ(logResults().back(), "sent");
}

TEST_F(OutboxTest, HandOverThroughTheDispatchKeepsTheMessageIdAcrossAttempts) {
  load({row(m_in + "*.txt")}, "EMailClient=SMTP|Me <me@example.org>|mail.example.org|25|.F.|||.F.\r\n");
  const std::string id = queue("a");
  const std::string messageId = onDisk(id).messageId;
  EXPECT_TRUE(messageId.starts_with("<" + id + ".") && messageId.ends_with(".localdomain>")) << messageId;
  ASSERT_TRUE(runUntil([&] { return m_mail.m_mails.size() == 1; }));
  EXPECT_EQ(m_mail.m_mails[0].job.messageId, messageId);
  EXPECT_EQ(m_mail.m_mails[0].job.to, std::vector<std::string>{"Anna <anna@example.org>"});

  m_mail.m_done[0](transient("connection refused"));
  settle();
  clk::advance(60'000);
  watch::outbox().poll();
  ASSERT_TRUE(runUntil([&] { return m_mail.m_mails.size() == 2; }));
  EXPECT_EQ(m_mail.m_mails[1].job.messageId, messageId);
  m_mail.m_done[1]({});
  settle();
  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
}

TEST_F(OutboxTest, ResumeUndoesAJobCutShortWhileItsFilesWereBeingMovedOrMarked) {
  struct Case {
    const char* name;
    int mode;
    bool zip;
    const char* kind;  // the operation the program died in: the second of its kind
  };
  for (const Case& o : {Case{"move", 0, false, "move"}, Case{"zip", 0, true, "remove"},
                        Case{"marker", 1, false, "marker"}, Case{"marker with zip", 1, true, "marker"}}) {
    SCOPED_TRACE(o.name);
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt", o.zip, true)}, "Mode=" + std::to_string(o.mode) + "\r\n");
    put("a.txt", "alpha");
    put("b.txt", "beta");
    const std::vector<sys::DirEntry> found = watch::findFiles(m_in + "*.txt");
    ASSERT_EQ(found.size(), 2u);
    const std::string first = found[0].name;
    {
      CrashingOps ops(o.kind, 2);
      EXPECT_THROW(watch::sendFiles(found, config::rows[0]), Crash);
    }
    // Half done: the record says "prepared", the first file is already out of the way.
    ASSERT_EQ(watch::outbox().waiting(), 0u);
    const std::vector<OutboxRecord> onDisk = Outbox::readFolder(m_outbox);
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk[0].state, "prepared");
    EXPECT_TRUE(o.mode == 1 ? exists(first + ".Postwarden") : !exists(first));

    restart();

    EXPECT_EQ(watch::outbox().waiting(), 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    EXPECT_EQ(readFile(m_in + "a.txt"), "alpha");
    EXPECT_EQ(readFile(m_in + "b.txt"), "beta");
    EXPECT_FALSE(exists(m_in + "a.txt.Postwarden"));
    EXPECT_FALSE(exists(m_in + "b.txt.Postwarden"));
    EXPECT_EQ(sys::listFiles(m_sent + "*").size(), 0u);
    // The scan finds both again, and they go in one mail.
    clk::advance(3000);  // files put back from a ZIP are new files
    m_mail.m_mails.clear();
    scanAll();
    handOver();
    ASSERT_EQ(m_mail.m_mails.size(), 1u);
    EXPECT_EQ(m_mail.m_mails[0].files.size(), o.zip ? 1u : 2u);
    for (const sys::DirEntry& e : sys::listFiles(m_sent + "*", "", false, true)) ::unlink(e.name.c_str());
  }
}

// A file the undo cannot put back (a new file took its name meanwhile) must not vanish with the
// dropped record: the job stays, held, with just that file and where it lies.
TEST_F(OutboxTest, ResumeKeepsAJobWhoseFileCannotGoBack) {
  load({row(m_in + "*.txt", false, true)}, "Mode=0\r\n");
  put("a.txt", "alpha");
  put("b.txt", "beta");
  const std::vector<sys::DirEntry> found = watch::findFiles(m_in + "*.txt");
  ASSERT_EQ(found.size(), 2u);
  {
    CrashingOps ops("move", 2);
    EXPECT_THROW(watch::sendFiles(found, config::rows[0]), Crash);
  }
  const std::string moved = found[0].name;
  ASSERT_FALSE(exists(moved));
  put(sys::fileNameOf(moved), "a newer file under the same name");

  restart();

  const std::vector<OutboxRecord> jobs = watch::outbox().list();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].state, "held");
  EXPECT_EQ(jobs[0].reason, watch::kReasonInterrupted);
  ASSERT_EQ(jobs[0].files.size(), 1u);
  EXPECT_EQ(readFile(jobs[0].files[0].file), readFile(m_sent + sys::fileNameOf(moved)));
  EXPECT_NE(jobs[0].lastError.find(moved), std::string::npos);
  EXPECT_EQ(onDisk(jobs[0].id).state, "held");
  EXPECT_EQ(readFile(moved), "a newer file under the same name");
}

TEST_F(OutboxTest, ResumeSendsAJobWhoseFilesWereAllMovedOrMarked) {
  struct Case {
    const char* name;
    int mode;
    bool zip;
    const char* state;  // as the record was left
  };
  for (const Case& o :
       {Case{"move", 0, false, "prepared"}, Case{"zip", 0, true, "prepared"}, Case{"marker", 1, false, "prepared"},
        Case{"marker with zip", 1, true, "prepared"}, Case{"committed", 0, false, "queued"}}) {
    SCOPED_TRACE(o.name);
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt", o.zip, true)}, "Mode=" + std::to_string(o.mode) + "\r\n");
    put("a.txt", "alpha");
    put("b.txt", "beta");
    // The program dies once the files are done, before the hand-over.
    watch::outbox().stop();
    scanAll();
    std::vector<OutboxRecord> onDisk = Outbox::readFolder(m_outbox);
    ASSERT_EQ(onDisk.size(), 1u);
    onDisk[0].state = o.state;
    writeFile(m_outbox + onDisk[0].id + ".job", Outbox::recordText(onDisk[0]));
    std::vector<bool> there;  // whether each attachment exists at the hand-over
    m_mail.m_onDuringSend = [&] {
      for (const mail::AttachPair& a : onDisk[0].files) there.push_back(exists(a.file));
    };
    m_mail.m_mails.clear();

    restart();
    handOver();

    ASSERT_EQ(m_mail.m_mails.size(), 1u);
    EXPECT_EQ(there, std::vector<bool>(o.zip ? 1 : 2, true));
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    EXPECT_EQ(exists(m_in + "a.txt"), o.mode == 1);
    EXPECT_EQ(exists(m_in + "a.txt.Postwarden"), o.mode == 1);
    m_mail.m_onDuringSend = nullptr;
    for (const sys::DirEntry& e : sys::listFiles(m_sent + "*", "", false, true)) ::unlink(e.name.c_str());
  }
}

TEST_F(OutboxTest, SentLogHasOneLinePerHandOverAndIsRotatedPastOneMebibyte) {
  load({row(m_in + "*.txt")});
  const std::string old = std::string(1024 * 1024, 'x') + "\n";
  writeFile(m_log, old);
  Deliverer deliver;
  deliver.m_results = {Delivery{}};
  Outbox& box = watch::outbox();
  OutboxRecord o = box.newRecord();
  o.row = m_in + "*.txt";
  o.to = {{"Anna", "anna@example.org"}, {"Bob", "CC:bob@example.org"}};
  o.found = {m_in + "a\tb.txt", m_in + "c\nd.txt"};  // names a log line must not break on
  ASSERT_TRUE(box.prepare(o, nullptr));
  box.commit(o);
  settle();

  EXPECT_EQ(readFile(m_log + ".1"), old);
  const std::vector<std::string> logLines = lines(readFile(m_log));
  ASSERT_EQ(logLines.size(), 1u);
  const std::vector<std::string> fieldList = fields(logLines[0]);
  ASSERT_EQ(fieldList.size(), 6u) << logLines[0];
  EXPECT_EQ(fieldList[1], m_in + "*.txt");
  EXPECT_EQ(fieldList[2], m_in + "a b.txt, " + m_in + "c d.txt");
  EXPECT_EQ(fieldList[3], "anna@example.org, CC:bob@example.org");
  EXPECT_EQ(fieldList[4], o.messageId);
  EXPECT_EQ(fieldList[5], "sent");
  EXPECT_EQ(fileMode(m_log), 0600u);
}

TEST_F(OutboxTest, StopCancelsHandOversUnderWayAndTheirRecordsStay) {
  load({row(m_in + "*.txt")}, "MaxSessions=2\r\n");
  Deliverer deliver;
  const std::string a = queue("a");
  const std::string b = queue("b");
  ASSERT_TRUE(runUntil([&] { return deliver.m_calls.size() == 2; }));
  const std::string c = queue("c");  // no session free

  // A reported its end, not yet settled, when the program ends: accepted by the server, it must
  // not go again at the next start.
  deliver.m_calls[0].onDone({});
  watch::outbox().stop();

  EXPECT_FALSE(*deliver.m_calls[0].cancelled);
  EXPECT_TRUE(*deliver.m_calls[1].cancelled);
  EXPECT_FALSE(exists(m_outbox + a + ".job"));
  EXPECT_EQ(logResults(), std::vector<std::string>{"sent"});
  EXPECT_EQ(onDisk(b).state, "queued");
  EXPECT_EQ(onDisk(c).state, "queued");
  // Stopped: a late report changes nothing, and nothing else goes.
  deliver.m_calls[1].onDone({});
  watch::outbox().poll();
  runUntil([] { return false; }, 50);
  EXPECT_EQ(deliver.m_calls.size(), 2u);
  EXPECT_TRUE(exists(m_outbox + b + ".job"));

  // The next start sends the two that stayed, B with the Message-Id it had.
  const mail::bDoneFn onStaleB = deliver.m_calls[1].onDone;
  restart();
  onStaleB({});  // a report from the previous outbox reaches nobody
  ASSERT_TRUE(runUntil([&] { return deliver.m_calls.size() == 4; }));
  EXPECT_EQ(deliver.subjects(), (std::vector<std::string>{"a", "b", "b", "c"}));
  EXPECT_EQ(deliver.m_calls[2].rec.messageId, deliver.m_calls[1].rec.messageId);
  EXPECT_EQ(watch::outbox().waiting(), 2u);
}

TEST_F(OutboxTest, AttachmentThatIsNoLongerTheFileFoundIsHeldNeverSent) {
  // A mode-1 job waits for a retry; meanwhile a link to a private file, a pipe or another file
  // takes its name.
  for (const std::string swap : {"link", "pipe", "other file"}) {
    SCOPED_TRACE(swap);
    m_outbox = m_dir.path() + "outbox-" + swap + "/";
    watch::resetOutbox(m_outbox);
    const std::string file = m_in + "a.txt";
    writeFile(file, "alpha");
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    Deliverer deliver;
    deliver.m_results = {transient("421 later")};
    Outbox& box = watch::outbox();
    OutboxRecord o = box.newRecord();
    o.subject = "a";
    o.to = {{"Anna", "anna@example.org"}};
    o.files = {{file, "a.txt", file::identityOf(st)}};
    o.mode = 1;
    o.found = {file};
    o.placed = {file + ".Postwarden"};
    std::string error;
    ASSERT_TRUE(box.prepare(o, &error)) << error;
    box.commit(o);
    settle();
    ASSERT_EQ(deliver.m_calls.size(), 1u);

    const std::string newValue = m_in + ".new";
    if (swap == "link") {
      writeFile(m_in + "private", "SECRET");
      ASSERT_EQ(::symlink((m_in + "private").c_str(), newValue.c_str()), 0);
    } else if (swap == "pipe") {
      ASSERT_EQ(::mkfifo(newValue.c_str(), 0600), 0);
    } else {
      writeFile(newValue, "SECRET");
    }
    ASSERT_EQ(::rename(newValue.c_str(), file.c_str()), 0);
    m_desktop.closeNotices();  // the notice of the first failure
    m_desktop.m_notices.clear();
    clk::advance(3'600'000);
    watch::outbox().poll();
    settle();

    EXPECT_EQ(deliver.m_calls.size(), 1u);  // not handed over again
    ASSERT_EQ(m_desktop.m_notices.size(), 1u);
    if (swap == "other file") {
      // Renamed over (a scanner's next scan): the file of the mail is gone for good. The mail is
      // dismissed, said plainly; the new file is found anew (its marker is not this one's).
      EXPECT_EQ(watch::outbox().waiting(), 0u);
      EXPECT_FALSE(exists(m_outbox + o.id + ".job"));
      EXPECT_NE(m_desktop.m_notices[0].find(file + " was replaced by another file"), std::string::npos)
          << m_desktop.m_notices[0];
      EXPECT_NE(m_desktop.m_notices[0].find("dismissed"), std::string::npos) << m_desktop.m_notices[0];
      ASSERT_FALSE(logResults().empty());
      EXPECT_TRUE(logResults().back().starts_with("dismissed: attachment replaced: ")) << logResults().back();
    } else {
      const OutboxRecord held = job(o.id);
      EXPECT_EQ(held.state, "held");
      EXPECT_EQ(held.reason, watch::kReasonReplaced);
      EXPECT_EQ(onDisk(o.id).reason, watch::kReasonReplaced);
      EXPECT_NE(m_desktop.m_notices[0].find(file + ": not the file that was found"), std::string::npos)
          << m_desktop.m_notices[0];
    }
    ::unlink(file.c_str());
    ::unlink(m_log.c_str());
    m_desktop.closeNotices();
    clk::reset();
  }
}

TEST_F(OutboxTest, RecordCutShortAnywhereIsNeverUsed) {
  OutboxRecord o = watch::outbox().newRecord();
  o.state = "queued";
  o.subject = "a";
  o.to = {{"Anna", "anna@example.org"}};
  o.files = {{m_sent + "a.txt", "a.txt", "1:2"}};
  o.found = {m_in + "a.txt"};
  o.placed = {m_sent + "a.txt"};
  const std::string text = Outbox::recordText(o);
  ASSERT_TRUE(text.ends_with("\nend=\n"));
  const size_t oldEnd = text.size() - std::string("end=\n").size();
  OutboxRecord back;
  for (size_t n = 0; n < text.size(); ++n) {
    // Written before records had their end line, a record ends with its ziparchive line: whole.
    EXPECT_EQ(Outbox::parseRecord(text.substr(0, n), back), n == oldEnd) << "cut at " << n;
  }
  ASSERT_TRUE(Outbox::parseRecord(text, back));
  EXPECT_EQ(back.messageId, o.messageId);

  // At start it is left alone, never sent as a mail without its files or Message-Id.
  ::mkdir(m_outbox.c_str(), 0700);
  const std::string cut = text.substr(0, text.find("\nattach=") + 1);
  writeFile(m_outbox + o.id + ".job", cut);
  Deliverer deliver;
  testing::internal::CaptureStderr();
  restart();
  const std::string err = testing::internal::GetCapturedStderr();
  settle();
  EXPECT_TRUE(deliver.m_calls.empty());
  EXPECT_EQ(readFile(m_outbox + o.id + ".job"), cut);
  EXPECT_NE(err.find(o.id + ".job: unreadable record, left alone"), std::string::npos) << err;
}

// A machine suspended over a weekend wakes with its wall clock days later, and the network is not
// up yet; a clock set back a day must not stall the retries a day. The window (RetryHours) is
// counted in the waits of the schedule, and a job is due when either clock says so.
TEST_F(OutboxTest, ClockJumpsNeitherEndTheRetryWindowNorStallIt) {
  load({row(m_in + "*.txt")}, "RetryMinutes=1\r\nRetryHours=0.05\r\n");  // waits of 1 minute, 3 in all
  Deliverer deliver;
  deliver.m_results.assign(4, transient("connection refused"));
  const std::string id = queue("a");
  settle();
  ASSERT_EQ(deliver.m_calls.size(), 1u);

  // Forward 100 hours: tried at once (past the DelayMsg gap), and not given up after one minute of
  // trying.
  clk::advance(1000);
  clk::jumpWall(100LL * 3600 * 1000);
  watch::outbox().poll();
  settle();
  ASSERT_EQ(deliver.m_calls.size(), 2u);
  EXPECT_EQ(job(id).state, "queued");

  // Back a day: the next attempt is a day ahead on the wall clock, a minute on the monotonic one.
  clk::jumpWall(-24LL * 3600 * 1000);
  clk::advance(59'000);
  watch::outbox().poll();
  settle();
  EXPECT_EQ(deliver.m_calls.size(), 2u);  // never early
  clk::advance(1000);
  watch::outbox().poll();
  settle();
  ASSERT_EQ(deliver.m_calls.size(), 3u);
  EXPECT_EQ(job(id).state, "queued");

  // Three minutes of waits tried: the fourth failure gives up.
  clk::advance(60'000);
  watch::outbox().poll();
  settle();
  ASSERT_EQ(deliver.m_calls.size(), 4u);
  EXPECT_EQ(job(id).state, "failed");
  EXPECT_EQ(onDisk(id).triedMs, 180'000);
  EXPECT_EQ(job(id).attempts, 4);
}

// What the outbox leaves when the server took a mail but the folder would not let its record go.
TEST_F(OutboxTest, RecordMarkedSentIsNeverSentAgainAndGoesAtTheNextStart) {
  load({row(m_in + "*.txt")});
  Deliverer deliver;
  OutboxRecord o = watch::outbox().newRecord();
  o.state = "sent";
  o.subject = "a";
  o.to = {{"Anna", "anna@example.org"}};
  ::mkdir(m_outbox.c_str(), 0700);
  writeFile(m_outbox + o.id + ".job", Outbox::recordText(o));
  EXPECT_EQ(Outbox::describe(Outbox::readFolder(m_outbox)), "No mail is waiting.\n");
  EXPECT_EQ(Outbox::releaseFolder(m_outbox), 0u);
  restart();
  settle();
  EXPECT_TRUE(deliver.m_calls.empty());
  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_FALSE(exists(m_outbox + o.id + ".job"));
}

TEST_F(OutboxTest, FarFutureNextAttemptIsBroughtForwardAndSaid) {
  load({row(m_in + "*.txt")}, "RetryMinutes=1,5\r\n");
  Deliverer deliver;
  OutboxRecord o = watch::outbox().newRecord();
  o.state = "queued";
  o.subject = "a";
  o.to = {{"Anna", "anna@example.org"}};
  o.attempts = 1;
  o.nextAttemptMs = clk::wallNs() / 1'000'000 + 10LL * 365 * 24 * 3600 * 1000;  // ten years
  ::mkdir(m_outbox.c_str(), 0700);
  writeFile(m_outbox + o.id + ".job", Outbox::recordText(o));
  testing::internal::CaptureStderr();
  restart();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(o.id + ": next attempt at"), std::string::npos) << err;
  EXPECT_NE(err.find("beyond the retry schedule"), std::string::npos) << err;
  EXPECT_LE(onDisk(o.id).nextAttemptMs, clk::wallNs() / 1'000'000 + 300'000 + 1000);
  settle();
  EXPECT_TRUE(deliver.m_calls.empty());
  clk::advance(300'000);  // the longest wait of the schedule
  watch::outbox().poll();
  settle();
  EXPECT_EQ(deliver.m_calls.size(), 1u);
}

// A large outbox at start (as after a long outage): every record comes back, in creation order,
// and none goes before its time. "sendnow" returns before the records are rewritten; each record
// is rewritten before its own hand-over, and the stop writes whatever is left, so a release
// survives the end of the program.
TEST_F(OutboxTest, ManyWaitingRecordsResumeInOrderAndSendNowReleasesEachOnce) {
  load({row(m_in + "*.txt")}, "DelayMsg=0.001\r\n");  // 0 reads as unset
  constexpr int kRecords = 300;
  const auto makeRecords = [&] {
    std::vector<std::string> ids;
    ::mkdir(m_outbox.c_str(), 0700);
    for (int i = 0; i < kRecords; ++i) {
      OutboxRecord o = watch::outbox().newRecord();
      o.state = "queued";
      o.subject = "scan " + std::to_string(i);
      o.to = {{"Anna", "anna@example.org"}};
      o.attempts = 2;
      o.firstFailureMs = clk::wallNs() / 1'000'000;
      o.nextAttemptMs = o.firstFailureMs + 60'000;
      writeFile(m_outbox + o.id + ".job", Outbox::recordText(o));
      ids.push_back(o.id);
    }
    return ids;
  };
  {
    Deliverer deliver;
    const std::vector<std::string> ids = makeRecords();
    restart();
    settle();
    EXPECT_TRUE(deliver.m_calls.empty());
    std::vector<std::string> listed;
    for (const OutboxRecord& o : watch::outbox().list()) listed.push_back(o.id);
    EXPECT_EQ(listed, ids);

    deliver.m_results.assign(kRecords, Delivery{});
    watch::outbox().sendNow();
    ASSERT_TRUE(runUntil([&] { return watch::outbox().waiting() == 0; }, 20000)) << deliver.m_calls.size();
    ASSERT_EQ(deliver.m_calls.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_EQ(deliver.m_calls[i].rec.id, ids[i]);
      EXPECT_TRUE(deliver.m_calls[i].rec.release);
    }
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
  }
  {
    // The first hand-over stays open; the program ends at once.
    Deliverer deliver;
    const std::vector<std::string> ids = makeRecords();
    restart();
    watch::outbox().sendNow();
    watch::outbox().stop();
    ASSERT_EQ(deliver.m_calls.size(), 1u);
    for (const std::string& id : ids) {
      const OutboxRecord o = onDisk(id);
      EXPECT_TRUE(o.release && o.state == "queued" && o.nextAttemptMs == 0) << id;
    }
  }
}

TEST_F(OutboxTest, OneNoticeCountsTheMailsOfABurstThatFails) {
  load({row(m_in + "*.txt")}, "MaxSessions=1\r\n");
  Deliverer deliver;
  deliver.m_results.assign(3, transient("connection refused"));
  queue("a");
  queue("b");
  queue("c");
  ASSERT_TRUE(runUntil([&] { return deliver.m_calls.size() == 3; }, 10'000));
  settle();
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  const std::string& c = m_desktop.m_notices[0];
  EXPECT_NE(c.find("3 mails"), std::string::npos) << c;
  EXPECT_NE(c.find("connection refused"), std::string::npos) << c;
  m_desktop.closeNotices();
  settle();
  EXPECT_EQ(m_desktop.m_notices.size(), 1u);  // nothing left over to tell
}

TEST_F(OutboxTest, SentLogLinesWaitForSpaceAndTheFailureIsSaidOnce) {
  load({row(m_in + "*.txt")});
  const std::string old(4000, 'x');
  writeFile(m_log, old + "\n");
  Deliverer deliver;
  deliver.m_results.assign(2, Delivery{});
  std::vector<std::string> ids;
  testing::internal::CaptureStderr();
  {
    FileSizeLimit full(4096);  // Sent.log cannot grow; the records (smaller) can be written
    ASSERT_TRUE(full.active());
    ids.push_back(queue("a"));
    ids.push_back(queue("b"));
    EXPECT_TRUE(runUntil([] { return watch::outbox().waiting() == 0; }, 10'000));  // sent, never to be sent again
    EXPECT_EQ(readFile(m_log), old + "\n");                                        // no half line
  }
  const std::string err = testing::internal::GetCapturedStderr();
  size_t said = 0;
  for (size_t n = err.find("Sent.log cannot be written"); n != std::string::npos;
       n = err.find("Sent.log cannot be written", n + 1))
    ++said;
  EXPECT_EQ(said, 1u) << err;
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  EXPECT_NE(m_desktop.m_notices[0].find("Sent.log cannot be written"), std::string::npos);

  // Space again: the next tick writes both lines, in order.
  watch::outbox().poll();
  const std::vector<std::string> logLines = lines(readFile(m_log));
  ASSERT_EQ(logLines.size(), 3u);
  EXPECT_EQ(fields(logLines[1])[2], m_in + "a");
  EXPECT_EQ(fields(logLines[2])[5], "sent");
}

// A record is trusted with the files the send job put where it puts them, and nothing else: a
// record planted in the outbox (or edited) naming a private file never mails, moves nor deletes it.
TEST_F(OutboxTest, PlantedRecordNamingAFileElsewhereIsRefusedAndSetAside) {
  load({row(m_in + "*.txt")}, "Mode=0\r\n");
  const std::string ssh = m_dir.path() + "home/.ssh/";
  std::filesystem::create_directories(ssh);
  const std::string key = ssh + "id_rsa";
  writeFile(key, "PRIVATE KEY");
  writeFile(m_sent + "a.txt", "archived");
  struct Case {
    const char* name;
    std::function<void(OutboxRecord&)> onPlant;
    const char* why;  // in the notice
  };
  const std::vector<Case> cases = {
      {"archived attachment elsewhere",
       [&](OutboxRecord& o) {
         o.files = {{key, "id_rsa", ""}};
       },
       "the attachment "},
      {"through .. out of the archive",
       [&](OutboxRecord& o) {
         o.files = {{m_sent + "x/../../home/.ssh/id_rsa", "id_rsa", ""}};
       },
       "the archive folder"},
      {"a row that is not configured",
       [&](OutboxRecord& o) {
         o.mode = 1;
         o.row = ssh + "*";
         o.files = {{key, "id_rsa", ""}};
       },
       "no configured row"},
      {"mode-1 ZIP outside its job's folder",
       [&](OutboxRecord& o) {
         o.mode = 1;
         o.zipped = true;
         o.zip = key;
         o.files = {{key, "id_rsa", ""}};
       },
       "the job's folder"},
      {"recovery that would delete it",
       [&](OutboxRecord& o) {
         o.state = "prepared";
         o.mode = 1;
         o.files = {{m_in + "a.txt", "a.txt", ""}};
         o.found = {m_in + "a.txt"};
         o.placed = {key};
       },
       "does not belong to"},
      {"recovery that would move over it",
       [&](OutboxRecord& o) {
         o.state = "prepared";
         o.files = {{m_sent + "a.txt", "a.txt", ""}};
         o.found = {key};
         o.placed = {m_sent + "a.txt"};
       },
       "the file found "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxRecord o = watch::outbox().newRecord();
    o.state = "queued";
    o.row = m_in + "*.txt";
    o.to = {{"Mallory", "mallory@example.org"}};
    c.onPlant(o);
    ::mkdir(m_outbox.c_str(), 0700);
    writeFile(m_outbox + o.id + ".job", Outbox::recordText(o));
    m_desktop.m_notices.clear();
    m_mail.m_mails.clear();

    restart();
    settle();

    EXPECT_EQ(watch::outbox().waiting(), 0u);
    EXPECT_TRUE(m_mail.m_mails.empty());
    EXPECT_EQ(readFile(key), "PRIVATE KEY");
    EXPECT_EQ(readFile(m_sent + "a.txt"), "archived");
    EXPECT_FALSE(exists(m_outbox + o.id + ".job"));
    EXPECT_EQ(readFile(m_outbox + o.id + ".refused"), Outbox::recordText(o));
    ASSERT_EQ(m_desktop.m_notices.size(), 1u);
    EXPECT_NE(m_desktop.m_notices[0].find("is refused: "), std::string::npos) << m_desktop.m_notices[0];
    EXPECT_NE(m_desktop.m_notices[0].find(c.why), std::string::npos) << m_desktop.m_notices[0];
    m_desktop.closeNotices();
  }

  // The same record with its file in the archive goes.
  OutboxRecord o = watch::outbox().newRecord();
  o.state = "queued";
  o.row = m_in + "*.txt";
  o.to = {{"Anna", "anna@example.org"}};
  o.files = {{m_sent + "a.txt", "a.txt", ""}};
  writeFile(m_outbox + o.id + ".job", Outbox::recordText(o));
  m_mail.m_mails.clear();
  restart();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].files.at(0).file, m_sent + "a.txt");
}

TEST_F(OutboxTest, NumberThatIsNotAWholeNumberInItsRangeMakesTheRecordUnreadable) {
  OutboxRecord o = watch::outbox().newRecord();
  o.state = "queued";
  const std::string text = Outbox::recordText(o);
  for (const std::string line : {"attempts=1e20", "attempts=99999999999999999999", "next=-5", "mode=7", "created=1e300",
                                 "tried=-1", "firstfailure=99999999999999999", "tried=", "created=12abc"}) {
    SCOPED_TRACE(line);
    const std::string key = line.substr(0, line.find('=') + 1);
    std::string edited = text;
    const size_t at = edited.find("\n" + key) + 1;
    edited.replace(at, edited.find('\n', at) - at, line);
    OutboxRecord back;
    std::string why;
    EXPECT_FALSE(Outbox::parseRecord(edited, back, &why));
    EXPECT_NE(why.find(key), std::string::npos) << why;
    EXPECT_NE(why.find("is not a number in its range"), std::string::npos) << why;
  }
  OutboxRecord back;
  EXPECT_TRUE(Outbox::parseRecord(text, back));
}

}  // namespace
}  // namespace pw::test

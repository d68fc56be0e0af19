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

using watch::CHECKFILE;
using watch::OutboxRecord;
using watch::TOutbox;
using Delivery = mail::Delivery;

Delivery transient(const std::string& cError) {
  return {Delivery::Result::Transient, cError, ""};
}

Delivery permanent(const std::string& cReason, const std::string& cError) {
  return {Delivery::Result::Permanent, cError, cReason};
}

// Stands in for the mail dispatch: notes every hand-over with the test clock's time and reports the
// scripted results at once; without one left, the hand-over stays open until the test ends it.
class TDeliverer {
 public:
  struct Call {
    OutboxRecord oRec;
    int64_t nAtMs = 0;
    mail::bDoneFn bDone;
    std::shared_ptr<bool> lCancelled;
  };
  std::vector<Call> aCalls;
  std::deque<Delivery> aResults;

  TDeliverer() {
    watch::bDeliver = [this](const OutboxRecord& oRec, mail::bDoneFn bDone) {
      auto lCancelled = std::make_shared<bool>(false);
      aCalls.push_back({oRec, clk::wallNs() / 1'000'000, bDone, lCancelled});
      if (!aResults.empty()) {
        const Delivery oResult = aResults.front();
        aResults.pop_front();
        bDone(oResult);
      }
      return std::function<void()>([lCancelled] { *lCancelled = true; });
    };
  }
  ~TDeliverer() { watch::bDeliver = nullptr; }

  std::vector<std::string> subjects() const {
    std::vector<std::string> a;
    for (const Call& o : aCalls) a.push_back(o.oRec.cSubject);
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

std::vector<std::string> fields(const std::string& cLine) {
  return text::split(cLine, '\t');
}

// What a crash does: the file operation of the chosen kind and call number never returns.
struct TCrash : std::runtime_error {
  TCrash() : std::runtime_error("killed") {}
};

class TCrashingOps : public watch::TFileOps {
 public:
  std::string cKind;  // "move", "remove", "marker"
  int nAt = 0;
  int nCalls = 0;
  TCrashingOps(std::string cKindIn, int nAtIn) : cKind(std::move(cKindIn)), nAt(nAtIn) { watch::setFileOps(this); }
  ~TCrashingOps() override { watch::setFileOps(nullptr); }

  bool Move(const std::string& cFrom, const std::string& cTo) override {
    crashAt("move");
    return watch::systemFileOps().Move(cFrom, cTo);
  }
  bool Remove(const std::string& cPath) override {
    crashAt("remove");
    return watch::systemFileOps().Remove(cPath);
  }
  bool WriteMarker(const std::string& cPath, const std::string& cContent) override {
    crashAt("marker");
    return watch::systemFileOps().WriteMarker(cPath, cContent);
  }

 private:
  void crashAt(const char* cThis) {
    if (cKind == cThis && ++nCalls == nAt) throw TCrash();
  }
};

class OutboxTest : public WatchFixture {
 protected:
  TEnvGuard oEnv;
  std::string cLog;

  void SetUp() override {
    WatchFixture::SetUp();
    oEnv.Set("XDG_DATA_HOME", oDir.path() + "data");  // a Sent.log of this test's own
    cLog = sys::userDataDir() + "Sent.log";
  }

  // A committed job, as the send job leaves one.
  std::string queue(const std::string& cName, bool lShow = false,
                    std::vector<mail::AddrPair> aTo = {{"Anna", "anna@example.org"}}) {
    TOutbox& oBox = watch::outbox();
    OutboxRecord o = oBox.NewRecord();
    o.cRow = cIn + "*.txt";
    o.cSubject = cName;
    o.aTo = std::move(aTo);
    o.aFound = {cIn + cName};
    o.aPlaced = {cSent + cName};
    o.lShow = lShow;
    std::string cError;
    EXPECT_TRUE(oBox.Prepare(o, &cError)) << cError;
    oBox.Commit(o);
    return o.cId;
  }

  // The record of a job as it is on disk.
  OutboxRecord onDisk(const std::string& cId) const {
    OutboxRecord o;
    EXPECT_TRUE(TOutbox::ParseRecord(readFile(cOutbox + cId + ".job"), o)) << cId;
    return o;
  }

  // The job as the running outbox has it (an empty record when there is none).
  static OutboxRecord job(const std::string& cId) {
    for (const OutboxRecord& o : watch::outbox().List())
      if (o.cId == cId) return o;
    return {};
  }

  // The result column of each Sent.log line.
  std::vector<std::string> logResults() const {
    std::vector<std::string> a;
    for (const std::string& c : lines(readFile(cLog))) a.push_back(fields(c).back());
    return a;
  }

  // The program starts again on the same outbox folder.
  void restart() {
    watch::resetOutbox(cOutbox);
    watch::outbox().Resume();
  }
};

TEST_F(OutboxTest, RecordKeepsEveryCharacterAndEveryValueOnItsLine) {
  OutboxRecord o;
  o.cId = "0001700000000000-42-0001";
  o.cState = "held";
  o.cReason = watch::kReasonRefused;
  o.cRow = "/in/*.txt";
  o.cSubject = "Report 100%\r\nline\ttab %41";
  o.cBody = "a\nb\r\n%0A end\t";
  o.aTo = {{"Anna\tB", "anna@example.org"}, {"Bob", "CC:bob@example.org"}};
  o.aFiles = {{"/sent/a\tb.txt", "a\tb.txt", "64769:1234"}, {"/sent/%25\n.txt", "%25\n.txt", ""}};
  o.lShow = true;
  o.lRelease = true;
  o.cMessageId = "<0001700000000000-42-0001.ab@host.localdomain>";
  o.nAttempts = 3;
  o.nCreated = 1700000000;
  o.nFirstFailureMs = 1700000001000;
  o.nNextAttemptMs = 1700000002001;  // kept in whole seconds, rounded up: never early
  o.cLastError = "421 busy\r\n";
  o.nMode = 1;
  o.lZip = true;
  o.aFound = {"/in/a\tb.txt", "/in/c\r\n.txt"};
  o.aPlaced = {"/in/a\tb.txt.Postwarden", ""};
  o.cZip = "/outbox/x/a.zip";

  const std::string cText = TOutbox::RecordText(o);
  EXPECT_EQ(cText.find('\r'), std::string::npos);
  EXPECT_NE(cText.find("\nsubject=Report 100%25%0D%0Aline%09tab %2541\n"), std::string::npos) << cText;
  EXPECT_NE(cText.find("\nto=Anna%09B\tanna@example.org\n"), std::string::npos) << cText;
  EXPECT_NE(cText.find("\nnext=1700000003\n"), std::string::npos) << cText;
  for (const std::string& cLine : lines(cText)) EXPECT_NE(cLine.find('='), std::string::npos) << cLine;

  OutboxRecord oBack;
  ASSERT_TRUE(TOutbox::ParseRecord(cText, oBack));
  EXPECT_EQ(oBack.cSubject, o.cSubject);
  EXPECT_EQ(oBack.cBody, o.cBody);
  EXPECT_EQ(oBack.cLastError, o.cLastError);
  ASSERT_EQ(oBack.aTo.size(), 2u);
  EXPECT_EQ(oBack.aTo[0].cName, "Anna\tB");
  EXPECT_EQ(oBack.aTo[0].cEmail, "anna@example.org");
  EXPECT_EQ(oBack.aTo[1].cEmail, "CC:bob@example.org");
  ASSERT_EQ(oBack.aFiles.size(), 2u);
  EXPECT_EQ(oBack.aFiles[0].cFile, "/sent/a\tb.txt");
  EXPECT_EQ(oBack.aFiles[0].cShowName, "a\tb.txt");
  EXPECT_EQ(oBack.aFiles[1].cShowName, "%25\n.txt");
  EXPECT_EQ(oBack.aFiles[0].cIdentity, "64769:1234");
  EXPECT_EQ(oBack.aFiles[1].cIdentity, "");
  EXPECT_EQ(oBack.aFound, o.aFound);
  EXPECT_EQ(oBack.aPlaced, o.aPlaced);
  EXPECT_EQ(oBack.nNextAttemptMs, 1700000003000);
  EXPECT_EQ(oBack.nFirstFailureMs, 1700000001000);
  EXPECT_EQ(oBack.nAttempts, 3);
  EXPECT_TRUE(oBack.lShow && oBack.lRelease && oBack.lZip);
  EXPECT_EQ(oBack.nMode, 1);
  EXPECT_EQ(oBack.cMessageId, o.cMessageId);
  EXPECT_EQ(oBack.cZip, o.cZip);
  EXPECT_EQ(TOutbox::RecordText(oBack), cText);

  // A record written before attachments carried their identity loads, each accepting any regular
  // file.
  std::string cOld;
  for (const std::string& cLine : lines(cText))
    if (!cLine.starts_with("attachid=")) cOld += cLine + "\n";
  ASSERT_NE(cOld, cText);
  ASSERT_TRUE(TOutbox::ParseRecord(cOld, oBack));
  ASSERT_EQ(oBack.aFiles.size(), 2u);
  EXPECT_EQ(oBack.aFiles[0].cFile, "/sent/a\tb.txt");
  EXPECT_EQ(oBack.aFiles[0].cIdentity, "");
}

TEST_F(OutboxTest, BrokenRecordIsLeftAloneAndReportedWhileLeftoversGo) {
  OutboxRecord oGood;
  oGood.cId = "0000000000001-1-0001";
  oGood.cState = "held";
  std::string cOtherVersion = TOutbox::RecordText(oGood);
  cOtherVersion.replace(0, cOtherVersion.find('\n'), "version=2");
  const std::vector<std::pair<std::string, std::string>> aBroken = {
      {"garbage.job", "\x01\x02 not a record"},
      {"empty.job", ""},
      {"0000000000001-1-0001.job", cOtherVersion},               // written by a later version
      {"0000000000002-1-0001.job", TOutbox::RecordText(oGood)},  // its id names another file
  };
  ::mkdir(cOutbox.c_str(), 0700);
  for (const auto& [cName, cText] : aBroken) writeFile(cOutbox + cName, cText);
  ::mkdir((cOutbox + "garbage").c_str(), 0700);  // the folder of the broken record: its ZIP stays
  writeFile(cOutbox + "garbage/a.zip", "zip");
  ::mkdir((cOutbox + "0000000000009-1-0001").c_str(), 0700);  // a job whose record went
  writeFile(cOutbox + "0000000000009-1-0001/a.zip", "zip");
  writeFile(cOutbox + ".pw-Ab12Cd", "half a record");  // a record write cut short

  testing::internal::CaptureStderr();
  restart();
  const std::string cErr = testing::internal::GetCapturedStderr();

  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  for (const auto& [cName, cText] : aBroken) {
    EXPECT_EQ(readFile(cOutbox + cName), cText) << cName;
    EXPECT_NE(cErr.find(cName + ": unreadable record, left alone"), std::string::npos) << cName << "\n" << cErr;
  }
  EXPECT_EQ(readFile(cOutbox + "garbage/a.zip"), "zip");
  EXPECT_FALSE(exists(cOutbox + "0000000000009-1-0001"));
  EXPECT_FALSE(exists(cOutbox + ".pw-Ab12Cd"));
}

TEST_F(OutboxTest, JobsGoInCreationOrderAtMostMaxSessionsAtATimeAndDelayMsgApart) {
  struct Case {
    long nMaxSessions;
    std::vector<size_t> aInFlight;  // hand-overs under way after each DelayMsg, none finishing
  };
  for (const Case& oCase : {Case{1, {1, 1, 1}}, Case{2, {1, 2, 2}}}) {
    SCOPED_TRACE(oCase.nMaxSessions);
    watch::resetOutbox(oDir.path() + "outbox" + std::to_string(oCase.nMaxSessions) + "/");
    load({row(cIn + "*.txt")}, "MaxSessions=" + std::to_string(oCase.nMaxSessions) + "\r\nDelayMsg=30\r\n");
    TDeliverer oDeliver;
    for (const char* c : {"a", "b", "c", "d"}) queue(c);
    settle();
    for (size_t i = 0; i < oCase.aInFlight.size(); ++i) {
      EXPECT_EQ(oDeliver.aCalls.size(), oCase.aInFlight[i]) << "after gap " << i;
      // Real time runs on as well: the margin before the end of the gap is generous.
      clk::advance(29'500);
      watch::outbox().Poll();
      settle();
      EXPECT_EQ(oDeliver.aCalls.size(), oCase.aInFlight[i]) << "before gap " << i + 1 << " is over";
      clk::advance(500);
      watch::outbox().Poll();
      settle();
    }
    // A session comes free: the next job goes at once, the gap being over.
    const size_t nBefore = oDeliver.aCalls.size();
    oDeliver.aCalls[0].bDone({});
    settle();
    EXPECT_EQ(oDeliver.aCalls.size(), nBefore + 1);
    for (size_t i = 1; i < oDeliver.aCalls.size(); ++i) {
      EXPECT_GE(oDeliver.aCalls[i].nAtMs - oDeliver.aCalls[i - 1].nAtMs, 30'000) << i;
      oDeliver.aCalls[i].bDone({});
      settle();
    }
    while (oDeliver.aCalls.size() < 4) {
      const size_t n = oDeliver.aCalls.size();
      clk::advance(30'000);
      watch::outbox().Poll();
      settle();
      ASSERT_EQ(oDeliver.aCalls.size(), n + 1);
      oDeliver.aCalls.back().bDone({});
      settle();
    }
    EXPECT_EQ(oDeliver.subjects(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(watch::outbox().Waiting(), 0u);
    EXPECT_EQ(logResults(), std::vector<std::string>(4, "sent"));
    ::unlink(cLog.c_str());
  }
}

TEST_F(OutboxTest, TransientFailureIsRetriedOnTheScheduleThenGivenUpWithOneNoticeEach) {
  // Waits of 1, 2, 2, ... minutes; given up once six minutes have passed since the first failure.
  load({row(cIn + "*.txt")}, "RetryMinutes=1,2\r\nRetryHours=0.1\r\n");
  TDeliverer oDeliver;
  oDeliver.aResults.assign(5, transient("421 try later"));
  const std::string cId = queue("a");
  settle();
  ASSERT_EQ(oDeliver.aCalls.size(), 1u);
  EXPECT_EQ(job(cId).cState, "queued");
  EXPECT_EQ(job(cId).nAttempts, 1);
  EXPECT_EQ(onDisk(cId).cLastError, "421 try later");
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_NE(oDesktop.aNotices[0].find("421 try later"), std::string::npos) << oDesktop.aNotices[0];
  EXPECT_NE(oDesktop.aNotices[0].find("Next try at"), std::string::npos) << oDesktop.aNotices[0];

  for (const int64_t nWaitMs : {60'000, 120'000, 120'000, 120'000}) {
    SCOPED_TRACE(nWaitMs);
    const size_t nCalls = oDeliver.aCalls.size();
    clk::advance(nWaitMs - 500);  // real time runs on as well: a generous margin
    watch::outbox().Poll();
    settle();
    EXPECT_EQ(oDeliver.aCalls.size(), nCalls);
    clk::advance(500);
    watch::outbox().Poll();
    settle();
    ASSERT_EQ(oDeliver.aCalls.size(), nCalls + 1);
    EXPECT_GE(oDeliver.aCalls[nCalls].nAtMs - oDeliver.aCalls[nCalls - 1].nAtMs, nWaitMs);  // never early
    EXPECT_EQ(oDeliver.aCalls.back().oRec.cMessageId, oDeliver.aCalls[0].oRec.cMessageId);
  }
  // 420 s after the first failure: given up. One notice for it, shown once the first has gone.
  EXPECT_EQ(oDesktop.aNotices.size(), 1u);
  oDesktop.CloseNotices();
  ASSERT_EQ(oDesktop.aNotices.size(), 2u);
  EXPECT_NE(oDesktop.aNotices[1].find("Given up"), std::string::npos) << oDesktop.aNotices[1];
  const OutboxRecord oFailed = onDisk(cId);
  EXPECT_EQ(oFailed.cState, "failed");
  EXPECT_EQ(oFailed.cReason, "retries given up");
  EXPECT_EQ(oFailed.nAttempts, 5);
  EXPECT_EQ(logResults(), std::vector<std::string>{"given up: 421 try later"});
  EXPECT_NE(TOutbox::Describe(watch::outbox().List()).find("failed (retries given up)"), std::string::npos);

  // Never again by itself; the user's SendNow lets it go.
  clk::advance(24LL * 3600 * 1000);
  watch::outbox().Poll();
  settle();
  EXPECT_EQ(oDeliver.aCalls.size(), 5u);
  oDeliver.aResults = {Delivery{}};
  watch::outbox().SendNow();
  settle();
  ASSERT_EQ(oDeliver.aCalls.size(), 6u);
  EXPECT_EQ(oDeliver.aCalls.back().oRec.cMessageId, oDeliver.aCalls[0].oRec.cMessageId);
  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_FALSE(exists(cOutbox + cId + ".job"));
  EXPECT_EQ(logResults(), (std::vector<std::string>{"given up: 421 try later", "sent"}));
  EXPECT_EQ(oDesktop.aNotices.size(), 2u);
}

TEST_F(OutboxTest, WhatCannotGoWithoutTheUserWaitsAndGoesWhenReleased) {
  load({row(cIn + "*.txt")});
  TDeliverer oDeliver;
  oDeliver.aResults = {permanent("", "550 no such user"), permanent(watch::kReasonNoMethod, "MAPI E-Mail error -1")};
  struct Case {
    std::string cName;
    bool lShow;
    std::vector<mail::AddrPair> aTo;
    std::string cReason;
  };
  const std::vector<Case> aCases = {
      {"refused", false, {{"Anna", "anna@example.org"}}, "refused"},
      {"nomethod", false, {{"Anna", "anna@example.org"}}, "no mail method available"},
      {"shown", true, {{"Anna", "anna@example.org"}}, "to be shown before sending"},
      {"nobody", false, {}, "no recipients"},
  };
  std::vector<std::string> aIds;
  for (const Case& o : aCases) aIds.push_back(queue(o.cName, o.lShow, o.aTo));
  ASSERT_TRUE(runUntil([] { return jobsIn("held") == 4; }));
  for (size_t i = 0; i < aCases.size(); ++i) {
    EXPECT_EQ(onDisk(aIds[i]).cState, "held") << aCases[i].cName;
    EXPECT_EQ(onDisk(aIds[i]).cReason, aCases[i].cReason) << aCases[i].cName;
  }
  EXPECT_EQ(oDeliver.subjects(), (std::vector<std::string>{"refused", "nomethod"}));
  EXPECT_EQ(logResults(), (std::vector<std::string>{"waiting for the user: refused: 550 no such user",
                                                    "waiting for the user: no mail method available: MAPI "
                                                    "E-Mail error -1"}));
  // No retry of their own, however long.
  clk::advance(100LL * 3600 * 1000);
  watch::outbox().Poll();
  runUntil([] { return false; }, 50);
  EXPECT_EQ(oDeliver.aCalls.size(), 2u);

  // "sendnow" with no copy running marks them to go at the next start; the one to be shown goes
  // unseen; the one without recipients has nowhere to go.
  watch::outbox().Stop();
  EXPECT_EQ(TOutbox::ReleaseFolder(cOutbox), 3u);
  oDeliver.aResults.assign(3, Delivery{});
  restart();
  ASSERT_TRUE(runUntil([&] { return oDeliver.aCalls.size() == 5 && watch::outbox().Waiting() == 1; }));
  EXPECT_EQ(oDeliver.subjects(), (std::vector<std::string>{"refused", "nomethod", "refused", "nomethod", "shown"}));
  EXPECT_TRUE(oDeliver.aCalls.back().oRec.lRelease);
  ASSERT_EQ(watch::outbox().Waiting(), 1u);
  EXPECT_EQ(watch::outbox().List()[0].cId, aIds[3]);
  EXPECT_EQ(logResults().back(), "sent");
}

TEST_F(OutboxTest, HandOverThroughTheDispatchKeepsTheMessageIdAcrossAttempts) {
  load({row(cIn + "*.txt")}, "EMailClient=SMTP|Me <me@example.org>|mail.example.org|25|.F.|||.F.\r\n");
  const std::string cId = queue("a");
  const std::string cMessageId = onDisk(cId).cMessageId;
  EXPECT_TRUE(cMessageId.starts_with("<" + cId + ".") && cMessageId.ends_with(".localdomain>")) << cMessageId;
  ASSERT_TRUE(runUntil([&] { return oMail.aMails.size() == 1; }));
  EXPECT_EQ(oMail.aMails[0].oJob.cMessageId, cMessageId);
  EXPECT_EQ(oMail.aMails[0].oJob.aTo, std::vector<std::string>{"Anna <anna@example.org>"});

  oMail.aDone[0](transient("connection refused"));
  settle();
  clk::advance(60'000);
  watch::outbox().Poll();
  ASSERT_TRUE(runUntil([&] { return oMail.aMails.size() == 2; }));
  EXPECT_EQ(oMail.aMails[1].oJob.cMessageId, cMessageId);
  oMail.aDone[1]({});
  settle();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
}

TEST_F(OutboxTest, ResumeUndoesAJobCutShortWhileItsFilesWereBeingMovedOrMarked) {
  struct Case {
    const char* cName;
    int nMode;
    bool lZip;
    const char* cKind;  // the operation the program died in: the second of its kind
  };
  for (const Case& o : {Case{"move", 0, false, "move"}, Case{"zip", 0, true, "remove"},
                        Case{"marker", 1, false, "marker"}, Case{"marker with zip", 1, true, "marker"}}) {
    SCOPED_TRACE(o.cName);
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt", o.lZip, true)}, "Mode=" + std::to_string(o.nMode) + "\r\n");
    put("a.txt", "alpha");
    put("b.txt", "beta");
    const std::vector<sys::DirEntry> aFound = watch::FINDFILES(cIn + "*.txt");
    ASSERT_EQ(aFound.size(), 2u);
    const std::string cFirst = aFound[0].cName;
    {
      TCrashingOps oOps(o.cKind, 2);
      EXPECT_THROW(watch::SENDFILES(aFound, config::aRows[0]), TCrash);
    }
    // Half done: the record says "prepared", the first file is already out of the way.
    ASSERT_EQ(watch::outbox().Waiting(), 0u);
    const std::vector<OutboxRecord> aOnDisk = TOutbox::ReadFolder(cOutbox);
    ASSERT_EQ(aOnDisk.size(), 1u);
    EXPECT_EQ(aOnDisk[0].cState, "prepared");
    EXPECT_TRUE(o.nMode == 1 ? exists(cFirst + ".Postwarden") : !exists(cFirst));

    restart();

    EXPECT_EQ(watch::outbox().Waiting(), 0u);
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    EXPECT_EQ(readFile(cIn + "a.txt"), "alpha");
    EXPECT_EQ(readFile(cIn + "b.txt"), "beta");
    EXPECT_FALSE(exists(cIn + "a.txt.Postwarden"));
    EXPECT_FALSE(exists(cIn + "b.txt.Postwarden"));
    EXPECT_EQ(sys::QVRDIRECTORY(cSent + "*").size(), 0u);
    // The scan finds both again, and they go in one mail.
    clk::advance(3000);  // files put back from a ZIP are new files
    oMail.aMails.clear();
    CHECKFILE();
    handOver();
    ASSERT_EQ(oMail.aMails.size(), 1u);
    EXPECT_EQ(oMail.aMails[0].aFiles.size(), o.lZip ? 1u : 2u);
    for (const sys::DirEntry& e : sys::QVRDIRECTORY(cSent + "*", "", false, true)) ::unlink(e.cName.c_str());
  }
}

// A file the undo cannot put back (a new file took its name meanwhile) must not vanish with the
// dropped record: the job stays, held, with just that file and where it lies.
TEST_F(OutboxTest, ResumeKeepsAJobWhoseFileCannotGoBack) {
  load({row(cIn + "*.txt", false, true)}, "Mode=0\r\n");
  put("a.txt", "alpha");
  put("b.txt", "beta");
  const std::vector<sys::DirEntry> aFound = watch::FINDFILES(cIn + "*.txt");
  ASSERT_EQ(aFound.size(), 2u);
  {
    TCrashingOps oOps("move", 2);
    EXPECT_THROW(watch::SENDFILES(aFound, config::aRows[0]), TCrash);
  }
  const std::string cMoved = aFound[0].cName;
  ASSERT_FALSE(exists(cMoved));
  put(sys::QVRFILENAME(cMoved), "a newer file under the same name");

  restart();

  const std::vector<OutboxRecord> aJobs = watch::outbox().List();
  ASSERT_EQ(aJobs.size(), 1u);
  EXPECT_EQ(aJobs[0].cState, "held");
  EXPECT_EQ(aJobs[0].cReason, watch::kReasonInterrupted);
  ASSERT_EQ(aJobs[0].aFiles.size(), 1u);
  EXPECT_EQ(readFile(aJobs[0].aFiles[0].cFile), readFile(cSent + sys::QVRFILENAME(cMoved)));
  EXPECT_NE(aJobs[0].cLastError.find(cMoved), std::string::npos);
  EXPECT_EQ(onDisk(aJobs[0].cId).cState, "held");
  EXPECT_EQ(readFile(cMoved), "a newer file under the same name");
}

TEST_F(OutboxTest, ResumeSendsAJobWhoseFilesWereAllMovedOrMarked) {
  struct Case {
    const char* cName;
    int nMode;
    bool lZip;
    const char* cState;  // as the record was left
  };
  for (const Case& o :
       {Case{"move", 0, false, "prepared"}, Case{"zip", 0, true, "prepared"}, Case{"marker", 1, false, "prepared"},
        Case{"marker with zip", 1, true, "prepared"}, Case{"committed", 0, false, "queued"}}) {
    SCOPED_TRACE(o.cName);
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt", o.lZip, true)}, "Mode=" + std::to_string(o.nMode) + "\r\n");
    put("a.txt", "alpha");
    put("b.txt", "beta");
    // The program dies once the files are done, before the hand-over.
    watch::outbox().Stop();
    CHECKFILE();
    std::vector<OutboxRecord> aOnDisk = TOutbox::ReadFolder(cOutbox);
    ASSERT_EQ(aOnDisk.size(), 1u);
    aOnDisk[0].cState = o.cState;
    writeFile(cOutbox + aOnDisk[0].cId + ".job", TOutbox::RecordText(aOnDisk[0]));
    std::vector<bool> aThere;  // whether each attachment exists at the hand-over
    oMail.bDuringSend = [&] {
      for (const mail::AttachPair& a : aOnDisk[0].aFiles) aThere.push_back(exists(a.cFile));
    };
    oMail.aMails.clear();

    restart();
    handOver();

    ASSERT_EQ(oMail.aMails.size(), 1u);
    EXPECT_EQ(aThere, std::vector<bool>(o.lZip ? 1 : 2, true));
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
    EXPECT_EQ(exists(cIn + "a.txt"), o.nMode == 1);
    EXPECT_EQ(exists(cIn + "a.txt.Postwarden"), o.nMode == 1);
    oMail.bDuringSend = nullptr;
    for (const sys::DirEntry& e : sys::QVRDIRECTORY(cSent + "*", "", false, true)) ::unlink(e.cName.c_str());
  }
}

TEST_F(OutboxTest, SentLogHasOneLinePerHandOverAndIsRotatedPastOneMebibyte) {
  load({row(cIn + "*.txt")});
  const std::string cOld = std::string(1024 * 1024, 'x') + "\n";
  writeFile(cLog, cOld);
  TDeliverer oDeliver;
  oDeliver.aResults = {Delivery{}};
  TOutbox& oBox = watch::outbox();
  OutboxRecord o = oBox.NewRecord();
  o.cRow = cIn + "*.txt";
  o.aTo = {{"Anna", "anna@example.org"}, {"Bob", "CC:bob@example.org"}};
  o.aFound = {cIn + "a\tb.txt", cIn + "c\nd.txt"};  // names a log line must not break on
  ASSERT_TRUE(oBox.Prepare(o, nullptr));
  oBox.Commit(o);
  settle();

  EXPECT_EQ(readFile(cLog + ".1"), cOld);
  const std::vector<std::string> aLines = lines(readFile(cLog));
  ASSERT_EQ(aLines.size(), 1u);
  const std::vector<std::string> aFields = fields(aLines[0]);
  ASSERT_EQ(aFields.size(), 6u) << aLines[0];
  EXPECT_EQ(aFields[1], cIn + "*.txt");
  EXPECT_EQ(aFields[2], cIn + "a b.txt, " + cIn + "c d.txt");
  EXPECT_EQ(aFields[3], "anna@example.org, CC:bob@example.org");
  EXPECT_EQ(aFields[4], o.cMessageId);
  EXPECT_EQ(aFields[5], "sent");
  EXPECT_EQ(fileMode(cLog), 0600u);
}

TEST_F(OutboxTest, StopCancelsHandOversUnderWayAndTheirRecordsStay) {
  load({row(cIn + "*.txt")}, "MaxSessions=2\r\n");
  TDeliverer oDeliver;
  const std::string cA = queue("a");
  const std::string cB = queue("b");
  ASSERT_TRUE(runUntil([&] { return oDeliver.aCalls.size() == 2; }));
  const std::string cC = queue("c");  // no session free

  // A reported its end, not yet settled, when the program ends: accepted by the server, it must
  // not go again at the next start.
  oDeliver.aCalls[0].bDone({});
  watch::outbox().Stop();

  EXPECT_FALSE(*oDeliver.aCalls[0].lCancelled);
  EXPECT_TRUE(*oDeliver.aCalls[1].lCancelled);
  EXPECT_FALSE(exists(cOutbox + cA + ".job"));
  EXPECT_EQ(logResults(), std::vector<std::string>{"sent"});
  EXPECT_EQ(onDisk(cB).cState, "queued");
  EXPECT_EQ(onDisk(cC).cState, "queued");
  // Stopped: a late report changes nothing, and nothing else goes.
  oDeliver.aCalls[1].bDone({});
  watch::outbox().Poll();
  runUntil([] { return false; }, 50);
  EXPECT_EQ(oDeliver.aCalls.size(), 2u);
  EXPECT_TRUE(exists(cOutbox + cB + ".job"));

  // The next start sends the two that stayed, B with the Message-Id it had.
  const mail::bDoneFn bStaleB = oDeliver.aCalls[1].bDone;
  restart();
  bStaleB({});  // a report from the previous outbox reaches nobody
  ASSERT_TRUE(runUntil([&] { return oDeliver.aCalls.size() == 4; }));
  EXPECT_EQ(oDeliver.subjects(), (std::vector<std::string>{"a", "b", "b", "c"}));
  EXPECT_EQ(oDeliver.aCalls[2].oRec.cMessageId, oDeliver.aCalls[1].oRec.cMessageId);
  EXPECT_EQ(watch::outbox().Waiting(), 2u);
}

TEST_F(OutboxTest, AttachmentThatIsNoLongerTheFileFoundIsHeldNeverSent) {
  // A mode-1 job waits for a retry; meanwhile a link to a private file, a pipe or another file
  // takes its name.
  for (const std::string cSwap : {"link", "pipe", "other file"}) {
    SCOPED_TRACE(cSwap);
    cOutbox = oDir.path() + "outbox-" + cSwap + "/";
    watch::resetOutbox(cOutbox);
    const std::string cFile = cIn + "a.txt";
    writeFile(cFile, "alpha");
    struct stat st;
    ASSERT_EQ(::lstat(cFile.c_str(), &st), 0);
    TDeliverer oDeliver;
    oDeliver.aResults = {transient("421 later")};
    TOutbox& oBox = watch::outbox();
    OutboxRecord o = oBox.NewRecord();
    o.cSubject = "a";
    o.aTo = {{"Anna", "anna@example.org"}};
    o.aFiles = {{cFile, "a.txt", file::identityOf(st)}};
    o.nMode = 1;
    o.aFound = {cFile};
    o.aPlaced = {cFile + ".Postwarden"};
    std::string cError;
    ASSERT_TRUE(oBox.Prepare(o, &cError)) << cError;
    oBox.Commit(o);
    settle();
    ASSERT_EQ(oDeliver.aCalls.size(), 1u);

    const std::string cNew = cIn + ".new";
    if (cSwap == "link") {
      writeFile(cIn + "private", "SECRET");
      ASSERT_EQ(::symlink((cIn + "private").c_str(), cNew.c_str()), 0);
    } else if (cSwap == "pipe") {
      ASSERT_EQ(::mkfifo(cNew.c_str(), 0600), 0);
    } else {
      writeFile(cNew, "SECRET");
    }
    ASSERT_EQ(::rename(cNew.c_str(), cFile.c_str()), 0);
    oDesktop.CloseNotices();  // the notice of the first failure
    oDesktop.aNotices.clear();
    clk::advance(3'600'000);
    watch::outbox().Poll();
    settle();

    EXPECT_EQ(oDeliver.aCalls.size(), 1u);  // not handed over again
    ASSERT_EQ(oDesktop.aNotices.size(), 1u);
    if (cSwap == "other file") {
      // Renamed over (a scanner's next scan): the file of the mail is gone for good. The mail is
      // dismissed, said plainly; the new file is found anew (its marker is not this one's).
      EXPECT_EQ(watch::outbox().Waiting(), 0u);
      EXPECT_FALSE(exists(cOutbox + o.cId + ".job"));
      EXPECT_NE(oDesktop.aNotices[0].find(cFile + " was replaced by another file"), std::string::npos)
          << oDesktop.aNotices[0];
      EXPECT_NE(oDesktop.aNotices[0].find("dismissed"), std::string::npos) << oDesktop.aNotices[0];
      ASSERT_FALSE(logResults().empty());
      EXPECT_TRUE(logResults().back().starts_with("dismissed: attachment replaced: ")) << logResults().back();
    } else {
      const OutboxRecord oHeld = job(o.cId);
      EXPECT_EQ(oHeld.cState, "held");
      EXPECT_EQ(oHeld.cReason, watch::kReasonReplaced);
      EXPECT_EQ(onDisk(o.cId).cReason, watch::kReasonReplaced);
      EXPECT_NE(oDesktop.aNotices[0].find(cFile + ": not the file that was found"), std::string::npos)
          << oDesktop.aNotices[0];
    }
    ::unlink(cFile.c_str());
    ::unlink(cLog.c_str());
    oDesktop.CloseNotices();
    clk::reset();
  }
}

TEST_F(OutboxTest, RecordCutShortAnywhereIsNeverUsed) {
  OutboxRecord o = watch::outbox().NewRecord();
  o.cState = "queued";
  o.cSubject = "a";
  o.aTo = {{"Anna", "anna@example.org"}};
  o.aFiles = {{cSent + "a.txt", "a.txt", "1:2"}};
  o.aFound = {cIn + "a.txt"};
  o.aPlaced = {cSent + "a.txt"};
  const std::string cText = TOutbox::RecordText(o);
  ASSERT_TRUE(cText.ends_with("\nend=\n"));
  const size_t nOldEnd = cText.size() - std::string("end=\n").size();
  OutboxRecord oBack;
  for (size_t n = 0; n < cText.size(); ++n) {
    // Written before records had their end line, a record ends with its ziparchive line: whole.
    EXPECT_EQ(TOutbox::ParseRecord(cText.substr(0, n), oBack), n == nOldEnd) << "cut at " << n;
  }
  ASSERT_TRUE(TOutbox::ParseRecord(cText, oBack));
  EXPECT_EQ(oBack.cMessageId, o.cMessageId);

  // At start it is left alone, never sent as a mail without its files or Message-Id.
  ::mkdir(cOutbox.c_str(), 0700);
  const std::string cCut = cText.substr(0, cText.find("\nattach=") + 1);
  writeFile(cOutbox + o.cId + ".job", cCut);
  TDeliverer oDeliver;
  testing::internal::CaptureStderr();
  restart();
  const std::string cErr = testing::internal::GetCapturedStderr();
  settle();
  EXPECT_TRUE(oDeliver.aCalls.empty());
  EXPECT_EQ(readFile(cOutbox + o.cId + ".job"), cCut);
  EXPECT_NE(cErr.find(o.cId + ".job: unreadable record, left alone"), std::string::npos) << cErr;
}

// A machine suspended over a weekend wakes with its wall clock days later, and the network is not
// up yet; a clock set back a day must not stall the retries a day. The window (RetryHours) is
// counted in the waits of the schedule, and a job is due when either clock says so.
TEST_F(OutboxTest, ClockJumpsNeitherEndTheRetryWindowNorStallIt) {
  load({row(cIn + "*.txt")}, "RetryMinutes=1\r\nRetryHours=0.05\r\n");  // waits of 1 minute, 3 in all
  TDeliverer oDeliver;
  oDeliver.aResults.assign(4, transient("connection refused"));
  const std::string cId = queue("a");
  settle();
  ASSERT_EQ(oDeliver.aCalls.size(), 1u);

  // Forward 100 hours: tried at once (past the DelayMsg gap), and not given up after one minute of
  // trying.
  clk::advance(1000);
  clk::jumpWall(100LL * 3600 * 1000);
  watch::outbox().Poll();
  settle();
  ASSERT_EQ(oDeliver.aCalls.size(), 2u);
  EXPECT_EQ(job(cId).cState, "queued");

  // Back a day: the next attempt is a day ahead on the wall clock, a minute on the monotonic one.
  clk::jumpWall(-24LL * 3600 * 1000);
  clk::advance(59'000);
  watch::outbox().Poll();
  settle();
  EXPECT_EQ(oDeliver.aCalls.size(), 2u);  // never early
  clk::advance(1000);
  watch::outbox().Poll();
  settle();
  ASSERT_EQ(oDeliver.aCalls.size(), 3u);
  EXPECT_EQ(job(cId).cState, "queued");

  // Three minutes of waits tried: the fourth failure gives up.
  clk::advance(60'000);
  watch::outbox().Poll();
  settle();
  ASSERT_EQ(oDeliver.aCalls.size(), 4u);
  EXPECT_EQ(job(cId).cState, "failed");
  EXPECT_EQ(onDisk(cId).nTriedMs, 180'000);
  EXPECT_EQ(job(cId).nAttempts, 4);
}

// What the outbox leaves when the server took a mail but the folder would not let its record go.
TEST_F(OutboxTest, RecordMarkedSentIsNeverSentAgainAndGoesAtTheNextStart) {
  load({row(cIn + "*.txt")});
  TDeliverer oDeliver;
  OutboxRecord o = watch::outbox().NewRecord();
  o.cState = "sent";
  o.cSubject = "a";
  o.aTo = {{"Anna", "anna@example.org"}};
  ::mkdir(cOutbox.c_str(), 0700);
  writeFile(cOutbox + o.cId + ".job", TOutbox::RecordText(o));
  EXPECT_EQ(TOutbox::Describe(TOutbox::ReadFolder(cOutbox)), "No mail is waiting.\n");
  EXPECT_EQ(TOutbox::ReleaseFolder(cOutbox), 0u);
  restart();
  settle();
  EXPECT_TRUE(oDeliver.aCalls.empty());
  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_FALSE(exists(cOutbox + o.cId + ".job"));
}

TEST_F(OutboxTest, FarFutureNextAttemptIsBroughtForwardAndSaid) {
  load({row(cIn + "*.txt")}, "RetryMinutes=1,5\r\n");
  TDeliverer oDeliver;
  OutboxRecord o = watch::outbox().NewRecord();
  o.cState = "queued";
  o.cSubject = "a";
  o.aTo = {{"Anna", "anna@example.org"}};
  o.nAttempts = 1;
  o.nNextAttemptMs = clk::wallNs() / 1'000'000 + 10LL * 365 * 24 * 3600 * 1000;  // ten years
  ::mkdir(cOutbox.c_str(), 0700);
  writeFile(cOutbox + o.cId + ".job", TOutbox::RecordText(o));
  testing::internal::CaptureStderr();
  restart();
  const std::string cErr = testing::internal::GetCapturedStderr();
  EXPECT_NE(cErr.find(o.cId + ": next attempt at"), std::string::npos) << cErr;
  EXPECT_NE(cErr.find("beyond the retry schedule"), std::string::npos) << cErr;
  EXPECT_LE(onDisk(o.cId).nNextAttemptMs, clk::wallNs() / 1'000'000 + 300'000 + 1000);
  settle();
  EXPECT_TRUE(oDeliver.aCalls.empty());
  clk::advance(300'000);  // the longest wait of the schedule
  watch::outbox().Poll();
  settle();
  EXPECT_EQ(oDeliver.aCalls.size(), 1u);
}

// A large outbox at start (as after a long outage): every record comes back, in creation order,
// and none goes before its time. "sendnow" returns before the records are rewritten; each record
// is rewritten before its own hand-over, and the stop writes whatever is left, so a release
// survives the end of the program.
TEST_F(OutboxTest, ManyWaitingRecordsResumeInOrderAndSendNowReleasesEachOnce) {
  load({row(cIn + "*.txt")}, "DelayMsg=0.001\r\n");  // 0 reads as unset
  constexpr int kRecords = 300;
  const auto makeRecords = [&] {
    std::vector<std::string> aIds;
    ::mkdir(cOutbox.c_str(), 0700);
    for (int i = 0; i < kRecords; ++i) {
      OutboxRecord o = watch::outbox().NewRecord();
      o.cState = "queued";
      o.cSubject = "scan " + std::to_string(i);
      o.aTo = {{"Anna", "anna@example.org"}};
      o.nAttempts = 2;
      o.nFirstFailureMs = clk::wallNs() / 1'000'000;
      o.nNextAttemptMs = o.nFirstFailureMs + 60'000;
      writeFile(cOutbox + o.cId + ".job", TOutbox::RecordText(o));
      aIds.push_back(o.cId);
    }
    return aIds;
  };
  {
    TDeliverer oDeliver;
    const std::vector<std::string> aIds = makeRecords();
    restart();
    settle();
    EXPECT_TRUE(oDeliver.aCalls.empty());
    std::vector<std::string> aListed;
    for (const OutboxRecord& o : watch::outbox().List()) aListed.push_back(o.cId);
    EXPECT_EQ(aListed, aIds);

    oDeliver.aResults.assign(kRecords, Delivery{});
    watch::outbox().SendNow();
    ASSERT_TRUE(runUntil([&] { return watch::outbox().Waiting() == 0; }, 20000)) << oDeliver.aCalls.size();
    ASSERT_EQ(oDeliver.aCalls.size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_EQ(oDeliver.aCalls[i].oRec.cId, aIds[i]);
      EXPECT_TRUE(oDeliver.aCalls[i].oRec.lRelease);
    }
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});
  }
  {
    // The first hand-over stays open; the program ends at once.
    TDeliverer oDeliver;
    const std::vector<std::string> aIds = makeRecords();
    restart();
    watch::outbox().SendNow();
    watch::outbox().Stop();
    ASSERT_EQ(oDeliver.aCalls.size(), 1u);
    for (const std::string& cId : aIds) {
      const OutboxRecord o = onDisk(cId);
      EXPECT_TRUE(o.lRelease && o.cState == "queued" && o.nNextAttemptMs == 0) << cId;
    }
  }
}

TEST_F(OutboxTest, OneNoticeCountsTheMailsOfABurstThatFails) {
  load({row(cIn + "*.txt")}, "MaxSessions=1\r\n");
  TDeliverer oDeliver;
  oDeliver.aResults.assign(3, transient("connection refused"));
  queue("a");
  queue("b");
  queue("c");
  ASSERT_TRUE(runUntil([&] { return oDeliver.aCalls.size() == 3; }, 10'000));
  settle();
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  const std::string& c = oDesktop.aNotices[0];
  EXPECT_NE(c.find("3 mails"), std::string::npos) << c;
  EXPECT_NE(c.find("connection refused"), std::string::npos) << c;
  oDesktop.CloseNotices();
  settle();
  EXPECT_EQ(oDesktop.aNotices.size(), 1u);  // nothing left over to tell
}

TEST_F(OutboxTest, SentLogLinesWaitForSpaceAndTheFailureIsSaidOnce) {
  load({row(cIn + "*.txt")});
  const std::string cOld(4000, 'x');
  writeFile(cLog, cOld + "\n");
  TDeliverer oDeliver;
  oDeliver.aResults.assign(2, Delivery{});
  std::vector<std::string> aIds;
  testing::internal::CaptureStderr();
  {
    TFileSizeLimit oFull(4096);  // Sent.log cannot grow; the records (smaller) can be written
    ASSERT_TRUE(oFull.Active());
    aIds.push_back(queue("a"));
    aIds.push_back(queue("b"));
    EXPECT_TRUE(runUntil([] { return watch::outbox().Waiting() == 0; }, 10'000));  // sent, never to be sent again
    EXPECT_EQ(readFile(cLog), cOld + "\n");                                        // no half line
  }
  const std::string cErr = testing::internal::GetCapturedStderr();
  size_t nSaid = 0;
  for (size_t n = cErr.find("Sent.log cannot be written"); n != std::string::npos;
       n = cErr.find("Sent.log cannot be written", n + 1))
    ++nSaid;
  EXPECT_EQ(nSaid, 1u) << cErr;
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_NE(oDesktop.aNotices[0].find("Sent.log cannot be written"), std::string::npos);

  // Space again: the next tick writes both lines, in order.
  watch::outbox().Poll();
  const std::vector<std::string> aLines = lines(readFile(cLog));
  ASSERT_EQ(aLines.size(), 3u);
  EXPECT_EQ(fields(aLines[1])[2], cIn + "a");
  EXPECT_EQ(fields(aLines[2])[5], "sent");
}

// A record is trusted with the files the send job put where it puts them, and nothing else: a
// record planted in the outbox (or edited) naming a private file never mails, moves nor deletes it.
TEST_F(OutboxTest, PlantedRecordNamingAFileElsewhereIsRefusedAndSetAside) {
  load({row(cIn + "*.txt")}, "Mode=0\r\n");
  const std::string cSsh = oDir.path() + "home/.ssh/";
  std::filesystem::create_directories(cSsh);
  const std::string cKey = cSsh + "id_rsa";
  writeFile(cKey, "PRIVATE KEY");
  writeFile(cSent + "a.txt", "archived");
  struct Case {
    const char* cName;
    std::function<void(OutboxRecord&)> bPlant;
    const char* cWhy;  // in the notice
  };
  const std::vector<Case> aCases = {
      {"archived attachment elsewhere",
       [&](OutboxRecord& o) {
         o.aFiles = {{cKey, "id_rsa", ""}};
       },
       "the attachment "},
      {"through .. out of the archive",
       [&](OutboxRecord& o) {
         o.aFiles = {{cSent + "x/../../home/.ssh/id_rsa", "id_rsa", ""}};
       },
       "the archive folder"},
      {"a row that is not configured",
       [&](OutboxRecord& o) {
         o.nMode = 1;
         o.cRow = cSsh + "*";
         o.aFiles = {{cKey, "id_rsa", ""}};
       },
       "no configured row"},
      {"mode-1 ZIP outside its job's folder",
       [&](OutboxRecord& o) {
         o.nMode = 1;
         o.lZip = true;
         o.cZip = cKey;
         o.aFiles = {{cKey, "id_rsa", ""}};
       },
       "the job's folder"},
      {"recovery that would delete it",
       [&](OutboxRecord& o) {
         o.cState = "prepared";
         o.nMode = 1;
         o.aFiles = {{cIn + "a.txt", "a.txt", ""}};
         o.aFound = {cIn + "a.txt"};
         o.aPlaced = {cKey};
       },
       "does not belong to"},
      {"recovery that would move over it",
       [&](OutboxRecord& o) {
         o.cState = "prepared";
         o.aFiles = {{cSent + "a.txt", "a.txt", ""}};
         o.aFound = {cKey};
         o.aPlaced = {cSent + "a.txt"};
       },
       "the file found "},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.cName);
    OutboxRecord o = watch::outbox().NewRecord();
    o.cState = "queued";
    o.cRow = cIn + "*.txt";
    o.aTo = {{"Mallory", "mallory@example.org"}};
    c.bPlant(o);
    ::mkdir(cOutbox.c_str(), 0700);
    writeFile(cOutbox + o.cId + ".job", TOutbox::RecordText(o));
    oDesktop.aNotices.clear();
    oMail.aMails.clear();

    restart();
    settle();

    EXPECT_EQ(watch::outbox().Waiting(), 0u);
    EXPECT_TRUE(oMail.aMails.empty());
    EXPECT_EQ(readFile(cKey), "PRIVATE KEY");
    EXPECT_EQ(readFile(cSent + "a.txt"), "archived");
    EXPECT_FALSE(exists(cOutbox + o.cId + ".job"));
    EXPECT_EQ(readFile(cOutbox + o.cId + ".refused"), TOutbox::RecordText(o));
    ASSERT_EQ(oDesktop.aNotices.size(), 1u);
    EXPECT_NE(oDesktop.aNotices[0].find("is refused: "), std::string::npos) << oDesktop.aNotices[0];
    EXPECT_NE(oDesktop.aNotices[0].find(c.cWhy), std::string::npos) << oDesktop.aNotices[0];
    oDesktop.CloseNotices();
  }

  // The same record with its file in the archive goes.
  OutboxRecord o = watch::outbox().NewRecord();
  o.cState = "queued";
  o.cRow = cIn + "*.txt";
  o.aTo = {{"Anna", "anna@example.org"}};
  o.aFiles = {{cSent + "a.txt", "a.txt", ""}};
  writeFile(cOutbox + o.cId + ".job", TOutbox::RecordText(o));
  oMail.aMails.clear();
  restart();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].aFiles.at(0).cFile, cSent + "a.txt");
}

TEST_F(OutboxTest, NumberThatIsNotAWholeNumberInItsRangeMakesTheRecordUnreadable) {
  OutboxRecord o = watch::outbox().NewRecord();
  o.cState = "queued";
  const std::string cText = TOutbox::RecordText(o);
  for (const std::string cLine :
       {"attempts=1e20", "attempts=99999999999999999999", "next=-5", "mode=7", "created=1e300", "tried=-1",
        "firstfailure=99999999999999999", "tried=", "created=12abc"}) {
    SCOPED_TRACE(cLine);
    const std::string cKey = cLine.substr(0, cLine.find('=') + 1);
    std::string cEdited = cText;
    const size_t nAt = cEdited.find("\n" + cKey) + 1;
    cEdited.replace(nAt, cEdited.find('\n', nAt) - nAt, cLine);
    OutboxRecord oBack;
    std::string cWhy;
    EXPECT_FALSE(TOutbox::ParseRecord(cEdited, oBack, &cWhy));
    EXPECT_NE(cWhy.find(cKey), std::string::npos) << cWhy;
    EXPECT_NE(cWhy.find("is not a number in its range"), std::string::npos) << cWhy;
  }
  OutboxRecord oBack;
  EXPECT_TRUE(TOutbox::ParseRecord(cText, oBack));
}

}  // namespace
}  // namespace pw::test

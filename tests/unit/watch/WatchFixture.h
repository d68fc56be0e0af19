#pragma once
// Shared set-up of the scan, send job and outbox tests: real temporary folders, a configuration
// loaded from a temporary INI, a private outbox, a transport and a desktop that record instead of
// sending and showing.

#include "config/Cfg.h"
#include "base/App.h"
#include "base/Clock.h"
#include "mail/Transport.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/Support.h"
#include "watch/Outbox.h"
#include "watch/Scan.h"
#include "watch/Send.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <algorithm>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pw::test {

// One mail as a transport received it.
struct MailCall {
  std::string cWay;  // "smtp", "outlook", "mapi"
  std::string cSubject;
  std::string cBody;
  std::vector<mail::AddrPair> aTo;
  std::vector<mail::AttachPair> aFiles;
  bool lShow = false;
  mail::SmtpJob oJob;
};

class TRecordingTransport : public mail::TTransport {
 public:
  std::vector<MailCall> aMails;
  std::vector<mail::bDoneFn> aDone;  // completions of the SMTP jobs, in order
  bool lOutlookWorks = false;
  int nMapiResult = 0;
  std::function<void()> bDuringSend;  // runs inside every delivery call

  TRecordingTransport() { mail::setTransport(this); }
  ~TRecordingTransport() override { mail::setTransport(nullptr); }

  mail::bCancelFn Smtp(const mail::SmtpJob& oJob, mail::bDoneFn bDone) override {
    if (bDuringSend) bDuringSend();
    MailCall o;
    o.cWay = "smtp";
    o.cSubject = oJob.cSubject;
    o.cBody = oJob.cBody;
    o.lShow = oJob.aSmtp.lShow;
    o.oJob = oJob;
    aMails.push_back(o);
    aDone.push_back(std::move(bDone));
    return {};
  }
  bool Outlook(const std::string& cSubject, const std::string& cBody, const std::vector<mail::AddrPair>& aTo,
               const std::vector<mail::AttachPair>& aFiles, bool lShow) override {
    if (bDuringSend) bDuringSend();
    aMails.push_back({"outlook", cSubject, cBody, aTo, aFiles, lShow, {}});
    return lOutlookWorks;
  }
  mail::bCancelFn Mapi(const std::string& cSubject, const std::string& cBody, const std::vector<mail::AddrPair>& aTo,
                       const std::vector<mail::AttachPair>& aFiles, bool lShow, mail::bDoneFn bDone) override {
    if (bDuringSend) bDuringSend();
    aMails.push_back({"mapi", cSubject, cBody, aTo, aFiles, lShow, {}});
    bDone(mail::mapiResult(nMapiResult));
    return {};
  }
};

inline void ensureApp() {
  static int argc = 1;
  static char arg0[] = "test_watch";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

inline std::string flag(bool l) {
  return l ? ".T." : ".F.";
}

// Runs the event loop until lDone says so or nMs of real time have passed; returns lDone().
inline bool runUntil(const std::function<bool()>& lDone, int nMs = 3000) {
  ensureApp();
  const auto dEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
  while (!lDone() && std::chrono::steady_clock::now() < dEnd)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  return lDone();
}

// Jobs of the outbox in the given state.
inline size_t jobsIn(const std::string& cState) {
  size_t n = 0;
  for (const watch::OutboxRecord& o : watch::outbox().List()) n += o.cState == cState;
  return n;
}

class WatchFixture : public ::testing::Test {
 protected:
  TTempDir oDir;
  TScriptedPrompter oPrompter;
  TRecordingTransport oMail;
  TRecordingDesktop oDesktop;  // notices stay "on screen" until the test closes them
  std::string cIn, cSent, cIniDir, cOutbox;

  void SetUp() override {
    ensureApp();
    cIn = oDir.path() + "in/";
    cSent = oDir.path() + "sent/";
    cIniDir = oDir.path() + "ini/";
    cOutbox = oDir.path() + "outbox/";
    for (const std::string& c : {cIn, cSent, cIniDir}) ::mkdir(c.c_str(), 0755);
    app::cIniDir = cIniDir;
    app::cMsgDir = cIniDir;  // no catalogue there: the built-in English texts
    watch::resetOutbox(cOutbox);
  }

  // Runs after a failed assertion too: a moved clock or a test's outbox must not leak into the
  // next test.
  void TearDown() override {
    watch::resetOutbox("");
    watch::bDeliver = nullptr;
    clk::reset();
  }

  // Lets the outbox hand over every job it has queued (the desktop transports of these tests
  // report at once). A job still queued after the time limit fails the test.
  void handOver() const {
    EXPECT_TRUE(runUntil([] { return jobsIn("queued") == 0; })) << "still queued";
  }

  // Every name in the outbox folder (records, job folders, hidden files), sorted.
  std::vector<std::string> outboxEntries() const {
    std::vector<std::string> a;
    std::error_code oError;
    for (const auto& o : std::filesystem::directory_iterator(cOutbox, oError))
      a.push_back(o.path().filename().string());
    std::sort(a.begin(), a.end());
    return a;
  }

  // Writes Postwarden.ini with the options (plus the defaults of these tests) and the rows, and
  // loads it.
  void load(const std::vector<config::WatchRow>& aRows, const std::string& cOptions = "") {
    // The first of two equal keys counts: a default is written only when cOptions has no such key.
    std::string c = "[Options]\r\n" + cOptions;
    for (const auto& [cKey, cValue] : {std::pair<std::string, std::string>{"Timer", "30"},
                                       {"DelayMsg", "0.01"},
                                       {"EMailClient", "MAPI"},
                                       {"ArchiveRoot", cSent}})
      if (cOptions.find(cKey + "=") == std::string::npos) c += cKey + "=" + cValue + "\r\n";
    c += "[FileMail]\r\n";
    for (size_t i = 0; i < aRows.size(); ++i) c += rowKeys(aRows[i], i + 1);
    writeFile(cIniDir + "Postwarden.ini", c);
    config::LOADCFG();
  }

  static std::string rowKeys(const config::WatchRow& o, size_t n) {
    const std::string cN = std::to_string(n);
    return "Path-" + cN + "=" + o.cPath + "\r\nAddr-" + cN + "=" + o.cAddr + "\r\nSubj-" + cN + "=" + o.cSubj +
           "\r\nBody-" + cN + "=" + o.cBody + "\r\nShow-" + cN + "=" + flag(o.lShow) + "\r\nZip-" + cN + "=" +
           flag(o.lZip) + "\r\nMulti-" + cN + "=" + flag(o.lMulti) + "\r\n";
  }

  static config::WatchRow row(const std::string& cPath, bool lZip = false, bool lMulti = false) {
    return {cPath,           "Anna <anna@example.org>; Bob <CC:bob@example.org>",
            "Sent [FILENP]", "Body[CR]of [AFILENP]",
            false,           lZip,
            lMulti};
  }

  // A file in the watched folder, written a minute ago (younger files wait).
  std::string put(const std::string& cName, const std::string& cContent) const {
    const std::string cPath = cIn + cName;
    writeFile(cPath, cContent);
    age(cPath, 60);
    return cPath;
  }

  static void age(const std::string& cPath, int nSeconds) {
    struct timespec aTimes[2];
    ::clock_gettime(CLOCK_REALTIME, &aTimes[0]);
    aTimes[0].tv_sec -= nSeconds;
    aTimes[1] = aTimes[0];
    ::utimensat(AT_FDCWD, cPath.c_str(), aTimes, AT_SYMLINK_NOFOLLOW);
  }

  static bool exists(const std::string& cPath) {
    struct stat st;
    return ::lstat(cPath.c_str(), &st) == 0;
  }
};

}  // namespace pw::test

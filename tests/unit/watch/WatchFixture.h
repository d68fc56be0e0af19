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
  std::string way;  // "smtp", "outlook", "mapi"
  std::string subject;
  std::string body;
  std::vector<mail::AddrPair> to;
  std::vector<mail::AttachPair> files;
  bool show = false;
  mail::SmtpJob job;
};

class RecordingTransport : public mail::Transport {
 public:
  std::vector<MailCall> m_mails;
  std::vector<mail::bDoneFn> m_done;  // completions of the SMTP jobs, in order
  bool m_outlookWorks = false;
  int m_mapiResult = 0;
  std::function<void()> m_onDuringSend;  // runs inside every delivery call

  RecordingTransport() { mail::setTransport(this); }
  ~RecordingTransport() override { mail::setTransport(nullptr); }

  mail::bCancelFn smtp(const mail::SmtpJob& job, mail::bDoneFn onDone) override {
    if (m_onDuringSend) m_onDuringSend();
    MailCall o;
    o.way = "smtp";
    o.subject = job.subject;
    o.body = job.body;
    o.show = job.smtp.show;
    o.job = job;
    m_mails.push_back(o);
    m_done.push_back(std::move(onDone));
    return {};
  }
  bool outlook(const std::string& subject, const std::string& body, const std::vector<mail::AddrPair>& to,
               const std::vector<mail::AttachPair>& files, bool show) override {
    if (m_onDuringSend) m_onDuringSend();
    m_mails.push_back({"outlook", subject, body, to, files, show, {}});
    return m_outlookWorks;
  }
  mail::bCancelFn mapi(const std::string& subject, const std::string& body, const std::vector<mail::AddrPair>& to,
                       const std::vector<mail::AttachPair>& files, bool show, mail::bDoneFn onDone) override {
    if (m_onDuringSend) m_onDuringSend();
    m_mails.push_back({"mapi", subject, body, to, files, show, {}});
    onDone(mail::mapiResult(m_mapiResult));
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

// Runs the event loop until done says so or ms of real time have passed; returns done().
inline bool runUntil(const std::function<bool()>& done, int ms = 3000) {
  ensureApp();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  return done();
}

// Jobs of the outbox in the given state.
inline size_t jobsIn(const std::string& state) {
  size_t n = 0;
  for (const watch::OutboxRecord& o : watch::outbox().list()) n += o.state == state;
  return n;
}

class WatchFixture : public ::testing::Test {
 protected:
  TempDir m_dir;
  ScriptedPrompter m_prompter;
  RecordingTransport m_mail;
  RecordingDesktop m_desktop;  // notices stay "on screen" until the test closes them
  std::string m_in, m_sent, m_iniDir, m_outbox;

  void SetUp() override {
    ensureApp();
    m_in = m_dir.path() + "in/";
    m_sent = m_dir.path() + "sent/";
    m_iniDir = m_dir.path() + "ini/";
    m_outbox = m_dir.path() + "outbox/";
    for (const std::string& c : {m_in, m_sent, m_iniDir}) ::mkdir(c.c_str(), 0755);
    app::iniDir = m_iniDir;
    app::msgDir = m_iniDir;  // no catalogue there: the built-in English texts
    watch::resetOutbox(m_outbox);
  }

  // Runs after a failed assertion too: a moved clock or a test's outbox must not leak into the
  // next test.
  void TearDown() override {
    watch::resetOutbox("");
    watch::deliverHook = nullptr;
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
    std::error_code error;
    for (const auto& o : std::filesystem::directory_iterator(m_outbox, error))
      a.push_back(o.path().filename().string());
    std::sort(a.begin(), a.end());
    return a;
  }

  // Writes Postwarden.ini with the options (plus the defaults of these tests) and the rows, and
  // loads it.
  void load(const std::vector<config::WatchRow>& rows, const std::string& options = "") {
    // The first of two equal keys counts: a default is written only when options has no such key.
    std::string c = "[Options]\r\n" + options;
    for (const auto& [cKey, cValue] : {std::pair<std::string, std::string>{"Timer", "30"},
                                       {"DelayMsg", "0.01"},
                                       {"EMailClient", "MAPI"},
                                       {"ArchiveRoot", m_sent}})
      if (options.find(cKey + "=") == std::string::npos) c += cKey + "=" + cValue + "\r\n";
    c += "[FileMail]\r\n";
    for (size_t i = 0; i < rows.size(); ++i) c += rowKeys(rows[i], i + 1);
    writeFile(m_iniDir + "Postwarden.ini", c);
    config::loadConfig();
  }

  static std::string rowKeys(const config::WatchRow& o, size_t n) {
    const std::string index = std::to_string(n);
    return "Path-" + index + "=" + o.path + "\r\nAddr-" + index + "=" + o.addr + "\r\nSubj-" + index + "=" + o.subj +
           "\r\nBody-" + index + "=" + o.body + "\r\nShow-" + index + "=" + flag(o.show) + "\r\nZip-" + index + "=" +
           flag(o.zip) + "\r\nMulti-" + index + "=" + flag(o.multi) + "\r\n";
  }

  static config::WatchRow row(const std::string& path, bool zip = false, bool multi = false) {
    return {
        path, "Anna <anna@example.org>; Bob <CC:bob@example.org>", "Sent [FILENP]", "Body[CR]of [AFILENP]", false, zip,
        multi};
  }

  // A file in the watched folder, written a minute ago (younger files wait).
  std::string put(const std::string& name, const std::string& content) const {
    const std::string path = m_in + name;
    writeFile(path, content);
    age(path, 60);
    return path;
  }

  static void age(const std::string& path, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  static bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
};

}  // namespace pw::test

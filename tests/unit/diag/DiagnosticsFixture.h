#pragma once
// What the error log and report tests share: a private temporary folder and configuration, a
// stored SMTP password to look for, and a transport that records the mails instead of sending.

#include "config/Cfg.h"
#include "config/Codec.h"
#include "base/App.h"
#include "mail/Transport.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <QDir>

#include <string>
#include <vector>

namespace pw::test {

// One recorded mail: the route it took and its attachments as (path, shown name).
struct SentMail {
  std::string way;
  std::string subject;
  std::string body;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> to;
  bool show = false;
};

class MailRecorder : public mail::Transport {
 public:
  std::vector<SentMail> m_mails;
  MailRecorder() { mail::setTransport(this); }
  ~MailRecorder() override { mail::setTransport(nullptr); }
  mail::bCancelFn smtp(const mail::SmtpJob& job, mail::bDoneFn onDone) override {
    SentMail o{"smtp", job.subject, job.body, {}, job.to, job.smtp.show};
    for (const std::string& c : job.files) o.files.push_back({c, ""});
    m_mails.push_back(o);
    onDone({});
    return {};
  }
  bool outlook(const std::string&, const std::string&, const std::vector<mail::AddrPair>&,
               const std::vector<mail::AttachPair>&, bool) override {
    return false;
  }
  mail::bCancelFn mapi(const std::string& subject, const std::string& body, const std::vector<mail::AddrPair>& to,
                       const std::vector<mail::AttachPair>& files, bool show, mail::bDoneFn onDone) override {
    SentMail o{"mapi", subject, body, {}, {}, show};
    for (const mail::AttachPair& a : files) o.files.push_back({a.file, a.showName});
    for (const mail::AddrPair& a : to) o.to.push_back(a.name + " <" + a.email + ">");
    m_mails.push_back(o);
    onDone(mail::mapiResult(0));
    return {};
  }
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Sekr3t-Pass";
  TempDir m_dir;
  EnvGuard m_env;
  ScriptedPrompter m_prompter;
  MailRecorder m_mail;
  std::string m_temp;  // the temporary folder the program uses, no trailing "/"

  void SetUp() override {
    m_temp = m_dir.path() + "tmp";
    QDir().mkpath(QString::fromStdString(m_temp));
    m_env.set("TEMP", m_temp);
    app::msgDir = m_dir.path();  // no catalogue there: the built-in English texts
    app::iniDir = m_dir.path();
    app::tempFiles.clear();
  }

  // Loads a configuration through the loader; method is the EMailClient value.
  void loadConfig(const std::string& method, const std::string& support = "help@example.org",
                  const std::string& extra = "") {
    m_dir.write("Postwarden.ini", "[Options]\r\nEMailClient=" + method + "\r\nSupportEmail=" + support + "\r\n" +
                                      extra + "[FileMail]\r\nPath-1=/in/*.txt\r\nAddr-1=A <a@example.org>\r\n");
    config::loadConfig();
  }
  // An SMTP method whose password slot holds the stored (scrambled, percent-hex) password.
  static std::string smtpWithPassword() {
    return "SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|user|" + config::encodeStoredPassword(kPassword) + "|.F.";
  }
  // Every form of the password that must never leave the machine.
  static std::vector<std::string> secretForms() {
    return {kPassword, config::encodeStoredPassword(kPassword), config::scramble(kPassword)};
  }
};

}  // namespace pw::test

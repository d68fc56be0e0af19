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
  std::string cWay;
  std::string cSubject;
  std::string cBody;
  std::vector<std::pair<std::string, std::string>> aFiles;
  std::vector<std::string> aTo;
  bool lShow = false;
};

class TMailRecorder : public mail::TTransport {
 public:
  std::vector<SentMail> aMails;
  TMailRecorder() { mail::setTransport(this); }
  ~TMailRecorder() override { mail::setTransport(nullptr); }
  mail::bCancelFn Smtp(const mail::SmtpJob& oJob, mail::bDoneFn bDone) override {
    SentMail o{"smtp", oJob.cSubject, oJob.cBody, {}, oJob.aTo, oJob.aSmtp.lShow};
    for (const std::string& c : oJob.aFiles) o.aFiles.push_back({c, ""});
    aMails.push_back(o);
    bDone({});
    return {};
  }
  bool Outlook(const std::string&, const std::string&, const std::vector<mail::AddrPair>&,
               const std::vector<mail::AttachPair>&, bool) override {
    return false;
  }
  mail::bCancelFn Mapi(const std::string& cSubject, const std::string& cBody, const std::vector<mail::AddrPair>& aTo,
                       const std::vector<mail::AttachPair>& aFiles, bool lShow, mail::bDoneFn bDone) override {
    SentMail o{"mapi", cSubject, cBody, {}, {}, lShow};
    for (const mail::AttachPair& a : aFiles) o.aFiles.push_back({a.cFile, a.cShowName});
    for (const mail::AddrPair& a : aTo) o.aTo.push_back(a.cName + " <" + a.cEmail + ">");
    aMails.push_back(o);
    bDone(mail::mapiResult(0));
    return {};
  }
};

class DiagnosticsTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "Sekr3t-Pass";
  TTempDir oDir;
  TEnvGuard oEnv;
  TScriptedPrompter oPrompter;
  TMailRecorder oMail;
  std::string cTemp;  // the temporary folder the program uses, no trailing "/"

  void SetUp() override {
    cTemp = oDir.path() + "tmp";
    QDir().mkpath(QString::fromStdString(cTemp));
    oEnv.Set("TEMP", cTemp);
    app::cMsgDir = oDir.path();  // no catalogue there: the built-in English texts
    app::cIniDir = oDir.path();
    app::aTempFiles.clear();
  }

  // Loads a configuration through the loader; cMethod is the EMailClient value.
  void loadConfig(const std::string& cMethod, const std::string& cSupport = "help@example.org",
                  const std::string& cExtra = "") {
    oDir.write("Postwarden.ini", "[Options]\r\nEMailClient=" + cMethod + "\r\nSupportEmail=" + cSupport + "\r\n" +
                                     cExtra + "[FileMail]\r\nPath-1=/in/*.txt\r\nAddr-1=A <a@example.org>\r\n");
    config::LOADCFG();
  }
  // An SMTP method whose password slot holds the stored (scrambled, percent-hex) password.
  static std::string smtpWithPassword() {
    return "SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|user|" + config::encodeStoredPassword(kPassword) + "|.F.";
  }
  // Every form of the password that must never leave the machine.
  static std::vector<std::string> secretForms() {
    return {kPassword, config::encodeStoredPassword(kPassword), config::PWDCRIPT(kPassword)};
  }
};

}  // namespace pw::test

// Whole sessions of the built-in client (startSmtpJob) against a scripted loopback server that
// records every byte: what goes out when the server offers no encryption, with and without
// credentials and RequireTLS, and what the server's SIZE limit does to MAIL FROM.

#include "base/Text.h"
#include "mail/Smtp.h"
#include "mail/Transport.h"
#include "tests/support/Support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace pw::mail;

namespace {

const std::string kUser = "mailer-user@example.org";
const std::string kPassword = "S3cret-pass!word";

QCoreApplication& app() {
  return pw::test::coreApp();
}

// Answers each command line by its verb (the message's end by "<end of data>"), 250 by default;
// keeps every byte received and the command lines in order.
class TScriptedServer {
 public:
  TScriptedServer(std::string cGreeting, std::map<std::string, std::string> aReplies)
      : cGreeting(std::move(cGreeting)), aReplies(std::move(aReplies)) {
    EXPECT_TRUE(oServer.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&oServer, &QTcpServer::newConnection, [this]() {
      oPeer = oServer.nextPendingConnection();
      oPeer->write(this->cGreeting.c_str());
      QObject::connect(oPeer, &QTcpSocket::readyRead, [this]() { take(oPeer->readAll().toStdString()); });
    });
  }
  int Port() const { return oServer.serverPort(); }

  std::string cReceived;               // every byte, as it came
  std::vector<std::string> aCommands;  // command lines, "<end of data>" for the message's end
  std::string cData;                   // the message as it came after DATA, its ending "." line not included

 private:
  void take(const std::string& c) {
    cReceived += c;
    cPending += c;
    for (;;) {
      std::string cLine;
      if (lInData) {
        const size_t nEnd = cPending.find("\r\n.\r\n");
        if (nEnd == std::string::npos) return;
        cData = cPending.substr(0, nEnd + 2);  // as a server keeps it: through the last line's CR LF
        cPending.erase(0, nEnd + 5);
        lInData = false;
        cLine = "<end of data>";
      } else {
        const size_t nEnd = cPending.find("\r\n");
        if (nEnd == std::string::npos) return;
        cLine = cPending.substr(0, nEnd);
        cPending.erase(0, nEnd + 2);
      }
      aCommands.push_back(cLine);
      const std::string cVerb =
          cLine == "<end of data>" ? cLine : pw::text::upper(cLine.substr(0, cLine.find_first_of(" :")));
      auto it = aReplies.find(cVerb);
      const std::string cReply = it != aReplies.end() ? it->second
                                 : cVerb == "DATA"    ? "354 go ahead\r\n"
                                 : cVerb == "QUIT"    ? "221 bye\r\n"
                                                      : "250 OK\r\n";
      if (cVerb == "DATA" && pw::text::startsWith(cReply, "354")) lInData = true;
      oPeer->write(cReply.c_str());
    }
  }

  std::string cGreeting;
  std::map<std::string, std::string> aReplies;
  QTcpServer oServer;
  QTcpSocket* oPeer = nullptr;
  std::string cPending;
  bool lInData = false;
};

SmtpJob jobFor(int nPort) {
  SmtpJob oJob;
  oJob.aSmtp.cServer = "127.0.0.1";
  oJob.aSmtp.nPort = nPort;
  oJob.aSmtp.cSender = "s@example.org";
  oJob.aTo = {"r@example.org"};
  oJob.cSubject = "Scan";
  oJob.cBody = "Hello";
  oJob.cClient = "pc.example";
  return oJob;
}

Delivery run(const SmtpJob& oJob) {
  std::vector<Delivery> aResults;
  startSmtpJob(oJob, [&](const Delivery& o) { aResults.push_back(o); });
  QElapsedTimer oClock;
  oClock.start();
  while (aResults.empty() && oClock.elapsed() < 20'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(aResults.size(), 1u);
  return aResults.empty() ? Delivery{Delivery::Result::Transient, "no result", ""} : aResults[0];
}

std::vector<std::string> verbs(const std::vector<std::string>& aCommands) {
  std::vector<std::string> a;
  for (const std::string& c : aCommands) a.push_back(c == "<end of data>" ? c : c.substr(0, c.find_first_of(" :")));
  return a;
}

const std::string kEhloPlain = "250-fake.example\r\n250-8BITMIME\r\n250 AUTH LOGIN PLAIN\r\n";

}  // namespace

// A server that offers no STARTTLS (or whose STARTTLS line an attacker took out of the reply) gets
// neither AUTH nor any form of the credentials; with RequireTLS a session without credentials stops
// there too, and without it that session goes plain as before. A STARTTLS offered and then refused
// is no reason to fall back to clear text.
TEST(SmtpSession, NothingSecretAndNothingAtAllWithoutTheEncryptionItNeeds) {
  app();
  struct Case {
    const char* cName;
    std::string cGreeting;
    std::string cEhlo;
    std::string cStartTls;  // reply to STARTTLS
    bool lAuth;
    bool lRequireTls;
    std::vector<std::string> aVerbs;  // the commands the server must have seen, in order
    Delivery::Result eResult;
    std::string cReason;
  };
  const std::vector<Case> aCases = {
      {"credentials, no STARTTLS",
       "220 fake ESMTP\r\n",
       kEhloPlain,
       "",
       true,
       false,
       {"EHLO"},
       Delivery::Result::Permanent,
       kReasonNoTls},
      {"credentials, RequireTLS on, no STARTTLS",
       "220 fake ESMTP\r\n",
       kEhloPlain,
       "",
       true,
       true,
       {"EHLO"},
       Delivery::Result::Permanent,
       kReasonNoTls},
      {"credentials, STARTTLS refused",
       "220 fake ESMTP\r\n",
       "250-fake\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n",
       "454 TLS not available now\r\n",
       true,
       false,
       {"EHLO", "STARTTLS"},
       Delivery::Result::Transient,
       ""},
      {"no credentials, RequireTLS on",
       "220 fake ESMTP\r\n",
       kEhloPlain,
       "",
       false,
       true,
       {"EHLO"},
       Delivery::Result::Permanent,
       kReasonNoTls},
      {"no credentials, RequireTLS on, greeting without ESMTP",
       "220 old server\r\n",
       kEhloPlain,
       "",
       false,
       true,
       {"EHLO"},
       Delivery::Result::Permanent,
       kReasonNoTls},
      {"no credentials, RequireTLS off: plain as before",
       "220 fake ESMTP\r\n",
       kEhloPlain,
       "",
       false,
       false,
       {"EHLO", "MAIL", "RCPT", "DATA", "<end of data>", "QUIT"},
       Delivery::Result::Sent,
       ""},
  };
  for (const Case& oCase : aCases) {
    SCOPED_TRACE(oCase.cName);
    TScriptedServer oServer(oCase.cGreeting, {{"EHLO", oCase.cEhlo}, {"STARTTLS", oCase.cStartTls}});
    SmtpJob oJob = jobFor(oServer.Port());
    oJob.aSmtp.lAuth = oCase.lAuth;
    oJob.aSmtp.cUser = oCase.lAuth ? kUser : "";
    oJob.aSmtp.cPassword = oCase.lAuth ? kPassword : "";
    oJob.aSmtp.lRequireTls = oCase.lRequireTls;
    const Delivery oResult = run(oJob);
    EXPECT_EQ(oResult.eResult, oCase.eResult) << oResult.cError;
    EXPECT_EQ(oResult.cReason, oCase.cReason);
    EXPECT_EQ(verbs(oServer.aCommands), oCase.aVerbs);
    for (const std::string& c : {std::string("AUTH"), kUser, kPassword, pw::text::base64(kUser),
                                 pw::text::base64(kPassword), pw::text::base64('\0' + kUser + '\0' + kPassword)})
      EXPECT_EQ(oServer.cReceived.find(c), std::string::npos) << c << " reached the server";
    if (oCase.cReason == kReasonNoTls) {
      const char* cSaid = oCase.lAuth ? "the password was not sent" : "encryption is required";
      EXPECT_NE(oResult.cError.find(cSaid), std::string::npos) << oResult.cError;
    }
  }
}

// SIZE: a limit the message is over stops the session before MAIL FROM; otherwise MAIL FROM
// carries the message's exact size (the data as it arrived, less its doubled dots), also when the
// server names no limit. A server without SIZE gets no parameter.
TEST(SmtpSession, SizeLimitAndSizeParameter) {
  app();
  struct Case {
    const char* cName;
    std::string cSizeLine;  // "" for a server without SIZE
    size_t nBody;
    bool lSent;
  };
  const std::vector<Case> aCases = {
      {"over the limit", "SIZE 200000", 300'000, false},
      {"under the limit", "SIZE 200000", 1'000, true},
      {"no fixed limit", "SIZE", 300'000, true},
      {"no SIZE", "", 1'000, true},
  };
  for (const Case& oCase : aCases) {
    SCOPED_TRACE(oCase.cName);
    const std::string cEhlo = oCase.cSizeLine.empty() ? "250 fake\r\n" : "250-fake\r\n250 " + oCase.cSizeLine + "\r\n";
    TScriptedServer oServer("220 fake ESMTP\r\n", {{"EHLO", cEhlo}});
    SmtpJob oJob = jobFor(oServer.Port());
    oJob.aSmtp.lRequireTls = false;
    std::string cBody = ".a dot line\r\n";
    while (cBody.size() < oCase.nBody) cBody += "line of text\r\n.dot\r\n";
    oJob.cBody = cBody + "end";
    const Delivery oResult = run(oJob);
    if (!oCase.lSent) {
      EXPECT_EQ(oResult.eResult, Delivery::Result::Permanent);
      EXPECT_EQ(oResult.cReason, "too large for the server (limit 0.1 MB)");
      EXPECT_NE(oResult.cError.find("200000 bytes"), std::string::npos) << oResult.cError;
      EXPECT_EQ(verbs(oServer.aCommands), std::vector<std::string>{"EHLO"});
      continue;
    }
    ASSERT_EQ(oResult.eResult, Delivery::Result::Sent) << oResult.cError;
    ASSERT_GE(oServer.aCommands.size(), 2u);
    const std::string& cMail = oServer.aCommands[1];
    if (oCase.cSizeLine.empty()) {
      EXPECT_EQ(cMail.find("SIZE="), std::string::npos) << cMail;
      continue;
    }
    const std::string cUnstuffed = pw::text::replaceAll(oServer.cData, "\r\n..", "\r\n.");
    EXPECT_LT(cUnstuffed.size(), oServer.cData.size()) << "the body's dot lines were stuffed";
    EXPECT_EQ(cMail, "MAIL FROM:<s@example.org> SIZE=" + std::to_string(cUnstuffed.size()));
  }
}

TEST(SmtpSession, TooLargeReasonNeverOverstatesTheLimit) {
  EXPECT_EQ(tooLargeReason(37748736), "too large for the server (limit 36 MB)");
  EXPECT_EQ(tooLargeReason(35882577), "too large for the server (limit 34.2 MB)");  // 34.22 MiB
  EXPECT_EQ(tooLargeReason(10 * 1024 * 1024 - 1), "too large for the server (limit 9.9 MB)");
  EXPECT_EQ(tooLargeReason(50'000), "too large for the server (limit 0.047 MB)");
  EXPECT_EQ(tooLargeReason(1000), "too large for the server (limit 1000 bytes)");
}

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
class ScriptedServer {
 public:
  ScriptedServer(std::string greeting, std::map<std::string, std::string> replies)
      : m_greeting(std::move(greeting)), m_replies(std::move(replies)) {
    EXPECT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&m_server, &QTcpServer::newConnection, [this]() {
      m_peer = m_server.nextPendingConnection();
      m_peer->write(this->m_greeting.c_str());
      QObject::connect(m_peer, &QTcpSocket::readyRead, [this]() { take(m_peer->readAll().toStdString()); });
    });
  }
  int port() const { return m_server.serverPort(); }

  std::string m_received;               // every byte, as it came
  std::vector<std::string> m_commands;  // command lines, "<end of data>" for the message's end
  std::string m_data;                   // the message as it came after DATA, its ending "." line not included

 private:
  void take(const std::string& c) {
    m_received += c;
    m_pending += c;
    for (;;) {
      std::string line;
      if (m_inData) {
        const size_t end = m_pending.find("\r\n.\r\n");
        if (end == std::string::npos) return;
        m_data = m_pending.substr(0, end + 2);  // as a server keeps it: through the last line's CR LF
        m_pending.erase(0, end + 5);
        m_inData = false;
        line = "<end of data>";
      } else {
        const size_t end = m_pending.find("\r\n");
        if (end == std::string::npos) return;
        line = m_pending.substr(0, end);
        m_pending.erase(0, end + 2);
      }
      m_commands.push_back(line);
      const std::string verb =
          line == "<end of data>" ? line : pw::text::upper(line.substr(0, line.find_first_of(" :")));
      auto it = m_replies.find(verb);
      const std::string reply = it != m_replies.end() ? it->second
                                : verb == "DATA"      ? "354 go ahead\r\n"
                                : verb == "QUIT"      ? "221 bye\r\n"
                                                      : "250 OK\r\n";
      if (verb == "DATA" && pw::text::startsWith(reply, "354")) m_inData = true;
      m_peer->write(reply.c_str());
    }
  }

  std::string m_greeting;
  std::map<std::string, std::string> m_replies;
  QTcpServer m_server;
  QTcpSocket* m_peer = nullptr;
  std::string m_pending;
  bool m_inData = false;
};

SmtpJob jobFor(int port) {
  SmtpJob job;
  job.smtp.server = "127.0.0.1";
  job.smtp.port = port;
  job.smtp.sender = "s@example.org";
  job.to = {"r@example.org"};
  job.subject = "Scan";
  job.body = "Hello";
  job.client = "pc.example";
  return job;
}

Delivery run(const SmtpJob& job) {
  std::vector<Delivery> results;
  startSmtpJob(job, [&](const Delivery& o) { results.push_back(o); });
  QElapsedTimer clock;
  clock.start();
  while (results.empty() && clock.elapsed() < 20'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(results.size(), 1u);
  return results.empty() ? Delivery{Delivery::Result::Transient, "no result", ""} : results[0];
}

std::vector<std::string> verbs(const std::vector<std::string>& commands) {
  std::vector<std::string> a;
  for (const std::string& c : commands) a.push_back(c == "<end of data>" ? c : c.substr(0, c.find_first_of(" :")));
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
    const char* name;
    std::string greeting;
    std::string ehlo;
    std::string startTls;  // reply to STARTTLS
    bool auth;
    bool requireTls;
    std::vector<std::string> verbs;  // the commands the server must have seen, in order
    Delivery::Result result;
    std::string reason;
  };
  const std::vector<Case> cases = {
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
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ScriptedServer server(testCase.greeting, {{"EHLO", testCase.ehlo}, {"STARTTLS", testCase.startTls}});
    SmtpJob job = jobFor(server.port());
    job.smtp.auth = testCase.auth;
    job.smtp.user = testCase.auth ? kUser : "";
    job.smtp.password = testCase.auth ? kPassword : "";
    job.smtp.requireTls = testCase.requireTls;
    const Delivery result = run(job);
    EXPECT_EQ(result.result, testCase.result) << result.error;
    EXPECT_EQ(result.reason, testCase.reason);
    EXPECT_EQ(verbs(server.m_commands), testCase.verbs);
    for (const std::string& c : {std::string("AUTH"), kUser, kPassword, pw::text::base64(kUser),
                                 pw::text::base64(kPassword), pw::text::base64('\0' + kUser + '\0' + kPassword)})
      EXPECT_EQ(server.m_received.find(c), std::string::npos) << c << " reached the server";
    if (testCase.reason == kReasonNoTls) {
      const char* said = testCase.auth ? "the password was not sent" : "encryption is required";
      EXPECT_NE(result.error.find(said), std::string::npos) << result.error;
    }
  }
}

// SIZE: a limit the message is over stops the session before MAIL FROM; otherwise MAIL FROM
// carries the message's exact size (the data as it arrived, less its doubled dots), also when the
// server names no limit. A server without SIZE gets no parameter.
TEST(SmtpSession, SizeLimitAndSizeParameter) {
  app();
  struct Case {
    const char* name;
    std::string sizeLine;  // "" for a server without SIZE
    size_t body;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"over the limit", "SIZE 200000", 300'000, false},
      {"under the limit", "SIZE 200000", 1'000, true},
      {"no fixed limit", "SIZE", 300'000, true},
      {"no SIZE", "", 1'000, true},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const std::string ehlo =
        testCase.sizeLine.empty() ? "250 fake\r\n" : "250-fake\r\n250 " + testCase.sizeLine + "\r\n";
    ScriptedServer server("220 fake ESMTP\r\n", {{"EHLO", ehlo}});
    SmtpJob job = jobFor(server.port());
    job.smtp.requireTls = false;
    std::string body = ".a dot line\r\n";
    while (body.size() < testCase.body) body += "line of text\r\n.dot\r\n";
    job.body = body + "end";
    const Delivery result = run(job);
    if (!testCase.sent) {
      EXPECT_EQ(result.result, Delivery::Result::Permanent);
      EXPECT_EQ(result.reason, "too large for the server (limit 0.1 MB)");
      EXPECT_NE(result.error.find("200000 bytes"), std::string::npos) << result.error;
      EXPECT_EQ(verbs(server.m_commands), std::vector<std::string>{"EHLO"});
      continue;
    }
    ASSERT_EQ(result.result, Delivery::Result::Sent) << result.error;
    ASSERT_GE(server.m_commands.size(), 2u);
    const std::string& mail = server.m_commands[1];
    if (testCase.sizeLine.empty()) {
      EXPECT_EQ(mail.find("SIZE="), std::string::npos) << mail;
      continue;
    }
    const std::string unstuffed = pw::text::replaceAll(server.m_data, "\r\n..", "\r\n.");
    EXPECT_LT(unstuffed.size(), server.m_data.size()) << "the body's dot lines were stuffed";
    EXPECT_EQ(mail, "MAIL FROM:<s@example.org> SIZE=" + std::to_string(unstuffed.size()));
  }
}

TEST(SmtpSession, TooLargeReasonNeverOverstatesTheLimit) {
  EXPECT_EQ(tooLargeReason(37748736), "too large for the server (limit 36 MB)");
  EXPECT_EQ(tooLargeReason(35882577), "too large for the server (limit 34.2 MB)");  // 34.22 MiB
  EXPECT_EQ(tooLargeReason(10 * 1024 * 1024 - 1), "too large for the server (limit 9.9 MB)");
  EXPECT_EQ(tooLargeReason(50'000), "too large for the server (limit 0.047 MB)");
  EXPECT_EQ(tooLargeReason(1000), "too large for the server (limit 1000 bytes)");
}

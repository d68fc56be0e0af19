// Reply framing of the SMTP session apart from its meaning, the address helpers, the socket's
// ordering of data sent from an event handler while a large send is still draining, and the name
// lookup a session connects through.

#include "mail/Smtp.h"
#include "mail/Socket.h"
#include "tests/support/Support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <random>
#include <optional>
#include <string>
#include <vector>

using namespace pw::mail;

namespace {

struct FramingCase {
  const char* cName;
  std::string cStream;
  std::vector<std::vector<std::string>> aReplies;  // lines of each complete reply, in order
  std::vector<std::string> aPartial;               // what is still waiting at the end
};

std::vector<FramingCase> framingCases() {
  return {
      {"single line", "220 mail.example.org ESMTP ready\r\n", {{"220 mail.example.org ESMTP ready"}}, {}},
      {"multi-line reply is one reply",
       "250-mail.example.org\r\n250-8BITMIME\r\n250 STARTTLS\r\n",
       {{"250-mail.example.org", "250-8BITMIME", "250 STARTTLS"}},
       {}},
      {"lone LF and lone CR end lines", "220-a\n220-b\r220 c\r\n", {{"220-a", "220-b", "220 c"}}, {}},
      {"bare three-digit code ends a reply", "250-first\r\n250\r\n354\r\n", {{"250-first", "250"}, {"354"}}, {}},
      {"two replies in one stream", "250 OK\r\n334 VXNlcm5hbWU6\r\n", {{"250 OK"}, {"334 VXNlcm5hbWU6"}}, {}},
      {"empty lines are dropped", "\r\n\r\n250 OK\r\n\n", {{"250 OK"}}, {}},
      {"continuation without its end waits", "250-a\r\n250-b\r\n25", {}, {"250-a", "250-b", "25"}},
      {"a line without a line end waits", "250 OK", {}, {"250 OK"}},
      {"two-digit line does not end a reply", "25\r\n250 OK\r\n", {{"25", "250 OK"}}, {}},
  };
}

std::vector<std::vector<std::string>> feedInPieces(SmtpReplyReader& oReader, const std::string& cStream,
                                                   const std::vector<size_t>& aCuts) {
  std::vector<std::vector<std::string>> aGot;
  size_t nFrom = 0;
  auto drain = [&]() {
    SmtpReply oReply;
    while (oReader.Next(oReply)) {
      EXPECT_EQ(oReply.cCode, oReply.acLines.back().substr(0, 3));
      aGot.push_back(oReply.acLines);
    }
  };
  for (size_t nCut : aCuts) {
    oReader.Feed(cStream.substr(nFrom, nCut - nFrom));
    drain();
    nFrom = nCut;
  }
  oReader.Feed(cStream.substr(nFrom));
  drain();
  return aGot;
}

}  // namespace

TEST(SmtpReplyReader, SameRepliesWhateverTheReadBoundaries) {
  std::mt19937 oRandom(20240613);
  for (const FramingCase& oCase : framingCases()) {
    const std::string& c = oCase.cStream;
    // Every single cut point, every byte on its own, and random splits.
    std::vector<std::vector<size_t>> aSplits = {{}};
    for (size_t i = 1; i < c.size(); ++i) aSplits.push_back({i});
    std::vector<size_t> aEach;
    for (size_t i = 1; i < c.size(); ++i) aEach.push_back(i);
    aSplits.push_back(aEach);
    for (int n = 0; n < 50; ++n) {
      std::vector<size_t> aCuts;
      for (size_t i = 1; i < c.size(); ++i)
        if (oRandom() % 3 == 0) aCuts.push_back(i);
      aSplits.push_back(aCuts);
    }
    for (const auto& aCuts : aSplits) {
      SmtpReplyReader oReader;
      EXPECT_EQ(feedInPieces(oReader, c, aCuts), oCase.aReplies) << oCase.cName << ", " << aCuts.size() << " cuts";
      EXPECT_EQ(oReader.Partial(), oCase.aPartial) << oCase.cName;
    }
  }
}

TEST(SmtpReplyReader, GreetingInThreeReadsIsAnsweredAfterTheThird) {
  SmtpReplyReader oReader;
  SmtpReply oReply;
  oReader.Feed("22");
  EXPECT_FALSE(oReader.Next(oReply));
  oReader.Feed("0-first line\r\n220-sec");
  EXPECT_FALSE(oReader.Next(oReply));
  oReader.Feed("ond\r\n220 ESMTP ready\r\n");
  ASSERT_TRUE(oReader.Next(oReply));
  EXPECT_EQ(oReply.cCode, "220");
  EXPECT_EQ(oReply.acLines.size(), 3u);
  EXPECT_FALSE(oReader.Next(oReply));
}

TEST(SmtpReplyReader, ClearForgetsEverythingReceived) {
  // After "220 Ready to start TLS" nothing that came in the clear may count (RFC 3207 4.2).
  SmtpReplyReader oReader;
  oReader.Feed("220 go ahead\r\n250-injected\r\n250 injected too\r\n250-half");
  oReader.Clear();
  SmtpReply oReply;
  EXPECT_FALSE(oReader.Next(oReply));
  EXPECT_TRUE(oReader.Partial().empty());
}

// A line or a reply beyond the bounds stops the reader for good, whether the bytes come at once or
// in small reads; what it held is let go. Right at the bounds everything is still read.
TEST(SmtpReplyReader, BoundsOnLinesAndReplies) {
  const size_t nMax = SmtpReplyReader::kMaxLine;
  auto lines = [](size_t n, const std::string& cLast) {
    std::string c;
    for (size_t i = 1; i < n; ++i) c += "250-line " + std::to_string(i) + "\r\n";
    return c + cLast;
  };
  struct Case {
    const char* cName;
    std::string cStream;
    const char* cError;  // "" when the stream is fine
  };
  const std::vector<Case> aCases = {
      {"no line end at all", std::string(nMax + 1, 'x'), "reply line longer than 4096 bytes"},
      {"a long line with its end", "220 " + std::string(nMax, 'x') + "\r\n", "reply line longer than 4096 bytes"},
      {"a line right at the bound", "220 " + std::string(nMax - 4, 'x') + "\r\n", ""},
      {"one line too many", lines(SmtpReplyReader::kMaxLines + 1, "250 end\r\n"), "reply of more than 200 lines"},
      {"a reply right at the bound", lines(SmtpReplyReader::kMaxLines, "250 end\r\n"), ""},
  };
  for (const Case& o : aCases) {
    for (size_t nPiece : {o.cStream.size(), size_t{7}}) {
      SmtpReplyReader oReader;
      for (size_t i = 0; i < o.cStream.size(); i += nPiece) oReader.Feed(o.cStream.substr(i, nPiece));
      SmtpReply oReply;
      if (*o.cError) {
        ASSERT_TRUE(oReader.Failed()) << o.cName;
        EXPECT_NE(oReader.Error().find(o.cError), std::string::npos) << o.cName << ": " << oReader.Error();
        EXPECT_FALSE(oReader.Next(oReply)) << o.cName;
        // More of the same is not even looked at.
        for (int n = 0; n < 100; ++n) oReader.Feed(std::string(8192, 'x'));
        EXPECT_TRUE(oReader.Partial().empty()) << o.cName;
      } else {
        EXPECT_FALSE(oReader.Failed()) << o.cName << ": " << oReader.Error();
        EXPECT_TRUE(oReader.Next(oReply)) << o.cName;
      }
    }
  }
}

TEST(SmtpAddress, CleanEmail) {
  const std::vector<std::pair<std::string, std::string>> aCases = {
      {"Anna Rossi <anna@example.org>", "anna@example.org"},
      {"  bare@example.org  ", "bare@example.org"},
      {"Name < spaced@example.org >", "spaced@example.org"},
      {"Open <open@example.org", "open@example.org"},
      {"Odd > first <x@example.org>", ""},
      {"Two <a@example.org> <b@example.org>", "a@example.org"},
      {"", ""},
  };
  for (const auto& [cIn, cOut] : aCases) EXPECT_EQ(CLEANEMAIL(cIn), cOut) << cIn;
}

TEST(SmtpAddress, LineBreaksAndBracketsInTheAddressAreRefused) {
  for (const std::string c : {"Eve <eve@example.org\r\nRCPT TO:x@y>", "eve@example.org\nDATA", "Eve <e<ve@example.org>",
                              "a\rb@example.org", "a@example.org\n", "a>b@example.org"})
    EXPECT_NE(addressProblem(c), "") << c;
  // What lies outside the angle brackets never reaches a command.
  for (const std::string c : {"Anna <anna@example.org>", "bare@example.org", "Line\r\nName <x@example.org>"})
    EXPECT_EQ(addressProblem(c), "") << c;
}

TEST(SmtpState, NamesFollowTheNumbers) {
  EXPECT_STREQ(stateName(SmtpState::ST_INIT), "ST_INIT");
  EXPECT_STREQ(stateName(SmtpState::ST_RCPTTO), "ST_RCPTTO");
  EXPECT_STREQ(stateName(SmtpState::ST_ERROR), "ST_ERROR");
  EXPECT_STREQ(stateName(SmtpState::ST_PASS), "ST_PASS");
  EXPECT_STREQ(stateName(SmtpState::ST_STARTTLS), "ST_STARTTLS");
}

// ---- the socket, against a loopback server that reads slowly ----

namespace {

QCoreApplication& app() {
  return pw::test::coreApp();
}

}  // namespace

TEST(TSocket, DataSentFromAnEventWhileASendWaitsGoesBehindIt) {
  app();
  QTcpServer oServer;
  ASSERT_TRUE(oServer.listen(QHostAddress::LocalHost, 0));
  QTcpSocket* oPeer = nullptr;
  QObject::connect(&oServer, &QTcpServer::newConnection, [&]() { oPeer = oServer.nextPendingConnection(); });

  TSocket oSock;
  bool lConnected = false;
  oSock.bConnect = [&](TSocket&, int nError) { lConnected = nError == 0; };
  oSock.Connect("127.0.0.1", oServer.serverPort());
  QElapsedTimer oClock;
  oClock.start();
  while ((!lConnected || !oPeer) && oClock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(lConnected && oPeer);

  // 24 MiB: far more than the kernel buffers take, so SendData has to wait for the peer.
  std::string cBig(24 * 1024 * 1024, '\0');
  for (size_t i = 0; i < cBig.size(); ++i) cBig[i] = static_cast<char>('a' + i % 26);
  std::string cGot;
  QObject::connect(oPeer, &QTcpSocket::readyRead, [&]() { cGot += oPeer->readAll().toStdString(); });

  // While the big send waits, an event sends on the same socket.
  int nTicks = 0;
  bool lQueuedWhileSending = false;
  QTimer oTimer;
  QObject::connect(&oTimer, &QTimer::timeout, [&]() {
    if (++nTicks == 1) {
      lQueuedWhileSending = oSock.lSending;
      oSock.SendData("<MARKER>");
    }
  });
  oTimer.start(1);
  oSock.SendData(cBig);
  oTimer.stop();
  EXPECT_GE(nTicks, 1) << "events ran while the data went out";
  EXPECT_TRUE(lQueuedWhileSending);
  EXPECT_TRUE(oSock.aBuffer.empty());

  oClock.restart();
  while (cGot.size() < cBig.size() + 8 && oClock.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(cGot.size(), cBig.size() + 8);
  EXPECT_TRUE(cGot.compare(0, cBig.size(), cBig) == 0) << "the big data arrived whole and in order";
  EXPECT_EQ(cGot.substr(cBig.size()), "<MARKER>");
  oSock.End();
}

TEST(TSocket, EventsOfAnEndedSocketAreIgnored) {
  app();
  TSocket oSock;
  int nReads = 0;
  oSock.bRead = [&](TSocket&) { ++nReads; };
  const int nHandle = oSock.nSocket;
  TSocket::HandleEvent(nHandle, TSocket::EV_READ, 0);
  oSock.End();
  TSocket::HandleEvent(nHandle, TSocket::EV_READ, 0);
  EXPECT_EQ(nReads, 1);
  EXPECT_EQ(oSock.nSocket, 0);
}

TEST(TSocket, EventLogLines) {
  app();
  QTemporaryDir oDir;
  ASSERT_TRUE(oDir.isValid());
  TSocket oSock;
  oSock.lDebug = true;
  oSock.cLogFile = oDir.filePath(QStringLiteral("events.log")).toStdString();
  TSocket::HandleEvent(oSock.nSocket, TSocket::EV_READ, 0);
  TSocket::HandleEvent(oSock.nSocket, 99, 0);
  QFile oFile(QString::fromStdString(oSock.cLogFile));
  ASSERT_TRUE(oFile.open(QIODevice::ReadOnly));
  const std::string cLog = oFile.readAll().toStdString();
  // Each line: "MM/DD/YYYY HH:MM:SS: " and its items, each followed by a tab, then CR LF.
  const std::string cHandle = std::to_string(oSock.nSocket);
  const std::string cRead = "Read\tSocket handle:" + std::string(10 - cHandle.size(), ' ') + cHandle + "\t\r\n";
  const std::string cOdd = "nOperation not recognized\t        99\t\r\n";
  const size_t nFirstEnd = cLog.find("\r\n") + 2;
  ASSERT_EQ(cLog.size(), nFirstEnd + 21 + cOdd.size()) << cLog;
  EXPECT_EQ(cLog.substr(19, 2), ": ");
  EXPECT_EQ(cLog.substr(21, nFirstEnd - 21), cRead);
  EXPECT_EQ(cLog.substr(nFirstEnd + 21), cOdd);
  oSock.End();
}

// ---- the name lookup: never on the event loop ----

namespace {

struct HookGuard {
  ~HookGuard() {
    bResolve = nullptr;
    setSmtpJobTimeouts(SmtpTimeouts{});
  }
};

// Runs events until lDone or nMs have passed.
void runUntil(const bool& lDone, int nMs) {
  QElapsedTimer oClock;
  oClock.start();
  while (!lDone && oClock.elapsed() < nMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

SmtpJob jobFor(const std::string& cServer, int nPort) {
  SmtpJob oJob;
  oJob.aSmtp.cServer = cServer;
  oJob.aSmtp.nPort = nPort;
  oJob.aSmtp.cSender = "s@example.org";
  oJob.aTo = {"r@example.org"};
  oJob.cBody = "Hi";
  return oJob;
}

}  // namespace

TEST(ResolveHostAsync, AnswersFromTheEventLoopIpv4First) {
  app();
  HookGuard oGuard;
  // The system's resolver, in its own thread: localhost is in every hosts file.
  std::string cIP;
  bool lAnswered = false;
  resolveHostAsync(" localhost ", [&](const std::string& c) {
    cIP = c;
    lAnswered = true;
  });
  runUntil(lAnswered, 5000);
  EXPECT_TRUE(cIP == "127.0.0.1" || cIP == "::1") << cIP;

  // A hook answering at once still answers later, from the event loop; IPv4 comes first.
  std::vector<std::string> aAsked;
  bResolve = [&](const std::string& cHost, auto bAddresses) {
    aAsked.push_back(cHost);
    bAddresses(cHost == "none.example.test" ? std::vector<std::string>{}
                                            : std::vector<std::string>{"::1", "192.0.2.7", "192.0.2.8"});
  };
  std::vector<std::string> aGot;
  resolveHostAsync("mail.example.test", [&](const std::string& c) { aGot.push_back(c); });
  resolveHostAsync("none.example.test", [&](const std::string& c) { aGot.push_back(c); });
  EXPECT_TRUE(aGot.empty()) << "answered inside the call";
  QCoreApplication::processEvents();
  EXPECT_EQ(aGot, (std::vector<std::string>{"192.0.2.7", "0.0.0.0"}));
  EXPECT_EQ(aAsked, (std::vector<std::string>{"mail.example.test", "none.example.test"}));
}

TEST(ResolveHostAsync, NoAnswerAfterCancel) {
  app();
  HookGuard oGuard;
  std::function<void(std::vector<std::string>)> bLate;
  bResolve = [&](const std::string&, auto bAddresses) { bLate = bAddresses; };
  int nAnswers = 0;
  // Cancelled before the answer, and cancelled between the answer and its delivery.
  for (bool lAnswerFirst : {false, true}) {
    auto bCancel = resolveHostAsync("mail.example.test", [&](const std::string&) { ++nAnswers; });
    if (lAnswerFirst) bLate({"192.0.2.7"});
    bCancel();
    bLate({"192.0.2.7"});
    bCancel();  // twice is harmless
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(nAnswers, 0);
}

// The session connects to what the lookup gives, and says which address it used.
TEST(TSmtp, ConnectsThroughTheNameLookup) {
  app();
  HookGuard oGuard;
  QTcpServer oServer;
  ASSERT_TRUE(oServer.listen(QHostAddress::LocalHost, 0));
  int nConnections = 0;
  QObject::connect(&oServer, &QTcpServer::newConnection, [&]() {
    ++nConnections;
    oServer.nextPendingConnection()->write("554 no service here\r\n");
  });
  bResolve = [&](const std::string&, auto bAddresses) { bAddresses({"::1", "127.0.0.1"}); };
  SmtpOptions oOpt;
  oOpt.cServer = " mail.example.test ";
  oOpt.nPort = oServer.serverPort();
  TSmtp oSmtp(oOpt);
  EXPECT_EQ(oSmtp.cIPServer, "") << "no lookup before SendMail";
  bool lFailed = false;
  oSmtp.bFailure = [&](TSocket&, int, const std::string&) { lFailed = true; };
  oSmtp.bDone = []() {};
  ASSERT_TRUE(oSmtp.SendMail("s@example.org", {"r@example.org"}, "Hi", "Subject"));
  runUntil(lFailed, 5000);
  ASSERT_TRUE(lFailed);
  EXPECT_EQ(nConnections, 1);
  EXPECT_EQ(oSmtp.cIPServer, "127.0.0.1");
  EXPECT_NE(oSmtp.cError.find("Stage: ST_INIT"), std::string::npos) << oSmtp.cError;
  EXPECT_NE(oSmtp.cError.find("IP Address: 127.0.0.1"), std::string::npos) << oSmtp.cError;
  EXPECT_NE(oSmtp.cError.find("554 no service here"), std::string::npos) << oSmtp.cError;
}

// A resolver that never answers: the job fails as transient once the connect time-out has passed,
// with the text of a name that does not resolve, and the event loop runs all the while. A name
// that does not resolve at all ends the same way at once, long before its time-out would.
TEST(SmtpJob, StalledOrFailedLookupFailsTheJobAsTransient) {
  app();
  HookGuard oGuard;
  std::vector<std::function<void(std::vector<std::string>)>> aPending;
  QTcpServer oServer;
  ASSERT_TRUE(oServer.listen(QHostAddress::LocalHost, 0));

  for (bool lStall : {true, false}) {
    SmtpTimeouts oTimeouts;
    oTimeouts.nConnectMs = lStall ? 400 : 600'000;
    setSmtpJobTimeouts(oTimeouts);
    bResolve = [&](const std::string&, auto bAddresses) {
      if (lStall)
        aPending.push_back(bAddresses);
      else
        bAddresses({});
    };
    int nTicks = 0;
    QTimer oTicker;
    QObject::connect(&oTicker, &QTimer::timeout, [&]() { ++nTicks; });
    oTicker.start(10);
    std::vector<Delivery> aResults;
    bool lDone = false;
    int nTicksAtDone = 0;
    // A mark at half the connect time-out, set before the job starts: its timer comes due first,
    // so a job that ends by its time-out ends after the mark, however late both fire.
    std::optional<bool> lDoneAtMark;
    QTimer oMark;  // goes with this pass, so it never fires into a later one
    oMark.setSingleShot(true);
    QObject::connect(&oMark, &QTimer::timeout, [&] { lDoneAtMark = lDone; });
    oMark.start(oTimeouts.nConnectMs / 2);
    startSmtpJob(jobFor("mail.example.test", oServer.serverPort()), [&](const Delivery& o) {
      aResults.push_back(o);
      nTicksAtDone = nTicks;
      lDone = true;
    });
    EXPECT_FALSE(lDone) << "startSmtpJob waited for the lookup's end";
    if (lStall) {
      EXPECT_EQ(aPending.size(), 1u) << "the lookup was asked for and is still open";
    }
    runUntil(lDone, 5000);
    ASSERT_TRUE(lDone);
    if (lStall) {
      ASSERT_TRUE(lDoneAtMark.has_value()) << "ended before half of the connect time-out";
      EXPECT_FALSE(*lDoneAtMark) << "ended before the connect time-out";
      EXPECT_GE(nTicksAtDone, 2) << "the event loop stood still during the lookup";
      ASSERT_EQ(aPending.size(), 1u);
      aPending[0]({"127.0.0.1"});  // far too late: ignored
    }
    bool lNever = false;
    runUntil(lNever, 200);
    ASSERT_EQ(aResults.size(), 1u);
    EXPECT_EQ(aResults[0].eResult, Delivery::Result::Transient);
    EXPECT_NE(aResults[0].cError.find("Server 'mail.example.test', IP '0.0.0.0'"), std::string::npos)
        << aResults[0].cError;
    EXPECT_FALSE(oServer.hasPendingConnections());
  }
}

// Cancelling a job while its name is looked up: no report, no connection, nothing left behind
// (the sanitizer build checks the last part), also when the answer comes afterwards.
TEST(SmtpJob, CancelDuringTheLookupIsClean) {
  app();
  HookGuard oGuard;
  std::function<void(std::vector<std::string>)> bLate;
  bResolve = [&](const std::string&, auto bAddresses) { bLate = bAddresses; };
  QTcpServer oServer;
  ASSERT_TRUE(oServer.listen(QHostAddress::LocalHost, 0));
  int nReports = 0;
  bCancelFn bCancel =
      startSmtpJob(jobFor("mail.example.test", oServer.serverPort()), [&](const Delivery&) { ++nReports; });
  ASSERT_TRUE(bCancel);
  bool lNever = false;
  runUntil(lNever, 50);
  bCancel();
  ASSERT_TRUE(bLate);
  bLate({"127.0.0.1"});
  runUntil(lNever, 200);
  bCancel();  // a second cancel after the session is gone does nothing
  EXPECT_EQ(nReports, 0);
  EXPECT_FALSE(oServer.hasPendingConnections());
}

// A job refused before connecting (no sender, an unusable address) is the job's result: a job sent
// in the background shows no stop box of its own, while a session used directly still does.
TEST(SmtpJob, RefusedBackgroundJobReportsWithoutABox) {
  app();
  pw::test::TScriptedPrompter oPrompts;
  for (const auto& [cSender, cRecipient] :
       {std::pair<std::string, std::string>{"", "r@example.org"}, {"s@example.org", "r@example.org\r\nDATA"}}) {
    SmtpJob oJob = jobFor("127.0.0.1", 25);
    oJob.aSmtp.cSender = cSender;
    oJob.aTo = {cRecipient};
    std::vector<Delivery> aResults;
    startSmtpJob(oJob, [&](const Delivery& o) { aResults.push_back(o); });
    ASSERT_EQ(aResults.size(), 1u) << cSender << " " << cRecipient;
    EXPECT_EQ(aResults[0].eResult, Delivery::Result::Permanent);
    EXPECT_EQ(aResults[0].cReason, "refused");
    EXPECT_FALSE(aResults[0].cError.empty());
  }
  EXPECT_TRUE(oPrompts.aCalls.empty()) << oPrompts.aCalls[0].cText;

  SmtpOptions oOpt;
  oOpt.cServer = "127.0.0.1";
  TSmtp oSmtp(oOpt);
  EXPECT_FALSE(oSmtp.SendMail("", {"r@example.org"}, "Hi", "Subject"));
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "stop");
  EXPECT_EQ(oPrompts.aCalls[0].cText, oSmtp.cError);
}

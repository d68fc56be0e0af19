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
  const char* name;
  std::string stream;
  std::vector<std::vector<std::string>> replies;  // lines of each complete reply, in order
  std::vector<std::string> partial;               // what is still waiting at the end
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

std::vector<std::vector<std::string>> feedInPieces(SmtpReplyReader& reader, const std::string& stream,
                                                   const std::vector<size_t>& cuts) {
  std::vector<std::vector<std::string>> got;
  size_t from = 0;
  auto drain = [&]() {
    SmtpReply reply;
    while (reader.next(reply)) {
      EXPECT_EQ(reply.code, reply.lines.back().substr(0, 3));
      got.push_back(reply.lines);
    }
  };
  for (size_t cut : cuts) {
    reader.feed(stream.substr(from, cut - from));
    drain();
    from = cut;
  }
  reader.feed(stream.substr(from));
  drain();
  return got;
}

}  // namespace

TEST(SmtpReplyReader, SameRepliesWhateverTheReadBoundaries) {
  std::mt19937 random(20240613);
  for (const FramingCase& testCase : framingCases()) {
    const std::string& c = testCase.stream;
    // Every single cut point, every byte on its own, and random splits.
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t i = 1; i < c.size(); ++i) splits.push_back({i});
    std::vector<size_t> each;
    for (size_t i = 1; i < c.size(); ++i) each.push_back(i);
    splits.push_back(each);
    for (int n = 0; n < 50; ++n) {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < c.size(); ++i)
        if (random() % 3 == 0) cuts.push_back(i);
      splits.push_back(cuts);
    }
    for (const auto& cuts : splits) {
      SmtpReplyReader reader;
      EXPECT_EQ(feedInPieces(reader, c, cuts), testCase.replies) << testCase.name << ", " << cuts.size() << " cuts";
      EXPECT_EQ(reader.partial(), testCase.partial) << testCase.name;
    }
  }
}

TEST(SmtpReplyReader, GreetingInThreeReadsIsAnsweredAfterTheThird) {
  SmtpReplyReader reader;
  SmtpReply reply;
  reader.feed("22");
  EXPECT_FALSE(reader.next(reply));
  reader.feed("0-first line\r\n220-sec");
  EXPECT_FALSE(reader.next(reply));
  reader.feed("ond\r\n220 ESMTP ready\r\n");
  ASSERT_TRUE(reader.next(reply));
  EXPECT_EQ(reply.code, "220");
  EXPECT_EQ(reply.lines.size(), 3u);
  EXPECT_FALSE(reader.next(reply));
}

TEST(SmtpReplyReader, ClearForgetsEverythingReceived) {
  // After "220 Ready to start TLS" nothing that came in the clear may count (RFC 3207 4.2).
  SmtpReplyReader reader;
  reader.feed("220 go ahead\r\n250-injected\r\n250 injected too\r\n250-half");
  reader.clear();
  SmtpReply reply;
  EXPECT_FALSE(reader.next(reply));
  EXPECT_TRUE(reader.partial().empty());
}

// A line or a reply beyond the bounds stops the reader for good, whether the bytes come at once or
// in small reads; what it held is let go. Right at the bounds everything is still read.
TEST(SmtpReplyReader, BoundsOnLinesAndReplies) {
  const size_t max = SmtpReplyReader::kMaxLine;
  auto lines = [](size_t n, const std::string& last) {
    std::string c;
    for (size_t i = 1; i < n; ++i) c += "250-line " + std::to_string(i) + "\r\n";
    return c + last;
  };
  struct Case {
    const char* name;
    std::string stream;
    const char* error;  // "" when the stream is fine
  };
  const std::vector<Case> cases = {
      {"no line end at all", std::string(max + 1, 'x'), "reply line longer than 4096 bytes"},
      {"a long line with its end", "220 " + std::string(max, 'x') + "\r\n", "reply line longer than 4096 bytes"},
      {"a line right at the bound", "220 " + std::string(max - 4, 'x') + "\r\n", ""},
      {"one line too many", lines(SmtpReplyReader::kMaxLines + 1, "250 end\r\n"), "reply of more than 200 lines"},
      {"a reply right at the bound", lines(SmtpReplyReader::kMaxLines, "250 end\r\n"), ""},
  };
  for (const Case& o : cases) {
    for (size_t piece : {o.stream.size(), size_t{7}}) {
      SmtpReplyReader reader;
      for (size_t i = 0; i < o.stream.size(); i += piece) reader.feed(o.stream.substr(i, piece));
      SmtpReply reply;
      if (*o.error) {
        ASSERT_TRUE(reader.failed()) << o.name;
        EXPECT_NE(reader.error().find(o.error), std::string::npos) << o.name << ": " << reader.error();
        EXPECT_FALSE(reader.next(reply)) << o.name;
        // More of the same is not even looked at.
        for (int n = 0; n < 100; ++n) reader.feed(std::string(8192, 'x'));
        EXPECT_TRUE(reader.partial().empty()) << o.name;
      } else {
        EXPECT_FALSE(reader.failed()) << o.name << ": " << reader.error();
        EXPECT_TRUE(reader.next(reply)) << o.name;
      }
    }
  }
}

TEST(SmtpAddress, CleanEmail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Anna Rossi <anna@example.org>", "anna@example.org"},
      {"  bare@example.org  ", "bare@example.org"},
      {"Name < spaced@example.org >", "spaced@example.org"},
      {"Open <open@example.org", "open@example.org"},
      {"Odd > first <x@example.org>", ""},
      {"Two <a@example.org> <b@example.org>", "a@example.org"},
      {"", ""},
  };
  for (const auto& [cIn, cOut] : cases) EXPECT_EQ(bareAddress(cIn), cOut) << cIn;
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

TEST(Socket, DataSentFromAnEventWhileASendWaitsGoesBehindIt) {
  app();
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QTcpSocket* peer = nullptr;
  QObject::connect(&server, &QTcpServer::newConnection, [&]() { peer = server.nextPendingConnection(); });

  Socket sock;
  bool connected = false;
  sock.m_onConnect = [&](Socket&, int error) { connected = error == 0; };
  sock.connect("127.0.0.1", server.serverPort());
  QElapsedTimer clock;
  clock.start();
  while ((!connected || !peer) && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_TRUE(connected && peer);

  // 24 MiB: far more than the kernel buffers take, so SendData has to wait for the peer.
  std::string big(24 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string got;
  QObject::connect(peer, &QTcpSocket::readyRead, [&]() { got += peer->readAll().toStdString(); });

  // While the big send waits, an event sends on the same socket.
  int ticks = 0;
  bool queuedWhileSending = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&]() {
    if (++ticks == 1) {
      queuedWhileSending = sock.m_sending;
      sock.sendData("<MARKER>");
    }
  });
  timer.start(1);
  sock.sendData(big);
  timer.stop();
  EXPECT_GE(ticks, 1) << "events ran while the data went out";
  EXPECT_TRUE(queuedWhileSending);
  EXPECT_TRUE(sock.m_buffer.empty());

  clock.restart();
  while (got.size() < big.size() + 8 && clock.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  ASSERT_EQ(got.size(), big.size() + 8);
  EXPECT_TRUE(got.compare(0, big.size(), big) == 0) << "the big data arrived whole and in order";
  EXPECT_EQ(got.substr(big.size()), "<MARKER>");
  sock.end();
}

TEST(Socket, EventsOfAnEndedSocketAreIgnored) {
  app();
  Socket sock;
  int reads = 0;
  sock.m_onRead = [&](Socket&) { ++reads; };
  const int handle = sock.m_socket;
  Socket::handleEvent(handle, Socket::EV_READ, 0);
  sock.end();
  Socket::handleEvent(handle, Socket::EV_READ, 0);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(sock.m_socket, 0);
}

TEST(Socket, EventLogLines) {
  app();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Socket sock;
  sock.m_debug = true;
  sock.m_logFile = dir.filePath(QStringLiteral("events.log")).toStdString();
  Socket::handleEvent(sock.m_socket, Socket::EV_READ, 0);
  Socket::handleEvent(sock.m_socket, 99, 0);
  QFile file(QString::fromStdString(sock.m_logFile));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::string log = file.readAll().toStdString();
  // Each line: "MM/DD/YYYY HH:MM:SS: " and its items, each followed by a tab, then CR LF.
  const std::string handle = std::to_string(sock.m_socket);
  const std::string read = "Read\tSocket handle:" + std::string(10 - handle.size(), ' ') + handle + "\t\r\n";
  const std::string odd = "nOperation not recognized\t        99\t\r\n";
  const size_t firstEnd = log.find("\r\n") + 2;
  ASSERT_EQ(log.size(), firstEnd + 21 + odd.size()) << log;
  EXPECT_EQ(log.substr(19, 2), ": ");
  EXPECT_EQ(log.substr(21, firstEnd - 21), read);
  EXPECT_EQ(log.substr(firstEnd + 21), odd);
  sock.end();
}

// ---- the name lookup: never on the event loop ----

namespace {

struct HookGuard {
  ~HookGuard() {
    resolveHook = nullptr;
    setSmtpJobTimeouts(SmtpTimeouts{});
  }
};

// Runs events until done or ms have passed.
void runUntil(const bool& done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done && clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

SmtpJob jobFor(const std::string& server, int port) {
  SmtpJob job;
  job.smtp.server = server;
  job.smtp.port = port;
  job.smtp.sender = "s@example.org";
  job.to = {"r@example.org"};
  job.body = "Hi";
  return job;
}

}  // namespace

TEST(ResolveHostAsync, AnswersFromTheEventLoopIpv4First) {
  app();
  HookGuard guard;
  // The system's resolver, in its own thread: localhost is in every hosts file.
  std::string ip;
  bool answered = false;
  resolveHostAsync(" localhost ", [&](const std::string& c) {
    ip = c;
    answered = true;
  });
  runUntil(answered, 5000);
  EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;

  // A hook answering at once still answers later, from the event loop; IPv4 comes first.
  std::vector<std::string> asked;
  resolveHook = [&](const std::string& host, auto onAddresses) {
    asked.push_back(host);
    onAddresses(host == "none.example.test" ? std::vector<std::string>{}
                                            : std::vector<std::string>{"::1", "192.0.2.7", "192.0.2.8"});
  };
  std::vector<std::string> got;
  resolveHostAsync("mail.example.test", [&](const std::string& c) { got.push_back(c); });
  resolveHostAsync("none.example.test", [&](const std::string& c) { got.push_back(c); });
  EXPECT_TRUE(got.empty()) << "answered inside the call";
  QCoreApplication::processEvents();
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.7", "0.0.0.0"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"mail.example.test", "none.example.test"}));
}

TEST(ResolveHostAsync, NoAnswerAfterCancel) {
  app();
  HookGuard guard;
  std::function<void(std::vector<std::string>)> onLate;
  resolveHook = [&](const std::string&, auto onAddresses) { onLate = onAddresses; };
  int answers = 0;
  // Cancelled before the answer, and cancelled between the answer and its delivery.
  for (bool answerFirst : {false, true}) {
    auto onCancel = resolveHostAsync("mail.example.test", [&](const std::string&) { ++answers; });
    if (answerFirst) onLate({"192.0.2.7"});
    onCancel();
    onLate({"192.0.2.7"});
    onCancel();  // twice is harmless
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(answers, 0);
}

// The session connects to what the lookup gives, and says which address it used.
TEST(Smtp, ConnectsThroughTheNameLookup) {
  app();
  HookGuard guard;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int connections = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&]() {
    ++connections;
    server.nextPendingConnection()->write("554 no service here\r\n");
  });
  resolveHook = [&](const std::string&, auto onAddresses) { onAddresses({"::1", "127.0.0.1"}); };
  SmtpOptions opt;
  opt.server = " mail.example.test ";
  opt.port = server.serverPort();
  Smtp smtp(opt);
  EXPECT_EQ(smtp.m_ipServer, "") << "no lookup before SendMail";
  bool failed = false;
  smtp.m_onFailure = [&](Socket&, int, const std::string&) { failed = true; };
  smtp.m_onDone = []() {};
  ASSERT_TRUE(smtp.sendMail("s@example.org", {"r@example.org"}, "Hi", "Subject"));
  runUntil(failed, 5000);
  ASSERT_TRUE(failed);
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(smtp.m_ipServer, "127.0.0.1");
  EXPECT_NE(smtp.m_error.find("Stage: ST_INIT"), std::string::npos) << smtp.m_error;
  EXPECT_NE(smtp.m_error.find("IP Address: 127.0.0.1"), std::string::npos) << smtp.m_error;
  EXPECT_NE(smtp.m_error.find("554 no service here"), std::string::npos) << smtp.m_error;
}

// A resolver that never answers: the job fails as transient once the connect time-out has passed,
// with the text of a name that does not resolve, and the event loop runs all the while. A name
// that does not resolve at all ends the same way at once, long before its time-out would.
TEST(SmtpJob, StalledOrFailedLookupFailsTheJobAsTransient) {
  app();
  HookGuard guard;
  std::vector<std::function<void(std::vector<std::string>)>> pending;
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

  for (bool stall : {true, false}) {
    SmtpTimeouts timeouts;
    timeouts.connectMs = stall ? 400 : 600'000;
    setSmtpJobTimeouts(timeouts);
    resolveHook = [&](const std::string&, auto onAddresses) {
      if (stall)
        pending.push_back(onAddresses);
      else
        onAddresses({});
    };
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&]() { ++ticks; });
    ticker.start(10);
    std::vector<Delivery> results;
    bool done = false;
    int ticksAtDone = 0;
    // A mark at half the connect time-out, set before the job starts: its timer comes due first,
    // so a job that ends by its time-out ends after the mark, however late both fire.
    std::optional<bool> doneAtMark;
    QTimer mark;  // goes with this pass, so it never fires into a later one
    mark.setSingleShot(true);
    QObject::connect(&mark, &QTimer::timeout, [&] { doneAtMark = done; });
    mark.start(timeouts.connectMs / 2);
    startSmtpJob(jobFor("mail.example.test", server.serverPort()), [&](const Delivery& o) {
      results.push_back(o);
      ticksAtDone = ticks;
      done = true;
    });
    EXPECT_FALSE(done) << "startSmtpJob waited for the lookup's end";
    if (stall) {
      EXPECT_EQ(pending.size(), 1u) << "the lookup was asked for and is still open";
    }
    runUntil(done, 5000);
    ASSERT_TRUE(done);
    if (stall) {
      ASSERT_TRUE(doneAtMark.has_value()) << "ended before half of the connect time-out";
      EXPECT_FALSE(*doneAtMark) << "ended before the connect time-out";
      EXPECT_GE(ticksAtDone, 2) << "the event loop stood still during the lookup";
      ASSERT_EQ(pending.size(), 1u);
      pending[0]({"127.0.0.1"});  // far too late: ignored
    }
    bool never = false;
    runUntil(never, 200);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, Delivery::Result::Transient);
    EXPECT_NE(results[0].error.find("Server 'mail.example.test', IP '0.0.0.0'"), std::string::npos) << results[0].error;
    EXPECT_FALSE(server.hasPendingConnections());
  }
}

// Cancelling a job while its name is looked up: no report, no connection, nothing left behind
// (the sanitizer build checks the last part), also when the answer comes afterwards.
TEST(SmtpJob, CancelDuringTheLookupIsClean) {
  app();
  HookGuard guard;
  std::function<void(std::vector<std::string>)> onLate;
  resolveHook = [&](const std::string&, auto onAddresses) { onLate = onAddresses; };
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  int reports = 0;
  bCancelFn onCancel =
      startSmtpJob(jobFor("mail.example.test", server.serverPort()), [&](const Delivery&) { ++reports; });
  ASSERT_TRUE(onCancel);
  bool never = false;
  runUntil(never, 50);
  onCancel();
  ASSERT_TRUE(onLate);
  onLate({"127.0.0.1"});
  runUntil(never, 200);
  onCancel();  // a second cancel after the session is gone does nothing
  EXPECT_EQ(reports, 0);
  EXPECT_FALSE(server.hasPendingConnections());
}

// A job refused before connecting (no sender, an unusable address) is the job's result: a job sent
// in the background shows no stop box of its own, while a session used directly still does.
TEST(SmtpJob, RefusedBackgroundJobReportsWithoutABox) {
  app();
  pw::test::ScriptedPrompter prompts;
  for (const auto& [cSender, cRecipient] :
       {std::pair<std::string, std::string>{"", "r@example.org"}, {"s@example.org", "r@example.org\r\nDATA"}}) {
    SmtpJob job = jobFor("127.0.0.1", 25);
    job.smtp.sender = cSender;
    job.to = {cRecipient};
    std::vector<Delivery> results;
    startSmtpJob(job, [&](const Delivery& o) { results.push_back(o); });
    ASSERT_EQ(results.size(), 1u) << cSender << " " << cRecipient;
    EXPECT_EQ(results[0].result, Delivery::Result::Permanent);
    EXPECT_EQ(results[0].reason, "refused");
    EXPECT_FALSE(results[0].error.empty());
  }
  EXPECT_TRUE(prompts.m_calls.empty()) << prompts.m_calls[0].text;

  SmtpOptions opt;
  opt.server = "127.0.0.1";
  Smtp smtp(opt);
  EXPECT_FALSE(smtp.sendMail("", {"r@example.org"}, "Hi", "Subject"));
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "stop");
  EXPECT_EQ(prompts.m_calls[0].text, smtp.m_error);
}

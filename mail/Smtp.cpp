#include "mail/Smtp.h"

#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "base/Version.h"
#include "mail/Address.h"
#include "mail/Mime.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QEventLoop>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <utility>

namespace pw::mail {

using pw::text::startsWith;
using pw::text::trim;
using pw::text::upper;

namespace {

constexpr size_t kStateCount = static_cast<size_t>(SmtpState::ST_COUNT);

// By state number.
constexpr const char* aStateNames[] = {
    "ST_INIT",   "ST_CONNECTED", "ST_RESET", "ST_MAILFROM",  // 0-3
    "ST_RCPTTO", "ST_DATA",      "ST_SENT",  "ST_QUIT",      // 4-7
    "ST_DONE",   "ST_ERROR",     "ST_AUTH0", "ST_AUTH",      // 8-11
    "ST_USER",   "ST_PASS",      "ST_HELLO", "ST_STARTTLS",  // 12-15
    "ST_IDLE",   "ST_NEXT",                                  // 16-17
};
static_assert(std::size(aStateNames) == kStateCount, "one name per state");

const char* const kTitle = "SMTP Services";
const char* const kPlaceholderClient = "localhost.localdomain";
const std::string kPlaceholderMailer = std::string("Postwarden ") + app::kVersion;
const char* const kLb = "\n";  // line break of texts shown to the user

SmtpTimeouts oJobTimeouts;

bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}

// A line that ends a reply (RFC 5321 4.2.1): "ddd text" or the bare "ddd"; "ddd-text" continues it.
bool endsReply(const std::string& cLine) {
  if (cLine.size() == 3) return isDigit(cLine[0]) && isDigit(cLine[1]) && isDigit(cLine[2]);
  return cLine.size() >= 4 && cLine[3] == ' ';
}

// The length of the UTF-8 character that starts at c[i], 0 when the bytes there are not one
// (overlong forms and surrogates included, RFC 3629 4).
size_t utf8Length(std::string_view c, size_t i) {
  const auto b = [&](size_t n) { return i + n < c.size() ? static_cast<unsigned char>(c[i + n]) : 0u; };
  const unsigned ch = b(0);
  const auto cont = [&](size_t n) { return (b(n) & 0xC0) == 0x80; };
  if (ch >= 0xC2 && ch <= 0xDF) return cont(1) ? 2 : 0;
  if (ch >= 0xE0 && ch <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((ch == 0xE0 && b(1) < 0xA0) || (ch == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (ch >= 0xF0 && ch <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((ch == 0xF0 && b(1) < 0x90) || (ch == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

// Text from the server (or about it) made fit to show: CR LF, a lone CR and a lone LF become our
// line break, a tab a blank; other control characters (C0, DEL, C1) go, and a byte that is not
// UTF-8 shows as "?". A junk greeting must not reach a notice or a terminal as escape sequences.
std::string printable(std::string_view c) {
  std::string cOut;
  cOut.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    const auto ch = static_cast<unsigned char>(c[i]);
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < c.size() && c[i + 1] == '\n') ++i;
      cOut += kLb;
    } else if (ch == '\t') {
      cOut += ' ';
    } else if (ch < 0x20 || ch == 0x7F) {
      continue;
    } else if (ch < 0x80) {
      cOut += static_cast<char>(ch);
    } else if (const size_t n = utf8Length(c, i); n == 0) {
      cOut += '?';
    } else {
      // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
      if (!(n == 2 && ch == 0xC2 && static_cast<unsigned char>(c[i + 1]) <= 0x9F)) cOut.append(c.substr(i, n));
      i += n - 1;
    }
  }
  return cOut;
}

}  // namespace

const char* stateName(SmtpState eState) {
  const auto n = static_cast<size_t>(eState);
  return n < kStateCount ? aStateNames[n] : "ST_UNKNOWN";
}

// ---- reply framing ----

void SmtpReplyReader::Feed(std::string_view cData) {
  if (Failed()) return;  // a stream that broke the bounds is not read any further
  // Only the new bytes are searched for line ends: what was kept holds none.
  size_t i = cReceived.size();
  cReceived.append(cData);
  // Lines end at CR, LF or CR LF; a lone CR or LF counts like the pair, and the empty piece
  // between CR and LF is dropped.
  size_t nStart = 0;
  for (; i < cReceived.size() && !Failed(); ++i) {
    if (cReceived[i] == '\r' || cReceived[i] == '\n') {
      if (i > nStart) addLine(cReceived.substr(nStart, i - nStart));
      nStart = i + 1;
    }
  }
  if (Failed()) return;
  cReceived.erase(0, nStart);
  if (cReceived.size() > kMaxLine)
    fail("The server sent a reply line longer than " + std::to_string(kMaxLine) + " bytes");
}

void SmtpReplyReader::fail(std::string cWhy) {
  Clear();
  cError = std::move(cWhy);
}

void SmtpReplyReader::addLine(std::string cLine) {
  if (cLine.size() > kMaxLine) {
    fail("The server sent a reply line longer than " + std::to_string(kMaxLine) + " bytes");
    return;
  }
  if (acLines.size() >= kMaxLines) {
    fail("The server sent a reply of more than " + std::to_string(kMaxLines) + " lines");
    return;
  }
  const bool lEnd = endsReply(cLine);
  acLines.push_back(std::move(cLine));
  if (lEnd) {
    SmtpReply oReply;
    oReply.cCode = acLines.back().substr(0, 3);
    oReply.acLines = std::move(acLines);
    acLines.clear();
    aReady.push_back(std::move(oReply));
  }
}

bool SmtpReplyReader::Next(SmtpReply& oReply) {
  if (aReady.empty()) return false;
  oReply = std::move(aReady.front());
  aReady.pop_front();
  return true;
}

void SmtpReplyReader::Clear() {
  cReceived.clear();
  acLines.clear();
  aReady.clear();
}

std::vector<std::string> SmtpReplyReader::Partial() const {
  std::vector<std::string> a = acLines;
  if (!cReceived.empty()) a.push_back(cReceived);
  return a;
}

// ---- helpers named by the design ----

std::string CLEANEMAIL(const std::string& cText) {
  const size_t nLt = cText.find('<');
  if (nLt == std::string::npos) return trim(cText);
  const size_t nGt = cText.find('>');
  if (nGt != std::string::npos && nGt < nLt) return "";
  const size_t nGtAfter = cText.find('>', nLt + 1);
  if (nGtAfter == std::string::npos) return trim(cText.substr(nLt + 1));
  return trim(cText.substr(nLt + 1, nGtAfter - nLt - 1));
}

std::string addressProblem(const std::string& cText) {
  // The address goes inside "<...>" of a command line: a line end would end the command early and
  // let the rest of the text through as commands of its own; an angle bracket would end the path.
  const std::string cAddr = CLEANEMAIL(cText);
  if (cAddr.find_first_of("\r\n<>") == std::string::npos) return "";
  std::string cShown;
  for (char ch : cAddr) cShown += (ch == '\r' || ch == '\n') ? ' ' : ch;
  return "The address \"" + cShown + "\" contains a line break or an angle bracket" + kLb + "Message won't be sent";
}

void QVRSMTPLOG(const TSocket& oSocket, int nStatus, const std::string& cText) {
  if (!oSocket.lDebug || oSocket.cLogFile.empty()) return;
  logLine(oSocket.cLogFile, {nStatus, cText});
}

void setSmtpJobTimeouts(const SmtpTimeouts& oTimeouts) {
  oJobTimeouts = oTimeouts;
}
SmtpTimeouts smtpJobTimeouts() {
  return oJobTimeouts;
}

// ---- TSmtp ----

// Counts the session's events on the stack, so that the object is deleted only after the
// outermost one has returned.
struct TSmtp::Busy {
  explicit Busy(TSmtp* o) : oSmtp(o) { ++oSmtp->nDepth; }
  ~Busy() {
    if (--oSmtp->nDepth == 0 && oSmtp->lDeleteWhenIdle) oSmtp->deleteLater();
  }
  TSmtp* oSmtp;
};

// By state number, like aStateNames. A std::array sized by its initialiser: GCC's bounds checker
// misreads an index into a plain array of member pointers declared without its size.
const TSmtp::Handler& TSmtp::handlerOf(SmtpState eState) {
  static const auto aHandlers = std::to_array<Handler>({
      &TSmtp::onInit, &TSmtp::onConnected, &TSmtp::onReset, &TSmtp::onMailFrom,  // 0-3
      &TSmtp::onRcptTo, &TSmtp::onData, &TSmtp::onSent, &TSmtp::onQuit,          // 4-7
      &TSmtp::onDone, &TSmtp::onError, &TSmtp::onAuth0, &TSmtp::onAuth,          // 8-11
      &TSmtp::onUser, &TSmtp::onPass, &TSmtp::onHello, &TSmtp::onStartTls,       // 12-15
      &TSmtp::onIdle, &TSmtp::onNext,                                            // 16-17
  });
  static_assert(std::tuple_size_v<decltype(aHandlers)> == kStateCount, "one handler per state");
  return aHandlers.at(static_cast<size_t>(eState));
}

TSmtp::TSmtp(SmtpOptions oOptions) : oOpt(std::move(oOptions)) {
  std::string cServer = trim(oOpt.cServer);
  if (cServer.empty()) cServer = "0.0.0.0";
  if (oOpt.nPort <= 0) oOpt.nPort = 25;
  lAuth = false;
  lDoAuth = oOpt.lDoAuth;
  cUser = trim(oOpt.cUser);
  cPassword = trim(oOpt.cPassword);

  oSocket = std::make_unique<TSocket>(oOpt.nPort);
  if (!oOpt.cLogFile.empty()) {
    oSocket->lDebug = true;
    oSocket->cLogFile = oOpt.cLogFile;
  }
  oSocket->bRead = [this](TSocket& s) { OnRead(s); };
  oSocket->bConnect = [this](TSocket& s, int nError) { OnConnect(s, nError); };
  oSocket->bClose = [this](TSocket& s) { OnClose(s); };
  oSocket->bEncrypted = [this](TSocket& s, int nError) { OnEncrypted(s, nError); };

  // A name is looked up (by SendMail, without blocking); anything else is taken as an address as it
  // stands.
  const char ch = cServer[0];
  cIPServer = ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) ? "" : cServer;
  oOpt.cServer = cServer;

  nGMT = static_cast<int>(pw::sys::timeZoneBiasMinutes());

  // The server as the user named it stands where a reverse lookup once did: no lookup may hold
  // the event loop.
  bDone = [this]() {
    pw::prompt::MSGINFO("Message successfully sent through " + cIPServer + kLb + oOpt.cServer, kTitle);
  };
  bFailure = [this](TSocket&, int, const std::string&) {
    pw::prompt::MSGSTOP(std::string("Session did not complete successfully") + kLb + kLb + cError, kTitle);
  };
  bRefused = [](const std::string& cText) { pw::prompt::MSGSTOP(cText, kTitle); };

  oTimer.setSingleShot(true);
  QObject::connect(&oTimer, &QTimer::timeout, this, [this]() { onTimeout(); });
}

TSmtp::~TSmtp() {
  End();
}

void TSmtp::End() {
  oTimer.stop();
  if (bCancelLookup) std::exchange(bCancelLookup, nullptr)();
  if (oSocket) oSocket->End();
}

void TSmtp::DeleteWhenIdle() {
  if (nDepth == 0)
    deleteLater();
  else
    lDeleteWhenIdle = true;
}

void TSmtp::setState(SmtpState eState) {
  nStatus = eState;
  QVRSMTPLOG(*oSocket, static_cast<int>(eState), std::string("State: ") + stateName(eState));
}

void TSmtp::send(const std::string& cCommand, const std::string& cLog, int nTimeoutMs) {
  // The one timer runs from every send to the reply it waits for.
  nTimerMs = nTimeoutMs > 0 ? nTimeoutMs : oOpt.oTimeouts.nReplyMs;
  oTimer.start(nTimerMs);
  ++nAsked;  // every command line is owed one reply
  oSocket->SendData(cCommand + "\r\n");
  QVRSMTPLOG(*oSocket, static_cast<int>(nStatus), cLog);
}

void TSmtp::takeMessage(const std::string& cFromArg, const std::vector<std::string>& aToArg, const std::string& cMsgArg,
                        const std::string& cSubjectArg, const std::vector<std::string>& aFilesArg,
                        const std::vector<std::string>& aCCArg, const std::vector<std::string>& aBCCArg) {
  if (cClient.empty()) cClient = kPlaceholderClient;
  if (cMailer.empty()) cMailer = kPlaceholderMailer;
  cFrom = trim(cFromArg);
  aTo = aToArg;
  aCC = aCCArg;
  aBCC = aBCCArg;
  cMsg = cMsgArg;
  cSubject = cSubjectArg;
  aFiles = aFilesArg;
}

std::string TSmtp::messageProblem() const {
  if (cFrom.empty()) return std::string("No sender was specified") + kLb + "Message won't be sent";
  if (aTo.empty() && aCC.empty() && aBCC.empty())
    return std::string("No recipients were specified") + kLb + "Message won't be sent";
  if (cIPServer == "0.0.0.0")
    return "The IP address " + cIPServer + " could not be resolved" + kLb +
           "Make sure you're connected to the internet and" + kLb + "check the firewall settings if applicable";
  for (const auto* aList : {&aTo, &aCC, &aBCC}) {
    for (const std::string& cAddr : *aList)
      if (std::string cWhy = addressProblem(cAddr); !cWhy.empty()) return cWhy;
  }
  return addressProblem(cFrom);
}

bool TSmtp::SendMail(const std::string& cFromArg, const std::vector<std::string>& aToArg, const std::string& cMsgArg,
                     const std::string& cSubjectArg, const std::vector<std::string>& aFilesArg,
                     const std::vector<std::string>& aCCArg, const std::vector<std::string>& aBCCArg) {
  Busy oBusy(this);
  takeMessage(cFromArg, aToArg, cMsgArg, cSubjectArg, aFilesArg, aCCArg, aBCCArg);
  if (std::string cWhy = messageProblem(); !cWhy.empty()) {
    cError = cWhy;
    End();
    if (bRefused) bRefused(cWhy);
    return false;
  }

  if (bConnecting) bConnecting();
  setState(SmtpState::ST_INIT);
  acReply.clear();
  oReader.Clear();
  aAskedAt.clear();
  // The name lookup and the connection each get the connect time-out.
  nTimerMs = oOpt.oTimeouts.nConnectMs;
  oTimer.start(nTimerMs);
  if (cIPServer.empty()) {
    QVRSMTPLOG(*oSocket, 0, "--- Looking up " + oOpt.cServer + " ---");
    bCancelLookup = resolveHostAsync(oOpt.cServer, [this](const std::string& cIP) { onResolved(cIP); });
  } else {
    connectNow();
  }
  return true;
}

bool TSmtp::Next(const std::string& cFromArg, const std::vector<std::string>& aToArg, const std::string& cMsgArg,
                 const std::string& cSubjectArg, const std::vector<std::string>& aFilesArg,
                 const std::vector<std::string>& aCCArg, const std::vector<std::string>& aBCCArg) {
  Busy oBusy(this);
  if (!Idle()) return false;
  takeMessage(cFromArg, aToArg, cMsgArg, cSubjectArg, aFilesArg, aCCArg, aBCCArg);
  if (std::string cWhy = messageProblem(); !cWhy.empty()) {
    cError = cWhy;
    return false;
  }
  // What belonged to the last message goes; what the server said of itself stays.
  cError.clear();
  cComposeError.clear();
  cHoldReason.clear();
  oComposer.reset();
  // RFC 5321 4.1.1.5: a clean start for the transaction, whatever the last one left behind.
  setState(SmtpState::ST_NEXT);
  send("RSET", "--> RSET 'CRLF'");
  return true;
}

void TSmtp::Quit() {
  Busy oBusy(this);
  if (!Idle()) return;
  setState(SmtpState::ST_QUIT);
  send("QUIT", "--> QUIT 'CRLF'");
}

void TSmtp::onResolved(const std::string& cIP) {
  Busy oBusy(this);
  bCancelLookup = nullptr;
  if (finished() || oSocket->Ended()) return;
  cIPServer = cIP;
  if (cIPServer == "0.0.0.0") {
    unresolved("The server name " + oOpt.cServer + " could not be resolved");
    return;
  }
  connectNow();
}

// The name did not resolve (or not in time): the session fails at ST_INIT with "0.0.0.0" as the
// address, which tells its owner that no connection was tried.
void TSmtp::unresolved(const std::string& cWhy) {
  if (bCancelLookup) std::exchange(bCancelLookup, nullptr)();
  cIPServer = "0.0.0.0";
  acReply = {cWhy, "Make sure you're connected to the internet and", "check the firewall settings if applicable"};
  Failure();
}

void TSmtp::connectNow() {
  QVRSMTPLOG(*oSocket, 0, "--- Connecting to " + cIPServer + " ---");
  nTimerMs = oOpt.oTimeouts.nConnectMs;
  oTimer.start(nTimerMs);
  nAsked = 1;  // the greeting
  // The certificate must name the server as the user wrote it, not the address it resolved to.
  oSocket->Connect(cIPServer, oOpt.nPort, oOpt.lSsl, oOpt.cServer);
}

// The server in failure texts: as the user named it, with its address when that differs. No
// reverse lookup: it could hold the event loop for as long as a resolver takes to give up.
std::string TSmtp::serverShown() const {
  return oOpt.cServer == cIPServer || cIPServer.empty() ? oOpt.cServer : oOpt.cServer + " (" + cIPServer + ")";
}

void TSmtp::OnConnect(TSocket&, int nError) {
  Busy oBusy(this);
  if (finished()) return;
  if (nError != 0) {
    acReply = {"Could not establish connection to " + serverShown()};
    Failure(nError);
    return;
  }
  // Connected (and, for implicit TLS, verified): now the greeting has its time to come.
  lConnected = true;
  nTimerMs = oOpt.oTimeouts.nReplyMs;
  oTimer.start(nTimerMs);
}

void TSmtp::OnRead(TSocket&) {
  Busy oBusy(this);
  // While the message goes out, replies wait in the socket; they are read after its end.
  if (lWriting) return;
  processIncoming();
}

void TSmtp::processIncoming() {
  while (!finished() && !lWriting) {
    // Everything that has arrived is taken in before any of it is acted on: a reply that is here
    // already when a command goes out cannot be that command's answer. The socket holds at most
    // TSocket::kReadBuffer and the reader stops at its bounds, so this ends.
    while (!oReader.Failed() && oSocket->BytesAvailable() > 0) {
      oReader.Feed(oSocket->GetData());
      while (aAskedAt.size() < oReader.Waiting()) aAskedAt.push_back(nAsked);
    }
    if (oReader.Failed()) {
      acReply = {oReader.Error()};
      Failure();
      return;
    }
    SmtpReply oReply;
    if (!oReader.Next(oReply)) return;
    const uint64_t nAskedThen = aAskedAt.front();
    aAskedAt.pop_front();
    if (nTaken >= nAskedThen) {
      // RFC 5321 4.1.1 / RFC 2920 3.1: without PIPELINING (which the session never uses) a server
      // answers each command once, after it. Taking this reply as an answer would put every later
      // reply against the wrong command.
      acReply = oReply.acLines;
      acReply.push_back("The server sent a reply nobody asked for");
      Failure();
      return;
    }
    ++nTaken;
    onReply(oReply);
  }
}

void TSmtp::onReply(const SmtpReply& oReply) {
  acReply = oReply.acLines;
  (this->*handlerOf(nStatus))(oReply);
  acReply.clear();
}

void TSmtp::OnClose(TSocket& oSock) {
  Busy oBusy(this);
  if (finished()) return;
  if (!lWriting) processIncoming();  // what arrived before the close still counts
  if (finished()) return;
  if (nStatus == SmtpState::ST_QUIT) {
    // The message was accepted (250 after its end); a server that hangs up instead of answering
    // QUIT has not lost it.
    accepted();
    return;
  }
  acReply = oReader.Partial();
  acReply.push_back("The server closed the connection");
  Failure(oSock.nLastError == ECONNRESET ? 0 : oSock.nLastError);
}

void TSmtp::onTimeout() {
  Busy oBusy(this);
  if (finished()) return;
  if (nStatus == SmtpState::ST_QUIT) {  // accepted already; the answer to QUIT is a courtesy
    accepted();
    return;
  }
  const std::string cSeconds = pw::text::numText(nTimerMs / 1000.0);
  if (cIPServer.empty()) {  // the name lookup has not answered
    unresolved("The server name " + oOpt.cServer + " could not be resolved within " + cSeconds + " seconds");
    return;
  }
  acReply = oReader.Partial();
  if (!lConnected) acReply.push_back("Could not establish connection to " + serverShown());
  acReply.push_back("Time-out: no answer from the server within " + cSeconds + " seconds");
  Failure(0);
}

TSmtp& TSmtp::Failure(int nError, const std::string& cCode) {
  if (finished()) return *this;
  cError = std::string("Stage: ") + stateName(nStatus) + kLb;
  eFailedIn = nStatus;
  setState(SmtpState::ST_ERROR);
  oTimer.stop();
  cError += "IP Address: " + cIPServer + kLb + kLb;
  for (const std::string& c : acReply) cError += c + kLb;
  if (nError != 0) {
    cError += "Socket error: " + std::to_string(nError);
    if (!oSocket->cLastError.empty()) cError += " (" + oSocket->cLastError + ")";
  }
  // Server text goes to notices and message boxes: no control bytes.
  cError = printable(cError);
  // Called through a copy: the owner may set new callbacks from inside this one.
  if (auto b = bFailure) b(*oSocket, nError, cCode);
  End();
  return *this;
}

void TSmtp::takeCapabilities(const SmtpReply& oReply) {
  if (!lEhloPending) return;
  lEhloPending = false;
  if (oReply.cCode != "250") return;
  // RFC 5321 4.1.1.1: every line after the first names one extension and its parameters.
  for (size_t i = 1; i < oReply.acLines.size(); ++i) {
    const std::string cExt = upper(trim(oReply.acLines[i].size() > 4 ? oReply.acLines[i].substr(4) : ""));
    const std::string cWord = cExt.substr(0, cExt.find(' '));
    if (cWord == "STARTTLS") lOfferStartTls = true;
    if (cWord == "8BITMIME") l8BitMime = true;
    // RFC 1870 4: "SIZE" with an optional limit in bytes, 0 or none meaning no fixed limit.
    if (cWord == "SIZE") {
      lOfferSize = true;
      const std::string cLimit = trim(cExt.substr(4));
      const bool lDigits = !cLimit.empty() && cLimit.size() <= 19 &&
                           std::all_of(cLimit.begin(), cLimit.end(), [](char ch) { return isDigit(ch); });
      nSizeLimit = lDigits ? std::stoull(cLimit) : 0;
    }
    // RFC 4954 3: "AUTH LOGIN PLAIN ..."; some servers still send the old "AUTH=LOGIN PLAIN".
    if (cWord == "AUTH" || startsWith(cWord, "AUTH=")) {
      lOfferAuth = true;
      std::string cList = cExt.substr(std::min<size_t>(5, cExt.size()));
      for (size_t nFrom = 0; nFrom < cList.size();) {
        const size_t nEnd = std::min(cList.find(' ', nFrom), cList.size());
        const std::string cMech = cList.substr(nFrom, nEnd - nFrom);
        if (cMech == "LOGIN") lOfferLogin = true;
        if (cMech == "PLAIN") lOfferPlain = true;
        nFrom = nEnd + 1;
      }
    }
  }
}

void TSmtp::sendHello() {
  const std::string cVerb = lEhlo ? "EHLO " : "HELO ";
  lEhloPending = lEhlo;
  send(cVerb + cClient, "--> " + cVerb + cClient + " 'CRLF'");
}

void TSmtp::sendMailFrom() {
  nTo = nCC = nBCC = 0;
  // RFC 6152: a message that may carry 8-bit text is declared as such.
  std::string cCmd = "MAIL FROM:<" + CLEANEMAIL(cFrom) + ">" + (l8BitMime ? " BODY=8BITMIME" : "");
  if (lOfferSize) {
    // RFC 1870 6: the size goes with MAIL FROM, and a message over the limit is not offered at
    // all. The composer that measured it writes it after DATA: the figure is its own.
    oComposer = std::make_unique<TMimeWriter>(mimeInput());
    // The composer's text ends with a line break, and the CR LF the session puts before the final
    // "." makes one more (empty) line of the message: the server counts it.
    const uint64_t nSize = oComposer->Size() + 2;
    if (nSizeLimit > 0 && nSize > nSizeLimit) {
      tooLarge(nSize);
      return;
    }
    cCmd += " SIZE=" + std::to_string(nSize);
  }
  send(cCmd, "--> " + cCmd + " 'CRLF'");
  setState(SmtpState::ST_MAILFROM);
}

void TSmtp::tooLarge(uint64_t nSize) {
  acReply.push_back("The message is " + std::to_string(nSize) + " bytes, more than the " + std::to_string(nSizeLimit) +
                    " bytes the server takes (SIZE); it was not sent");
  cHoldReason = tooLargeReason(nSizeLimit);
  Failure(0, "552");  // RFC 1870 6.1's code for a message over the fixed limit
}

void TSmtp::noEncryption() {
  acReply.push_back(credentialsToSend() ? "The server offers no encryption (no STARTTLS); the password was not sent"
                                        : "The server offers no encryption (no STARTTLS), and encryption is required "
                                          "(RequireTLS); nothing was sent");
  cHoldReason = kReasonNoTls;
  // The settings or the server must change: a refusal, not a passing fault.
  Failure(0, "530");
}

// The last check before anything of the credentials goes out, whatever path led here.
bool TSmtp::refusedInClear() {
  if (!plainConnection()) return false;
  noEncryption();
  return true;
}

void TSmtp::sendAuthLogin() {
  if (refusedInClear()) return;
  send("AUTH LOGIN", "--> AUTH LOGIN 'CRLF'");
}

void TSmtp::startTls() {
  setState(SmtpState::ST_STARTTLS);
  send("STARTTLS", "--> STARTTLS 'CRLF'");
}

// ---- one handler per state ----

void TSmtp::onInit(const SmtpReply& r) {
  if (r.cCode != "220") {
    if (lGreeted && lDoAuth) acReply.push_back("Authentication is on, but the user name or the password is empty");
    Failure();
    return;
  }
  lGreeted = true;
  const bool lCredentials = credentialsToSend();
  // EHLO when the greeting speaks of ESMTP; and always when credentials are to be sent or TLS is
  // required, because AUTH and STARTTLS are extensions that only exist after EHLO (RFC 4954 4,
  // RFC 3207 4), and many servers that offer them do not write "ESMTP" in their greeting (RFC
  // 5321 4.1.1.1: clients should start with EHLO).
  lEhlo = lCredentials || (oOpt.lRequireTls && plainConnection());
  for (const std::string& c : r.acLines)
    if (c.find("ESMTP") != std::string::npos) lEhlo = true;
  if (lCredentials && plainConnection()) {
    // RFC 3207: on a plain connection the EHLO reply must offer STARTTLS, which comes before AUTH;
    // so nothing of AUTH goes out before that reply.
    sendHello();
    setState(SmtpState::ST_HELLO);
  } else if (lCredentials) {
    sendHello();
    sendAuthLogin();
    setState(SmtpState::ST_AUTH0);
  } else {
    sendHello();
    // Authentication on but the user name or password empty: the state stays, and the reply to
    // EHLO fails the session here.
    if (!lDoAuth) setState(SmtpState::ST_CONNECTED);
  }
  if (bConnected) bConnected();
}

void TSmtp::onHello(const SmtpReply& r) {
  takeCapabilities(r);
  if (r.cCode != "250") {
    Failure();
    return;
  }
  if (lOfferStartTls) {
    startTls();
    return;
  }
  // No STARTTLS (never offered, or stripped from the reply on the way): the credentials stay here.
  noEncryption();
}

void TSmtp::onStartTls(const SmtpReply& r) {
  if (r.cCode != "220") {
    // The server offered STARTTLS and then refused it: the session does not fall back to clear text.
    acReply.push_back("The server refused to start TLS");
    Failure();
    return;
  }
  // RFC 3207 4.2: nothing received before the handshake may be taken as coming from inside TLS.
  while (oSocket->BytesAvailable() > 0) oSocket->GetData();
  oReader.Clear();
  aAskedAt.clear();
  nTimerMs = oOpt.oTimeouts.nReplyMs;
  oTimer.start(nTimerMs);
  oSocket->StartTls(oOpt.cServer);
}

void TSmtp::OnEncrypted(TSocket& oSock, int nError) {
  Busy oBusy(this);
  if (finished()) return;
  if (nError != 0) {
    acReply = {"Could not establish a TLS connection to " + oOpt.cServer};
    Failure(nError);
    return;
  }
  // RFC 3207 4.2: forget what the server said before TLS and greet it again.
  lOfferStartTls = false;
  l8BitMime = false;
  lOfferSize = false;
  nSizeLimit = 0;
  lOfferAuth = lOfferLogin = lOfferPlain = lPlain = false;
  QVRSMTPLOG(oSock, static_cast<int>(nStatus), "--- TLS established ---");
  sendHello();
  if (credentialsToSend()) {
    sendAuthLogin();
    setState(SmtpState::ST_AUTH0);
  } else {
    setState(SmtpState::ST_CONNECTED);
  }
}

void TSmtp::onAuth0(const SmtpReply& r) {
  takeCapabilities(r);
  // The reply to EHLO/HELO; the challenge to AUTH LOGIN is the next reply (it may have come in
  // the same read: the reader hands it over next).
  if (r.cCode == "250" || r.cCode == "334") {
    // AUTH LOGIN went out before the server's list was known. A server that offers PLAIN but not
    // LOGIN refuses it; PLAIN follows then, on this encrypted connection.
    lPlain = plainOnly() && oSocket->IsEncrypted();
    setState(SmtpState::ST_AUTH);
    if (r.cCode == "334") onAuth(r);
    return;
  }
  // A refused EHLO/HELO. A client giving up would normally say QUIT and wait for 221 (RFC 5321
  // 4.1.1.10); the session fails and closes at once instead: nothing can be sent after a refused
  // greeting, a QUIT round trip only delays the failure (to the time-out, if the server has gone
  // quiet), and the server's refusal, which the user needs to see, is already in hand.
  Failure();
}

void TSmtp::onAuth(const SmtpReply& r) {
  if (r.cCode != "334") {
    if (lPlain) {
      sendAuthPlain();
      return;
    }
    Failure();
    return;
  }
  lPlain = false;  // LOGIN is taken after all
  if (refusedInClear()) return;
  // RFC 4954 4: answers to challenges are Base64, one line each.
  send(text::base64(cUser), "--> 'Username' 'CRLF'");
  setState(SmtpState::ST_USER);
}

void TSmtp::onUser(const SmtpReply& r) {
  if (r.cCode != "334") {
    // The user name was refused (RFC 4954 4: the AUTH exchange is over). As after a refused
    // greeting (onAuth0), the session fails and closes at once rather than saying QUIT first: the
    // message cannot go out, and the error text keeps the server's reason.
    Failure();
    return;
  }
  if (refusedInClear()) return;
  send(text::base64(cPassword), "--> 'Password' 'CRLF'");
  setState(SmtpState::ST_PASS);
}

// RFC 4616 2: an empty authorization identity, the user name and the password, each after a NUL,
// in Base64 as the initial response (RFC 4954 4). The reply is the one to a password: ST_PASS.
void TSmtp::sendAuthPlain() {
  if (refusedInClear()) return;
  std::string cMessage(1, '\0');
  cMessage += cUser;
  cMessage += '\0';
  cMessage += cPassword;
  send("AUTH PLAIN " + text::base64(cMessage), "--> AUTH PLAIN 'Username' 'Password' 'CRLF'");
  setState(SmtpState::ST_PASS);
}

void TSmtp::onPass(const SmtpReply& r) {
  if (r.cCode != "235") {
    Failure();
    return;
  }
  lAuth = true;
  setState(SmtpState::ST_CONNECTED);
  send("RSET", "--> RSET 'CRLF'");
}

// The greeting is answered (250 to EHLO/HELO, or to RSET after authentication): STARTTLS when
// the server offers it on a plain connection, else the transaction (on a plain connection only
// when TLS is not required).
void TSmtp::afterHello() {
  if (plainConnection()) {
    if (lOfferStartTls) {
      startTls();
      return;
    }
    if (oOpt.lRequireTls) {
      noEncryption();
      return;
    }
  }
  sendMailFrom();
}

void TSmtp::onConnected(const SmtpReply& r) {
  takeCapabilities(r);
  if (r.cCode == "250") {
    afterHello();
    return;
  }
  if (std::atoi(r.cCode.c_str()) > 400) {
    // A server that refuses HELO may still take EHLO: one more try, in ST_RESET.
    setState(SmtpState::ST_RESET);
    lEhlo = true;
    sendHello();
    return;
  }
  Failure();
}

void TSmtp::onReset(const SmtpReply& r) {
  takeCapabilities(r);
  if (r.cCode == "250") {
    afterHello();
    return;
  }
  Failure();  // the second greeting was refused too: no third one
}

// Recipients in the order main, copy, blind copy, then DATA once all are announced.
void TSmtp::sendNextRecipient() {
  for (auto [aList, nNext] : {std::pair{&aTo, &nTo}, std::pair{&aCC, &nCC}, std::pair{&aBCC, &nBCC}}) {
    if (*nNext < aList->size()) {
      const std::string cCmd = "RCPT TO:<" + CLEANEMAIL((*aList)[(*nNext)++]) + ">";
      send(cCmd, "--> " + cCmd + " 'CRLF'");
      setState(SmtpState::ST_RCPTTO);
      return;
    }
  }
  setState(SmtpState::ST_DATA);
  send("DATA", "--> DATA 'CRLF'");
}

void TSmtp::onMailFrom(const SmtpReply& r) {
  if (r.cCode != "250" && r.cCode != "251") {
    Failure();
    return;
  }
  sendNextRecipient();
}

void TSmtp::onRcptTo(const SmtpReply& r) {
  // Each recipient refused fails the whole message: nobody gets a copy the others miss.
  if (r.cCode != "250" && r.cCode != "251") {
    Failure();
    return;
  }
  sendNextRecipient();
}

void TSmtp::onData(const SmtpReply& r) {
  if (r.cCode != "354") {
    Failure();
    return;
  }
  writeMessage();
}

MimeInput TSmtp::mimeInput() const {
  MimeInput oIn;
  oIn.cFrom = cFrom;
  oIn.aTo = aTo;
  oIn.aCC = aCC;
  oIn.cSubject = cSubject;
  oIn.cMsg = cMsg;
  oIn.aFiles = aFiles;
  oIn.aFileIds = aFileIds;
  oIn.cClient = cClient;
  oIn.cMailer = cMailer;
  oIn.cMessageId = cMessageId;
  oIn.dNow = QDateTime::currentDateTime();
  oIn.nGmtMinutes = nGMT;
  oIn.l8BitMime = l8BitMime;
  return oIn;
}

void TSmtp::writeMessage() {
  // Made for MAIL FROM's size when the server takes SIZE, else now.
  if (!oComposer) oComposer = std::make_unique<TMimeWriter>(mimeInput());
  TMimeWriter& oWriter = *oComposer;
  // Replies wait until the content is out (OnRead), so the socket may treat it as one stream.
  lWriting = true;
  oSocket->lStreaming = true;
  std::string cChunk;
  // The log names the parts as they go out: the header block with the text part, then for each
  // attachment its part header and, once its Base64 lines are out, the attachment itself.
  bool lHeadLogged = false;
  std::string cSendingFile;  // the attachment whose Base64 lines are going out
  auto logHead = [&]() {
    if (lHeadLogged) return;
    lHeadLogged = true;
    QVRSMTPLOG(*oSocket, static_cast<int>(nStatus), "--> 'Plain Text Mail Headers' 'CRLF'");
  };
  auto logFileSent = [&]() {
    if (cSendingFile.empty()) return;
    QVRSMTPLOG(*oSocket, static_cast<int>(nStatus), "--> 'NextPart Attachment File MIME' " + cSendingFile + " 'CRLF'");
    cSendingFile.clear();
  };
  while (oWriter.Next(cChunk)) {
    const bool lPartHeader = oWriter.LastPiece() == TMimeWriter::Piece::PartHeader;
    if (lPartHeader) {
      logHead();
      logFileSent();
    }
    // Each piece restarts the reply time-out: a peer that stops reading fails the session.
    nTimerMs = oOpt.oTimeouts.nReplyMs;
    oTimer.start(nTimerMs);
    oSocket->SendData(cChunk);
    if (lPartHeader && !finished()) {
      cSendingFile = oWriter.PieceFile();
      QVRSMTPLOG(*oSocket, static_cast<int>(nStatus), "--> 'NextPart Attachment Header' " + cSendingFile + " 'CRLF'");
    }
    if (finished()) {
      lWriting = false;
      oSocket->lStreaming = false;
      return;  // failed meanwhile (time-out or closed connection)
    }
  }
  lWriting = false;
  oSocket->lStreaming = false;
  if (oWriter.Failed()) {
    // Without the final "." the server drops the transaction (RFC 5321 4.1.1.4): no truncated
    // message is delivered.
    cComposeError = oWriter.Error();
    acReply = {oWriter.Error()};
    Failure();
    return;
  }
  logHead();
  logFileSent();
  // The content ends with its own line break; CR LF "." CR LF ends the data (RFC 5321 4.1.1.4).
  send("\r\n.", "--> 'NextPart End' 'CRLF'", oOpt.oTimeouts.nDataEndMs);
  setState(SmtpState::ST_SENT);
  processIncoming();
}

void TSmtp::onSent(const SmtpReply& r) {
  // Only the reply's own code counts, the one on its last line. Every line of a reply carries the
  // same code (RFC 5321 4.2.1), so looking at the other lines can only matter for a malformed
  // reply, and there a "250" on an early line must not turn a refusal into "sent": a message
  // reported lost when it went costs the user a notice, one reported sent when it did not is lost.
  if (r.cCode != "250") {
    Failure();
    return;
  }
  ++nAccepted;
  if (lKeepOpen) {
    // Taken: the session waits for the next message without a time-out of its own (its owner
    // ends it), and says so to its owner now.
    setState(SmtpState::ST_IDLE);
    oTimer.stop();
    oComposer.reset();
    if (auto b = bDone) b();  // a copy: the owner sets new callbacks for the wait from inside it
    return;
  }
  setState(SmtpState::ST_QUIT);
  send("QUIT", "--> QUIT 'CRLF'");
}

void TSmtp::onQuit(const SmtpReply& r) {
  // RFC 5321 4.1.1.10 wants 221 here, but the message was taken by the 250 after its end (RFC
  // 5321 4.1.1.4: from then on the server is responsible for it). Whatever QUIT gets (a 221, a
  // 500/502/550 from servers that do not know it, a 421 from one shutting down, silence or a
  // hang-up), the message is sent: calling it failed would send it a second time.
  if (r.cCode != "221") QVRSMTPLOG(*oSocket, static_cast<int>(nStatus), "QUIT answered " + r.cCode + ": message sent");
  accepted();
}

void TSmtp::accepted() {
  setState(SmtpState::ST_DONE);
  oTimer.stop();
  if (auto b = bDone) b();
  End();
}

// Nothing was asked while the session waits: processIncoming fails it before a reply gets here.
void TSmtp::onIdle(const SmtpReply&) {}

void TSmtp::onNext(const SmtpReply& r) {
  // A 421 (the server is closing) or any other refusal ends the session here: nothing more is
  // tried on it.
  if (r.cCode != "250") {
    Failure();
    return;
  }
  sendMailFrom();
}

// Ended sessions read no more replies (processIncoming stops): nothing to act on.
void TSmtp::onDone(const SmtpReply&) {}
void TSmtp::onError(const SmtpReply&) {}

std::string tooLargeReason(uint64_t nLimit) {
  // In MiB, as providers state their limits (36 MB = 37748736 bytes): one decimal, three for a
  // limit under 0.1 MB, always cut so that the limit shown is never above the real one; bytes for
  // a limit too small for that.
  const double nMB = static_cast<double>(nLimit) / (1024.0 * 1024.0);
  const double nScale = nMB >= 0.1 ? 10.0 : 1000.0;
  const double nCut = std::floor(nMB * nScale) / nScale;
  if (nCut <= 0) return "too large for the server (limit " + std::to_string(nLimit) + " bytes)";
  return "too large for the server (limit " + text::numText(nCut) + " MB)";
}

// ---- the SSL route ----

std::string CDOSENDMAIL(const std::string& cMailer, const SmtpSettings& aSmtp, const std::vector<std::string>& aTo,
                        const std::string& cSubject, const std::string& cBody, const std::vector<std::string>& aFiles) {
  SmtpJob oJob;
  oJob.cMailer = cMailer;
  oJob.aSmtp = aSmtp;
  oJob.aSmtp.lSsl = true;
  splitRecipients(aTo, oJob);
  oJob.cSubject = trim(cSubject);
  oJob.cBody = trim(cBody);
  for (const std::string& c : aFiles)
    if (!trim(c).empty()) oJob.aFiles.push_back(trim(c));

  bool lEnded = false;
  std::string cResult;
  QEventLoop oLoop;
  startSmtpJob(oJob, [&](const Delivery& oResult) {
    lEnded = true;
    cResult = oResult.Ok() ? "" : (oResult.cError.empty() ? std::string("Error sending message") : oResult.cError);
    oLoop.quit();
  });
  if (!lEnded) oLoop.exec();
  return cResult;
}

}  // namespace pw::mail

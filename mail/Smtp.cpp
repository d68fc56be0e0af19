#include "mail/Smtp.h"

#include "diag/Prompt.h"
#include "diag/Sys.h"
#include "diag/Text.h"
#include "diag/Version.h"
#include "mail/Address.h"
#include "mail/Mime.h"

#include <QAbstractSocket>
#include <QDateTime>
#include <QEventLoop>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <tuple>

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

}  // namespace

const char* stateName(SmtpState eState) {
  const auto n = static_cast<size_t>(eState);
  return n < kStateCount ? aStateNames[n] : "ST_UNKNOWN";
}

// ---- reply framing ----

void SmtpReplyReader::Feed(std::string_view cData) {
  cReceived.append(cData);
  // Lines end at CR, LF or CR LF; a lone CR or LF counts like the pair, and the empty piece
  // between CR and LF is dropped.
  size_t nStart = 0;
  for (size_t i = 0; i < cReceived.size(); ++i) {
    if (cReceived[i] == '\r' || cReceived[i] == '\n') {
      if (i > nStart) addLine(cReceived.substr(nStart, i - nStart));
      nStart = i + 1;
    }
  }
  cReceived.erase(0, nStart);
}

void SmtpReplyReader::addLine(std::string cLine) {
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
  aReady.erase(aReady.begin());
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
  logLine(oSocket.cLogFile, {nStatus, oSocket.bLogFilter ? oSocket.bLogFilter(cText) : cText});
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
  oSocket->bLogFilter = [this](std::string c) { return scrub(std::move(c)); };

  // A name is looked up; anything else is taken as an address as it stands.
  const char ch = cServer[0];
  cIPServer = ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) ? resolveHost(cServer) : cServer;
  oOpt.cServer = cServer;

  nGMT = static_cast<int>(pw::sys::timeZoneBiasMinutes());

  bDone = [this]() {
    pw::prompt::MSGINFO("Message successfully sent through " + cIPServer + kLb + reverseLookup(cIPServer), kTitle);
  };
  bFailure = [this](TSocket&, int, const std::string&) {
    pw::prompt::MSGSTOP(std::string("Session did not complete successfully") + kLb + kLb + cError, kTitle);
  };

  oTimer.setSingleShot(true);
  QObject::connect(&oTimer, &QTimer::timeout, this, [this]() { onTimeout(); });
}

TSmtp::~TSmtp() {
  End();
}

void TSmtp::End() {
  oTimer.stop();
  if (oSocket) oSocket->End();
}

void TSmtp::DeleteWhenIdle() {
  if (nDepth == 0)
    deleteLater();
  else
    lDeleteWhenIdle = true;
}

// Replaces the credentials, plain and in Base64, wherever they would reach the log.
std::string TSmtp::scrub(std::string c) const {
  if (!cPassword.empty()) {
    c = text::replaceAll(std::move(c), text::base64(cPassword), "'Password'");
    c = text::replaceAll(std::move(c), cPassword, "'Password'");
  }
  if (!cUser.empty()) {
    c = text::replaceAll(std::move(c), text::base64(cUser), "'Username'");
    c = text::replaceAll(std::move(c), cUser, "'Username'");
  }
  return c;
}

void TSmtp::setState(SmtpState eState) {
  nStatus = eState;
  QVRSMTPLOG(*oSocket, static_cast<int>(eState), std::string("State: ") + stateName(eState));
}

void TSmtp::send(const std::string& cCommand, const std::string& cLog, int nTimeoutMs) {
  // The one timer runs from every send to the reply it waits for.
  nTimerMs = nTimeoutMs > 0 ? nTimeoutMs : oOpt.oTimeouts.nReplyMs;
  oTimer.start(nTimerMs);
  oSocket->SendData(cCommand + "\r\n");
  QVRSMTPLOG(*oSocket, static_cast<int>(nStatus), cLog);
}

bool TSmtp::SendMail(const std::string& cFromArg, const std::vector<std::string>& aToArg, const std::string& cMsgArg,
                     const std::string& cSubjectArg, const std::vector<std::string>& aFilesArg,
                     const std::vector<std::string>& aCCArg, const std::vector<std::string>& aBCCArg) {
  Busy oBusy(this);
  if (cClient.empty()) cClient = kPlaceholderClient;
  if (cMailer.empty()) cMailer = kPlaceholderMailer;
  cFrom = trim(cFromArg);
  aTo = aToArg;
  aCC = aCCArg;
  aBCC = aBCCArg;
  cMsg = cMsgArg;
  cSubject = cSubjectArg;
  aFiles = aFilesArg;

  auto refuse = [this](const std::string& cText) {
    cError = cText;
    End();
    pw::prompt::MSGSTOP(cText, kTitle);
    return false;
  };
  if (cFrom.empty()) return refuse(std::string("No sender was specified") + kLb + "Message won't be sent");
  if (aTo.empty() && aCC.empty() && aBCC.empty())
    return refuse(std::string("No recipients were specified") + kLb + "Message won't be sent");
  if (cIPServer == "0.0.0.0")
    return refuse("The IP address " + cIPServer + " could not be resolved" + kLb +
                  "Make sure you're connected to the internet and" + kLb + "check the firewall settings if applicable");
  for (const auto* aList : {&aTo, &aCC, &aBCC}) {
    for (const std::string& cAddr : *aList)
      if (std::string cWhy = addressProblem(cAddr); !cWhy.empty()) return refuse(cWhy);
  }
  if (std::string cWhy = addressProblem(cFrom); !cWhy.empty()) return refuse(cWhy);

  if (bConnecting) bConnecting();
  setState(SmtpState::ST_INIT);
  acReply.clear();
  oReader.Clear();
  QVRSMTPLOG(*oSocket, 0, "--- Connecting to " + cIPServer + " ---");
  nTimerMs = oOpt.oTimeouts.nConnectMs;
  oTimer.start(nTimerMs);
  // The certificate must name the server as the user wrote it, not the address it resolved to.
  oSocket->Connect(cIPServer, oOpt.nPort, oOpt.lSsl, oOpt.cServer);
  return true;
}

void TSmtp::OnConnect(TSocket&, int nError) {
  Busy oBusy(this);
  if (finished()) return;
  if (nError != 0) {
    const std::string cName = reverseLookup(cIPServer);
    acReply = {"Could not establish connection to " + (cName.empty() ? cIPServer : cName)};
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
  while (!finished() && !lWriting && oSocket->BytesAvailable() > 0) {
    oReader.Feed(oSocket->GetData());
    SmtpReply oReply;
    while (!finished() && !lWriting && oReader.Next(oReply)) onReply(oReply);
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
  acReply = oReader.Partial();
  const std::string cSeconds = pw::text::numText(nTimerMs / 1000.0);
  if (!lConnected) {
    const std::string cName = reverseLookup(cIPServer);
    acReply.push_back("Could not establish connection to " + (cName.empty() ? cIPServer : cName));
  }
  acReply.push_back("Time-out: no answer from the server within " + cSeconds + " seconds");
  Failure(0);
}

TSmtp& TSmtp::Failure(int nError, const std::string& cCode) {
  if (finished()) return *this;
  cError = std::string("Stage: ") + stateName(nStatus) + kLb;
  setState(SmtpState::ST_ERROR);
  oTimer.stop();
  cError += "IP Address: " + cIPServer + kLb + kLb;
  for (const std::string& c : acReply) cError += c + kLb;
  if (nError != 0) {
    cError += "WSA Error Code: " + std::to_string(nError);
    if (!oSocket->cLastError.empty()) cError += " (" + oSocket->cLastError + ")";
  }
  // Credentials never appear in a text that is shown or passed on, even if a server echoes them.
  cError = scrub(cError);
  if (bFailure) bFailure(*oSocket, nError, cCode);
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
  const std::string cCmd = "MAIL FROM:<" + CLEANEMAIL(cFrom) + ">" + (l8BitMime ? " BODY=8BITMIME" : "");
  send(cCmd, "--> " + cCmd + " 'CRLF'");
  setState(SmtpState::ST_MAILFROM);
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
  const bool lCredentials = lDoAuth && !cUser.empty() && !cPassword.empty() && !lAuth;
  // EHLO when the greeting speaks of ESMTP; and always when credentials are to be sent, because
  // AUTH is an extension that only exists after EHLO (RFC 4954 4), and many servers that offer
  // it do not write "ESMTP" in their greeting (RFC 5321 4.1.1.1: clients should start with EHLO).
  lEhlo = lCredentials;
  for (const std::string& c : r.acLines)
    if (c.find("ESMTP") != std::string::npos) lEhlo = true;
  if (lCredentials && lEhlo && !oSocket->IsEncrypted() && !oOpt.lSsl) {
    // RFC 3207: on a plain connection the EHLO reply may offer STARTTLS, which has to come before
    // AUTH; so AUTH LOGIN waits for that reply instead of following EHLO at once.
    sendHello();
    setState(SmtpState::ST_HELLO);
  } else if (lCredentials) {
    sendHello();
    send("AUTH LOGIN", "--> AUTH LOGIN 'CRLF'");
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
  send("AUTH LOGIN", "--> AUTH LOGIN 'CRLF'");
  setState(SmtpState::ST_AUTH);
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
  QVRSMTPLOG(oSock, static_cast<int>(nStatus), "--- TLS established ---");
  const bool lCredentials = lDoAuth && !cUser.empty() && !cPassword.empty() && !lAuth;
  sendHello();
  if (lCredentials) {
    send("AUTH LOGIN", "--> AUTH LOGIN 'CRLF'");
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
    Failure();
    return;
  }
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
  send(text::base64(cPassword), "--> 'Password' 'CRLF'");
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
// the server offers it on a plain connection, else the transaction.
void TSmtp::afterHello() {
  if (lOfferStartTls && !oOpt.lSsl && !oSocket->IsEncrypted()) {
    startTls();
    return;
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

void TSmtp::writeMessage() {
  MimeInput oIn;
  oIn.cFrom = cFrom;
  oIn.aTo = aTo;
  oIn.aCC = aCC;
  oIn.cSubject = cSubject;
  oIn.cMsg = cMsg;
  oIn.aFiles = aFiles;
  oIn.cClient = cClient;
  oIn.cMailer = cMailer;
  oIn.cMessageId = cMessageId;
  oIn.dNow = QDateTime::currentDateTime();
  oIn.nGmtMinutes = nGMT;
  oIn.l8BitMime = l8BitMime;

  // Replies wait until the content is out (OnRead), so the socket may treat it as one stream.
  lWriting = true;
  oSocket->lStreaming = true;
  TMimeWriter oWriter(std::move(oIn));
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
  if (bDone) bDone();
  End();
}

// Ended sessions read no more replies (processIncoming stops): nothing to act on.
void TSmtp::onDone(const SmtpReply&) {}
void TSmtp::onError(const SmtpReply&) {}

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

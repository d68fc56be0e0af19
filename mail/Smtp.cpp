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
constexpr const char* stateNames[] = {
    "ST_INIT",   "ST_CONNECTED", "ST_RESET", "ST_MAILFROM",  // 0-3
    "ST_RCPTTO", "ST_DATA",      "ST_SENT",  "ST_QUIT",      // 4-7
    "ST_DONE",   "ST_ERROR",     "ST_AUTH0", "ST_AUTH",      // 8-11
    "ST_USER",   "ST_PASS",      "ST_HELLO", "ST_STARTTLS",  // 12-15
    "ST_IDLE",   "ST_NEXT",                                  // 16-17
};
static_assert(std::size(stateNames) == kStateCount, "one name per state");

const char* const kTitle = "SMTP Services";
const char* const kPlaceholderClient = "localhost.localdomain";
const std::string kPlaceholderMailer = std::string("Postwarden ") + app::kVersion;
const char* const kLb = "\n";  // line break of texts shown to the user

SmtpTimeouts jobTimeouts;

bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}

// A line that ends a reply (RFC 5321 4.2.1): "ddd text" or the bare "ddd"; "ddd-text" continues it.
bool endsReply(const std::string& line) {
  if (line.size() == 3) return isDigit(line[0]) && isDigit(line[1]) && isDigit(line[2]);
  return line.size() >= 4 && line[3] == ' ';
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
  std::string out;
  out.reserve(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    const auto ch = static_cast<unsigned char>(c[i]);
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < c.size() && c[i + 1] == '\n') ++i;
      out += kLb;
    } else if (ch == '\t') {
      out += ' ';
    } else if (ch < 0x20 || ch == 0x7F) {
      continue;
    } else if (ch < 0x80) {
      out += static_cast<char>(ch);
    } else if (const size_t n = utf8Length(c, i); n == 0) {
      out += '?';
    } else {
      // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
      if (!(n == 2 && ch == 0xC2 && static_cast<unsigned char>(c[i + 1]) <= 0x9F)) out.append(c.substr(i, n));
      i += n - 1;
    }
  }
  return out;
}

}  // namespace

const char* stateName(SmtpState state) {
  const auto n = static_cast<size_t>(state);
  return n < kStateCount ? stateNames[n] : "ST_UNKNOWN";
}

// ---- reply framing ----

void SmtpReplyReader::feed(std::string_view data) {
  if (failed()) return;  // a stream that broke the bounds is not read any further
  // Only the new bytes are searched for line ends: what was kept holds none.
  size_t i = m_received.size();
  m_received.append(data);
  // Lines end at CR, LF or CR LF; a lone CR or LF counts like the pair, and the empty piece
  // between CR and LF is dropped.
  size_t start = 0;
  for (; i < m_received.size() && !failed(); ++i) {
    if (m_received[i] == '\r' || m_received[i] == '\n') {
      if (i > start) addLine(m_received.substr(start, i - start));
      start = i + 1;
    }
  }
  if (failed()) return;
  m_received.erase(0, start);
  if (m_received.size() > kMaxLine)
    fail("The server sent a reply line longer than " + std::to_string(kMaxLine) + " bytes");
}

void SmtpReplyReader::fail(std::string why) {
  clear();
  m_error = std::move(why);
}

void SmtpReplyReader::addLine(std::string line) {
  if (line.size() > kMaxLine) {
    fail("The server sent a reply line longer than " + std::to_string(kMaxLine) + " bytes");
    return;
  }
  if (m_lines.size() >= kMaxLines) {
    fail("The server sent a reply of more than " + std::to_string(kMaxLines) + " lines");
    return;
  }
  const bool end = endsReply(line);
  m_lines.push_back(std::move(line));
  if (end) {
    SmtpReply reply;
    reply.code = m_lines.back().substr(0, 3);
    reply.lines = std::move(m_lines);
    m_lines.clear();
    m_ready.push_back(std::move(reply));
  }
}

bool SmtpReplyReader::next(SmtpReply& reply) {
  if (m_ready.empty()) return false;
  reply = std::move(m_ready.front());
  m_ready.pop_front();
  return true;
}

void SmtpReplyReader::clear() {
  m_received.clear();
  m_lines.clear();
  m_ready.clear();
}

std::vector<std::string> SmtpReplyReader::partial() const {
  std::vector<std::string> a = m_lines;
  if (!m_received.empty()) a.push_back(m_received);
  return a;
}

// ---- helpers named by the design ----

std::string bareAddress(const std::string& text) {
  const size_t lt = text.find('<');
  if (lt == std::string::npos) return trim(text);
  const size_t gt = text.find('>');
  if (gt != std::string::npos && gt < lt) return "";
  const size_t gtAfter = text.find('>', lt + 1);
  if (gtAfter == std::string::npos) return trim(text.substr(lt + 1));
  return trim(text.substr(lt + 1, gtAfter - lt - 1));
}

std::string addressProblem(const std::string& text) {
  // The address goes inside "<...>" of a command line: a line end would end the command early and
  // let the rest of the text through as commands of its own; an angle bracket would end the path.
  const std::string addr = bareAddress(text);
  if (addr.find_first_of("\r\n<>") == std::string::npos) return "";
  std::string shown;
  for (char ch : addr) shown += (ch == '\r' || ch == '\n') ? ' ' : ch;
  return "The address \"" + shown + "\" contains a line break or an angle bracket" + kLb + "Message won't be sent";
}

void logSmtp(const Socket& socket, int status, const std::string& text) {
  if (!socket.m_debug || socket.m_logFile.empty()) return;
  logLine(socket.m_logFile, {status, text});
}

void setSmtpJobTimeouts(const SmtpTimeouts& timeouts) {
  jobTimeouts = timeouts;
}
SmtpTimeouts smtpJobTimeouts() {
  return jobTimeouts;
}

// ---- Smtp ----

// Counts the session's events on the stack, so that the object is deleted only after the
// outermost one has returned.
struct Smtp::Busy {
  explicit Busy(Smtp* o) : smtp(o) { ++smtp->m_depth; }
  ~Busy() {
    if (--smtp->m_depth == 0 && smtp->m_deleteWhenIdle) smtp->deleteLater();
  }
  Smtp* smtp;
};

// By state number, like stateNames. A std::array sized by its initialiser: GCC's bounds checker
// misreads an index into a plain array of member pointers declared without its size.
const Smtp::Handler& Smtp::handlerOf(SmtpState state) {
  static const auto handlers = std::to_array<Handler>({
      &Smtp::onInit, &Smtp::onConnected, &Smtp::onReset, &Smtp::onMailFrom,  // 0-3
      &Smtp::onRcptTo, &Smtp::onData, &Smtp::onSent, &Smtp::onQuit,          // 4-7
      &Smtp::onDone, &Smtp::onError, &Smtp::onAuth0, &Smtp::onAuth,          // 8-11
      &Smtp::onUser, &Smtp::onPass, &Smtp::onHello, &Smtp::onStartTls,       // 12-15
      &Smtp::onIdle, &Smtp::onNext,                                          // 16-17
  });
  static_assert(std::tuple_size_v<decltype(handlers)> == kStateCount, "one handler per state");
  return handlers.at(static_cast<size_t>(state));
}

Smtp::Smtp(SmtpOptions options) : m_opt(std::move(options)) {
  std::string server = trim(m_opt.server);
  if (server.empty()) server = "0.0.0.0";
  if (m_opt.port <= 0) m_opt.port = 25;
  m_auth = false;
  m_doAuth = m_opt.doAuth;
  m_user = trim(m_opt.user);
  m_password = trim(m_opt.password);

  m_socket = std::make_unique<Socket>(m_opt.port);
  if (!m_opt.logFile.empty()) {
    m_socket->m_debug = true;
    m_socket->m_logFile = m_opt.logFile;
  }
  m_socket->m_onRead = [this](Socket& s) { onRead(s); };
  m_socket->m_onConnect = [this](Socket& s, int error) { onConnect(s, error); };
  m_socket->m_onClose = [this](Socket& s) { onClose(s); };
  m_socket->m_onEncrypted = [this](Socket& s, int error) { onEncrypted(s, error); };

  // A name is looked up (by SendMail, without blocking); anything else is taken as an address as it
  // stands.
  const char ch = server[0];
  m_ipServer = ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) ? "" : server;
  m_opt.server = server;

  m_gmt = static_cast<int>(pw::sys::timeZoneBiasMinutes());

  // The server as the user named it stands where a reverse lookup once did: no lookup may hold
  // the event loop.
  m_onDone = [this]() {
    pw::prompt::information("Message successfully sent through " + m_ipServer + kLb + m_opt.server, kTitle);
  };
  m_onFailure = [this](Socket&, int, const std::string&) {
    pw::prompt::critical(std::string("Session did not complete successfully") + kLb + kLb + m_error, kTitle);
  };
  m_onRefused = [](const std::string& text) { pw::prompt::critical(text, kTitle); };

  m_timer.setSingleShot(true);
  QObject::connect(&m_timer, &QTimer::timeout, this, [this]() { onTimeout(); });
}

Smtp::~Smtp() {
  end();
}

void Smtp::end() {
  m_timer.stop();
  if (m_onCancelLookup) std::exchange(m_onCancelLookup, nullptr)();
  if (m_socket) m_socket->end();
}

void Smtp::deleteWhenIdle() {
  if (m_depth == 0)
    deleteLater();
  else
    m_deleteWhenIdle = true;
}

void Smtp::setState(SmtpState state) {
  m_status = state;
  logSmtp(*m_socket, static_cast<int>(state), std::string("State: ") + stateName(state));
}

void Smtp::send(const std::string& command, const std::string& log, int timeoutMs) {
  // The one timer runs from every send to the reply it waits for.
  m_timerMs = timeoutMs > 0 ? timeoutMs : m_opt.timeouts.replyMs;
  m_timer.start(m_timerMs);
  ++m_asked;  // every command line is owed one reply
  m_socket->sendData(command + "\r\n");
  logSmtp(*m_socket, static_cast<int>(m_status), log);
}

void Smtp::takeMessage(const std::string& fromArg, const std::vector<std::string>& toArg, const std::string& msgArg,
                       const std::string& subjectArg, const std::vector<std::string>& filesArg,
                       const std::vector<std::string>& ccArg, const std::vector<std::string>& bccArg) {
  if (m_client.empty()) m_client = kPlaceholderClient;
  if (m_mailer.empty()) m_mailer = kPlaceholderMailer;
  m_from = trim(fromArg);
  m_to = toArg;
  m_cc = ccArg;
  m_bcc = bccArg;
  m_msg = msgArg;
  m_subject = subjectArg;
  m_files = filesArg;
}

std::string Smtp::messageProblem() const {
  if (m_from.empty()) return std::string("No sender was specified") + kLb + "Message won't be sent";
  if (m_to.empty() && m_cc.empty() && m_bcc.empty())
    return std::string("No recipients were specified") + kLb + "Message won't be sent";
  if (m_ipServer == "0.0.0.0")
    return "The IP address " + m_ipServer + " could not be resolved" + kLb +
           "Make sure you're connected to the internet and" + kLb + "check the firewall settings if applicable";
  for (const auto* list : {&m_to, &m_cc, &m_bcc}) {
    for (const std::string& addr : *list)
      if (std::string why = addressProblem(addr); !why.empty()) return why;
  }
  return addressProblem(m_from);
}

bool Smtp::sendMail(const std::string& fromArg, const std::vector<std::string>& toArg, const std::string& msgArg,
                    const std::string& subjectArg, const std::vector<std::string>& filesArg,
                    const std::vector<std::string>& ccArg, const std::vector<std::string>& bccArg) {
  Busy busy(this);
  takeMessage(fromArg, toArg, msgArg, subjectArg, filesArg, ccArg, bccArg);
  if (std::string why = messageProblem(); !why.empty()) {
    m_error = why;
    end();
    if (m_onRefused) m_onRefused(why);
    return false;
  }

  if (m_onConnecting) m_onConnecting();
  setState(SmtpState::ST_INIT);
  m_reply.clear();
  m_reader.clear();
  m_askedAt.clear();
  // The name lookup and the connection each get the connect time-out.
  m_timerMs = m_opt.timeouts.connectMs;
  m_timer.start(m_timerMs);
  if (m_ipServer.empty()) {
    logSmtp(*m_socket, 0, "--- Looking up " + m_opt.server + " ---");
    m_onCancelLookup = resolveHostAsync(m_opt.server, [this](const std::string& ip) { onResolved(ip); });
  } else {
    connectNow();
  }
  return true;
}

bool Smtp::next(const std::string& fromArg, const std::vector<std::string>& toArg, const std::string& msgArg,
                const std::string& subjectArg, const std::vector<std::string>& filesArg,
                const std::vector<std::string>& ccArg, const std::vector<std::string>& bccArg) {
  Busy busy(this);
  if (!idle()) return false;
  takeMessage(fromArg, toArg, msgArg, subjectArg, filesArg, ccArg, bccArg);
  if (std::string why = messageProblem(); !why.empty()) {
    m_error = why;
    return false;
  }
  // What belonged to the last message goes; what the server said of itself stays.
  m_error.clear();
  m_composeError.clear();
  m_holdReason.clear();
  m_composer.reset();
  // RFC 5321 4.1.1.5: a clean start for the transaction, whatever the last one left behind.
  setState(SmtpState::ST_NEXT);
  send("RSET", "--> RSET 'CRLF'");
  return true;
}

void Smtp::quit() {
  Busy busy(this);
  if (!idle()) return;
  setState(SmtpState::ST_QUIT);
  send("QUIT", "--> QUIT 'CRLF'");
}

void Smtp::onResolved(const std::string& ip) {
  Busy busy(this);
  m_onCancelLookup = nullptr;
  if (finished() || m_socket->ended()) return;
  m_ipServer = ip;
  if (m_ipServer == "0.0.0.0") {
    unresolved("The server name " + m_opt.server + " could not be resolved");
    return;
  }
  connectNow();
}

// The name did not resolve (or not in time): the session fails at ST_INIT with "0.0.0.0" as the
// address, which tells its owner that no connection was tried.
void Smtp::unresolved(const std::string& why) {
  if (m_onCancelLookup) std::exchange(m_onCancelLookup, nullptr)();
  m_ipServer = "0.0.0.0";
  m_reply = {why, "Make sure you're connected to the internet and", "check the firewall settings if applicable"};
  failure();
}

void Smtp::connectNow() {
  logSmtp(*m_socket, 0, "--- Connecting to " + m_ipServer + " ---");
  m_timerMs = m_opt.timeouts.connectMs;
  m_timer.start(m_timerMs);
  m_asked = 1;  // the greeting
  // The certificate must name the server as the user wrote it, not the address it resolved to.
  m_socket->connect(m_ipServer, m_opt.port, m_opt.ssl, m_opt.server);
}

// The server in failure texts: as the user named it, with its address when that differs. No
// reverse lookup: it could hold the event loop for as long as a resolver takes to give up.
std::string Smtp::serverShown() const {
  return m_opt.server == m_ipServer || m_ipServer.empty() ? m_opt.server : m_opt.server + " (" + m_ipServer + ")";
}

void Smtp::onConnect(Socket&, int error) {
  Busy busy(this);
  if (finished()) return;
  if (error != 0) {
    m_reply = {"Could not establish connection to " + serverShown()};
    failure(error);
    return;
  }
  // Connected (and, for implicit TLS, verified): now the greeting has its time to come.
  m_connected = true;
  m_timerMs = m_opt.timeouts.replyMs;
  m_timer.start(m_timerMs);
}

void Smtp::onRead(Socket&) {
  Busy busy(this);
  // While the message goes out, replies wait in the socket; they are read after its end.
  if (m_writing) return;
  processIncoming();
}

void Smtp::processIncoming() {
  while (!finished() && !m_writing) {
    // Everything that has arrived is taken in before any of it is acted on: a reply that is here
    // already when a command goes out cannot be that command's answer. The socket holds at most
    // Socket::kReadBuffer and the reader stops at its bounds, so this ends.
    while (!m_reader.failed() && m_socket->bytesAvailable() > 0) {
      m_reader.feed(m_socket->getData());
      while (m_askedAt.size() < m_reader.waiting()) m_askedAt.push_back(m_asked);
    }
    if (m_reader.failed()) {
      m_reply = {m_reader.error()};
      failure();
      return;
    }
    SmtpReply reply;
    if (!m_reader.next(reply)) return;
    const uint64_t askedThen = m_askedAt.front();
    m_askedAt.pop_front();
    if (m_taken >= askedThen) {
      // RFC 5321 4.1.1 / RFC 2920 3.1: without PIPELINING (which the session never uses) a server
      // answers each command once, after it. Taking this reply as an answer would put every later
      // reply against the wrong command.
      m_reply = reply.lines;
      m_reply.push_back("The server sent a reply nobody asked for");
      failure();
      return;
    }
    ++m_taken;
    onReply(reply);
  }
}

void Smtp::onReply(const SmtpReply& reply) {
  m_reply = reply.lines;
  (this->*handlerOf(m_status))(reply);
  m_reply.clear();
}

void Smtp::onClose(Socket& sock) {
  Busy busy(this);
  if (finished()) return;
  if (!m_writing) processIncoming();  // what arrived before the close still counts
  if (finished()) return;
  if (m_status == SmtpState::ST_QUIT) {
    // The message was accepted (250 after its end); a server that hangs up instead of answering
    // QUIT has not lost it.
    accepted();
    return;
  }
  m_reply = m_reader.partial();
  m_reply.push_back("The server closed the connection");
  failure(sock.m_lastErrorCode == ECONNRESET ? 0 : sock.m_lastErrorCode);
}

void Smtp::onTimeout() {
  Busy busy(this);
  if (finished()) return;
  if (m_status == SmtpState::ST_QUIT) {  // accepted already; the answer to QUIT is a courtesy
    accepted();
    return;
  }
  const std::string seconds = pw::text::numText(m_timerMs / 1000.0);
  if (m_ipServer.empty()) {  // the name lookup has not answered
    unresolved("The server name " + m_opt.server + " could not be resolved within " + seconds + " seconds");
    return;
  }
  m_reply = m_reader.partial();
  if (!m_connected) m_reply.push_back("Could not establish connection to " + serverShown());
  m_reply.push_back("Time-out: no answer from the server within " + seconds + " seconds");
  failure(0);
}

Smtp& Smtp::failure(int error, const std::string& code) {
  if (finished()) return *this;
  m_error = std::string("Stage: ") + stateName(m_status) + kLb;
  m_failedIn = m_status;
  setState(SmtpState::ST_ERROR);
  m_timer.stop();
  m_error += "IP Address: " + m_ipServer + kLb + kLb;
  for (const std::string& c : m_reply) m_error += c + kLb;
  if (error != 0) {
    m_error += "Socket error: " + std::to_string(error);
    if (!m_socket->m_lastError.empty()) m_error += " (" + m_socket->m_lastError + ")";
  }
  // Server text goes to notices and message boxes: no control bytes.
  m_error = printable(m_error);
  // Called through a copy: the owner may set new callbacks from inside this one.
  if (auto b = m_onFailure) b(*m_socket, error, code);
  end();
  return *this;
}

void Smtp::takeCapabilities(const SmtpReply& reply) {
  if (!m_ehloPending) return;
  m_ehloPending = false;
  if (reply.code != "250") return;
  // RFC 5321 4.1.1.1: every line after the first names one extension and its parameters.
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string ext = upper(trim(reply.lines[i].size() > 4 ? reply.lines[i].substr(4) : ""));
    const std::string word = ext.substr(0, ext.find(' '));
    if (word == "STARTTLS") m_offerStartTls = true;
    if (word == "8BITMIME") l8BitMime = true;
    // RFC 1870 4: "SIZE" with an optional limit in bytes, 0 or none meaning no fixed limit.
    if (word == "SIZE") {
      m_offerSize = true;
      const std::string limit = trim(ext.substr(4));
      const bool digits = !limit.empty() && limit.size() <= 19 &&
                          std::all_of(limit.begin(), limit.end(), [](char ch) { return isDigit(ch); });
      m_sizeLimit = digits ? std::stoull(limit) : 0;
    }
    // RFC 4954 3: "AUTH LOGIN PLAIN ..."; some servers still send the old "AUTH=LOGIN PLAIN".
    if (word == "AUTH" || startsWith(word, "AUTH=")) {
      m_offerAuth = true;
      std::string list = ext.substr(std::min<size_t>(5, ext.size()));
      for (size_t from = 0; from < list.size();) {
        const size_t end = std::min(list.find(' ', from), list.size());
        const std::string mech = list.substr(from, end - from);
        if (mech == "LOGIN") m_offerLogin = true;
        if (mech == "PLAIN") m_offerPlain = true;
        from = end + 1;
      }
    }
  }
}

void Smtp::sendHello() {
  const std::string verb = m_ehlo ? "EHLO " : "HELO ";
  m_ehloPending = m_ehlo;
  send(verb + m_client, "--> " + verb + m_client + " 'CRLF'");
}

void Smtp::sendMailFrom() {
  m_nextTo = m_nextCc = m_nextBcc = 0;
  // RFC 6152: a message that may carry 8-bit text is declared as such.
  std::string cmd = "MAIL FROM:<" + bareAddress(m_from) + ">" + (l8BitMime ? " BODY=8BITMIME" : "");
  if (m_offerSize) {
    // RFC 1870 6: the size goes with MAIL FROM, and a message over the limit is not offered at
    // all. The composer that measured it writes it after DATA: the figure is its own.
    m_composer = std::make_unique<MimeWriter>(mimeInput());
    // The composer's text ends with a line break, and the CR LF the session puts before the final
    // "." makes one more (empty) line of the message: the server counts it.
    const uint64_t size = m_composer->size() + 2;
    if (m_sizeLimit > 0 && size > m_sizeLimit) {
      tooLarge(size);
      return;
    }
    cmd += " SIZE=" + std::to_string(size);
  }
  send(cmd, "--> " + cmd + " 'CRLF'");
  setState(SmtpState::ST_MAILFROM);
}

void Smtp::tooLarge(uint64_t size) {
  m_reply.push_back("The message is " + std::to_string(size) + " bytes, more than the " + std::to_string(m_sizeLimit) +
                    " bytes the server takes (SIZE); it was not sent");
  m_holdReason = tooLargeReason(m_sizeLimit);
  failure(0, "552");  // RFC 1870 6.1's code for a message over the fixed limit
}

void Smtp::noEncryption() {
  m_reply.push_back(credentialsToSend() ? "The server offers no encryption (no STARTTLS); the password was not sent"
                                        : "The server offers no encryption (no STARTTLS), and encryption is required "
                                          "(RequireTLS); nothing was sent");
  m_holdReason = kReasonNoTls;
  // The settings or the server must change: a refusal, not a passing fault.
  failure(0, "530");
}

// The last check before anything of the credentials goes out, whatever path led here.
bool Smtp::refusedInClear() {
  if (!plainConnection()) return false;
  noEncryption();
  return true;
}

void Smtp::sendAuthLogin() {
  if (refusedInClear()) return;
  send("AUTH LOGIN", "--> AUTH LOGIN 'CRLF'");
}

void Smtp::startTls() {
  setState(SmtpState::ST_STARTTLS);
  send("STARTTLS", "--> STARTTLS 'CRLF'");
}

// ---- one handler per state ----

void Smtp::onInit(const SmtpReply& r) {
  if (r.code != "220") {
    if (m_greeted && m_doAuth) m_reply.push_back("Authentication is on, but the user name or the password is empty");
    failure();
    return;
  }
  m_greeted = true;
  const bool credentials = credentialsToSend();
  // EHLO when the greeting speaks of ESMTP; and always when credentials are to be sent or TLS is
  // required, because AUTH and STARTTLS are extensions that only exist after EHLO (RFC 4954 4,
  // RFC 3207 4), and many servers that offer them do not write "ESMTP" in their greeting (RFC
  // 5321 4.1.1.1: clients should start with EHLO).
  m_ehlo = credentials || (m_opt.requireTls && plainConnection());
  for (const std::string& c : r.lines)
    if (c.find("ESMTP") != std::string::npos) m_ehlo = true;
  if (credentials && plainConnection()) {
    // RFC 3207: on a plain connection the EHLO reply must offer STARTTLS, which comes before AUTH;
    // so nothing of AUTH goes out before that reply.
    sendHello();
    setState(SmtpState::ST_HELLO);
  } else if (credentials) {
    sendHello();
    sendAuthLogin();
    setState(SmtpState::ST_AUTH0);
  } else {
    sendHello();
    // Authentication on but the user name or password empty: the state stays, and the reply to
    // EHLO fails the session here.
    if (!m_doAuth) setState(SmtpState::ST_CONNECTED);
  }
  if (m_onConnected) m_onConnected();
}

void Smtp::onHello(const SmtpReply& r) {
  takeCapabilities(r);
  if (r.code != "250") {
    failure();
    return;
  }
  if (m_offerStartTls) {
    startTls();
    return;
  }
  // No STARTTLS (never offered, or stripped from the reply on the way): the credentials stay here.
  noEncryption();
}

void Smtp::onStartTls(const SmtpReply& r) {
  if (r.code != "220") {
    // The server offered STARTTLS and then refused it: the session does not fall back to clear text.
    m_reply.push_back("The server refused to start TLS");
    failure();
    return;
  }
  // RFC 3207 4.2: nothing received before the handshake may be taken as coming from inside TLS.
  while (m_socket->bytesAvailable() > 0) m_socket->getData();
  m_reader.clear();
  m_askedAt.clear();
  m_timerMs = m_opt.timeouts.replyMs;
  m_timer.start(m_timerMs);
  m_socket->startTls(m_opt.server);
}

void Smtp::onEncrypted(Socket& sock, int error) {
  Busy busy(this);
  if (finished()) return;
  if (error != 0) {
    m_reply = {"Could not establish a TLS connection to " + m_opt.server};
    failure(error);
    return;
  }
  // RFC 3207 4.2: forget what the server said before TLS and greet it again.
  m_offerStartTls = false;
  l8BitMime = false;
  m_offerSize = false;
  m_sizeLimit = 0;
  m_offerAuth = m_offerLogin = m_offerPlain = m_plain = false;
  logSmtp(sock, static_cast<int>(m_status), "--- TLS established ---");
  sendHello();
  if (credentialsToSend()) {
    sendAuthLogin();
    setState(SmtpState::ST_AUTH0);
  } else {
    setState(SmtpState::ST_CONNECTED);
  }
}

void Smtp::onAuth0(const SmtpReply& r) {
  takeCapabilities(r);
  // The reply to EHLO/HELO; the challenge to AUTH LOGIN is the next reply (it may have come in
  // the same read: the reader hands it over next).
  if (r.code == "250" || r.code == "334") {
    // AUTH LOGIN went out before the server's list was known. A server that offers PLAIN but not
    // LOGIN refuses it; PLAIN follows then, on this encrypted connection.
    m_plain = plainOnly() && m_socket->isEncrypted();
    setState(SmtpState::ST_AUTH);
    if (r.code == "334") onAuth(r);
    return;
  }
  // A refused EHLO/HELO. A client giving up would normally say QUIT and wait for 221 (RFC 5321
  // 4.1.1.10); the session fails and closes at once instead: nothing can be sent after a refused
  // greeting, a QUIT round trip only delays the failure (to the time-out, if the server has gone
  // quiet), and the server's refusal, which the user needs to see, is already in hand.
  failure();
}

void Smtp::onAuth(const SmtpReply& r) {
  if (r.code != "334") {
    if (m_plain) {
      sendAuthPlain();
      return;
    }
    failure();
    return;
  }
  m_plain = false;  // LOGIN is taken after all
  if (refusedInClear()) return;
  // RFC 4954 4: answers to challenges are Base64, one line each.
  send(text::base64(m_user), "--> 'Username' 'CRLF'");
  setState(SmtpState::ST_USER);
}

void Smtp::onUser(const SmtpReply& r) {
  if (r.code != "334") {
    // The user name was refused (RFC 4954 4: the AUTH exchange is over). As after a refused
    // greeting (onAuth0), the session fails and closes at once rather than saying QUIT first: the
    // message cannot go out, and the error text keeps the server's reason.
    failure();
    return;
  }
  if (refusedInClear()) return;
  send(text::base64(m_password), "--> 'Password' 'CRLF'");
  setState(SmtpState::ST_PASS);
}

// RFC 4616 2: an empty authorization identity, the user name and the password, each after a NUL,
// in Base64 as the initial response (RFC 4954 4). The reply is the one to a password: ST_PASS.
void Smtp::sendAuthPlain() {
  if (refusedInClear()) return;
  std::string message(1, '\0');
  message += m_user;
  message += '\0';
  message += m_password;
  send("AUTH PLAIN " + text::base64(message), "--> AUTH PLAIN 'Username' 'Password' 'CRLF'");
  setState(SmtpState::ST_PASS);
}

void Smtp::onPass(const SmtpReply& r) {
  if (r.code != "235") {
    failure();
    return;
  }
  m_auth = true;
  setState(SmtpState::ST_CONNECTED);
  send("RSET", "--> RSET 'CRLF'");
}

// The greeting is answered (250 to EHLO/HELO, or to RSET after authentication): STARTTLS when
// the server offers it on a plain connection, else the transaction (on a plain connection only
// when TLS is not required).
void Smtp::afterHello() {
  if (plainConnection()) {
    if (m_offerStartTls) {
      startTls();
      return;
    }
    if (m_opt.requireTls) {
      noEncryption();
      return;
    }
  }
  sendMailFrom();
}

void Smtp::onConnected(const SmtpReply& r) {
  takeCapabilities(r);
  if (r.code == "250") {
    afterHello();
    return;
  }
  if (std::atoi(r.code.c_str()) > 400) {
    // A server that refuses HELO may still take EHLO: one more try, in ST_RESET.
    setState(SmtpState::ST_RESET);
    m_ehlo = true;
    sendHello();
    return;
  }
  failure();
}

void Smtp::onReset(const SmtpReply& r) {
  takeCapabilities(r);
  if (r.code == "250") {
    afterHello();
    return;
  }
  failure();  // the second greeting was refused too: no third one
}

// Recipients in the order main, copy, blind copy, then DATA once all are announced.
void Smtp::sendNextRecipient() {
  for (auto [aList, nNext] :
       {std::pair{&m_to, &m_nextTo}, std::pair{&m_cc, &m_nextCc}, std::pair{&m_bcc, &m_nextBcc}}) {
    if (*nNext < aList->size()) {
      const std::string cmd = "RCPT TO:<" + bareAddress((*aList)[(*nNext)++]) + ">";
      send(cmd, "--> " + cmd + " 'CRLF'");
      setState(SmtpState::ST_RCPTTO);
      return;
    }
  }
  setState(SmtpState::ST_DATA);
  send("DATA", "--> DATA 'CRLF'");
}

void Smtp::onMailFrom(const SmtpReply& r) {
  if (r.code != "250" && r.code != "251") {
    failure();
    return;
  }
  sendNextRecipient();
}

void Smtp::onRcptTo(const SmtpReply& r) {
  // Each recipient refused fails the whole message: nobody gets a copy the others miss.
  if (r.code != "250" && r.code != "251") {
    failure();
    return;
  }
  sendNextRecipient();
}

void Smtp::onData(const SmtpReply& r) {
  if (r.code != "354") {
    failure();
    return;
  }
  writeMessage();
}

MimeInput Smtp::mimeInput() const {
  MimeInput in;
  in.from = m_from;
  in.to = m_to;
  in.cc = m_cc;
  in.subject = m_subject;
  in.msg = m_msg;
  in.files = m_files;
  in.fileIds = m_fileIds;
  in.client = m_client;
  in.mailer = m_mailer;
  in.messageId = m_messageId;
  in.now = QDateTime::currentDateTime();
  in.gmtMinutes = m_gmt;
  in.l8BitMime = l8BitMime;
  return in;
}

void Smtp::writeMessage() {
  // Made for MAIL FROM's size when the server takes SIZE, else now.
  if (!m_composer) m_composer = std::make_unique<MimeWriter>(mimeInput());
  MimeWriter& writer = *m_composer;
  // Replies wait until the content is out (OnRead), so the socket may treat it as one stream.
  m_writing = true;
  m_socket->m_streaming = true;
  std::string chunk;
  // The log names the parts as they go out: the header block with the text part, then for each
  // attachment its part header and, once its Base64 lines are out, the attachment itself.
  bool headLogged = false;
  std::string sendingFile;  // the attachment whose Base64 lines are going out
  auto logHead = [&]() {
    if (headLogged) return;
    headLogged = true;
    logSmtp(*m_socket, static_cast<int>(m_status), "--> 'Plain Text Mail Headers' 'CRLF'");
  };
  auto logFileSent = [&]() {
    if (sendingFile.empty()) return;
    logSmtp(*m_socket, static_cast<int>(m_status), "--> 'NextPart Attachment File MIME' " + sendingFile + " 'CRLF'");
    sendingFile.clear();
  };
  while (writer.next(chunk)) {
    const bool partHeader = writer.lastPiece() == MimeWriter::Piece::PartHeader;
    if (partHeader) {
      logHead();
      logFileSent();
    }
    // Each piece restarts the reply time-out: a peer that stops reading fails the session.
    m_timerMs = m_opt.timeouts.replyMs;
    m_timer.start(m_timerMs);
    m_socket->sendData(chunk);
    if (partHeader && !finished()) {
      sendingFile = writer.pieceFile();
      logSmtp(*m_socket, static_cast<int>(m_status), "--> 'NextPart Attachment Header' " + sendingFile + " 'CRLF'");
    }
    if (finished()) {
      m_writing = false;
      m_socket->m_streaming = false;
      return;  // failed meanwhile (time-out or closed connection)
    }
  }
  m_writing = false;
  m_socket->m_streaming = false;
  if (writer.failed()) {
    // Without the final "." the server drops the transaction (RFC 5321 4.1.1.4): no truncated
    // message is delivered.
    m_composeError = writer.error();
    m_reply = {writer.error()};
    failure();
    return;
  }
  logHead();
  logFileSent();
  // The content ends with its own line break; CR LF "." CR LF ends the data (RFC 5321 4.1.1.4).
  send("\r\n.", "--> 'NextPart End' 'CRLF'", m_opt.timeouts.dataEndMs);
  setState(SmtpState::ST_SENT);
  processIncoming();
}

void Smtp::onSent(const SmtpReply& r) {
  // Only the reply's own code counts, the one on its last line. Every line of a reply carries the
  // same code (RFC 5321 4.2.1), so looking at the other lines can only matter for a malformed
  // reply, and there a "250" on an early line must not turn a refusal into "sent": a message
  // reported lost when it went costs the user a notice, one reported sent when it did not is lost.
  if (r.code != "250") {
    failure();
    return;
  }
  ++m_accepted;
  if (m_keepOpen) {
    // Taken: the session waits for the next message without a time-out of its own (its owner
    // ends it), and says so to its owner now.
    setState(SmtpState::ST_IDLE);
    m_timer.stop();
    m_composer.reset();
    if (auto b = m_onDone) b();  // a copy: the owner sets new callbacks for the wait from inside it
    return;
  }
  setState(SmtpState::ST_QUIT);
  send("QUIT", "--> QUIT 'CRLF'");
}

void Smtp::onQuit(const SmtpReply& r) {
  // RFC 5321 4.1.1.10 wants 221 here, but the message was taken by the 250 after its end (RFC
  // 5321 4.1.1.4: from then on the server is responsible for it). Whatever QUIT gets (a 221, a
  // 500/502/550 from servers that do not know it, a 421 from one shutting down, silence or a
  // hang-up), the message is sent: calling it failed would send it a second time.
  if (r.code != "221") logSmtp(*m_socket, static_cast<int>(m_status), "QUIT answered " + r.code + ": message sent");
  accepted();
}

void Smtp::accepted() {
  setState(SmtpState::ST_DONE);
  m_timer.stop();
  if (auto b = m_onDone) b();
  end();
}

// Nothing was asked while the session waits: processIncoming fails it before a reply gets here.
void Smtp::onIdle(const SmtpReply&) {}

void Smtp::onNext(const SmtpReply& r) {
  // A 421 (the server is closing) or any other refusal ends the session here: nothing more is
  // tried on it.
  if (r.code != "250") {
    failure();
    return;
  }
  sendMailFrom();
}

// Ended sessions read no more replies (processIncoming stops): nothing to act on.
void Smtp::onDone(const SmtpReply&) {}
void Smtp::onError(const SmtpReply&) {}

std::string tooLargeReason(uint64_t limit) {
  // In MiB, as providers state their limits (36 MB = 37748736 bytes): one decimal, three for a
  // limit under 0.1 MB, always cut so that the limit shown is never above the real one; bytes for
  // a limit too small for that.
  const double mb = static_cast<double>(limit) / (1024.0 * 1024.0);
  const double scale = mb >= 0.1 ? 10.0 : 1000.0;
  const double cut = std::floor(mb * scale) / scale;
  if (cut <= 0) return "too large for the server (limit " + std::to_string(limit) + " bytes)";
  return "too large for the server (limit " + text::numText(cut) + " MB)";
}

// ---- the SSL route ----

std::string sendOverTls(const std::string& mailer, const SmtpSettings& smtp, const std::vector<std::string>& to,
                        const std::string& subject, const std::string& body, const std::vector<std::string>& files) {
  SmtpJob job;
  job.mailer = mailer;
  job.smtp = smtp;
  job.smtp.ssl = true;
  splitRecipients(to, job);
  job.subject = trim(subject);
  job.body = trim(body);
  for (const std::string& c : files)
    if (!trim(c).empty()) job.files.push_back(trim(c));

  bool ended = false;
  std::string result;
  QEventLoop loop;
  startSmtpJob(job, [&](const Delivery& delivery) {
    ended = true;
    result = delivery.ok() ? "" : (delivery.error.empty() ? std::string("Error sending message") : delivery.error);
    loop.quit();
  });
  if (!ended) loop.exec();
  return result;
}

}  // namespace pw::mail

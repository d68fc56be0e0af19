#pragma once
// Smtp: one message to one SMTP server over one Socket, driven by the server's replies.
//
// RFC 5321  SMTP: greeting, EHLO/HELO, MAIL, RCPT, DATA, QUIT, reply syntax, time-outs (4.5.3.2)
// RFC 4954  SMTP AUTH (the LOGIN mechanism: user name and password as Base64 answers to 334)
// RFC 4616  the PLAIN mechanism, used inside TLS only, when the server offers PLAIN but not LOGIN
// RFC 4648  Base64, standard alphabet with padding
// RFC 3207  STARTTLS: upgrade before credentials, forget what was learnt, EHLO again
// RFC 8314  implicit TLS from the first byte (submission over TLS, port 465)
// RFC 6152  8BITMIME: declared with BODY=8BITMIME when the server offers it
// RFC 1870  SIZE: the message's size goes with MAIL FROM; one over the server's limit is not sent
//
// No credential ever goes over a plain connection: a session that is to authenticate becomes TLS
// first (implicit, or STARTTLS), and fails before AUTH when the server offers no STARTTLS. With
// requireTls a session without credentials is held to the same rule; without it, such a session
// upgrades when STARTTLS is offered and stays plain otherwise.
//
// A session may carry several messages, one transaction after another (RFC 5321 3.3, 4.1.1.5):
// with m_keepOpen it does not say QUIT after a message is taken but waits in ST_IDLE, and Next
// starts the next message with RSET. Anything the server says while the session waits (a 421
// before it hangs up, say) or a closed connection ends it as failed; no message is lost by that.
//
// The session sends one command at a time and waits for its reply, with one exception: on an
// encrypted connection AUTH LOGIN follows EHLO without waiting. It never pipelines otherwise, so a
// reply that arrives while no command waits for one is a server fault (RFC 5321 4.1.1, RFC 2920
// 3.1) and fails the session.

#include "mail/Mime.h"
#include "mail/Socket.h"
#include "mail/Transport.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pw::mail {

// The session's states; the numbers are what the session log shows. A new state goes before
// ST_COUNT, with its name and its handler in the tables of Smtp.cpp (checked when compiling).
enum class SmtpState : int {
  ST_INIT = 0,       // the server's greeting
  ST_CONNECTED = 1,  // the reply to EHLO/HELO (no authentication) or to RSET (after authentication)
  ST_RESET = 2,      // the reply to a second EHLO
  ST_MAILFROM = 3,   // the reply to MAIL FROM
  ST_RCPTTO = 4,     // the reply to RCPT TO
  ST_DATA = 5,       // the reply to DATA
  ST_SENT = 6,       // the reply to the message's end
  ST_QUIT = 7,       // the reply to QUIT
  ST_DONE = 8,       // ended well
  ST_ERROR = 9,      // failed
  ST_AUTH0 = 10,     // the reply to EHLO/HELO with AUTH LOGIN sent behind it
  ST_AUTH = 11,      // the first 334 challenge of AUTH LOGIN
  ST_USER = 12,      // the 334 challenge that follows the user name
  ST_PASS = 13,      // the reply to the password
  ST_HELLO = 14,     // the reply to EHLO on a plain connection with credentials: STARTTLS or nothing
  ST_STARTTLS = 15,  // the reply to STARTTLS, then the TLS handshake
  ST_IDLE = 16,      // the message was taken; the session stays open for the next one (Next)
  ST_NEXT = 17,      // the reply to RSET before the next message of the same session
  ST_COUNT           // not a state: the number of states
};
// The name of a state ("ST_RCPTTO"); "ST_UNKNOWN" for a number that names none.
const char* stateName(SmtpState state);

// One complete server reply: the code (first three characters of its last line) and its lines.
struct SmtpReply {
  std::string code;
  std::vector<std::string> lines;
};

// Cuts the received byte stream into lines and replies, whatever the read boundaries. A line ends
// at CR, LF or CR LF (empty lines are dropped); a reply ends at a line whose fourth character is a
// blank, or at a line holding the bare three-digit code. A line or a reply beyond the bounds below
// stops the reader for good (Failed): a server streaming without end costs neither memory nor time.
class SmtpReplyReader {
 public:
  // RFC 5321 4.5.3.1.5 allows 512 bytes a reply line; the bound leaves room for careless servers.
  static constexpr size_t kMaxLine = 4096;
  // The longest real replies are EHLO lists of a few dozen lines.
  static constexpr size_t kMaxLines = 200;

  void feed(std::string_view data);
  bool next(SmtpReply& reply);                       // the oldest complete reply, if any
  size_t waiting() const { return m_ready.size(); }  // complete replies not taken yet
  void clear();                                      // forget everything received so far (not a failure)
  // Lines of a reply not complete yet, and the text after the last line end.
  std::vector<std::string> partial() const;
  bool failed() const { return !m_error.empty(); }
  const std::string& error() const { return m_error; }  // why the reader stopped

 private:
  void addLine(std::string line);
  void fail(std::string why);
  std::string m_received;
  std::vector<std::string> m_lines;
  std::deque<SmtpReply> m_ready;
  std::string m_error;
};

struct SmtpTimeouts {
  int connectMs = 30 * 1000;       // connection (and TLS handshake of implicit TLS)
  int replyMs = 5 * 60 * 1000;     // every reply, and each block of the message while it goes out
  int dataEndMs = 10 * 60 * 1000;  // the reply to the message's end (RFC 5321 4.5.3.2.6)
};

// Everything a session needs to know, handed in once.
struct SmtpOptions {
  std::string server;  // host name or address
  int port = 25;
  bool doAuth = false;
  std::string user;
  std::string password;
  bool ssl = false;        // implicit TLS from the first byte
  bool requireTls = true;  // no plain session even without credentials (RequireTLS)
  SmtpTimeouts timeouts;
  std::string logFile;  // session log; "" for none
};

class Smtp : public QObject {
 public:
  // New: creates the socket; does not connect. A server name is looked up by SendMail, without
  // blocking, within the connect time-out.
  explicit Smtp(SmtpOptions options);
  ~Smtp() override;

  std::unique_ptr<Socket> m_socket;
  // The server's address: the address as written, or what the name resolved to ("" while the
  // lookup runs, "0.0.0.0" when the name could not be resolved).
  std::string m_ipServer;
  bool m_doAuth = false;
  std::string m_user, m_password;  // trimmed; held in memory only, never logged
  bool m_auth = false;
  std::string m_client;     // name in EHLO/HELO and in the message id
  std::string m_mailer;     // mailer identification in the headers
  std::string m_messageId;  // "<...@...>" for the message; "" makes a new one
  std::string m_from;
  std::vector<std::string> m_to, m_cc, m_bcc;
  size_t m_nextTo = 0, m_nextCc = 0, m_nextBcc = 0;  // next recipient to announce in each list
  std::string m_msg, m_subject;
  std::vector<std::string> m_files;
  std::vector<std::string> m_fileIds;  // beside aFiles: "device:inode" each must still have ("": any)
  int m_gmt = 0;                       // local offset from UTC in minutes, taken at creation
  // The current state. Read it from outside, never write it: only setState changes it (and logs it).
  SmtpState m_status = SmtpState::ST_INIT;
  SmtpState m_failedIn = SmtpState::ST_INIT;  // the state the session was in when it failed
  // After a message is taken: wait in ST_IDLE for the next one (Next, Quit) rather than say QUIT.
  bool m_keepOpen = false;
  int m_accepted = 0;   // messages this session has delivered
  std::string m_error;  // the failure text (server text in it has its control bytes removed)
  // Set when the session failed because the message could not be composed (an attachment gone,
  // replaced or not a regular file): the composer's reason.
  std::string m_composeError;
  // Set when the session failed on a rule of its own that only the user can settle, before the
  // message went out: the short reason a waiting mail shows (kReasonNoTls, or "too large for the
  // server (limit N MB)").
  std::string m_holdReason;

  std::function<void()> m_onConnecting, m_onConnected, m_onDone;
  std::function<void(Socket&, int error, const std::string& code)> m_onFailure;
  // A message refused before connecting (m_error holds why): a stop box by default; a job sent in
  // the background reports it through its own result instead.
  std::function<void(const std::string& text)> m_onRefused;

  // Starts the conversation (looking the server's name up first) and returns at once. False when
  // the message was refused before connecting (no sender, no recipient, no server address, an
  // unusable address): m_onRefused has been called (a stop box unless replaced), m_error holds its text, and no other
  // callback is called.
  // A name that does not resolve within the connect time-out fails the session at ST_INIT with
  // m_ipServer "0.0.0.0".
  bool sendMail(const std::string& from, const std::vector<std::string>& to, const std::string& msg,
                const std::string& subject, const std::vector<std::string>& files = {},
                const std::vector<std::string>& cc = {}, const std::vector<std::string>& bcc = {});
  // The next message of a session waiting in ST_IDLE: RSET, then the transaction as SendMail's.
  // False when the session is not waiting or the message is refused as SendMail refuses it
  // (m_error says why; the session then still waits, and no callback is called).
  bool next(const std::string& from, const std::vector<std::string>& to, const std::string& msg,
            const std::string& subject, const std::vector<std::string>& files = {},
            const std::vector<std::string>& cc = {}, const std::vector<std::string>& bcc = {});
  bool idle() const { return m_status == SmtpState::ST_IDLE; }
  // Ends a waiting session with QUIT; m_onDone is called when it has ended (answered or not).
  void quit();
  void end();
  // Ends the session as failed (error: the socket error, 0 for a failure decided by a reply).
  Smtp& failure(int error = 0, const std::string& code = "");

  // Socket events.
  void onConnect(Socket& sock, int error);
  void onRead(Socket& sock);
  void onClose(Socket& sock);
  void onEncrypted(Socket& sock, int error);

  // The lines of the reply the session was acting on when it failed (or the lines it made up for
  // a failure without one: no connection, a time-out, a closed connection).
  const std::vector<std::string>& acLastReply() const { return m_reply; }

  // Deletes the object (deleteLater) once no event of it is running any more.
  void deleteWhenIdle();

 private:
  struct Busy;
  using Handler = void (Smtp::*)(const SmtpReply&);
  static const Handler& handlerOf(SmtpState state);  // the table by state number, checked against ST_COUNT

  void setState(SmtpState state);
  // Why this message cannot go (no sender, no recipient, an unusable address), or "".
  std::string messageProblem() const;
  void takeMessage(const std::string& from, const std::vector<std::string>& to, const std::string& msg,
                   const std::string& subject, const std::vector<std::string>& files,
                   const std::vector<std::string>& cc, const std::vector<std::string>& bcc);
  void send(const std::string& command, const std::string& log, int timeoutMs = -1);
  void onResolved(const std::string& ip);
  void unresolved(const std::string& why);
  void connectNow();
  std::string serverShown() const;
  void processIncoming();
  void onReply(const SmtpReply& reply);
  void onTimeout();
  void takeCapabilities(const SmtpReply& reply);
  void sendHello();
  void afterHello();
  void sendMailFrom();
  void sendNextRecipient();
  void startTls();
  void sendAuthLogin();
  void sendAuthPlain();
  bool credentialsToSend() const { return m_doAuth && !m_user.empty() && !m_password.empty() && !m_auth; }
  bool plainConnection() const { return !m_socket->isEncrypted(); }
  bool refusedInClear();  // fails the session (and says true) when the connection is not encrypted
  void noEncryption();
  void tooLarge(uint64_t size);
  MimeInput mimeInput() const;
  bool plainOnly() const { return m_offerAuth && m_offerPlain && !m_offerLogin; }
  void writeMessage();
  bool finished() const { return m_status == SmtpState::ST_DONE || m_status == SmtpState::ST_ERROR; }

  // One handler per state: the reply to what that state waits for.
  void onInit(const SmtpReply& r);
  void onConnected(const SmtpReply& r);
  void onReset(const SmtpReply& r);
  void onMailFrom(const SmtpReply& r);
  void onRcptTo(const SmtpReply& r);
  void onData(const SmtpReply& r);
  void onSent(const SmtpReply& r);
  void onQuit(const SmtpReply& r);
  void accepted();  // the message was taken (250 after its end): the session ends as sent
  void onDone(const SmtpReply& r);
  void onError(const SmtpReply& r);
  void onAuth0(const SmtpReply& r);
  void onAuth(const SmtpReply& r);
  void onUser(const SmtpReply& r);
  void onPass(const SmtpReply& r);
  void onHello(const SmtpReply& r);
  void onStartTls(const SmtpReply& r);
  void onIdle(const SmtpReply& r);
  void onNext(const SmtpReply& r);

  SmtpOptions m_opt;
  SmtpReplyReader m_reader;
  std::vector<std::string> m_reply;  // the lines of the reply being acted on
  QTimer m_timer;
  int m_timerMs = 0;
  bool m_connected = false;    // the connection (and implicit TLS) is up
  bool m_greeted = false;      // the greeting has been answered
  bool m_ehlo = false;         // the greeting offered ESMTP: EHLO, not HELO
  bool m_ehloPending = false;  // the next reply answers an EHLO: it lists the extensions
  bool m_offerStartTls = false;
  bool l8BitMime = false;
  bool m_offerSize = false;                // the EHLO reply's SIZE line
  uint64_t m_sizeLimit = 0;                // its limit in bytes; 0: none announced
  std::unique_ptr<MimeWriter> m_composer;  // made for MAIL FROM's SIZE=, then written after DATA
  bool m_offerAuth = false, m_offerLogin = false, m_offerPlain = false;  // the EHLO reply's AUTH line
  bool m_plain = false;                    // AUTH PLAIN replaces the AUTH LOGIN the server does not offer
  std::function<void()> m_onCancelLookup;  // the running name lookup, if any
  // Replies asked for (the greeting, then one per command) and taken, and for each complete reply
  // not taken yet how many had been asked for when it arrived: a reply is an answer only if its
  // command went out before it came.
  uint64_t m_asked = 0, m_taken = 0;
  std::deque<uint64_t> m_askedAt;
  bool m_writing = false;  // the message is going out; replies wait until it has
  int m_depth = 0;         // events of this session running on the stack
  bool m_deleteWhenIdle = false;
};

// The reason a mail waits with when the server offers no encryption for a session that needs it.
inline constexpr char kReasonNoTls[] = "the server offers no encryption";
// The reason a mail waits with when it is larger than the server's SIZE limit ("... (limit 35 MB)").
std::string tooLargeReason(uint64_t limit);

// The address inside an address text: between the first "<" and the first ">" after it
// (everything after "<" without ">", empty when ">" comes first), the whole text without "<";
// trimmed.
std::string bareAddress(const std::string& text);
// Why an address text cannot go into an SMTP command, or "" when it can.
std::string addressProblem(const std::string& text);
// One session log line (status, text) when the socket's debug log is on. Credentials never reach
// it: the AUTH exchange logs 'Username' and 'Password' in place of what it sends.
void logSmtp(const Socket& socket, int status, const std::string& text);

// The time-outs startSmtpJob gives its sessions (the standard ones until changed).
void setSmtpJobTimeouts(const SmtpTimeouts& timeouts);
SmtpTimeouts smtpJobTimeouts();

// The SSL route of the dispatch: recipient entries with their copy markers, the session over
// implicit TLS. Runs a local event loop until the session has ended. "" when sent, else the error.
std::string sendOverTls(const std::string& mailer, const SmtpSettings& smtp, const std::vector<std::string>& to,
                        const std::string& subject, const std::string& body, const std::vector<std::string>& files);

}  // namespace pw::mail

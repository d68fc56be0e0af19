#pragma once
// TSmtp: one message to one SMTP server over one TSocket, driven by the server's replies.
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
// lRequireTls a session without credentials is held to the same rule; without it, such a session
// upgrades when STARTTLS is offered and stays plain otherwise.
//
// A session may carry several messages, one transaction after another (RFC 5321 3.3, 4.1.1.5):
// with lKeepOpen it does not say QUIT after a message is taken but waits in ST_IDLE, and Next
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
const char* stateName(SmtpState eState);

// One complete server reply: the code (first three characters of its last line) and its lines.
struct SmtpReply {
  std::string cCode;
  std::vector<std::string> acLines;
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

  void Feed(std::string_view cData);
  bool Next(SmtpReply& oReply);                     // the oldest complete reply, if any
  size_t Waiting() const { return aReady.size(); }  // complete replies not taken yet
  void Clear();                                     // forget everything received so far (not a failure)
  // Lines of a reply not complete yet, and the text after the last line end.
  std::vector<std::string> Partial() const;
  bool Failed() const { return !cError.empty(); }
  const std::string& Error() const { return cError; }  // why the reader stopped

 private:
  void addLine(std::string cLine);
  void fail(std::string cWhy);
  std::string cReceived;
  std::vector<std::string> acLines;
  std::deque<SmtpReply> aReady;
  std::string cError;
};

struct SmtpTimeouts {
  int nConnectMs = 30 * 1000;       // connection (and TLS handshake of implicit TLS)
  int nReplyMs = 5 * 60 * 1000;     // every reply, and each block of the message while it goes out
  int nDataEndMs = 10 * 60 * 1000;  // the reply to the message's end (RFC 5321 4.5.3.2.6)
};

// Everything a session needs to know, handed in once.
struct SmtpOptions {
  std::string cServer;  // host name or address
  int nPort = 25;
  bool lDoAuth = false;
  std::string cUser;
  std::string cPassword;
  bool lSsl = false;        // implicit TLS from the first byte
  bool lRequireTls = true;  // no plain session even without credentials (RequireTLS)
  SmtpTimeouts oTimeouts;
  std::string cLogFile;  // session log; "" for none
};

class TSmtp : public QObject {
 public:
  // New: creates the socket; does not connect. A server name is looked up by SendMail, without
  // blocking, within the connect time-out.
  explicit TSmtp(SmtpOptions oOptions);
  ~TSmtp() override;

  std::unique_ptr<TSocket> oSocket;
  // The server's address: the address as written, or what the name resolved to ("" while the
  // lookup runs, "0.0.0.0" when the name could not be resolved).
  std::string cIPServer;
  bool lDoAuth = false;
  std::string cUser, cPassword;  // trimmed; held in memory only, never logged
  bool lAuth = false;
  std::string cClient;     // name in EHLO/HELO and in the message id
  std::string cMailer;     // mailer identification in the headers
  std::string cMessageId;  // "<...@...>" for the message; "" makes a new one
  std::string cFrom;
  std::vector<std::string> aTo, aCC, aBCC;
  size_t nTo = 0, nCC = 0, nBCC = 0;  // next recipient to announce in each list
  std::string cMsg, cSubject;
  std::vector<std::string> aFiles;
  std::vector<std::string> aFileIds;  // beside aFiles: "device:inode" each must still have ("": any)
  int nGMT = 0;                       // local offset from UTC in minutes, taken at creation
  // The current state. Read it from outside, never write it: only setState changes it (and logs it).
  SmtpState nStatus = SmtpState::ST_INIT;
  SmtpState eFailedIn = SmtpState::ST_INIT;  // the state the session was in when it failed
  // After a message is taken: wait in ST_IDLE for the next one (Next, Quit) rather than say QUIT.
  bool lKeepOpen = false;
  int nAccepted = 0;   // messages this session has delivered
  std::string cError;  // the failure text (server text in it has its control bytes removed)
  // Set when the session failed because the message could not be composed (an attachment gone,
  // replaced or not a regular file): the composer's reason.
  std::string cComposeError;
  // Set when the session failed on a rule of its own that only the user can settle, before the
  // message went out: the short reason a waiting mail shows (kReasonNoTls, or "too large for the
  // server (limit N MB)").
  std::string cHoldReason;

  std::function<void()> bConnecting, bConnected, bDone;
  std::function<void(TSocket&, int nError, const std::string& cCode)> bFailure;
  // A message refused before connecting (cError holds why): a stop box by default; a job sent in
  // the background reports it through its own result instead.
  std::function<void(const std::string& cText)> bRefused;

  // Starts the conversation (looking the server's name up first) and returns at once. False when
  // the message was refused before connecting (no sender, no recipient, no server address, an
  // unusable address): bRefused has been called (a stop box unless replaced), cError holds its text, and no other
  // callback is called.
  // A name that does not resolve within the connect time-out fails the session at ST_INIT with
  // cIPServer "0.0.0.0".
  bool SendMail(const std::string& cFrom, const std::vector<std::string>& aTo, const std::string& cMsg,
                const std::string& cSubject, const std::vector<std::string>& aFiles = {},
                const std::vector<std::string>& aCC = {}, const std::vector<std::string>& aBCC = {});
  // The next message of a session waiting in ST_IDLE: RSET, then the transaction as SendMail's.
  // False when the session is not waiting or the message is refused as SendMail refuses it
  // (cError says why; the session then still waits, and no callback is called).
  bool Next(const std::string& cFrom, const std::vector<std::string>& aTo, const std::string& cMsg,
            const std::string& cSubject, const std::vector<std::string>& aFiles = {},
            const std::vector<std::string>& aCC = {}, const std::vector<std::string>& aBCC = {});
  bool Idle() const { return nStatus == SmtpState::ST_IDLE; }
  // Ends a waiting session with QUIT; bDone is called when it has ended (answered or not).
  void Quit();
  void End();
  // Ends the session as failed (nError: the socket error, 0 for a failure decided by a reply).
  TSmtp& Failure(int nError = 0, const std::string& cCode = "");

  // Socket events.
  void OnConnect(TSocket& oSock, int nError);
  void OnRead(TSocket& oSock);
  void OnClose(TSocket& oSock);
  void OnEncrypted(TSocket& oSock, int nError);

  // The lines of the reply the session was acting on when it failed (or the lines it made up for
  // a failure without one: no connection, a time-out, a closed connection).
  const std::vector<std::string>& acLastReply() const { return acReply; }

  // Deletes the object (deleteLater) once no event of it is running any more.
  void DeleteWhenIdle();

 private:
  struct Busy;
  using Handler = void (TSmtp::*)(const SmtpReply&);
  static const Handler& handlerOf(SmtpState eState);  // the table by state number, checked against ST_COUNT

  void setState(SmtpState eState);
  // Why this message cannot go (no sender, no recipient, an unusable address), or "".
  std::string messageProblem() const;
  void takeMessage(const std::string& cFrom, const std::vector<std::string>& aTo, const std::string& cMsg,
                   const std::string& cSubject, const std::vector<std::string>& aFiles,
                   const std::vector<std::string>& aCC, const std::vector<std::string>& aBCC);
  void send(const std::string& cCommand, const std::string& cLog, int nTimeoutMs = -1);
  void onResolved(const std::string& cIP);
  void unresolved(const std::string& cWhy);
  void connectNow();
  std::string serverShown() const;
  void processIncoming();
  void onReply(const SmtpReply& oReply);
  void onTimeout();
  void takeCapabilities(const SmtpReply& oReply);
  void sendHello();
  void afterHello();
  void sendMailFrom();
  void sendNextRecipient();
  void startTls();
  void sendAuthLogin();
  void sendAuthPlain();
  bool credentialsToSend() const { return lDoAuth && !cUser.empty() && !cPassword.empty() && !lAuth; }
  bool plainConnection() const { return !oSocket->IsEncrypted(); }
  bool refusedInClear();  // fails the session (and says true) when the connection is not encrypted
  void noEncryption();
  void tooLarge(uint64_t nSize);
  MimeInput mimeInput() const;
  bool plainOnly() const { return lOfferAuth && lOfferPlain && !lOfferLogin; }
  void writeMessage();
  bool finished() const { return nStatus == SmtpState::ST_DONE || nStatus == SmtpState::ST_ERROR; }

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

  SmtpOptions oOpt;
  SmtpReplyReader oReader;
  std::vector<std::string> acReply;  // the lines of the reply being acted on
  QTimer oTimer;
  int nTimerMs = 0;
  bool lConnected = false;    // the connection (and implicit TLS) is up
  bool lGreeted = false;      // the greeting has been answered
  bool lEhlo = false;         // the greeting offered ESMTP: EHLO, not HELO
  bool lEhloPending = false;  // the next reply answers an EHLO: it lists the extensions
  bool lOfferStartTls = false;
  bool l8BitMime = false;
  bool lOfferSize = false;                 // the EHLO reply's SIZE line
  uint64_t nSizeLimit = 0;                 // its limit in bytes; 0: none announced
  std::unique_ptr<TMimeWriter> oComposer;  // made for MAIL FROM's SIZE=, then written after DATA
  bool lOfferAuth = false, lOfferLogin = false, lOfferPlain = false;  // the EHLO reply's AUTH line
  bool lPlain = false;                  // AUTH PLAIN replaces the AUTH LOGIN the server does not offer
  std::function<void()> bCancelLookup;  // the running name lookup, if any
  // Replies asked for (the greeting, then one per command) and taken, and for each complete reply
  // not taken yet how many had been asked for when it arrived: a reply is an answer only if its
  // command went out before it came.
  uint64_t nAsked = 0, nTaken = 0;
  std::deque<uint64_t> aAskedAt;
  bool lWriting = false;  // the message is going out; replies wait until it has
  int nDepth = 0;         // events of this session running on the stack
  bool lDeleteWhenIdle = false;
};

// The reason a mail waits with when the server offers no encryption for a session that needs it.
inline constexpr char kReasonNoTls[] = "the server offers no encryption";
// The reason a mail waits with when it is larger than the server's SIZE limit ("... (limit 35 MB)").
std::string tooLargeReason(uint64_t nLimit);

// The address inside an address text: between the first "<" and the first ">" after it
// (everything after "<" without ">", empty when ">" comes first), the whole text without "<";
// trimmed.
std::string CLEANEMAIL(const std::string& cText);
// Why an address text cannot go into an SMTP command, or "" when it can.
std::string addressProblem(const std::string& cText);
// One session log line (status, text) when the socket's debug log is on. Credentials never reach
// it: the AUTH exchange logs 'Username' and 'Password' in place of what it sends.
void QVRSMTPLOG(const TSocket& oSocket, int nStatus, const std::string& cText);

// The time-outs startSmtpJob gives its sessions (the standard ones until changed).
void setSmtpJobTimeouts(const SmtpTimeouts& oTimeouts);
SmtpTimeouts smtpJobTimeouts();

// The SSL route of the dispatch: recipient entries with their copy markers, the session over
// implicit TLS. Runs a local event loop until the session has ended. "" when sent, else the error.
std::string CDOSENDMAIL(const std::string& cMailer, const SmtpSettings& aSmtp, const std::vector<std::string>& aTo,
                        const std::string& cSubject, const std::string& cBody, const std::vector<std::string>& aFiles);

}  // namespace pw::mail

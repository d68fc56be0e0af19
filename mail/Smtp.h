#pragma once
// TSmtp: one message to one SMTP server over one TSocket, driven by the server's replies.
//
// RFC 5321  SMTP: greeting, EHLO/HELO, MAIL, RCPT, DATA, QUIT, reply syntax, time-outs (4.5.3.2)
// RFC 4954  SMTP AUTH (the LOGIN mechanism: user name and password as Base64 answers to 334)
// RFC 4648  Base64, standard alphabet with padding
// RFC 3207  STARTTLS: upgrade before credentials, forget what was learnt, EHLO again
// RFC 8314  implicit TLS from the first byte (submission over TLS, port 465)
// RFC 6152  8BITMIME: declared with BODY=8BITMIME when the server offers it
//
// The session sends one command at a time and waits for its reply, with one exception: on an
// encrypted connection (or after HELO) AUTH LOGIN follows EHLO/HELO without waiting.

#include "mail/Socket.h"
#include "mail/Transport.h"

#include <QObject>
#include <QTimer>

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
  ST_HELLO = 14,     // the reply to EHLO on a plain connection, before STARTTLS or AUTH LOGIN
  ST_STARTTLS = 15,  // the reply to STARTTLS, then the TLS handshake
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
// blank, or at a line holding the bare three-digit code.
class SmtpReplyReader {
 public:
  void Feed(std::string_view cData);
  bool Next(SmtpReply& oReply);  // the oldest complete reply, if any
  void Clear();                  // forget everything received so far
  // Lines of a reply not complete yet, and the text after the last line end.
  std::vector<std::string> Partial() const;

 private:
  void addLine(std::string cLine);
  std::string cReceived;
  std::vector<std::string> acLines;
  std::vector<SmtpReply> aReady;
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
  bool lSsl = false;  // implicit TLS from the first byte
  SmtpTimeouts oTimeouts;
  std::string cLogFile;  // session log; "" for none
};

class TSmtp : public QObject {
 public:
  // New: creates the socket and resolves the server; does not connect.
  explicit TSmtp(SmtpOptions oOptions);
  ~TSmtp() override;

  std::unique_ptr<TSocket> oSocket;
  std::string cIPServer;  // "0.0.0.0" when the name could not be resolved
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
  int nGMT = 0;  // local offset from UTC in minutes, taken at creation
  // The current state. Read it from outside, never write it: only setState changes it (and logs it).
  SmtpState nStatus = SmtpState::ST_INIT;
  std::string cError;  // the failure text

  std::function<void()> bConnecting, bConnected, bDone;
  std::function<void(TSocket&, int nError, const std::string& cCode)> bFailure;

  // Starts the conversation and returns at once. False when the message was refused before
  // connecting (no sender, no recipient, no server address, an unusable address): a stop box has
  // been shown, cError holds its text, and no callback is called.
  bool SendMail(const std::string& cFrom, const std::vector<std::string>& aTo, const std::string& cMsg,
                const std::string& cSubject, const std::vector<std::string>& aFiles = {},
                const std::vector<std::string>& aCC = {}, const std::vector<std::string>& aBCC = {});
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
  void send(const std::string& cCommand, const std::string& cLog, int nTimeoutMs = -1);
  void processIncoming();
  void onReply(const SmtpReply& oReply);
  void onTimeout();
  void takeCapabilities(const SmtpReply& oReply);
  void sendHello();
  void afterHello();
  void sendMailFrom();
  void sendNextRecipient();
  void startTls();
  void writeMessage();
  std::string scrub(std::string c) const;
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
  bool lWriting = false;  // the message is going out; replies wait until it has
  int nDepth = 0;         // events of this session running on the stack
  bool lDeleteWhenIdle = false;
};

// The address inside an address text: between the first "<" and the first ">" after it
// (everything after "<" without ">", empty when ">" comes first), the whole text without "<";
// trimmed.
std::string CLEANEMAIL(const std::string& cText);
// Why an address text cannot go into an SMTP command, or "" when it can.
std::string addressProblem(const std::string& cText);
// One session log line (status, text) when the socket's debug log is on. Credentials never reach
// the log: the session installs a filter that replaces them.
void QVRSMTPLOG(const TSocket& oSocket, int nStatus, const std::string& cText);

// The time-outs startSmtpJob gives its sessions (the standard ones until changed).
void setSmtpJobTimeouts(const SmtpTimeouts& oTimeouts);
SmtpTimeouts smtpJobTimeouts();

// The SSL route of the dispatch: recipient entries with their copy markers, the session over
// implicit TLS. Runs a local event loop until the session has ended. "" when sent, else the error.
std::string CDOSENDMAIL(const std::string& cMailer, const SmtpSettings& aSmtp, const std::vector<std::string>& aTo,
                        const std::string& cSubject, const std::string& cBody, const std::vector<std::string>& aFiles);

}  // namespace pw::mail

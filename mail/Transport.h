#pragma once
// What travels with a mail job, and the transports a job is routed to. The dispatch
// (dispatchMail) decides the route; a transport only delivers. Tests install a recording one.

#include <functional>
#include <string>
#include <vector>

namespace pw::mail {

// One recipient or sender. email may begin with the copy marker "CC:" or "BCC:".
struct AddrPair {
  std::string name;
  std::string email;
};

// One attachment: full path and the name offered to the recipient.
struct AttachPair {
  std::string file;
  std::string showName;
  std::string identity{};  // "device:inode" the file must still have when read; "" any regular file
                           // (the initializer lets {file, name} stay a complete list)
};

// The eight slots of the SMTP settings text, parsed.
struct SmtpSettings {
  bool show = false;     // 1: show the mail window
  std::string sender;    // 2: one address list entry, "Name <address>"
  std::string server;    // 3: host name or dotted address
  int port = 25;         // 4
  bool auth = false;     // 5
  std::string user;      // 6
  std::string password;  // 7: in clear, in memory only
  bool ssl = false;      // 8: implicit TLS
  // Not a slot: the [Options] RequireTLS in force, or the settings dialog's box for its Test.
  // Credentials never go over a plain connection, whatever it says.
  bool requireTls = true;
};

// One message for the built-in SMTP client, recipients already split into main, copy and blind copy
// (recipient entries "Name <address>" without copy markers).
struct SmtpJob {
  std::string mailer;
  SmtpSettings smtp;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string body;
  std::string subject;
  std::vector<std::string> files;
  std::vector<std::string> fileIds;  // beside files: the identity each must have ("" or missing: any)
  bool writeLog = false;
  std::string logFile;    // session log path when writeLog
  std::string client;     // name given in EHLO/HELO and in the message id
  std::string messageId;  // "<...@...>" to use; "" for a new one
  // 0: the session ends after this message. Above 0: it stays open this many milliseconds for the
  // next job to the same server and account, which then goes through it (see startSmtpJob).
  int keepOpenMs = 0;
};

// The end of one delivery, sorted: sent; worth another try later (no connection, time-out, name
// not found, a 4xx reply, a dropped connection); or not without the user (a 5xx reply, credentials
// refused, no recipient, no mail method, an attachment gone).
struct Delivery {
  enum class Result { Sent, Transient, Permanent };
  Result result = Result::Sent;
  std::string error;   // what went wrong, for people
  std::string reason;  // Permanent: a short reason ("refused", "no recipients" ...)
  int code = 0;        // the MAPI stand-in's result: 0 sent, 1 cancelled, -1 no tool, above 1 a failure
  bool ok() const { return result == Result::Sent; }
};

// A MAPI stand-in result as a Delivery: 0 Sent, 1 and -1 Permanent, above 1 Permanent unless
// transient (the tool said "try later", or did not finish in time). error: the tool's own words.
Delivery mapiResult(int code, const std::string& error = "", bool transient = false);

// Reports the end of an asynchronous delivery, exactly once.
using bDoneFn = std::function<void(const Delivery& result)>;
// Ends a delivery still under way; its onDone is then never called. Empty when nothing runs.
using bCancelFn = std::function<void()>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Built-in SMTP client (TLS when smtp.ssl). Returns at once; onDone comes later from events.
  virtual bCancelFn smtp(const SmtpJob& job, bDoneFn onDone) = 0;
  // Desktop mail client standing in for Outlook, only for a mail to be shown. False when it is not
  // available (not installed, or not to be shown); true once its compose window is on its way.
  virtual bool outlook(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                       const std::vector<AttachPair>& files, bool show) = 0;
  // MAPI stand-in (xdg-email when shown, sendmail when not). Reports a Delivery whose code is the
  // result (0 sent, 1 cancelled, -1 not available, above 1 a failure) through onDone exactly once,
  // possibly before this returns; the returned function ends a hand-over still under way.
  virtual bCancelFn mapi(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                         const std::vector<AttachPair>& files, bool show, bDoneFn onDone) = 0;
};

// The transport in force: the system one until another is installed (not owned).
Transport& transport();
void setTransport(Transport* transport);  // nullptr restores the system one

// The built-in SMTP client's entry point, used by the system transport. A job with keepOpenMs
// goes through a session an earlier such job left open to the same server, port, account and
// encryption, if there is one (RSET, then its own transaction); otherwise every session left
// open is ended (QUIT) before a new connection is made, so there are never more connections than
// sessions at work. A session carries at most kSessionMessages messages and is not reused once it
// is kSessionMs old; after a failure, or anything but 250 to the end of a message, it is never
// used again. A job whose RSET on a reused session fails (the server hung up meanwhile, or said
// 421) goes through a new session instead.
bCancelFn startSmtpJob(const SmtpJob& job, bDoneFn onDone);
// Ends (QUIT) every session left open for a next job: the program is ending.
void closeIdleSessions();
inline constexpr int kSessionMessages = 100;
inline constexpr int kSessionMs = 5 * 60 * 1000;

}  // namespace pw::mail

#pragma once
// The one entry point for every mail: dispatchMail reads the mail method text and routes the job to
// the built-in SMTP client, the desktop mail client (standing in for Outlook) or the MAPI stand-in,
// all reached through transport(). Also the address list conversions that travel with a job.

#include "base/Version.h"
#include "mail/Transport.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pw::mail {

// Mailer when no title is given.
inline const std::string kDefaultMailer = std::string("Postwarden ") + app::kVersion;
inline const char* const kPlaceholderSender = "postwarden@localhost";  // sender when none is set
inline const char* const kClientDomain = ".localdomain";               // appended to the host name

// Splits at a one-character delimiter; empty pieces between delimiters are kept, a last piece only
// when it is not blank.
std::vector<std::string> splitList(const std::string& text, char delim);

// "Name <a>; Other <CC:b>" -> pairs, names padded/cut to 50 and addresses to 254 characters.
// Never empty: no entry gives one pair of blanks.
std::vector<AddrPair> parseAddressList(const std::string& addr);
// Pairs -> address list text. Names a nameless pair (in pairs) by its bare address; drops pairs
// without address.
std::string addressListText(std::vector<AddrPair>& pairs);
// The same as a list of recipient entries ("Name <a>", later ones beginning with a blank) when
// asList is true; the text as the only element otherwise.
std::vector<std::string> addressListText(std::vector<AddrPair>& pairs, bool asList);

// The attachment paths, without the empty ones.
std::vector<std::string> attachmentPaths(const std::vector<AttachPair>& files);

// The eight slots of "SMTP|sender|server|port|auth|user|password|ssl", parsed: a port of 0 or outside
// 1..65535 -> 25, flags ".T.", the stored password decoded. show goes into slot 1; requireTls is
// the RequireTLS option in force.
SmtpSettings parseSmtpMethod(const std::string& mailMethod, bool show);

// One mail to go out unseen, as the outbox hands it over: through the mail method in force when it
// is tried, so that a retry uses the settings of that moment.
struct MailOut {
  std::string subject;
  std::string body;
  std::vector<AddrPair> to;  // trimmed pairs; an address may carry a copy marker
  std::vector<AttachPair> files;
  std::string mailer;
  std::string messageId;  // "<...@...>": the same at every attempt of one job
  bool logFile = false;
  std::optional<bool> requireTls;  // in place of the RequireTLS in force (the settings dialog's Test)
  int keepOpenMs = 0;              // SmtpJob::keepOpenMs: the session may wait for the next mail
};
// Hands one mail over without any window or message box; onDone is called exactly once, possibly
// before this returns, unless the returned function cancels a hand-over still under way.
bCancelFn deliverMail(const MailOut& mail, const std::string& mailMethod, bDoneFn onDone);

// ---- the mail window ----

// What the SMTP send asks of the mail window it runs for (the window lives in the user interface).
class MailWindow {
 public:
  virtual ~MailWindow() = default;
  // on: the wait cursor, every control disabled; off: the arrow and every control enabled again.
  virtual void waiting(bool on) = 0;
  virtual void status(const std::string& text) = 0;  // the message bar
  virtual void sent() = 0;                           // the server took the mail (before the box)
  virtual void closeWindow() = 0;                    // closes the window when onValid allows it
};

// A mail the user sees, edits and sends in the mail window.
struct MailWindowJob {
  std::string mailer;        // window and box title, mailer identification
  SmtpSettings smtp;         // sender filled in; show true
  std::vector<AddrPair> to;  // the recipient rows; an address may carry a copy marker
  std::string subject;
  std::string body;
  std::vector<AttachPair> files;  // with the identity each must still have ("": any regular file)
  bool logFile = false;
  std::string messageId;           // "<...@...>" to send with; "" for a new one
  std::function<bool()> onValid;   // asked before the window closes; empty: it may
  std::function<void()> onSent;    // once, when the server has taken the mail
  std::function<void()> onClosed;  // once, when the window has gone (sent or not)
};

// Puts the mail window into its waiting state; nothing without a window.
void startMailWindowWait(MailWindow* mailWnd);
// Ends the waiting state: ok, the information box (message 158) and the window closes; else the
// stop box (message 159 and error) and the window can be used again. Nothing without a window.
void endMailWindowWait(bool ok, const std::string& mailer, MailWindow* mailWnd, const std::string& error = "");

// Hands one message to the built-in SMTP client. to: recipient entries ("Name <CC:a>"); files:
// paths, fileIds the identity each must have. With a window it shows the waiting state, the message
// bar and the result box; without one a failure is told by a notice. Returns at once; the function
// returned ends a session still under way (its window is going), empty when none was started.
bCancelFn sendSmtp(MailWindow* mailWnd, const std::string& mailer, const SmtpSettings& smtp,
                   const std::vector<std::string>& to, const std::string& body, const std::string& subject,
                   const std::vector<std::string>& files, bool logFile, const std::vector<std::string>& fileIds = {},
                   const std::string& messageId = "");

// Keys of the mail window's grids: 45 (Insert) adds a row, 46 (Delete) removes the current one;
// returns the row to go to. The recipient grid gets a blank row only when it is empty or its last
// row has an address; the attachment grid asks for a file (titled message 150) and takes it once
// (the same file under another path is the same file). Deleting the only row leaves a blank one.
size_t applyGridKey(int key, std::vector<AddrPair>& to, size_t row);
size_t applyGridKey(int key, std::vector<AttachPair>& files, size_t row);

// Whether a mail of this method can be shown in the mail window: the built-in client with a
// server, and a window to show it in.
bool canShowMail(const std::string& mailMethod);
// Shows a mail in the mail window when the method is SMTP with a server and a window can be shown;
// false otherwise (nothing shown). Fills in the settings and the sender.
bool showMail(MailWindowJob job, const std::string& mailMethod);

// One mail job. to empty = no recipients: the mail is then always to be shown, in the desktop's
// mail window; without one it goes out unseen and says so on standard error. onValid is asked
// before a mail window closes.
void dispatchMail(const std::string& subject, const std::string& body, std::vector<AddrPair> to,
                  std::vector<AttachPair> files, bool show, const std::string& mailMethod, std::string mailer = "",
                  std::function<bool()> onValid = {}, bool logFile = false);

}  // namespace pw::mail

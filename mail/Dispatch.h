#pragma once
// The one entry point for every mail: QVRSENDMAIL reads the mail method text and routes the job to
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
std::vector<std::string> LISTASARRAY(const std::string& cText, char cDelim);

// "Name <a>; Other <CC:b>" -> pairs, names padded/cut to 50 and addresses to 254 characters.
// Never empty: no entry gives one pair of blanks.
std::vector<AddrPair> CADDRTOAADDR(const std::string& cAddr);
// Pairs -> address list text. Names a nameless pair (in aPairs) by its bare address; drops pairs
// without address.
std::string AADDRTOCADDR(std::vector<AddrPair>& aPairs);
// The same as a list of recipient entries ("Name <a>", later ones beginning with a blank) when
// lAsList is true; the text as the only element otherwise.
std::vector<std::string> AADDRTOCADDR(std::vector<AddrPair>& aPairs, bool lAsList);

// The attachment paths, without the empty ones.
std::vector<std::string> SMTPATTACH(const std::vector<AttachPair>& aFiles);

// The eight slots of "SMTP|sender|server|port|auth|user|password|ssl", parsed: a port of 0 or outside
// 1..65535 -> 25, flags ".T.", the stored password decoded. lShow goes into slot 1; lRequireTls is
// the RequireTLS option in force.
SmtpSettings parseSmtpMethod(const std::string& cMailMethod, bool lShow);

// One mail to go out unseen, as the outbox hands it over: through the mail method in force when it
// is tried, so that a retry uses the settings of that moment.
struct MailOut {
  std::string cSubject;
  std::string cBody;
  std::vector<AddrPair> aTo;  // trimmed pairs; an address may carry a copy marker
  std::vector<AttachPair> aFiles;
  std::string cMailer;
  std::string cMessageId;  // "<...@...>": the same at every attempt of one job
  bool lLogFile = false;
  std::optional<bool> lRequireTls;  // in place of the RequireTLS in force (the settings dialog's Test)
  int nKeepOpenMs = 0;              // SmtpJob::nKeepOpenMs: the session may wait for the next mail
};
// Hands one mail over without any window or message box; bDone is called exactly once, possibly
// before this returns, unless the returned function cancels a hand-over still under way.
bCancelFn DELIVERMAIL(const MailOut& oMail, const std::string& cMailMethod, bDoneFn bDone);

// ---- the mail window ----

// What the SMTP send asks of the mail window it runs for (the window lives in the user interface).
class TMailWnd {
 public:
  virtual ~TMailWnd() = default;
  // lOn: the wait cursor, every control disabled; off: the arrow and every control enabled again.
  virtual void Waiting(bool lOn) = 0;
  virtual void Status(const std::string& cText) = 0;  // the message bar
  virtual void Sent() = 0;                            // the server took the mail (before the box)
  virtual void Close() = 0;                           // closes the window when bValid allows it
};

// A mail the user sees, edits and sends in the mail window.
struct MailWindowJob {
  std::string cMailer;        // window and box title, mailer identification
  SmtpSettings aSmtp;         // sender filled in; lShow true
  std::vector<AddrPair> aTo;  // the recipient rows; an address may carry a copy marker
  std::string cSubject;
  std::string cBody;
  std::vector<AttachPair> aFiles;  // with the identity each must still have ("": any regular file)
  bool lLogFile = false;
  std::string cMessageId;         // "<...@...>" to send with; "" for a new one
  std::function<bool()> bValid;   // asked before the window closes; empty: it may
  std::function<void()> bSent;    // once, when the server has taken the mail
  std::function<void()> bClosed;  // once, when the window has gone (sent or not)
};

// Puts the mail window into its waiting state; nothing without a window.
void QVRSMTPSTART(TMailWnd* oMailWnd);
// Ends the waiting state: lOk, the information box (message 158) and the window closes; else the
// stop box (message 159 and cError) and the window can be used again. Nothing without a window.
void QVRSMTPEND(bool lOk, const std::string& cMailer, TMailWnd* oMailWnd, const std::string& cError = "");

// Hands one message to the built-in SMTP client. aTo: recipient entries ("Name <CC:a>"); aFiles:
// paths, aFileIds the identity each must have. With a window it shows the waiting state, the message
// bar and the result box; without one a failure is told by a notice. Returns at once; the function
// returned ends a session still under way (its window is going), empty when none was started.
bCancelFn QVRSMTPSEND(TMailWnd* oMailWnd, const std::string& cMailer, const SmtpSettings& aSmtp,
                      const std::vector<std::string>& aTo, const std::string& cBody, const std::string& cSubject,
                      const std::vector<std::string>& aFiles, bool lLogFile,
                      const std::vector<std::string>& aFileIds = {}, const std::string& cMessageId = "");

// Keys of the mail window's grids: 45 (Insert) adds a row, 46 (Delete) removes the current one;
// returns the row to go to. The recipient grid gets a blank row only when it is empty or its last
// row has an address; the attachment grid asks for a file (titled message 150) and takes it once
// (the same file under another path is the same file). Deleting the only row leaves a blank one.
size_t BRWROW(int nKey, std::vector<AddrPair>& aTo, size_t nRow);
size_t BRWROW(int nKey, std::vector<AttachPair>& aFiles, size_t nRow);

// Whether a mail of this method can be shown in the mail window: the built-in client with a
// server, and a window to show it in.
bool canShowMail(const std::string& cMailMethod);
// Shows a mail in the mail window when the method is SMTP with a server and a window can be shown;
// false otherwise (nothing shown). Fills in the settings and the sender.
bool SHOWMAIL(MailWindowJob oJob, const std::string& cMailMethod);

// One mail job. aTo empty = no recipients: the mail is then always to be shown, in the desktop's
// mail window; without one it goes out unseen and says so on standard error. bValid is asked
// before a mail window closes.
void QVRSENDMAIL(const std::string& cSubject, const std::string& cBody, std::vector<AddrPair> aTo,
                 std::vector<AttachPair> aFiles, bool lShow, const std::string& cMailMethod, std::string cMailer = "",
                 std::function<bool()> bValid = {}, bool lLogFile = false);

}  // namespace pw::mail

#pragma once
// The one entry point for every mail: QVRSENDMAIL reads the mail method text and routes the job to
// the built-in SMTP client, the desktop mail client (standing in for Outlook) or the MAPI stand-in,
// all reached through transport(). Also the address list conversions that travel with a job.

#include "diag/Version.h"
#include "mail/Transport.h"

#include <functional>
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
// 1..65535 -> 25, flags ".T.", the stored password decoded. lShow goes into slot 1.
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
};
// Hands one mail over without any window or message box; bDone is called exactly once, possibly
// before this returns, unless the returned function cancels a hand-over still under way.
bCancelFn DELIVERMAIL(const MailOut& oMail, const std::string& cMailMethod, bDoneFn bDone);

// One mail job. aTo empty = no recipients: the mail is then always to be shown. bValid is asked
// before a mail window closes.
void QVRSENDMAIL(const std::string& cSubject, const std::string& cBody, std::vector<AddrPair> aTo,
                 std::vector<AttachPair> aFiles, bool lShow, const std::string& cMailMethod, std::string cMailer = "",
                 std::function<bool()> bValid = {}, bool lLogFile = false);

}  // namespace pw::mail

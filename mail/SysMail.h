#pragma once
// The machine's own mail tools, standing in for Outlook and Simple MAPI: Thunderbird's -compose
// command line (a mail to be shown), xdg-email (the desktop's mail client, shown) and sendmail
// (the system mail transport: msmtp-mta, Postfix, Exim ..., unseen). Every tool is started as a
// child process with an argument list, never through a shell, and watched by the event loop.

#include "mail/Transport.h"

#include <string>
#include <vector>

namespace pw::mail::sysmail {

// How long a sendmail run may go without taking any of the message, or without ending once it has
// it all, before it is ended and counted as a temporary failure. Tests shorten it.
inline int sendmailIdleMs = 5 * 60 * 1000;

// An executable file named name: on PATH, then in more (folders ending with "/"). "" when none.
std::string findProgram(const std::string& name, const std::vector<std::string>& more = {});
// sendmail: PATH, then /usr/sbin and /usr/lib, as other Unix mail programs look for it.
std::string findSendmail();

// "file://" and the path with every byte but letters, digits, "-._~/" percent-encoded, so that a
// comma, quote or non-ASCII letter of a file name cannot end the value that carries it.
std::string fileUrl(const std::string& path);

// The value of Thunderbird's -compose argument: to, cc, bcc, subject, body and attachment fields,
// each quoted with single quotes; a value that holds "'," (which would end the quoted value early)
// goes unquoted and percent-encoded instead, which Thunderbird decodes. Recipients: an address
// beginning with "CC:" or "BCC:" goes to that field, every other one to "to".
std::string composeArg(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                       const std::vector<AttachPair>& files);

// The one argument handed to xdg-email: a mailto: URL with to, cc, bcc, subject, body and one attach
// per file (its path), every value percent-encoded by us (xdg-email's own encoding passes values
// through the shell's echo, which alters backslashes).
std::string mailtoUrl(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                      const std::vector<AttachPair>& files);

// sendmail's arguments: "-oi", "--" and the bare address of every recipient (copies and blind
// copies too). The recipients go as arguments instead of "-t": the message then carries To and Cc
// headers only, and a blind copy is in the envelope alone whichever MTA reads it.
std::vector<std::string> sendmailArgs(const std::vector<AddrPair>& to);

// The Outlook stand-in: opens Thunderbird's compose window with the mail when Thunderbird is
// installed (a running Thunderbird takes the window over; one not running is started). False when
// it is not installed or could not be started; the MAPI stand-in then takes over.
bool composeInThunderbird(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                          const std::vector<AttachPair>& files);

// The MAPI stand-in. show: xdg-email when present; otherwise, or not shown, sendmail fed the
// message made by MimeWriter as the tool takes it. Result through onDone (Delivery::code): 0 sent
// or handed to the mail client, 1 the mail client ended without taking the mail, -1 no tool
// present (or no recipient for sendmail), above 1 a failure: the tool's exit status (1 becomes 2,
// the generic failure), its first lines of standard error in cError; sendmail's EX_TEMPFAIL (75),
// a time-out or a crash are Transient.
bCancelFn composeInMailClient(const std::string& subject, const std::string& body, const std::vector<AddrPair>& to,
                              const std::vector<AttachPair>& files, bool show, const std::string& mailer,
                              bDoneFn onDone);

}  // namespace pw::mail::sysmail

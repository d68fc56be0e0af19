#include "mail/Dispatch.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Codec.h"
#include "config/Msg.h"
#include "base/Desktop.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Address.h"
#include "mail/Notice.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace pw::mail {

namespace {

constexpr size_t kNameWidth = 50;
constexpr size_t kAddrWidth = 254;

// Cuts or pads to width bytes. A cut never splits a UTF-8 character (a broken byte would end up in
// the grid and in the mail headers); the bytes it leaves go to blanks.
std::string fitTo(std::string c, size_t width) {
  if (c.size() > width) {
    size_t n = width;
    while (n > 0 && (static_cast<unsigned char>(c[n]) & 0xC0) == 0x80) --n;
    c.resize(n);
  }
  c.resize(width, ' ');
  return c;
}

std::string padTo(std::string c, size_t width) {
  if (c.size() < width) c.append(width - c.size(), ' ');
  return c;
}

std::string joined(const std::vector<std::string>& a, const std::string& sep) {
  std::string c;
  for (size_t i = 0; i < a.size(); ++i) c += (i ? sep : "") + a[i];
  return c;
}

// A background delivery that fails must not vanish: the files are already archived or marked and
// the scan will never send them again, so the user is told which mail was lost and why.
void deliveryFailed(const std::string& subject, const std::vector<std::string>& files, const std::string& error) {
  std::string msg = config::msg(config::Msg::ErrorSendingMessage) + "\r\n" + error + "\r\n\r\n" +
                    config::msg(config::Msg::Subject) + " " + subject;
  msg += "\r\n" + config::msg(config::Msg::Attachments) + ": " + joined(files, ", ");
  trayNotice(msg);
}

Delivery permanent(const std::string& reason, const std::string& error) {
  return {Delivery::Result::Permanent, error, reason};
}

}  // namespace

void startMailWindowWait(MailWindow* mailWnd) {
  if (mailWnd) mailWnd->waiting(true);
}

void endMailWindowWait(bool ok, const std::string& mailer, MailWindow* mailWnd, const std::string& error) {
  if (!mailWnd) return;
  if (ok) {
    // Told before the box: while it is up the mail must already count as sent.
    mailWnd->sent();
    prompt::information(config::msg(config::Msg::MessageSent), mailer);
    mailWnd->closeWindow();
    return;
  }
  prompt::critical(config::msg(config::Msg::ErrorSendingMessage) + "\r\n" + error, mailer);
  mailWnd->waiting(false);
}

bCancelFn sendSmtp(MailWindow* mailWnd, const std::string& mailer, const SmtpSettings& smtp,
                   const std::vector<std::string>& to, const std::string& body, const std::string& subject,
                   const std::vector<std::string>& files, bool logFile, const std::vector<std::string>& fileIds,
                   const std::string& messageId) {
  if (to.empty() || text::isBlank(to.front())) {
    prompt::warning(config::msg(config::Msg::Alert) + " - " + config::msg(config::Msg::Fix) + " " +
                        config::msg(config::Msg::EmailAddress),
                    mailer);
    return {};
  }
  SmtpJob job;
  job.mailer = mailer;
  job.smtp = smtp;
  splitRecipients(to, job);
  job.body = text::rtrim(body);
  job.subject = text::rtrim(subject);
  job.files = files;
  job.fileIds = fileIds;
  job.writeLog = logFile;
  if (logFile) job.logFile = sys::programLogPath();
  job.client = text::lower(sys::computerName()) + kClientDomain;
  job.messageId = messageId;
  if (mailWnd) {
    startMailWindowWait(mailWnd);
    mailWnd->status(config::msg(config::Msg::ConnectingTo) + " " + smtp.server + " ...");
    // The window stays until the end is reported: it refuses to close while it waits, and a window
    // that goes all the same cancels the session first, so this never reaches a window that is gone.
    return transport().smtp(job, [mailWnd, mailer](const Delivery& result) {
      endMailWindowWait(result.ok(), mailer, mailWnd, result.error);
    });
  }
  const std::string subj = job.subject;
  return transport().smtp(job, [subj, files](const Delivery& result) {
    if (!result.ok()) deliveryFailed(subj, files, result.error);
  });
}

size_t applyGridKey(int key, std::vector<AddrPair>& to, size_t row) {
  if (key == 45) {
    if (to.empty() || !text::isBlank(to.back().email))
      to.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
    return to.size() - 1;
  }
  if (key == 46) {
    if (row < to.size()) to.erase(to.begin() + static_cast<std::ptrdiff_t>(row));
    if (to.empty()) to.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
  }
  return to.empty() ? 0 : std::min(row, to.size() - 1);
}

size_t applyGridKey(int key, std::vector<AttachPair>& files, size_t row) {
  if (key == 45) {
    const std::string file = prompt::prompter().openFile(config::msg(config::Msg::Attachments), "", "");
    if (!file.empty()) {
      // The same file under another name (a link, "..") is still the same file.
      const std::string real = sys::canonicalPath(file);
      const bool there = std::any_of(files.begin(), files.end(), [&](const AttachPair& o) {
        if (text::isBlank(o.file)) return false;
        const std::string c = sys::canonicalPath(o.file);
        return c.empty() ? o.file == file : c == real;
      });
      if (!there) {
        AttachPair newValue{file, sys::fileNameOf(file), ""};
        if (!files.empty() && text::isBlank(files.back().file))
          files.back() = newValue;
        else
          files.push_back(newValue);
      }
    }
    if (files.empty()) files.push_back({std::string(kNameWidth, ' '), "", ""});
    return files.size() - 1;
  }
  if (key == 46) {
    if (row < files.size()) files.erase(files.begin() + static_cast<std::ptrdiff_t>(row));
    if (files.empty()) files.push_back({std::string(kNameWidth, ' '), "", ""});
  }
  return files.empty() ? 0 : std::min(row, files.size() - 1);
}

bool canShowMail(const std::string& mailMethod) {
  return desktop::desktop().canShowWindows() && text::startsWithNoCase(mailMethod, "SMTP") &&
         !parseSmtpMethod(mailMethod, true).server.empty();
}

bool showMail(MailWindowJob job, const std::string& mailMethod) {
  if (!canShowMail(mailMethod)) return false;
  job.smtp = parseSmtpMethod(mailMethod, true);
  if (job.mailer.empty()) job.mailer = kDefaultMailer;
  if (text::isBlank(job.smtp.sender)) job.smtp.sender = job.mailer + " <" + kPlaceholderSender + ">";
  return desktop::desktop().mailWindow(job);
}

std::vector<std::string> splitList(const std::string& text, char delim) {
  std::vector<std::string> a = text::split(text, delim);
  if (text::isBlank(a.back())) a.pop_back();  // a blank last piece is no entry
  return a;
}

std::vector<AddrPair> parseAddressList(const std::string& addr) {
  std::vector<AddrPair> a;
  for (const std::string& piece : splitList(addr, ';')) {
    std::string name, email;
    const size_t lt = piece.find('<');
    const size_t gt = piece.find('>');
    if (lt == std::string::npos || gt == std::string::npos) {
      name = email = text::trim(piece);
    } else {
      name = text::trim(piece.substr(0, lt));
      email = gt > lt ? text::trim(piece.substr(lt + 1, gt - lt - 1)) : "";
    }
    if (name.empty()) name = email;
    if (name.empty()) continue;
    a.push_back({fitTo(name, kNameWidth), fitTo(email, kAddrWidth)});
  }
  if (a.empty()) a.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
  return a;
}

std::string addressListText(std::vector<AddrPair>& pairs) {
  std::string c;
  // "Empty" includes blank: the grids pad their rows with blanks.
  for (AddrPair& o : pairs) {
    if (text::isBlank(o.name)) {
      o.name = withoutCopyMarker(o.email);
    }
    if (text::isBlank(o.email)) continue;
    c += text::trim(o.name) + " <" + text::trim(o.email) + ">; ";
  }
  if (c.size() >= 2) c.erase(c.size() - 2);
  return c;
}

std::vector<std::string> addressListText(std::vector<AddrPair>& pairs, bool asList) {
  const std::string c = addressListText(pairs);
  if (asList) return splitList(c, ';');
  return {c};
}

std::vector<std::string> attachmentPaths(const std::vector<AttachPair>& files) {
  std::vector<std::string> a;
  for (const AttachPair& o : files)
    if (!text::isBlank(o.file)) a.push_back(o.file);
  return a;
}

SmtpSettings parseSmtpMethod(const std::string& mailMethod, bool show) {
  // The eight "|" appended make every slot exist even when trailing fields are missing.
  const std::vector<std::string> a = splitList(mailMethod + "||||||||", '|');
  const auto slot = [&a](size_t n) { return n < a.size() ? a[n] : std::string(); };
  const auto flag = [&](size_t n) { return text::upper(text::trim(slot(n))) == ".T."; };
  SmtpSettings o;
  o.show = show;
  o.sender = slot(1);
  o.server = text::trim(slot(2));
  // Outside 1..65535 the field names no port and reads like an unreadable one; passed on, a larger
  // number would wrap silently to some other port.
  const double port = text::toNumber(slot(3));
  o.port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 25;
  o.auth = flag(4);
  o.user = slot(5);
  o.password = config::decodeStoredPassword(slot(6));
  o.ssl = flag(7);
  o.requireTls = config::requireTls;
  return o;
}

void dispatchMail(const std::string& subject, const std::string& body, std::vector<AddrPair> to,
                  std::vector<AttachPair> files, bool show, const std::string& mailMethodIn, std::string mailer,
                  std::function<bool()> onValid, bool logFile) {
  std::string mailMethod = mailMethodIn;
  const bool tryOutlook = !text::startsWithNoCase(mailMethod, "MAPI");
  if (to.empty()) show = true;

  if (text::startsWithNoCase(mailMethod, "SMTP")) {
    if (files.empty()) files.push_back({"", ""});
    if (to.empty()) {
      to.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
    } else {
      for (AddrPair& o : to) {
        o.name += std::string(kNameWidth, ' ');
        o.email = padTo(o.email, kAddrWidth);
      }
    }
    if (mailer.empty()) mailer = kDefaultMailer;
    SmtpSettings smtp = parseSmtpMethod(mailMethod, show);
    if (text::isBlank(smtp.sender)) smtp.sender = mailer + " <" + kPlaceholderSender + ">";
    if (smtp.server.empty()) mailMethod.clear();  // no server: the job becomes a desktop client job

    if (!mailMethod.empty()) {
      if (smtp.show) {
        MailWindowJob job;
        job.mailer = mailer;
        job.smtp = smtp;
        job.to = to;
        job.subject = subject;
        job.body = body;
        job.files = files;
        job.logFile = logFile;
        job.onValid = std::move(onValid);
        if (desktop::desktop().mailWindow(job)) return;
        // No display: nobody could look at it, and a mail nobody sees is still a mail to send.
        journal::info("mail window: no display; the mail \"" + text::rtrim(subject) + "\" goes out unseen");
      }
      sendSmtp(nullptr, mailer, smtp, addressListText(to, true), body, subject, attachmentPaths(files), logFile);
      return;
    }
  }

  // The desktop client and the MAPI stand-in take the copy markers along: Thunderbird, xdg-email and
  // sendmail all tell main recipients, copies and blind copies apart. The blank rows the SMTP
  // preparation may have added for its grids are no recipients and no attachments to them.
  std::vector<AddrPair> plain;
  for (AddrPair o : to) {
    o.name = text::trim(o.name);
    o.email = text::trim(o.email);
    if (!text::isBlank(withoutCopyMarker(o.email))) plain.push_back(o);
  }
  to = std::move(plain);
  std::erase_if(files, [](const AttachPair& o) { return text::isBlank(o.file); });
  if (tryOutlook && transport().outlook(subject, body, to, files, show)) return;
  // The tools run as child processes: the result comes from the event loop, the alert with it.
  transport().mapi(subject, body, to, files, show, [mailer](const Delivery& result) {
    if (result.code <= 1) return;
    std::string text = "MAPI E-Mail error " + std::to_string(result.code);
    if (!result.error.empty()) text += "\r\n" + result.error;
    prompt::warning(text, mailer);
  });
}

bCancelFn deliverMail(const MailOut& mail, const std::string& mailMethod, bDoneFn onDone) {
  std::vector<AddrPair> to;
  for (const AddrPair& o : mail.to)
    if (!text::isBlank(o.email)) to.push_back({text::trim(o.name), text::trim(o.email)});
  if (to.empty()) {
    onDone(permanent("no recipients", config::msg(config::Msg::Fix) + " " + config::msg(config::Msg::EmailAddress)));
    return {};
  }
  std::vector<AttachPair> files = mail.files;
  std::erase_if(files, [](const AttachPair& o) { return text::isBlank(o.file); });

  if (text::startsWithNoCase(mailMethod, "SMTP")) {
    SmtpSettings smtp = parseSmtpMethod(mailMethod, false);
    if (mail.requireTls) smtp.requireTls = *mail.requireTls;
    if (!smtp.server.empty()) {
      if (text::isBlank(smtp.sender)) smtp.sender = mail.mailer + " <" + kPlaceholderSender + ">";
      SmtpJob job;
      job.mailer = mail.mailer;
      job.smtp = smtp;
      splitRecipients(addressListText(to, true), job);
      job.body = text::rtrim(mail.body);
      job.subject = text::rtrim(mail.subject);
      job.files = attachmentPaths(files);
      for (const AttachPair& o : files) job.fileIds.push_back(o.identity);  // blanks are gone: in step
      job.writeLog = mail.logFile;
      if (mail.logFile) job.logFile = sys::programLogPath();
      job.client = text::lower(sys::computerName()) + kClientDomain;
      job.messageId = mail.messageId;
      job.keepOpenMs = mail.keepOpenMs;
      return transport().smtp(job, std::move(onDone));
    }
  }
  // Unseen: the desktop client says no, the MAPI stand-in goes through sendmail.
  if (!text::startsWithNoCase(mailMethod, "MAPI") && transport().outlook(mail.subject, mail.body, to, files, false)) {
    onDone({});
    return {};
  }
  return transport().mapi(
      mail.subject, mail.body, to, files, false, [bDone = std::move(onDone)](const Delivery& result) {
        if (result.code == 0) return bDone({});
        const std::string error =
            "MAPI E-Mail error " + std::to_string(result.code) + (result.error.empty() ? "" : ": " + result.error);
        if (result.code == -1) return bDone(permanent("no mail method available", error));
        if (result.result == Delivery::Result::Transient)
          return bDone({Delivery::Result::Transient, error, "", result.code});
        bDone(permanent(result.reason.empty() ? "refused" : result.reason, error));
      });
}

}  // namespace pw::mail

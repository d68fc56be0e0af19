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

// Cuts or pads to nWidth bytes. A cut never splits a UTF-8 character (a broken byte would end up in
// the grid and in the mail headers); the bytes it leaves go to blanks.
std::string fitTo(std::string c, size_t nWidth) {
  if (c.size() > nWidth) {
    size_t n = nWidth;
    while (n > 0 && (static_cast<unsigned char>(c[n]) & 0xC0) == 0x80) --n;
    c.resize(n);
  }
  c.resize(nWidth, ' ');
  return c;
}

std::string padTo(std::string c, size_t nWidth) {
  if (c.size() < nWidth) c.append(nWidth - c.size(), ' ');
  return c;
}

std::string joined(const std::vector<std::string>& a, const std::string& cSep) {
  std::string c;
  for (size_t i = 0; i < a.size(); ++i) c += (i ? cSep : "") + a[i];
  return c;
}

// A background delivery that fails must not vanish: the files are already archived or marked and
// the scan will never send them again, so the user is told which mail was lost and why.
void deliveryFailed(const std::string& cSubject, const std::vector<std::string>& aFiles, const std::string& cError) {
  std::string cMsg = config::LOADMESS(159) + "\r\n" + cError + "\r\n\r\n" + config::LOADMESS(148) + " " + cSubject;
  cMsg += "\r\n" + config::LOADMESS(150) + ": " + joined(aFiles, ", ");
  MSGTRAY(cMsg);
}

Delivery permanent(const std::string& cReason, const std::string& cError) {
  return {Delivery::Result::Permanent, cError, cReason};
}

}  // namespace

void QVRSMTPSTART(TMailWnd* oMailWnd) {
  if (oMailWnd) oMailWnd->Waiting(true);
}

void QVRSMTPEND(bool lOk, const std::string& cMailer, TMailWnd* oMailWnd, const std::string& cError) {
  if (!oMailWnd) return;
  if (lOk) {
    // Told before the box: while it is up the mail must already count as sent.
    oMailWnd->Sent();
    prompt::MSGINFO(config::LOADMESS(158), cMailer);
    oMailWnd->Close();
    return;
  }
  prompt::MSGSTOP(config::LOADMESS(159) + "\r\n" + cError, cMailer);
  oMailWnd->Waiting(false);
}

bCancelFn QVRSMTPSEND(TMailWnd* oMailWnd, const std::string& cMailer, const SmtpSettings& aSmtp,
                      const std::vector<std::string>& aTo, const std::string& cBody, const std::string& cSubject,
                      const std::vector<std::string>& aFiles, bool lLogFile, const std::vector<std::string>& aFileIds,
                      const std::string& cMessageId) {
  if (aTo.empty() || text::isBlank(aTo.front())) {
    prompt::MSGALERT(config::LOADMESS(8) + " - " + config::LOADMESS(100) + " " + config::LOADMESS(141), cMailer);
    return {};
  }
  SmtpJob oJob;
  oJob.cMailer = cMailer;
  oJob.aSmtp = aSmtp;
  splitRecipients(aTo, oJob);
  oJob.cBody = text::rtrim(cBody);
  oJob.cSubject = text::rtrim(cSubject);
  oJob.aFiles = aFiles;
  oJob.aFileIds = aFileIds;
  oJob.lLogFile = lLogFile;
  if (lLogFile) oJob.cLogFile = sys::programLogPath();
  oJob.cClient = text::lower(sys::computerName()) + kClientDomain;
  oJob.cMessageId = cMessageId;
  if (oMailWnd) {
    QVRSMTPSTART(oMailWnd);
    oMailWnd->Status(config::LOADMESS(156) + " " + aSmtp.cServer + " ...");
    // The window stays until the end is reported: it refuses to close while it waits, and a window
    // that goes all the same cancels the session first, so this never reaches a window that is gone.
    return transport().Smtp(oJob, [oMailWnd, cMailer](const Delivery& oResult) {
      QVRSMTPEND(oResult.Ok(), cMailer, oMailWnd, oResult.cError);
    });
  }
  const std::string cSubj = oJob.cSubject;
  return transport().Smtp(oJob, [cSubj, aFiles](const Delivery& oResult) {
    if (!oResult.Ok()) deliveryFailed(cSubj, aFiles, oResult.cError);
  });
}

size_t BRWROW(int nKey, std::vector<AddrPair>& aTo, size_t nRow) {
  if (nKey == 45) {
    if (aTo.empty() || !text::isBlank(aTo.back().cEmail))
      aTo.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
    return aTo.size() - 1;
  }
  if (nKey == 46) {
    if (nRow < aTo.size()) aTo.erase(aTo.begin() + static_cast<std::ptrdiff_t>(nRow));
    if (aTo.empty()) aTo.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
  }
  return aTo.empty() ? 0 : std::min(nRow, aTo.size() - 1);
}

size_t BRWROW(int nKey, std::vector<AttachPair>& aFiles, size_t nRow) {
  if (nKey == 45) {
    const std::string cFile = prompt::prompter().OpenFile(config::LOADMESS(150), "", "");
    if (!cFile.empty()) {
      // The same file under another name (a link, "..") is still the same file.
      const std::string cReal = sys::canonicalPath(cFile);
      const bool lThere = std::any_of(aFiles.begin(), aFiles.end(), [&](const AttachPair& o) {
        if (text::isBlank(o.cFile)) return false;
        const std::string c = sys::canonicalPath(o.cFile);
        return c.empty() ? o.cFile == cFile : c == cReal;
      });
      if (!lThere) {
        AttachPair oNew{cFile, sys::QVRFILENAME(cFile), ""};
        if (!aFiles.empty() && text::isBlank(aFiles.back().cFile))
          aFiles.back() = oNew;
        else
          aFiles.push_back(oNew);
      }
    }
    if (aFiles.empty()) aFiles.push_back({std::string(kNameWidth, ' '), "", ""});
    return aFiles.size() - 1;
  }
  if (nKey == 46) {
    if (nRow < aFiles.size()) aFiles.erase(aFiles.begin() + static_cast<std::ptrdiff_t>(nRow));
    if (aFiles.empty()) aFiles.push_back({std::string(kNameWidth, ' '), "", ""});
  }
  return aFiles.empty() ? 0 : std::min(nRow, aFiles.size() - 1);
}

bool canShowMail(const std::string& cMailMethod) {
  return desktop::desktop().CanShowWindows() && text::startsWithNoCase(cMailMethod, "SMTP") &&
         !parseSmtpMethod(cMailMethod, true).cServer.empty();
}

bool SHOWMAIL(MailWindowJob oJob, const std::string& cMailMethod) {
  if (!canShowMail(cMailMethod)) return false;
  oJob.aSmtp = parseSmtpMethod(cMailMethod, true);
  if (oJob.cMailer.empty()) oJob.cMailer = kDefaultMailer;
  if (text::isBlank(oJob.aSmtp.cSender)) oJob.aSmtp.cSender = oJob.cMailer + " <" + kPlaceholderSender + ">";
  return desktop::desktop().MailWindow(oJob);
}

std::vector<std::string> LISTASARRAY(const std::string& cText, char cDelim) {
  std::vector<std::string> a = text::split(cText, cDelim);
  if (text::isBlank(a.back())) a.pop_back();  // a blank last piece is no entry
  return a;
}

std::vector<AddrPair> CADDRTOAADDR(const std::string& cAddr) {
  std::vector<AddrPair> a;
  for (const std::string& cPiece : LISTASARRAY(cAddr, ';')) {
    std::string cName, cEmail;
    const size_t nLt = cPiece.find('<');
    const size_t nGt = cPiece.find('>');
    if (nLt == std::string::npos || nGt == std::string::npos) {
      cName = cEmail = text::trim(cPiece);
    } else {
      cName = text::trim(cPiece.substr(0, nLt));
      cEmail = nGt > nLt ? text::trim(cPiece.substr(nLt + 1, nGt - nLt - 1)) : "";
    }
    if (cName.empty()) cName = cEmail;
    if (cName.empty()) continue;
    a.push_back({fitTo(cName, kNameWidth), fitTo(cEmail, kAddrWidth)});
  }
  if (a.empty()) a.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
  return a;
}

std::string AADDRTOCADDR(std::vector<AddrPair>& aPairs) {
  std::string c;
  // "Empty" includes blank: the grids pad their rows with blanks.
  for (AddrPair& o : aPairs) {
    if (text::isBlank(o.cName)) {
      o.cName = withoutCopyMarker(o.cEmail);
    }
    if (text::isBlank(o.cEmail)) continue;
    c += text::trim(o.cName) + " <" + text::trim(o.cEmail) + ">; ";
  }
  if (c.size() >= 2) c.erase(c.size() - 2);
  return c;
}

std::vector<std::string> AADDRTOCADDR(std::vector<AddrPair>& aPairs, bool lAsList) {
  const std::string c = AADDRTOCADDR(aPairs);
  if (lAsList) return LISTASARRAY(c, ';');
  return {c};
}

std::vector<std::string> SMTPATTACH(const std::vector<AttachPair>& aFiles) {
  std::vector<std::string> a;
  for (const AttachPair& o : aFiles)
    if (!text::isBlank(o.cFile)) a.push_back(o.cFile);
  return a;
}

SmtpSettings parseSmtpMethod(const std::string& cMailMethod, bool lShow) {
  // The eight "|" appended make every slot exist even when trailing fields are missing.
  const std::vector<std::string> a = LISTASARRAY(cMailMethod + "||||||||", '|');
  const auto slot = [&a](size_t n) { return n < a.size() ? a[n] : std::string(); };
  const auto flag = [&](size_t n) { return text::upper(text::trim(slot(n))) == ".T."; };
  SmtpSettings o;
  o.lShow = lShow;
  o.cSender = slot(1);
  o.cServer = text::trim(slot(2));
  // Outside 1..65535 the field names no port and reads like an unreadable one; passed on, a larger
  // number would wrap silently to some other port.
  const double nPort = text::VAL(slot(3));
  o.nPort = nPort >= 1 && nPort <= 65535 ? static_cast<int>(nPort) : 25;
  o.lAuth = flag(4);
  o.cUser = slot(5);
  o.cPassword = config::decodeStoredPassword(slot(6));
  o.lSsl = flag(7);
  o.lRequireTls = config::lRequireTls;
  return o;
}

void QVRSENDMAIL(const std::string& cSubject, const std::string& cBody, std::vector<AddrPair> aTo,
                 std::vector<AttachPair> aFiles, bool lShow, const std::string& cMailMethodIn, std::string cMailer,
                 std::function<bool()> bValid, bool lLogFile) {
  std::string cMailMethod = cMailMethodIn;
  const bool lTryOutlook = !text::startsWithNoCase(cMailMethod, "MAPI");
  if (aTo.empty()) lShow = true;

  if (text::startsWithNoCase(cMailMethod, "SMTP")) {
    if (aFiles.empty()) aFiles.push_back({"", ""});
    if (aTo.empty()) {
      aTo.push_back({std::string(kNameWidth, ' '), std::string(kAddrWidth, ' ')});
    } else {
      for (AddrPair& o : aTo) {
        o.cName += std::string(kNameWidth, ' ');
        o.cEmail = padTo(o.cEmail, kAddrWidth);
      }
    }
    if (cMailer.empty()) cMailer = kDefaultMailer;
    SmtpSettings aSmtp = parseSmtpMethod(cMailMethod, lShow);
    if (text::isBlank(aSmtp.cSender)) aSmtp.cSender = cMailer + " <" + kPlaceholderSender + ">";
    if (aSmtp.cServer.empty()) cMailMethod.clear();  // no server: the job becomes a desktop client job

    if (!cMailMethod.empty()) {
      if (aSmtp.lShow) {
        MailWindowJob oJob;
        oJob.cMailer = cMailer;
        oJob.aSmtp = aSmtp;
        oJob.aTo = aTo;
        oJob.cSubject = cSubject;
        oJob.cBody = cBody;
        oJob.aFiles = aFiles;
        oJob.lLogFile = lLogFile;
        oJob.bValid = std::move(bValid);
        if (desktop::desktop().MailWindow(oJob)) return;
        // No display: nobody could look at it, and a mail nobody sees is still a mail to send.
        journal::info("mail window: no display; the mail \"" + text::rtrim(cSubject) + "\" goes out unseen");
      }
      QVRSMTPSEND(nullptr, cMailer, aSmtp, AADDRTOCADDR(aTo, true), cBody, cSubject, SMTPATTACH(aFiles), lLogFile);
      return;
    }
  }

  // The desktop client and the MAPI stand-in take the copy markers along: Thunderbird, xdg-email and
  // sendmail all tell main recipients, copies and blind copies apart. The blank rows the SMTP
  // preparation may have added for its grids are no recipients and no attachments to them.
  std::vector<AddrPair> aPlain;
  for (AddrPair o : aTo) {
    o.cName = text::trim(o.cName);
    o.cEmail = text::trim(o.cEmail);
    if (!text::isBlank(withoutCopyMarker(o.cEmail))) aPlain.push_back(o);
  }
  aTo = std::move(aPlain);
  std::erase_if(aFiles, [](const AttachPair& o) { return text::isBlank(o.cFile); });
  if (lTryOutlook && transport().Outlook(cSubject, cBody, aTo, aFiles, lShow)) return;
  // The tools run as child processes: the result comes from the event loop, the alert with it.
  transport().Mapi(cSubject, cBody, aTo, aFiles, lShow, [cMailer](const Delivery& oResult) {
    if (oResult.nCode <= 1) return;
    std::string cText = "MAPI E-Mail error " + std::to_string(oResult.nCode);
    if (!oResult.cError.empty()) cText += "\r\n" + oResult.cError;
    prompt::MSGALERT(cText, cMailer);
  });
}

bCancelFn DELIVERMAIL(const MailOut& oMail, const std::string& cMailMethod, bDoneFn bDone) {
  std::vector<AddrPair> aTo;
  for (const AddrPair& o : oMail.aTo)
    if (!text::isBlank(o.cEmail)) aTo.push_back({text::trim(o.cName), text::trim(o.cEmail)});
  if (aTo.empty()) {
    bDone(permanent("no recipients", config::LOADMESS(100) + " " + config::LOADMESS(141)));
    return {};
  }
  std::vector<AttachPair> aFiles = oMail.aFiles;
  std::erase_if(aFiles, [](const AttachPair& o) { return text::isBlank(o.cFile); });

  if (text::startsWithNoCase(cMailMethod, "SMTP")) {
    SmtpSettings aSmtp = parseSmtpMethod(cMailMethod, false);
    if (oMail.lRequireTls) aSmtp.lRequireTls = *oMail.lRequireTls;
    if (!aSmtp.cServer.empty()) {
      if (text::isBlank(aSmtp.cSender)) aSmtp.cSender = oMail.cMailer + " <" + kPlaceholderSender + ">";
      SmtpJob oJob;
      oJob.cMailer = oMail.cMailer;
      oJob.aSmtp = aSmtp;
      splitRecipients(AADDRTOCADDR(aTo, true), oJob);
      oJob.cBody = text::rtrim(oMail.cBody);
      oJob.cSubject = text::rtrim(oMail.cSubject);
      oJob.aFiles = SMTPATTACH(aFiles);
      for (const AttachPair& o : aFiles) oJob.aFileIds.push_back(o.cIdentity);  // blanks are gone: in step
      oJob.lLogFile = oMail.lLogFile;
      if (oMail.lLogFile) oJob.cLogFile = sys::programLogPath();
      oJob.cClient = text::lower(sys::computerName()) + kClientDomain;
      oJob.cMessageId = oMail.cMessageId;
      oJob.nKeepOpenMs = oMail.nKeepOpenMs;
      return transport().Smtp(oJob, std::move(bDone));
    }
  }
  // Unseen: the desktop client says no, the MAPI stand-in goes through sendmail.
  if (!text::startsWithNoCase(cMailMethod, "MAPI") &&
      transport().Outlook(oMail.cSubject, oMail.cBody, aTo, aFiles, false)) {
    bDone({});
    return {};
  }
  return transport().Mapi(oMail.cSubject, oMail.cBody, aTo, aFiles, false,
                          [bDone = std::move(bDone)](const Delivery& oResult) {
                            if (oResult.nCode == 0) return bDone({});
                            const std::string cError = "MAPI E-Mail error " + std::to_string(oResult.nCode) +
                                                       (oResult.cError.empty() ? "" : ": " + oResult.cError);
                            if (oResult.nCode == -1) return bDone(permanent("no mail method available", cError));
                            if (oResult.eResult == Delivery::Result::Transient)
                              return bDone({Delivery::Result::Transient, cError, "", oResult.nCode});
                            bDone(permanent(oResult.cReason.empty() ? "refused" : oResult.cReason, cError));
                          });
}

}  // namespace pw::mail

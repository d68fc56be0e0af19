#include "mail/Dispatch.h"

#include "config/Codec.h"
#include "config/Msg.h"
#include "diag/Prompt.h"
#include "diag/Sys.h"
#include "diag/Text.h"
#include "mail/Notice.h"

#include <climits>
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

// Position of needle in hay without regard to ASCII case, npos when absent.
size_t findNoCase(const std::string& cHay, const std::string& cNeedle) {
  return text::upper(cHay).find(text::upper(cNeedle));
}

// The running executable's path with its extension changed to "log" (the session log's name).
std::string exeLogPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string cExe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("postwarden");
  // The extension is looked for in the file part only: the executable usually has none, and a dot
  // in a folder name must not swallow the path.
  const size_t nSlash = cExe.rfind('/');
  const size_t nDot = cExe.rfind('.');
  if (nDot != std::string::npos && (nSlash == std::string::npos || nDot > nSlash)) cExe.erase(nDot);
  return cExe + ".log";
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

// The windowless half of the SMTP send: checks the recipients, splits off copies and blind copies
// and hands the job to the transport, which runs on socket events after this returns.
void smtpSend(const std::string& cMailer, const SmtpSettings& aSmtp, std::vector<std::string> aTo,
              const std::string& cBody, const std::string& cSubject, const std::vector<std::string>& aFiles,
              bool lLogFile) {
  if (aTo.empty() || text::isBlank(aTo.front())) {
    prompt::MSGALERT(config::LOADMESS(8) + " - " + config::LOADMESS(100) + " " + config::LOADMESS(141), cMailer);
    return;
  }
  SmtpJob oJob;
  oJob.cMailer = cMailer;
  oJob.aSmtp = aSmtp;
  for (size_t i = 0; i < aTo.size();) {
    const std::string cEntry = aTo[i];
    size_t nAt = findNoCase(cEntry, "<BCC:");
    if (nAt != std::string::npos) {
      oJob.aBCC.push_back(text::trim(cEntry.substr(0, nAt + 1) + cEntry.substr(nAt + 5)));
      aTo.erase(aTo.begin() + static_cast<long>(i));
      continue;
    }
    nAt = findNoCase(cEntry, "<CC:");
    if (nAt != std::string::npos) {
      oJob.aCC.push_back(text::trim(cEntry.substr(0, nAt + 1) + cEntry.substr(nAt + 4)));
      aTo.erase(aTo.begin() + static_cast<long>(i));
      continue;
    }
    ++i;
  }
  for (const std::string& c : aTo) oJob.aTo.push_back(text::trim(c));
  oJob.cBody = text::rtrim(cBody);
  oJob.cSubject = text::rtrim(cSubject);
  oJob.aFiles = aFiles;
  oJob.lLogFile = lLogFile;
  if (lLogFile) oJob.cLogFile = exeLogPath();
  oJob.cClient = text::lower(sys::computerName()) + kClientDomain;
  const std::string cSubj = oJob.cSubject;
  transport().Smtp(oJob, [cSubj, aFiles](bool lOk, const std::string& cError) {
    if (!lOk) deliveryFailed(cSubj, aFiles, cError);
  });
}

}  // namespace

std::vector<std::string> LISTASARRAY(const std::string& cText, char cDelim) {
  std::vector<std::string> a;
  size_t nStart = 0;
  for (size_t n; (n = cText.find(cDelim, nStart)) != std::string::npos; nStart = n + 1)
    a.push_back(cText.substr(nStart, n - nStart));
  const std::string cRest = cText.substr(nStart);
  if (!text::isBlank(cRest)) a.push_back(cRest);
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
      o.cName = o.cEmail;
      const size_t n = findNoCase(o.cEmail, "CC:");
      if (n != std::string::npos) o.cName = o.cEmail.substr(n + 3);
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
      // This build has no mail window yet (it comes with the user interface), and a core run may
      // have no display at all: a job that asks to be shown goes out unseen through the built-in
      // client, exactly as a job that does not. bValid belongs to that window and is not asked.
      smtpSend(cMailer, aSmtp, AADDRTOCADDR(aTo, true), cBody, cSubject, SMTPATTACH(aFiles), lLogFile);
      return;
    }
  }

  // Desktop client and MAPI stand-in make no copy distinction: the markers go, every address
  // becomes a plain recipient. The grid padding has no meaning here either.
  // The blank rows the SMTP preparation may have added for its grids are no recipients and no
  // attachments to a desktop client.
  std::vector<AddrPair> aPlain;
  for (AddrPair o : aTo) {
    const size_t n = findNoCase(o.cEmail, "CC:");
    if (n != std::string::npos) o.cEmail.erase(0, n + 3);
    o.cName = text::trim(o.cName);
    o.cEmail = text::trim(o.cEmail);
    if (!o.cEmail.empty()) aPlain.push_back(o);
  }
  aTo = std::move(aPlain);
  std::erase_if(aFiles, [](const AttachPair& o) { return text::isBlank(o.cFile); });
  if (lTryOutlook && transport().Outlook(cSubject, cBody, aTo, aFiles, lShow)) return;
  const int nResult = transport().Mapi(cSubject, cBody, aTo, aFiles, lShow);
  if (nResult > 1) prompt::MSGALERT("MAPI E-Mail error " + std::to_string(nResult), cMailer);
}

}  // namespace pw::mail

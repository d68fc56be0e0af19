#include "diag/Report.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Ini.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Desktop.h"
#include "base/File.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Dispatch.h"
#include "watch/Naming.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>

namespace pw::diag {

namespace {

constexpr const char* kCrLf = "\r\n";

// The address the computer's own name resolves to, IPv4 first.
std::string hostAddress() {
  addrinfo oHints{};
  oHints.ai_socktype = SOCK_STREAM;
  addrinfo* pList = nullptr;
  if (::getaddrinfo(sys::computerName().c_str(), nullptr, &oHints, &pList) != 0 || !pList) return "";
  std::string cFirst, cV4;
  for (addrinfo* p = pList; p; p = p->ai_next) {
    char buf[NI_MAXHOST] = {};
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (cFirst.empty()) cFirst = buf;
    if (p->ai_family == AF_INET && cV4.empty()) cV4 = buf;
  }
  ::freeaddrinfo(pList);
  return cV4.empty() ? cFirst : cV4;
}

std::string programLine() {
  const std::string cExe = sys::exePath();
  QFile oFile(text::toQ(cExe));
  std::string cMd5;
  if (oFile.open(QIODevice::ReadOnly)) {
    QCryptographicHash oHash(QCryptographicHash::Md5);
    oHash.addData(&oFile);
    cMd5 = oHash.result().toHex().toStdString();
  }
  const QFileInfo oInfo(text::toQ(cExe));
  return "Program      : " + cExe + " " + app::cArg + " - " + std::to_string(oInfo.size()) + " - " +
         watch::standardDate(oInfo.lastModified().date()) + " - " + cMd5;
}

std::string readText(const std::string& cPath) {
  std::string c;
  file::readWholeFile(cPath, c);
  return c;
}

bool supportOff() {
  return text::startsWithNoCase(config::cSupportMail, ".F.");
}

// Writes cText as a new temporary "txt" file (private to the user); "" on failure.
std::string writeTempText(const std::string& cText) {
  const std::string cFile = watch::QVRTEMPFILE("txt", privateTempDir());
  if (cFile.empty()) return "";  // QVRTEMPFILE said why
  std::string cError;
  if (!file::writeFileAtomic(cFile, cText, &cError, 0600)) {
    journal::error(cError);
    return "";
  }
  return cFile;
}

}  // namespace

std::string privateTempDir() {
  const std::string cRun = sys::runtimeDir();
  return cRun.empty() ? sys::userDataDir() : cRun;
}

std::string withoutPassword(const std::string& cIni) {
  // The lines and values as the configuration reader sees them, so no way of writing the file
  // (lone CR line ends, single quotes, a BOM, keys before any section) hides the password from
  // this while the program still reads it.
  std::string cOut = cIni;
  const std::vector<config::TIniLine> aLines = config::iniLines(cIni);
  for (auto it = aLines.rbegin(); it != aLines.rend(); ++it) {  // from the end: earlier offsets stay valid
    if (!text::equalsNoCase(it->cKey, "EMailClient")) continue;
    const std::string_view cValue = std::string_view(cIni).substr(it->nValue, it->nValueLen);
    if (!text::startsWithNoCase(text::ltrim(cValue), "SMTP")) continue;
    // SMTP|sender|server|port|auth|user|password|ssl: empty what stands after the sixth bar.
    size_t nAt = 0;
    int nBars = 0;
    for (; nBars < 6; ++nBars) {
      nAt = cValue.find('|', nAt);
      if (nAt == std::string_view::npos) break;
      ++nAt;
    }
    if (nBars < 6) continue;
    size_t nStop = cValue.find('|', nAt);
    if (nStop == std::string_view::npos) nStop = cValue.size();
    cOut.erase(it->nValue + nAt, nStop - nAt);
  }
  return cOut;
}

std::string QVRPCINFO(const std::string& cExtraLine) {
  std::string c = programLine() + kCrLf;
  c += "Release      : " + app::cVersion + kCrLf;
  c += "Language     : " + config::LOADMESS(1) + kCrLf;
  c += cExtraLine + kCrLf;
  c += "Configuration: " + app::cIniDir + config::kIniName + kCrLf;
  c += "Host/User    : " + sys::computerName() + "/" + sys::userName() + kCrLf;
  c += "IP           : " + hostAddress() + kCrLf;
  c += "NICs         : " + sys::QVRNETCARDID() + kCrLf;
  c += "Start Path   : " + app::cCurDir + kCrLf;
  c += "System       : " + sys::QVRWINVER();
  if (sys::ISWTSENABLED()) c += " - remote session";  // a remote session: this copy runs for a remote user
  if (sys::ISWOW64()) c += " - 64 bit";
  c += std::string(kCrLf) + kCrLf;
  if (!config::cDynamicIni.empty()) {
    const std::string cDyn = readText(config::cDynamicIni);
    if (!cDyn.empty()) c += std::string("--- DYNAMIC INI ---") + kCrLf + withoutPassword(cDyn) + "---" + kCrLf;
  }
  return c;
}

std::string supportReportText(bool lByParameter, const std::string& cSelfPath) {
  std::string c;
  if (text::startsWith(config::LOADMESS(1), "ITA"))
    c = "Questa \xC3\xA8 la configurazione attuale di Postwarden nel Vs. PC.\r\nSalvate questo file SENZA MODIFICARLO "
        "ed "
        "inviatelo a " +
        config::cSupportMail + kCrLf;
  else
    c = "This is your current machine/Postwarden configuration.\r\nPlease save this file WITHOUT MAKING CHANGES and "
        "send "
        "it to " +
        config::cSupportMail + kCrLf;
  c += std::string(80, '-') + kCrLf;
  std::string cExtra = "Report Run by: Menu";
  if (lByParameter) {
    const bool lRunning = desktop::desktop().NormalCopyRunning();
    cExtra =
        std::string("Report Run by: Parameter") + kCrLf + "PW Status    : " + (lRunning ? "Running" : "Not Running");
  }
  c += QVRPCINFO(cExtra);
  c += std::string(kCrLf) + "--- POSTWARDEN.INI ---" + kCrLf +
       withoutPassword(readText(app::cIniDir + config::kIniName)) + "--- END POSTWARDEN.INI ---" + kCrLf;
  const QDateTime dNow = QDateTime::currentDateTime();
  c += cSelfPath + " - " + watch::standardDate(dNow.date()) + " " + watch::timeText(dNow.time()) + kCrLf;
  return c;
}

std::string zipName(const std::string& cChosen) {
  const std::string cName = sys::QVRFILENAME(cChosen);
  const size_t nDot = cName.rfind('.');
  if (nDot != std::string::npos && text::equalsNoCase(cName.substr(nDot + 1), "zip")) return cChosen;
  return cChosen + ".zip";
}

bool zipReport(const std::string& cFile, const std::string& cZip, std::string* cError) {
  auto fail = [&](const std::string& cWhy) {
    if (cError) *cError = cZip + ": " + cWhy;
    return false;
  };
  int nError = 0;
  zip_t* oZip = ::zip_open(cZip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &nError);
  if (!oZip) {
    zip_error_t oErr;
    ::zip_error_init_with_code(&oErr, nError);
    std::string cWhy = ::zip_error_strerror(&oErr);
    ::zip_error_fini(&oErr);
    return fail(cWhy);
  }
  zip_source_t* oSrc = ::zip_source_file(oZip, cFile.c_str(), 0, -1);
  zip_int64_t nIndex = oSrc ? ::zip_file_add(oZip, sys::QVRFILENAME(cFile).c_str(), oSrc, ZIP_FL_ENC_UTF_8) : -1;
  if (nIndex < 0) {
    if (oSrc) ::zip_source_free(oSrc);
    const std::string cWhy = ::zip_strerror(oZip);
    ::zip_discard(oZip);
    return fail(cWhy);
  }
  ::zip_set_file_compression(oZip, static_cast<zip_uint64_t>(nIndex), ZIP_CM_DEFLATE, 0);
  if (::zip_close(oZip) != 0) {
    const std::string cWhy = ::zip_strerror(oZip);
    ::zip_discard(oZip);
    return fail(cWhy);
  }
  return true;
}

void EMAILSUPPORT() {
  if (supportOff()) return;
  const std::string cInfo =
      writeTempText(QVRPCINFO(std::string("Status       : ") + (app::oTimer ? "Running" : "Not started")));
  if (cInfo.empty()) return;
  app::aTempFiles.push_back(cInfo);
  const std::string cIniCopy = writeTempText(withoutPassword(readText(app::cIniDir + config::kIniName)));
  if (cIniCopy.empty()) return;
  app::aTempFiles.push_back(cIniCopy);
  const std::string cBody =
      text::startsWith(config::LOADMESS(1), "ITA")
          ? "Alcuni allegati sono stati automaticamente aggiunti a questo messaggio per consentire al Supporto Tecnico "
            "di verificare la Vs. configurazione.\r\n\r\nSe ci contattate per un problema tecnico, Vi preghiamo di non "
            "cancellarli.\r\n\r\n*** PER FAVORE INSERITE I VS. COMMENTI QUI ***\r\n\r\n"
          : "Some attachments have been automatically added to this message to allow the Support Team to verify your "
            "configuration.\r\n\r\nIf you are contacting us for a technical problem, please do not delete them."
            "\r\n\r\n*** PLEASE INSERT YOUR COMMENTS HERE ***\r\n\r\n";
  mail::QVRSENDMAIL("Postwarden Support Request", cBody, {{"Postwarden Support Team", config::cSupportMail}},
                    {{cIniCopy, "Postwarden.ini"}, {cInfo, "Rel-File.cfg"}}, true, config::cMailMethod,
                    "Postwarden " + app::cVersion);
}

void SUPPORTREPORT(bool lByParameter) {
  const std::string cFile = watch::QVRTEMPFILE("txt", privateTempDir());
  const std::string cText = supportReportText(lByParameter, cFile);
  std::string cError = "no temporary file in " + privateTempDir();
  if (cFile.empty() || !file::writeFileAtomic(cFile, cText + "\x1a", &cError, 0600)) {
    prompt::MSGALERT(cError, config::LOADMESS(164));
    return;
  }
  journal::info("support report written to " + cFile);
  // The user sees what the report holds before it is packed for sending.
  if (!desktop::desktop().ReportPreview(config::LOADMESS(164), cText, cFile)) return;

  const std::string cTitle = config::LOADMESS(164);
  const std::string cChosen =
      prompt::prompter().SaveFile(cTitle, cTitle + " (zip) (*.zip)", sys::GETDESKTOPPATH() + "/PostwardenSupport.zip");
  if (cChosen.empty()) {
    desktop::desktop().OpenDocument(cFile);
    return;
  }
  const std::string cZip = zipName(cChosen);
  if (!zipReport(cFile, cZip, &cError)) {
    journal::error("support report: " + cError);
    desktop::desktop().OpenDocument(cFile);
    return;
  }
  std::string cTo = text::lower(config::LOADMESS(79));
  std::erase(cTo, '&');
  prompt::MSGINFO(config::LOADMESS(42) + "\r\n\r\n" + config::LOADMESS(155) + " " + cTo + " " + config::cSupportMail +
                      "\r\n" + config::LOADMESS(150) + ": " + cZip,
                  "Postwarden " + app::cVersion);
}

}  // namespace pw::diag

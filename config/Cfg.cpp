#include "config/Cfg.h"
#include "base/Journal.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/File.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace pw::config {

namespace {

constexpr char cOptions[] = "Options";
constexpr char cFileMail[] = "FileMail";
// Room for editing that CONFARRAY leaves after the two path texts.
const std::string cRoom(50, ' ');

std::string defaultArchiveRoot() {
  return sys::programDataDir() + "Sent/";
}

std::string rowKey(const char* cName, size_t n) {
  return std::string(cName) + "-" + std::to_string(n);
}

// Whole number of a value meant to hold a count of milliseconds: the fraction is cut, after
// forgiving the binary noise of a product such as 4.3 * 1000 = 4299.9999...
long long wholeNumber(double n) {
  return static_cast<long long>(std::trunc(std::round(n * 1e6) / 1e6));
}

// Body templates keep their line breaks as "[CR]" so the value stays on one line.
std::string bodyForFile(const std::string& cBody) {
  std::string c = text::replaceAll(cBody, "\r\n", "[CR]");
  c = text::replaceAll(std::move(c), "\r", "[CR]");
  return text::replaceAll(std::move(c), "\n", "[CR]");
}

// Whether two names lead to the same file; for a file that does not exist yet, its folder is
// resolved and the names compared.
bool sameFile(const std::string& cA, const std::string& cB) {
  auto resolve = [](const std::string& c) {
    std::string cFull = sys::canonicalPath(c);
    if (!cFull.empty()) return cFull;
    const std::string cDir = sys::ESTRAIPATH(c);
    std::string cFolder = sys::canonicalPath(cDir.empty() ? "." : cDir);
    if (cFolder.empty()) return c;
    if (cFolder.back() != '/') cFolder += '/';
    return cFolder + c.substr(cDir.size());
  };
  return !cA.empty() && !cB.empty() && resolve(cA) == resolve(cB);
}

// Whether the file holds a password: the password slot of the SMTP method, the one secret the
// configuration has (UpdateKey is a public key). Such a file is kept 0600 on every save.
bool holdsSecret(const TIniFile& oIni) {
  const std::string c = oIni.Peek(cOptions, "EMailClient").value_or("");
  if (!text::startsWithNoCase(c, "SMTP")) return false;
  size_t nStart = 0;
  for (int n = 0; n < 6; ++n) {  // SMTP|sender|server|port|auth|user|password|ssl
    nStart = c.find('|', nStart);
    if (nStart == std::string::npos) return false;
    ++nStart;
  }
  const size_t nEnd = c.find('|', nStart);
  return !text::trim(c.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart)).empty();
}

// Slot n of a mail method text ("SMTP|sender|server|port|auth|user|password|ssl"), "" when missing.
std::string methodSlot(const std::string& cMethod, size_t n) {
  const std::vector<std::string> a = text::split(cMethod, '|');
  return n < a.size() ? a[n] : std::string();
}

// A configured SMTP relay without authentication: it sends today, plain when the server offers no
// STARTTLS, and a file written before RequireTLS existed must not stop it.
bool plainRelay(const std::string& cMethod) {
  return text::startsWithNoCase(cMethod, "SMTP") && !text::isBlank(methodSlot(cMethod, 2)) &&
         text::upper(text::trim(methodSlot(cMethod, 4))) != ".T.";
}

// Puts the options and rows into oIni (steps of SAVECFG), without writing the file. Blank rows
// are skipped, so the rows on file are numbered 1..n without gaps; aRows itself is left as it is.
void putConfig(TIniFile& oIni) {
  oIni.WriteString(cOptions, "Timer", text::STR(nTimerMs / 1000, 2));
  oIni.WriteString(cOptions, "DelayMsg", text::numText(nDelayMsg));
  oIni.WriteString(cOptions, "EMailClient", cMailMethod);
  oIni.WriteString(cOptions, "DelayStartup", std::to_string(nDelayStartup));
  oIni.WriteString(cOptions, "ArchiveRoot", cArchiveRoot);
  oIni.WriteString(cOptions, "ArchiveDelDays", std::to_string(nArchiveDelDays));
  oIni.WriteString(cOptions, "DynamicINI", cDynamicIni);
  oIni.WriteString(cOptions, "Mode", text::numText(nMode));
  oIni.WriteFlag(cOptions, "RequireTLS", lRequireTls);

  oIni.DeleteSection(cFileMail);
  size_t n = 0;
  for (const WatchRow& o : aRows) {
    if (text::isBlank(o.cPath)) continue;
    ++n;
    oIni.WriteString(cFileMail, rowKey("Path", n), o.cPath);
    oIni.WriteString(cFileMail, rowKey("Addr", n), o.cAddr);
    oIni.WriteString(cFileMail, rowKey("Subj", n), o.cSubj);
    oIni.WriteString(cFileMail, rowKey("Body", n), bodyForFile(o.cBody));
    oIni.WriteFlag(cFileMail, rowKey("Show", n), o.lShow);
    oIni.WriteFlag(cFileMail, rowKey("Zip", n), o.lZip);
    oIni.WriteFlag(cFileMail, rowKey("Multi", n), o.lMulti);
  }
}

// What LOADCFG reads from the file: the rows and the [Options] texts as stored, before any clamp.
struct StoredConfig {
  std::vector<WatchRow> aRows;
  std::string cMode, cTimer, cDelayMsg, cMailMethod, cArchiveRoot, cSupportMail, cAutoUpdate, cAutoExec, cDynamicIni,
      cWebSite, cUpdateKey, cMaxSessions, cRetryHours, cRetryMinutes, cRequireTls;
  long nDelayStartup = 0;
  long nArchiveDelDays = 0;
  bool lLogFile = false;
  // The keys read with a default that the file lacks, with that default, in reading order.
  std::vector<std::pair<std::string, std::string>> aMissing;
};

// A configuration file in the current folder is read as it always was, but the keys that decide
// which update server and which publisher the program trusts count only when the file is the
// user's own and nobody else may change it: whoever can write it could name a server and a key of
// their own and have their program started. "" when it may, otherwise why not. stBefore is the
// file as it was before it was read: one swapped in meanwhile is not the one checked.
std::string currentFolderDistrust(const std::string& cPath, const struct stat& stBefore) {
  struct stat st {};
  if (::stat(cPath.c_str(), &st) != 0) return std::string("it cannot be examined: ") + std::strerror(errno);
  if (st.st_dev != stBefore.st_dev || st.st_ino != stBefore.st_ino) return "it was replaced while it was read";
  if (st.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 022) != 0) {
    char cMode[8];
    std::snprintf(cMode, sizeof cMode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return std::string("its mode is ") + cMode + ", writable by group or others";
  }
  return "";
}

// Step 1 of LOADCFG: reads the file without changing it.
StoredConfig readConfig(const TIniFile& oIni) {
  StoredConfig o;
  o.aRows = LOADCFGMAIL(oIni);
  const auto withDefault = [&](const char* cKey, const std::string& cDefault) {
    if (std::optional<std::string> c = oIni.Peek(cOptions, cKey)) return *c;
    o.aMissing.emplace_back(cKey, cDefault);
    return cDefault;
  };
  const auto plain = [&](const char* cKey) { return oIni.Peek(cOptions, cKey).value_or(""); };
  // The described reading order, which is also the order missing defaults reach the file in.
  o.cMode = withDefault("Mode", "0");
  o.cTimer = withDefault("Timer", "30");
  o.cDelayMsg = withDefault("DelayMsg", "1.5");
  o.cMailMethod = plain("EMailClient");
  o.nDelayStartup = oIni.ReadInt(cOptions, "DelayStartup");
  o.cArchiveRoot = withDefault("ArchiveRoot", defaultArchiveRoot());
  o.nArchiveDelDays = oIni.ReadInt(cOptions, "ArchiveDelDays");
  o.cSupportMail = plain("SupportEmail");
  o.cAutoUpdate = plain("AutoUpdate");
  o.lLogFile = oIni.ReadFlag(cOptions, "LogFile");
  o.cAutoExec = plain("AutoExec");
  o.cDynamicIni = plain("DynamicINI");
  // Settings of this build only; read, never written back.
  o.cWebSite = plain("WebSite");
  o.cUpdateKey = plain("UpdateKey");
  o.cMaxSessions = plain("MaxSessions");
  o.cRetryHours = plain("RetryHours");
  o.cRetryMinutes = plain("RetryMinutes");
  // Written by SAVECFG, never added at load: what a file without it means depends on the relay.
  o.cRequireTls = plain("RequireTLS");
  return o;
}

// Step 2 of LOADCFG: the values read become the option variables and aRows, with their clamps.
void applyConfig(const StoredConfig& o) {
  nMode = text::VAL(o.cMode);
  if (nMode < 0 || nMode > 1) nMode = 0;

  // Seconds in the file, milliseconds in memory. Besides 0 (the described clamp), a negative or
  // sub-millisecond interval would make the timer spin, so it gets the same 100 ms.
  nTimerMs = text::VAL(o.cTimer) * 1000;
  if (nTimerMs < 1) nTimerMs = 100;

  nDelayMsg = text::VAL(o.cDelayMsg);
  if (nDelayMsg == 0) nDelayMsg = 1.5;

  cMailMethod = o.cMailMethod;
  nDelayStartup = o.nDelayStartup;

  const std::string cRoot = text::trim(o.cArchiveRoot);
  cArchiveRoot = cRoot.empty() ? defaultArchiveRoot() : cRoot;

  nArchiveDelDays = o.nArchiveDelDays;
  // Absent or empty: the values in force stay.
  if (!o.cSupportMail.empty()) cSupportMail = o.cSupportMail;
  // Checks turned off only for want of an address come back with one (an import, a reload).
  static long nTickWithoutSite = 0;
  static bool lOffForNoSite = false;
  if (lOffForNoSite && nUpdateTick == -2) nUpdateTick = nTickWithoutSite;
  lOffForNoSite = false;
  if (!o.cAutoUpdate.empty()) nUpdateTick = text::startsWithNoCase(o.cAutoUpdate, "NO") ? -2 : -1;
  lLogFile = o.lLogFile;
  cDynamicIni = text::trim(o.cDynamicIni);
  cWebSite = o.cWebSite;
  cUpdateKey = o.cUpdateKey;
  // Without the maker's server there is nothing to check: no automatic check, no menu entry.
  if (text::isBlank(cWebSite)) {
    nTickWithoutSite = nUpdateTick;
    nUpdateTick = -2;
    lOffForNoSite = true;
  }

  // Outbox settings: absent, empty or nonsense values take the defaults.
  // Values beyond what a mail server or a desktop can sensibly take are brought into range and
  // said once (the settings are read again at every change).
  static std::string cToldSessions, cToldMinutes;
  const double nSessions = text::VAL(o.cMaxSessions);
  nMaxSessions = nSessions >= 1 ? static_cast<long>(std::min(nSessions, double(kMaxSessionsLimit))) : 1;
  if (nSessions > kMaxSessionsLimit && std::exchange(cToldSessions, o.cMaxSessions) != o.cMaxSessions)
    journal::warning("MaxSessions=" + o.cMaxSessions + " is more than a mail server takes from one sender; " +
                     std::to_string(nMaxSessions) + " are used");
  const double nHours = text::VAL(o.cRetryHours);
  nRetryHours = nHours > 0 ? nHours : 72;
  aRetryMinutes.clear();
  bool lRaised = false;
  for (const std::string& c : text::split(o.cRetryMinutes, ','))
    if (const double n = text::VAL(c); n > 0) {
      lRaised = lRaised || n < kRetryMinutesFloor;
      aRetryMinutes.push_back(std::max(n, kRetryMinutesFloor));
    }
  if (aRetryMinutes.empty()) aRetryMinutes = {1, 2, 5, 15, 30, 60};
  if (lRaised && std::exchange(cToldMinutes, o.cRetryMinutes) != o.cRetryMinutes)
    journal::warning("RetryMinutes=" + o.cRetryMinutes +
                     ": a wait shorter than a second would hammer the server; one second is used instead");

  const std::string cRequire = text::upper(text::trim(o.cRequireTls));
  if (cRequire == ".T." || cRequire == ".F.")
    lRequireTls = cRequire == ".T.";
  else  // absent or unreadable: see lRequireTls
    lRequireTls = !plainRelay(o.cMailMethod);

  aRows = o.aRows;
  // After nMode: the default row's body depends on it.
  if (aRows.empty()) aRows.push_back(defaultRow());
}

// Step 3 of LOADCFG: the defaults reach the file read, in one save: the missing keys that were
// read with a default and, when the file had no rows, the whole configuration with the default
// row. Errors are not reported: the values read stay in force for the run.
void writeBackDefaults(TIniFile& oIni, const StoredConfig& o, bool lMain) {
  for (const auto& [cKey, cDefault] : o.aMissing) oIni.WriteString(cOptions, cKey, cDefault);
  const bool lNoRows = o.aRows.empty();
  if (lNoRows && lMain) putConfig(oIni);
  oIni.KeepPrivate(holdsSecret(oIni));
  oIni.Save();
  // An import: the chosen file got only its defaults; the main file gets the whole configuration.
  if (lNoRows && !lMain) SAVECFG();
}

std::optional<PendingInstaller> oPendingInstaller;

// The pending installer named by AutoExec ("path|rest"), kept for the update code.
std::optional<PendingInstaller> pendingInstaller(const std::string& cAutoExec) {
  if (cAutoExec.empty()) return std::nullopt;
  const size_t nBar = cAutoExec.find('|');
  PendingInstaller o;
  o.cExe = cAutoExec.substr(0, nBar);
  o.cRest = nBar == std::string::npos ? "" : cAutoExec.substr(nBar + 1);
  return o;
}

std::string iniFilter() {
  return LOADMESS(3) + " (INI) (*.ini)";
}
std::string proposedIni() {
  return sys::GETDESKTOPPATH() + "/" + kIniName;
}

}  // namespace

std::string mainIniPath() {
  return sys::findNoCase(app::cIniDir, kIniName);
}

WatchRow defaultRow() {
  WatchRow o;
  o.cPath = sys::programDataDir() + "Inbox/*.txt";
  if (text::startsWith(LOADMESS(1), "ITA")) {
    o.cSubj = "Oggetto della mail";
    o.cBody =
        "Il file allegato \xC3\xA8 stato inoltrato da [PROG] il [DATE] alle ore [TIME][CR][CR]"
        "In origine si trovava in [FILE][CR]";
    if (nMode == 0) o.cBody += "Ora \xC3\xA8 stato archiviato come [AFILE]";
    if (nMode == 1) o.cBody += "E' stato creato un [FILE].Postwarden aggiuntivo";
  } else {
    o.cSubj = "Mail Subject";
    o.cBody =
        "The attached file has been forwarded by [PROG] on [DATE] at [TIME][CR][CR]"
        "Originally it was in [FILE][CR]";
    if (nMode == 0) o.cBody += "Now it has been archived as [AFILE]";
    if (nMode == 1) o.cBody += "An additional [FILE].Postwarden has been created";
  }
  return o;
}

std::vector<WatchRow> LOADCFGMAIL(const TIniFile& oIni) {
  // Only reads without a default (const): reading must never change the file (the dynamic file
  // belongs to another program).
  const auto value = [&](const char* cName, size_t n) { return oIni.Peek(cFileMail, rowKey(cName, n)).value_or(""); };
  std::vector<WatchRow> a;
  for (size_t n = 1;; ++n) {
    const std::string cPath = value("Path", n);
    if (text::isBlank(cPath)) break;
    WatchRow o;
    o.cPath = cPath;
    o.cAddr = value("Addr", n);
    o.cSubj = value("Subj", n);
    o.cBody = value("Body", n);
    o.lShow = oIni.ReadFlag(cFileMail, rowKey("Show", n));
    o.lZip = oIni.ReadFlag(cFileMail, rowKey("Zip", n));
    o.lMulti = oIni.ReadFlag(cFileMail, rowKey("Multi", n));
    a.push_back(std::move(o));
  }
  return a;
}

void LOADCFG(const std::string& cFile) {
  const std::string cMain = mainIniPath();
  const bool lHere = cFile.empty() && mainIniInCurrentFolder();
  struct stat stBefore {};
  if (lHere && ::stat(cMain.c_str(), &stBefore) != 0) stBefore = {};
  TIniFile oIni(cFile.empty() ? cMain : cFile);
  StoredConfig oStored = readConfig(oIni);
  if (lHere && (!oStored.cWebSite.empty() || !oStored.cUpdateKey.empty())) {
    if (const std::string cWhy = currentFolderDistrust(cMain, stBefore); !cWhy.empty()) {
      // Said once per file and reason: the configuration is read again at every change.
      static std::string cTold;
      if (std::exchange(cTold, cMain + cWhy) != cMain + cWhy)
        journal::warning(cMain + " is in the current folder and " + cWhy +
                         ": its WebSite and UpdateKey are ignored, so no update is checked for and no downloaded "
                         "program is started. Make it yours and writable by you alone (chmod 600) to use them.");
      oStored.cWebSite.clear();
      oStored.cUpdateKey.clear();
    }
  }
  applyConfig(oStored);
  writeBackDefaults(oIni, oStored, cFile.empty() || sameFile(cFile, cMain));
  // Last, after our own write: the update code may write AutoExec into the file itself. An
  // import never starts one.
  if (cFile.empty()) {
    oPendingInstaller = pendingInstaller(oStored.cAutoExec);
    if (oPendingInstaller) oPendingInstaller->lCurrentFolder = lHere;
  }
}

bool mainIniInCurrentFolder() {
  return !app::cCurDir.empty() && app::cIniDir == app::cCurDir && !sameFile(app::cCurDir, sys::configDir());
}

std::string configProblem(const std::string& cPath) {
  std::string cText;
  errno = 0;
  if (!sys::fileExists(cPath)) return "it is not there";
  if (!file::readWholeFile(cPath, cText))
    return std::string("it cannot be read: ") + std::strerror(errno ? errno : EIO);
  size_t nLine = 0;
  for (const TIniLine& o : iniLines(cText)) {
    ++nLine;
    std::string c = text::trim(std::string_view(cText).substr(o.nStart, o.nLen));
    if (nLine == 1 && c.starts_with("\xEF\xBB\xBF")) c = text::trim(c.substr(3));
    const bool lComment = c.starts_with(';') || c.starts_with('#');
    const bool lBadHeader = o.lHeader && c.find(']') == std::string::npos;
    if (lBadHeader || (!c.empty() && !lComment && !o.lHeader && o.cKey.empty()))
      return "line " + std::to_string(nLine) + " is neither a [section] nor a key=value line: " + c.substr(0, 80);
  }
  const TIniFile oIni(cPath);
  for (const char* cKey :
       {"Mode", "Timer", "DelayMsg", "DelayStartup", "ArchiveDelDays", "MaxSessions", "RetryHours", "RetryMinutes"}) {
    const std::string cValue = oIni.Peek(cOptions, cKey).value_or("");
    if (text::isBlank(cValue)) continue;
    const bool lList = std::string_view(cKey) == "RetryMinutes";
    for (const std::string& c : lList ? text::split(cValue, ',') : std::vector<std::string>{cValue})
      if (!optionNumber(c, true)) return "[Options] " + std::string(cKey) + "=" + cValue + " is not a number";
  }
  return "";
}

std::optional<PendingInstaller> takePendingInstaller() {
  std::optional<PendingInstaller> o;
  o.swap(oPendingInstaller);
  return o;
}

bool SAVECFG(std::string* cError) {
  TIniFile oIni(mainIniPath());
  putConfig(oIni);
  oIni.KeepPrivate(holdsSecret(oIni));
  return oIni.Save(cError);
}

OptionsRecord CONFARRAY() {
  OptionsRecord a;
  a.nTimerSec = nTimerMs / 1000;
  a.cMailMethod = cMailMethod;
  a.nDelayStartup = nDelayStartup;
  a.cArchiveRoot = cArchiveRoot + cRoom;
  a.nArchiveDelDays = nArchiveDelDays;
  a.cDynamicIni = cDynamicIni + cRoom;
  a.nMethod = text::startsWith(cMailMethod, "MAPI") ? 2 : text::startsWith(cMailMethod, "SMTP") ? 3 : 1;
  a.nDelayMsg = nDelayMsg;
  a.nModeChoice = static_cast<int>(nMode) + 1;
  a.lRequireTls = lRequireTls;
  return a;
}

bool CONFDIAGOK(const OptionsRecord& aOptions) {
  const long long nNewMs = wholeNumber(aOptions.nTimerSec * 1000);
  if (wholeNumber(nTimerMs) != nNewMs) {
    // The running timer keeps its interval until the next start.
    prompt::MSGINFO(LOADMESS(25) + "\r\n" + LOADMESS(26), LOADMESS(11));
  }
  nTimerMs = static_cast<double>(nNewMs);

  if (aOptions.nMethod == 3)
    cMailMethod = aOptions.cMailMethod;
  else if (aOptions.nMethod == 2)
    cMailMethod = "MAPI";
  else
    cMailMethod = "";

  nDelayStartup = aOptions.nDelayStartup;
  cArchiveRoot = text::trim(aOptions.cArchiveRoot);
  nArchiveDelDays = aOptions.nArchiveDelDays;
  cDynamicIni = text::trim(aOptions.cDynamicIni);
  nDelayMsg = aOptions.nDelayMsg == 0 ? 1.5 : aOptions.nDelayMsg;
  nMode = aOptions.nModeChoice - 1;
  lRequireTls = aOptions.lRequireTls;

  std::string cError;
  if (SAVECFG(&cError)) return true;
  // The user must know that the next start will not have these settings.
  prompt::MSGALERT(LOADMESS(228) + "\r\n" + cError + "\r\n\r\n" + LOADMESS(229), LOADMESS(9));
  return false;
}

std::optional<double> optionNumber(std::string_view cText, bool lDecimals) {
  const std::string c = text::trim(cText);
  size_t nDigits = 0;
  size_t nPoints = 0;
  for (const char ch : c) {
    if (ch >= '0' && ch <= '9') {
      ++nDigits;
    } else if ((ch == '.' || ch == ',') && lDecimals && nPoints == 0) {
      ++nPoints;
    } else {
      return std::nullopt;
    }
  }
  // Nine digits keep every value inside a long and a double's exact range.
  if (nDigits == 0 || nDigits > 9) return std::nullopt;
  std::string cDot = c;
  std::replace(cDot.begin(), cDot.end(), ',', '.');
  return text::VAL(cDot);
}

std::string numberRefusal(const std::string& cLabel, const std::string& cValue, bool lDecimals) {
  return LOADMESS(lDecimals ? 226 : 227) + "\r\n" + cLabel + " " + text::trim(cValue);
}

void EXPORTCFG() {
  const std::string cTitle = LOADMESS(3) + " -> " + LOADMESS(183);
  const std::string cTarget = prompt::prompter().SaveFile(cTitle, iniFilter(), proposedIni());
  if (cTarget.empty()) return;

  // A byte-for-byte copy of the file as it is on disk; the in-memory options are not saved first.
  const std::string cSource = mainIniPath();
  std::string cBytes;
  std::string cError;
  bool lCopied = false;
  if (!file::readWholeFile(cSource, cBytes))
    cError = cSource + ": " + LOADMESS(2);
  else  // a new copy gets 0600: it holds the password; an existing one keeps its mode
    lCopied = file::writeFileAtomic(cTarget, cBytes, &cError, 0600);
  if (lCopied)
    prompt::MSGINFO(cTitle + " -> " + cTarget + ": OK!", LOADMESS(11));
  else
    prompt::MSGALERT(cTitle + " -> " + cError, LOADMESS(8));  // left open by the design: say why
}

void IMPORTCFG() {
  const std::string cTitle = LOADMESS(3) + " -> " + LOADMESS(182);
  const std::string cSource = prompt::prompter().OpenFile(cTitle, iniFilter(), proposedIni());
  if (cSource.empty()) return;

  // A typed name of a missing (or unreadable) file would load only defaults and then replace the
  // user's rows with the default row: decline it.
  if (!sys::fileExists(cSource) || !std::ifstream(cSource, std::ios::binary).is_open()) {
    prompt::MSGALERT(cSource + ": " + LOADMESS(2), LOADMESS(8));
    return;
  }
  LOADCFG(cSource);
  std::string cError;
  if (!SAVECFG(&cError)) {
    // The imported values stay in force for this run; ending now would lose them.
    prompt::MSGALERT(cTitle + " -> " + cError, LOADMESS(9));
    return;
  }
  prompt::MSGINFO(cTitle + " -> " + cSource + ": OK!\r\n\r\n" + LOADMESS(26), LOADMESS(11));
  app::FINEPROG();
}

std::string GETDYNFILE(const std::string& cCurrent) {
  const std::string cTitle = LOADMESS(181);
  const std::string cChosen = prompt::prompter().OpenFile(cTitle, cTitle + " (ini) (*.ini)", cCurrent);
  if (cChosen.empty()) return cCurrent;
  // The main file must never become the dynamic one (it would be read twice at each tick).
  if (sameFile(cChosen, mainIniPath())) return cCurrent;
  return cChosen;
}

}  // namespace pw::config

#include "config/Cfg.h"

#include "config/Msg.h"
#include "diag/App.h"
#include "diag/Prompt.h"
#include "diag/Sys.h"
#include "diag/Text.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace pw::config {

namespace {

constexpr char cOptions[] = "Options";
constexpr char cFileMail[] = "FileMail";
// Room for editing that CONFARRAY leaves after the two path texts.
const std::string cRoom(50, ' ');

void (*bPendingInstaller)(const std::string&, const std::string&, long long) = nullptr;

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

// Puts the options and rows into oIni (steps of SAVECFG), without writing the file.
void putConfig(TIniFile& oIni) {
  oIni.WriteString(cOptions, "Timer", text::STR(nTimerMs / 1000, 2));
  oIni.WriteString(cOptions, "DelayMsg", text::numText(nDelayMsg));
  oIni.WriteString(cOptions, "EMailClient", cMailMethod);
  oIni.WriteString(cOptions, "DelayStartup", std::to_string(nDelayStartup));
  oIni.WriteString(cOptions, "ArchiveRoot", cArchiveRoot);
  oIni.WriteString(cOptions, "ArchiveDelDays", std::to_string(nArchiveDelDays));
  oIni.WriteString(cOptions, "DynamicINI", cDynamicIni);
  oIni.WriteString(cOptions, "Mode", text::numText(nMode));

  oIni.DeleteSection(cFileMail);
  for (size_t i = 0; i < aRows.size();) {
    if (text::isBlank(aRows[i].cPath)) {
      aRows.erase(aRows.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const WatchRow& o = aRows[i];
    const size_t n = ++i;
    oIni.WriteString(cFileMail, rowKey("Path", n), o.cPath);
    oIni.WriteString(cFileMail, rowKey("Addr", n), o.cAddr);
    oIni.WriteString(cFileMail, rowKey("Subj", n), o.cSubj);
    oIni.WriteString(cFileMail, rowKey("Body", n), bodyForFile(o.cBody));
    oIni.WriteFlag(cFileMail, rowKey("Show", n), o.lShow);
    oIni.WriteFlag(cFileMail, rowKey("Zip", n), o.lZip);
    oIni.WriteFlag(cFileMail, rowKey("Multi", n), o.lMulti);
  }
  // The configuration dialog needs a row to fill; it is not written.
  if (aRows.empty()) aRows.push_back(WatchRow{});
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

void setPendingInstallerHandler(void (*bHandler)(const std::string&, const std::string&, long long)) {
  bPendingInstaller = bHandler;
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

std::vector<WatchRow> LOADCFGMAIL(TIniFile& oIni) {
  std::vector<WatchRow> a;
  for (size_t n = 1;; ++n) {
    // No defaults anywhere here: reading must never change the file (the dynamic file belongs
    // to another program).
    const std::string cPath = oIni.ReadString(cFileMail, rowKey("Path", n));
    if (text::isBlank(cPath)) break;
    WatchRow o;
    o.cPath = cPath;
    o.cAddr = oIni.ReadString(cFileMail, rowKey("Addr", n));
    o.cSubj = oIni.ReadString(cFileMail, rowKey("Subj", n));
    o.cBody = oIni.ReadString(cFileMail, rowKey("Body", n));
    o.lShow = oIni.ReadFlag(cFileMail, rowKey("Show", n));
    o.lZip = oIni.ReadFlag(cFileMail, rowKey("Zip", n));
    o.lMulti = oIni.ReadFlag(cFileMail, rowKey("Multi", n));
    a.push_back(std::move(o));
  }
  return a;
}

void LOADCFG(const std::string& cFile) {
  const std::string cMain = mainIniPath();
  const std::string cPath = cFile.empty() ? cMain : cFile;
  const bool lMain = cFile.empty() || sameFile(cFile, cMain);
  TIniFile oIni(cPath);

  aRows = LOADCFGMAIL(oIni);

  nMode = text::VAL(oIni.ReadString(cOptions, "Mode", "0"));
  if (nMode < 0 || nMode > 1) nMode = 0;

  // Seconds in the file, milliseconds in memory. Besides 0 (the described clamp), a negative or
  // sub-millisecond interval would make the timer spin, so it gets the same 100 ms.
  nTimerMs = text::VAL(oIni.ReadString(cOptions, "Timer", "30")) * 1000;
  if (nTimerMs < 1) nTimerMs = 100;

  nDelayMsg = text::VAL(oIni.ReadString(cOptions, "DelayMsg", "1.5"));
  if (nDelayMsg == 0) nDelayMsg = 1.5;

  cMailMethod = oIni.ReadString(cOptions, "EMailClient");
  nDelayStartup = oIni.ReadInt(cOptions, "DelayStartup");

  const std::string cArchiveDefault = defaultArchiveRoot();
  const std::string cRoot = text::trim(oIni.ReadString(cOptions, "ArchiveRoot", cArchiveDefault));
  cArchiveRoot = cRoot.empty() ? cArchiveDefault : cRoot;

  nArchiveDelDays = oIni.ReadInt(cOptions, "ArchiveDelDays");

  const std::string cSupport = oIni.ReadString(cOptions, "SupportEmail");
  if (!cSupport.empty()) cSupportMail = cSupport;

  const std::string cAutoUpdate = oIni.ReadString(cOptions, "AutoUpdate");
  if (!cAutoUpdate.empty()) nUpdateTick = text::startsWithNoCase(cAutoUpdate, "NO") ? -2 : -1;

  lLogFile = oIni.ReadFlag(cOptions, "LogFile");
  const std::string cAutoExec = oIni.ReadString(cOptions, "AutoExec");
  cDynamicIni = text::trim(oIni.ReadString(cOptions, "DynamicINI"));

  // Settings of this build only; read, never written back.
  cWebSite = oIni.ReadString(cOptions, "WebSite");
  cUpdateKey = oIni.ReadString(cOptions, "UpdateKey");

  const bool lDefault = aRows.empty();
  if (lDefault) {
    aRows.push_back(defaultRow());
    // On the main file the save goes into the profile already open, so the defaults the reads
    // wrote back and the full configuration reach the disk in one write.
    if (lMain) putConfig(oIni);
  }
  // Errors are not reported: the values read stay in force for the run.
  oIni.Save();
  if (lDefault && !lMain) SAVECFG();

  // Last, after our own write: the update code may write AutoExec into the file itself.
  if (!cAutoExec.empty() && cFile.empty() && bPendingInstaller) {
    const size_t nBar = cAutoExec.find('|');
    const std::string cExe = cAutoExec.substr(0, nBar);
    const std::string cRest = nBar == std::string::npos ? "" : cAutoExec.substr(nBar + 1);
    struct stat st;
    const long long nSize = ::stat(cExe.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    bPendingInstaller(cExe, cRest, nSize);
  }
}

bool SAVECFG(std::string* cError) {
  TIniFile oIni(mainIniPath());
  putConfig(oIni);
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
  return a;
}

void CONFDIAGOK(const OptionsRecord& aOptions) {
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

  std::string cError;
  if (!SAVECFG(&cError)) std::fprintf(stderr, "postwarden: configuration not saved: %s\n", cError.c_str());
}

void EXPORTCFG() {
  const std::string cTitle = LOADMESS(3) + " -> " + LOADMESS(183);
  const std::string cTarget = prompt::prompter().SaveFile(cTitle, iniFilter(), proposedIni());
  if (cTarget.empty()) return;

  // A byte-for-byte copy of the file as it is on disk; the in-memory options are not saved first.
  const std::string cSource = mainIniPath();
  std::ifstream f(cSource, std::ios::binary);
  std::string cBytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string cError;
  bool lCopied = false;
  if (!f.is_open() || f.bad())
    cError = cSource + ": " + LOADMESS(2);
  else
    lCopied = writeFileAtomic(cTarget, cBytes, &cError);  // a new copy gets 0600: it holds the password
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

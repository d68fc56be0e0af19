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

constexpr char options[] = "Options";
constexpr char fileMail[] = "FileMail";
// Room for editing that currentOptions leaves after the two path texts.
const std::string room(50, ' ');

std::string defaultArchiveRoot() {
  return sys::programDataDir() + "Sent/";
}

std::string rowKey(const char* name, size_t n) {
  return std::string(name) + "-" + std::to_string(n);
}

// Whole number of a value meant to hold a count of milliseconds: the fraction is cut, after
// forgiving the binary noise of a product such as 4.3 * 1000 = 4299.9999...
long long wholeNumber(double n) {
  return static_cast<long long>(std::trunc(std::round(n * 1e6) / 1e6));
}

// Body templates keep their line breaks as "[CR]" so the value stays on one line.
std::string bodyForFile(const std::string& body) {
  std::string c = text::replaceAll(body, "\r\n", "[CR]");
  c = text::replaceAll(std::move(c), "\r", "[CR]");
  return text::replaceAll(std::move(c), "\n", "[CR]");
}

// Whether two names lead to the same file; for a file that does not exist yet, its folder is
// resolved and the names compared.
bool sameFile(const std::string& a, const std::string& b) {
  auto resolve = [](const std::string& c) {
    std::string full = sys::canonicalPath(c);
    if (!full.empty()) return full;
    const std::string dir = sys::folderOf(c);
    std::string folder = sys::canonicalPath(dir.empty() ? "." : dir);
    if (folder.empty()) return c;
    if (folder.back() != '/') folder += '/';
    return folder + c.substr(dir.size());
  };
  return !a.empty() && !b.empty() && resolve(a) == resolve(b);
}

// Whether the file holds a password: the password slot of the SMTP method, the one secret the
// configuration has (UpdateKey is a public key). Such a file is kept 0600 on every save.
bool holdsSecret(const IniFile& ini) {
  const std::string c = ini.peek(options, "EMailClient").value_or("");
  if (!text::startsWithNoCase(c, "SMTP")) return false;
  size_t start = 0;
  for (int n = 0; n < 6; ++n) {  // SMTP|sender|server|port|auth|user|password|ssl
    start = c.find('|', start);
    if (start == std::string::npos) return false;
    ++start;
  }
  const size_t end = c.find('|', start);
  return !text::trim(c.substr(start, end == std::string::npos ? std::string::npos : end - start)).empty();
}

// Slot n of a mail method text ("SMTP|sender|server|port|auth|user|password|ssl"), "" when missing.
std::string methodSlot(const std::string& method, size_t n) {
  const std::vector<std::string> a = text::split(method, '|');
  return n < a.size() ? a[n] : std::string();
}

// A configured SMTP relay without authentication: it sends today, plain when the server offers no
// STARTTLS, and a file written before RequireTLS existed must not stop it.
bool plainRelay(const std::string& method) {
  return text::startsWithNoCase(method, "SMTP") && !text::isBlank(methodSlot(method, 2)) &&
         text::upper(text::trim(methodSlot(method, 4))) != ".T.";
}

// Puts the options and rows into ini (steps of saveConfig), without writing the file. Blank rows
// are skipped, so the rows on file are numbered 1..n without gaps; rows itself is left as it is.
void putConfig(IniFile& ini) {
  ini.writeString(options, "Timer", text::decimalText(timerMs / 1000, 2));
  ini.writeString(options, "DelayMsg", text::numText(delayMsg));
  ini.writeString(options, "EMailClient", mailMethod);
  ini.writeString(options, "DelayStartup", std::to_string(delayStartup));
  ini.writeString(options, "ArchiveRoot", archiveRoot);
  ini.writeString(options, "ArchiveDelDays", std::to_string(archiveDelDays));
  ini.writeString(options, "DynamicINI", dynamicIni);
  ini.writeString(options, "Mode", text::numText(mode));
  ini.writeFlag(options, "RequireTLS", requireTls);

  ini.deleteSection(fileMail);
  size_t n = 0;
  for (const WatchRow& o : rows) {
    if (text::isBlank(o.path)) continue;
    ++n;
    ini.writeString(fileMail, rowKey("Path", n), o.path);
    ini.writeString(fileMail, rowKey("Addr", n), o.addr);
    ini.writeString(fileMail, rowKey("Subj", n), o.subj);
    ini.writeString(fileMail, rowKey("Body", n), bodyForFile(o.body));
    ini.writeFlag(fileMail, rowKey("Show", n), o.show);
    ini.writeFlag(fileMail, rowKey("Zip", n), o.zip);
    ini.writeFlag(fileMail, rowKey("Multi", n), o.multi);
  }
}

// What loadConfig reads from the file: the rows and the [Options] texts as stored, before any clamp.
struct StoredConfig {
  std::vector<WatchRow> rows;
  std::string mode, timer, delayMsg, mailMethod, archiveRoot, supportMail, autoUpdate, autoExec, dynamicIni, webSite,
      updateKey, maxSessions, retryHours, retryMinutes, requireTls;
  long delayStartup = 0;
  long archiveDelDays = 0;
  bool logFile = false;
  // The keys read with a default that the file lacks, with that default, in reading order.
  std::vector<std::pair<std::string, std::string>> missing;
};

// A configuration file in the current folder is read as it always was, but the keys that decide
// which update server and which publisher the program trusts count only when the file is the
// user's own and nobody else may change it: whoever can write it could name a server and a key of
// their own and have their program started. "" when it may, otherwise why not. stBefore is the
// file as it was before it was read: one swapped in meanwhile is not the one checked.
std::string currentFolderDistrust(const std::string& path, const struct stat& stBefore) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string("it cannot be examined: ") + std::strerror(errno);
  if (st.st_dev != stBefore.st_dev || st.st_ino != stBefore.st_ino) return "it was replaced while it was read";
  if (st.st_uid != ::geteuid()) return "it belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 022) != 0) {
    char modeText[8];
    std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return std::string("its mode is ") + modeText + ", writable by group or others";
  }
  return "";
}

// Step 1 of loadConfig: reads the file without changing it.
StoredConfig readConfig(const IniFile& ini) {
  StoredConfig o;
  o.rows = loadRows(ini);
  const auto withDefault = [&](const char* key, const std::string& fallback) {
    if (std::optional<std::string> c = ini.peek(options, key)) return *c;
    o.missing.emplace_back(key, fallback);
    return fallback;
  };
  const auto plain = [&](const char* key) { return ini.peek(options, key).value_or(""); };
  // The described reading order, which is also the order missing defaults reach the file in.
  o.mode = withDefault("Mode", "0");
  o.timer = withDefault("Timer", "30");
  o.delayMsg = withDefault("DelayMsg", "1.5");
  o.mailMethod = plain("EMailClient");
  o.delayStartup = ini.readInt(options, "DelayStartup");
  o.archiveRoot = withDefault("ArchiveRoot", defaultArchiveRoot());
  o.archiveDelDays = ini.readInt(options, "ArchiveDelDays");
  o.supportMail = plain("SupportEmail");
  o.autoUpdate = plain("AutoUpdate");
  o.logFile = ini.readFlag(options, "LogFile");
  o.autoExec = plain("AutoExec");
  o.dynamicIni = plain("DynamicINI");
  // Settings of this build only; read, never written back.
  o.webSite = plain("WebSite");
  o.updateKey = plain("UpdateKey");
  o.maxSessions = plain("MaxSessions");
  o.retryHours = plain("RetryHours");
  o.retryMinutes = plain("RetryMinutes");
  // Written by saveConfig, never added at load: what a file without it means depends on the relay.
  o.requireTls = plain("RequireTLS");
  return o;
}

// Step 2 of loadConfig: the values read become the option variables and rows, with their clamps.
void applyConfig(const StoredConfig& o) {
  mode = text::toNumber(o.mode);
  if (mode < 0 || mode > 1) mode = 0;

  // Seconds in the file, milliseconds in memory. Besides 0 (the described clamp), a negative or
  // sub-millisecond interval would make the timer spin, so it gets the same 100 ms.
  timerMs = text::toNumber(o.timer) * 1000;
  if (timerMs < 1) timerMs = 100;

  delayMsg = text::toNumber(o.delayMsg);
  if (delayMsg == 0) delayMsg = 1.5;

  mailMethod = o.mailMethod;
  delayStartup = o.delayStartup;

  const std::string root = text::trim(o.archiveRoot);
  archiveRoot = root.empty() ? defaultArchiveRoot() : root;

  archiveDelDays = o.archiveDelDays;
  // Absent or empty: the values in force stay.
  if (!o.supportMail.empty()) supportMail = o.supportMail;
  // Checks turned off only for want of an address come back with one (an import, a reload).
  static long tickWithoutSite = 0;
  static bool offForNoSite = false;
  if (offForNoSite && updateTick == -2) updateTick = tickWithoutSite;
  offForNoSite = false;
  if (!o.autoUpdate.empty()) updateTick = text::startsWithNoCase(o.autoUpdate, "NO") ? -2 : -1;
  logFile = o.logFile;
  dynamicIni = text::trim(o.dynamicIni);
  webSite = o.webSite;
  updateKey = o.updateKey;
  // Without the maker's server there is nothing to check: no automatic check, no menu entry.
  if (text::isBlank(webSite)) {
    tickWithoutSite = updateTick;
    updateTick = -2;
    offForNoSite = true;
  }

  // Outbox settings: absent, empty or nonsense values take the defaults.
  // Values beyond what a mail server or a desktop can sensibly take are brought into range and
  // said once (the settings are read again at every change).
  static std::string toldSessions, toldMinutes;
  const double sessions = text::toNumber(o.maxSessions);
  maxSessions = sessions >= 1 ? static_cast<long>(std::min(sessions, double(kMaxSessionsLimit))) : 1;
  if (sessions > kMaxSessionsLimit && std::exchange(toldSessions, o.maxSessions) != o.maxSessions)
    journal::warning("MaxSessions=" + o.maxSessions + " is more than a mail server takes from one sender; " +
                     std::to_string(maxSessions) + " are used");
  const double hours = text::toNumber(o.retryHours);
  retryHours = hours > 0 ? hours : 72;
  retryMinutes.clear();
  bool raised = false;
  for (const std::string& c : text::split(o.retryMinutes, ','))
    if (const double n = text::toNumber(c); n > 0) {
      raised = raised || n < kRetryMinutesFloor;
      retryMinutes.push_back(std::max(n, kRetryMinutesFloor));
    }
  if (retryMinutes.empty()) retryMinutes = {1, 2, 5, 15, 30, 60};
  if (raised && std::exchange(toldMinutes, o.retryMinutes) != o.retryMinutes)
    journal::warning("RetryMinutes=" + o.retryMinutes +
                     ": a wait shorter than a second would hammer the server; one second is used instead");

  const std::string require = text::upper(text::trim(o.requireTls));
  if (require == ".T." || require == ".F.")
    requireTls = require == ".T.";
  else  // absent or unreadable: see requireTls
    requireTls = !plainRelay(o.mailMethod);

  rows = o.rows;
  // After mode: the default row's body depends on it.
  if (rows.empty()) rows.push_back(defaultRow());
}

// Step 3 of loadConfig: the defaults reach the file read, in one save: the missing keys that were
// read with a default and, when the file had no rows, the whole configuration with the default
// row. Errors are not reported: the values read stay in force for the run.
void writeBackDefaults(IniFile& ini, const StoredConfig& o, bool main) {
  for (const auto& [cKey, cDefault] : o.missing) ini.writeString(options, cKey, cDefault);
  const bool noRows = o.rows.empty();
  if (noRows && main) putConfig(ini);
  ini.keepPrivate(holdsSecret(ini));
  ini.save();
  // An import: the chosen file got only its defaults; the main file gets the whole configuration.
  if (noRows && !main) saveConfig();
}

std::optional<PendingInstaller> loadedInstaller;

// The pending installer named by AutoExec ("path|rest"), kept for the update code.
std::optional<PendingInstaller> pendingInstaller(const std::string& autoExec) {
  if (autoExec.empty()) return std::nullopt;
  const size_t bar = autoExec.find('|');
  PendingInstaller o;
  o.exe = autoExec.substr(0, bar);
  o.rest = bar == std::string::npos ? "" : autoExec.substr(bar + 1);
  return o;
}

std::string iniFilter() {
  return msg(Msg::Configuration) + " (INI) (*.ini)";
}
std::string proposedIni() {
  return sys::desktopFolder() + "/" + kIniName;
}

}  // namespace

std::string mainIniPath() {
  return sys::findNoCase(app::iniDir, kIniName);
}

WatchRow defaultRow() {
  WatchRow o;
  o.path = sys::programDataDir() + "Inbox/*.txt";
  if (text::startsWith(msg(Msg::LanguageCode), "ITA")) {
    o.subj = "Oggetto della mail";
    o.body =
        "Il file allegato \xC3\xA8 stato inoltrato da [PROG] il [DATE] alle ore [TIME][CR][CR]"
        "In origine si trovava in [FILE][CR]";
    if (mode == 0) o.body += "Ora \xC3\xA8 stato archiviato come [AFILE]";
    if (mode == 1) o.body += "E' stato creato un [FILE].Postwarden aggiuntivo";
  } else {
    o.subj = "Mail Subject";
    o.body =
        "The attached file has been forwarded by [PROG] on [DATE] at [TIME][CR][CR]"
        "Originally it was in [FILE][CR]";
    if (mode == 0) o.body += "Now it has been archived as [AFILE]";
    if (mode == 1) o.body += "An additional [FILE].Postwarden has been created";
  }
  return o;
}

std::vector<WatchRow> loadRows(const IniFile& ini) {
  // Only reads without a default (const): reading must never change the file (the dynamic file
  // belongs to another program).
  const auto value = [&](const char* name, size_t n) { return ini.peek(fileMail, rowKey(name, n)).value_or(""); };
  std::vector<WatchRow> a;
  for (size_t n = 1;; ++n) {
    const std::string path = value("Path", n);
    if (text::isBlank(path)) break;
    WatchRow o;
    o.path = path;
    o.addr = value("Addr", n);
    o.subj = value("Subj", n);
    o.body = value("Body", n);
    o.show = ini.readFlag(fileMail, rowKey("Show", n));
    o.zip = ini.readFlag(fileMail, rowKey("Zip", n));
    o.multi = ini.readFlag(fileMail, rowKey("Multi", n));
    a.push_back(std::move(o));
  }
  return a;
}

void loadConfig(const std::string& file) {
  const std::string main = mainIniPath();
  const bool here = file.empty() && mainIniInCurrentFolder();
  struct stat stBefore {};
  if (here && ::stat(main.c_str(), &stBefore) != 0) stBefore = {};
  IniFile ini(file.empty() ? main : file);
  StoredConfig stored = readConfig(ini);
  if (here && (!stored.webSite.empty() || !stored.updateKey.empty())) {
    if (const std::string why = currentFolderDistrust(main, stBefore); !why.empty()) {
      // Said once per file and reason: the configuration is read again at every change.
      static std::string told;
      if (std::exchange(told, main + why) != main + why)
        journal::warning(main + " is in the current folder and " + why +
                         ": its WebSite and UpdateKey are ignored, so no update is checked for and no downloaded "
                         "program is started. Make it yours and writable by you alone (chmod 600) to use them.");
      stored.webSite.clear();
      stored.updateKey.clear();
    }
  }
  applyConfig(stored);
  writeBackDefaults(ini, stored, file.empty() || sameFile(file, main));
  // Last, after our own write: the update code may write AutoExec into the file itself. An
  // import never starts one.
  if (file.empty()) {
    loadedInstaller = pendingInstaller(stored.autoExec);
    if (loadedInstaller) loadedInstaller->currentFolder = here;
  }
}

bool mainIniInCurrentFolder() {
  return !app::curDir.empty() && app::iniDir == app::curDir && !sameFile(app::curDir, sys::configDir());
}

std::string configProblem(const std::string& path) {
  std::string text;
  errno = 0;
  if (!sys::fileExists(path)) return "it is not there";
  if (!file::readWholeFile(path, text)) return std::string("it cannot be read: ") + std::strerror(errno ? errno : EIO);
  size_t line = 0;
  for (const IniLine& o : iniLines(text)) {
    ++line;
    std::string c = text::trim(std::string_view(text).substr(o.start, o.len));
    if (line == 1 && c.starts_with("\xEF\xBB\xBF")) c = text::trim(c.substr(3));
    const bool comment = c.starts_with(';') || c.starts_with('#');
    const bool badHeader = o.header && c.find(']') == std::string::npos;
    if (badHeader || (!c.empty() && !comment && !o.header && o.key.empty()))
      return "line " + std::to_string(line) + " is neither a [section] nor a key=value line: " + c.substr(0, 80);
  }
  const IniFile ini(path);
  for (const char* key :
       {"Mode", "Timer", "DelayMsg", "DelayStartup", "ArchiveDelDays", "MaxSessions", "RetryHours", "RetryMinutes"}) {
    const std::string value = ini.peek(options, key).value_or("");
    if (text::isBlank(value)) continue;
    const bool list = std::string_view(key) == "RetryMinutes";
    for (const std::string& c : list ? text::split(value, ',') : std::vector<std::string>{value})
      if (!optionNumber(c, true)) return "[Options] " + std::string(key) + "=" + value + " is not a number";
  }
  return "";
}

std::optional<PendingInstaller> takePendingInstaller() {
  std::optional<PendingInstaller> o;
  o.swap(loadedInstaller);
  return o;
}

bool saveConfig(std::string* error) {
  IniFile ini(mainIniPath());
  putConfig(ini);
  ini.keepPrivate(holdsSecret(ini));
  return ini.save(error);
}

OptionsRecord currentOptions() {
  OptionsRecord a;
  a.timerSec = timerMs / 1000;
  a.mailMethod = mailMethod;
  a.delayStartup = delayStartup;
  a.archiveRoot = archiveRoot + room;
  a.archiveDelDays = archiveDelDays;
  a.dynamicIni = dynamicIni + room;
  a.method = text::startsWith(mailMethod, "MAPI") ? 2 : text::startsWith(mailMethod, "SMTP") ? 3 : 1;
  a.delayMsg = delayMsg;
  a.modeChoice = static_cast<int>(mode) + 1;
  a.requireTls = requireTls;
  return a;
}

bool checkOptions(const OptionsRecord& record) {
  const long long newMs = wholeNumber(record.timerSec * 1000);
  if (wholeNumber(timerMs) != newMs) {
    // The running timer keeps its interval until the next start.
    prompt::information(msg(Msg::TimerChanged) + "\r\n" + msg(Msg::RestartToApply), msg(Msg::Information));
  }
  timerMs = static_cast<double>(newMs);

  if (record.method == 3)
    mailMethod = record.mailMethod;
  else if (record.method == 2)
    mailMethod = "MAPI";
  else
    mailMethod = "";

  delayStartup = record.delayStartup;
  archiveRoot = text::trim(record.archiveRoot);
  archiveDelDays = record.archiveDelDays;
  dynamicIni = text::trim(record.dynamicIni);
  delayMsg = record.delayMsg == 0 ? 1.5 : record.delayMsg;
  mode = record.modeChoice - 1;
  requireTls = record.requireTls;

  std::string error;
  if (saveConfig(&error)) return true;
  // The user must know that the next start will not have these settings.
  prompt::warning(msg(Msg::ConfigurationNotSaved) + "\r\n" + error + "\r\n\r\n" + msg(Msg::ChangesStayUntilEnd),
                  msg(Msg::Error));
  return false;
}

std::optional<double> optionNumber(std::string_view text, bool decimals) {
  const std::string c = text::trim(text);
  size_t digits = 0;
  size_t points = 0;
  for (const char ch : c) {
    if (ch >= '0' && ch <= '9') {
      ++digits;
    } else if ((ch == '.' || ch == ',') && decimals && points == 0) {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // Nine digits keep every value inside a long and a double's exact range.
  if (digits == 0 || digits > 9) return std::nullopt;
  std::string dot = c;
  std::replace(dot.begin(), dot.end(), ',', '.');
  return text::toNumber(dot);
}

std::string numberRefusal(const std::string& label, const std::string& value, bool decimals) {
  return msg(decimals ? Msg::EnterANumber : Msg::EnterAWholeNumber) + "\r\n" + label + " " + text::trim(value);
}

void exportConfig() {
  const std::string title = msg(Msg::Configuration) + " -> " + msg(Msg::Export);
  const std::string target = prompt::prompter().saveFile(title, iniFilter(), proposedIni());
  if (target.empty()) return;

  // A byte-for-byte copy of the file as it is on disk; the in-memory options are not saved first.
  const std::string source = mainIniPath();
  std::string bytes;
  std::string error;
  bool copied = false;
  if (!file::readWholeFile(source, bytes))
    error = source + ": " + msg(Msg::FileNotFoundOrCorrupted);
  else  // a new copy gets 0600: it holds the password; an existing one keeps its mode
    copied = file::writeFileAtomic(target, bytes, &error, 0600);
  if (copied)
    prompt::information(title + " -> " + target + ": OK!", msg(Msg::Information));
  else
    prompt::warning(title + " -> " + error, msg(Msg::Alert));  // left open by the design: say why
}

void importConfig() {
  const std::string title = msg(Msg::Configuration) + " -> " + msg(Msg::Import);
  const std::string source = prompt::prompter().openFile(title, iniFilter(), proposedIni());
  if (source.empty()) return;

  // A typed name of a missing (or unreadable) file would load only defaults and then replace the
  // user's rows with the default row: decline it.
  if (!sys::fileExists(source) || !std::ifstream(source, std::ios::binary).is_open()) {
    prompt::warning(source + ": " + msg(Msg::FileNotFoundOrCorrupted), msg(Msg::Alert));
    return;
  }
  loadConfig(source);
  std::string error;
  if (!saveConfig(&error)) {
    // The imported values stay in force for this run; ending now would lose them.
    prompt::warning(title + " -> " + error, msg(Msg::Error));
    return;
  }
  prompt::information(title + " -> " + source + ": OK!\r\n\r\n" + msg(Msg::RestartToApply), msg(Msg::Information));
  app::requestQuit();
}

std::string chooseDynamicIni(const std::string& current) {
  const std::string title = msg(Msg::DynamicConfiguration);
  const std::string chosen = prompt::prompter().openFile(title, title + " (ini) (*.ini)", current);
  if (chosen.empty()) return current;
  // The main file must never become the dynamic one (it would be read twice at each tick).
  if (sameFile(chosen, mainIniPath())) return current;
  return chosen;
}

}  // namespace pw::config

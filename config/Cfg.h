#pragma once
// The configuration: the option variables, the watch rows and the records the dialogs edit, all
// kept in app::cIniDir + "Postwarden.ini". Loaded once at start-up, saved whole after each change.

#include "config/Ini.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::config {

// One watch row, fields in their stored order.
struct WatchRow {
  std::string path;    // folder + file pattern with wildcards; "" marks a blank row
  std::string addr;    // address list text: "Name <a@b>; Other <c@d>"
  std::string subj;    // subject template
  std::string body;    // body template, line breaks stored as "[CR]"
  bool show = true;    // show the mail before it goes out
  bool zip = false;    // pack the files into one ZIP archive
  bool multi = false;  // all files of one scan in one mail
  bool operator==(const WatchRow&) const = default;
};

// The nine-element edit record of the global options (configuration dialog and wizard), with the
// RequireTLS option that the SMTP settings dialog edits beside the mail method text.
struct OptionsRecord {
  double timerSec = 30;     // 1: timerMs / 1000
  std::string mailMethod;   // 2
  long delayStartup = 0;    // 3
  std::string archiveRoot;  // 4: followed by 50 blanks of room
  long archiveDelDays = 0;  // 5
  std::string dynamicIni;   // 6: followed by 50 blanks
  int method = 1;           // 7: 1 Outlook, 2 MAPI, 3 SMTP
  double delayMsg = 1.5;    // 8
  int modeChoice = 1;       // 9: mode + 1
  bool requireTls = true;   // RequireTLS
};

// ---- option variables (initial values before loadConfig) ----
inline double mode = 0;         // 0 archive, 1 marker (fractions pass the clamp)
inline double timerMs = 30000;  // scan interval
inline double delayMsg = 1.5;   // seconds before each mail
inline std::string mailMethod = "MAPI";
inline long delayStartup = 0;
inline std::string archiveRoot;  // ends with "/" by default; may hold "[e:NAME]"
inline long archiveDelDays = 0;
inline std::string dynamicIni;
inline std::string supportMail = "support@postwarden.invalid";
inline long updateTick = 0;  // -2 off, -1 no automatic check, >= 0 ticks counted
inline bool logFile = false;
// RequireTLS: the built-in SMTP client refuses a session that is not TLS even when it has no
// credentials to send (credentials never go over a plain connection, whatever this says). A file
// without the key: on, except for a working relay without authentication (an SMTP server set,
// authentication off), which keeps upgrading to TLS only where the server offers it.
inline bool requireTls = true;
inline std::string webSite;    // update server; empty = update checks off
inline std::string updateKey;  // publisher key of downloaded installers; empty = never start one
// The outbox: SMTP sessions at a time, how long transient failures are tried again, and the waits
// between attempts in minutes (later attempts wait as long as the last).
inline long maxSessions = 1;
// MaxSessions beyond this is brought down to it; RetryMinutes below the floor (one second) is
// raised to it.
inline constexpr long kMaxSessionsLimit = 20;
inline constexpr double kRetryMinutesFloor = 1.0 / 60;
inline double retryHours = 72;
inline std::vector<double> retryMinutes = {1, 2, 5, 15, 30, 60};
// Rows of the main file, in file order. Saving skips blank rows and never edits rows; the
// configuration dialog adds the blank row it fills when the list is empty.
inline std::vector<WatchRow> rows;

inline const char* const kIniName = "Postwarden.ini";

// The full path of the main configuration file.
std::string mainIniPath();

// Loads the main configuration file, or file (an import). The main load also notes the pending
// installer AutoExec names (see takePendingInstaller).
void loadConfig(const std::string& file = "");
// Why the configuration file path cannot take the place of the one in force, "" when it can: it
// cannot be read, a line is neither a [section], a key=value line, a comment nor blank (a file
// half saved or mistyped), or a number option of [Options] holds something that is not a number.
// A reload checks first and keeps what is in force when this names a problem.
std::string configProblem(const std::string& path);
// Reads the rows of ini and never changes it (the dynamic file belongs to another program).
std::vector<WatchRow> loadRows(const IniFile& ini);
// Returns false (with error) when the file could not be written; the values stay in force.
bool saveConfig(std::string* error = nullptr);
OptionsRecord currentOptions();
// Applies the record and saves options and rows in one write. When the file cannot be written the
// user is told why (an alert) and the values stay in force for the run; returns false then.
bool checkOptions(const OptionsRecord& options);
void exportConfig();
void importConfig();
std::string chooseDynamicIni(const std::string& current);

// The default watch row (Italian when message 1 begins with "ITA").
WatchRow defaultRow();

// ---- what the options page accepts on OK ----
// The value of a number field as typed: blanks around it, digits, and for a field with decimals
// one "." or "," followed by digits ("2,5" is how many users type 2.5). No sign, no exponent, not
// empty: anything else is nullopt, so a typo is refused instead of being read as 0.
std::optional<double> optionNumber(std::string_view text, bool decimals);
// The alert text for a number field that refused its value (label: the field's label as shown).
std::string numberRefusal(const std::string& label, const std::string& value, bool decimals);

// The pending installer AutoExec names ("path|rest"), as the last load of the main file found it.
struct PendingInstaller {
  std::string exe;
  std::string rest;  // the rest of AutoExec after the first "|" (it keeps the size checked)
  // Named by a configuration file in the current folder, which anyone who could write there may
  // have put: never started without the user's yes.
  bool currentFolder = false;
};
// Hands it over once: the installer the last load of the main file (loadConfig without a file) found,
// cleared by the taking; nullopt when that load found none. An import never sets it. The shell
// gives it to the update code (diag::finishDownload) after its load.
std::optional<PendingInstaller> takePendingInstaller();
// Whether the main configuration file is the one found in the current folder at start (not the
// usual one). Its WebSite and UpdateKey count only when it is the user's and writable by the user
// alone (loadConfig says why otherwise); its AutoExec is never started without the user's yes.
bool mainIniInCurrentFolder();

}  // namespace pw::config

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
  std::string cPath;    // folder + file pattern with wildcards; "" marks a blank row
  std::string cAddr;    // address list text: "Name <a@b>; Other <c@d>"
  std::string cSubj;    // subject template
  std::string cBody;    // body template, line breaks stored as "[CR]"
  bool lShow = true;    // show the mail before it goes out
  bool lZip = false;    // pack the files into one ZIP archive
  bool lMulti = false;  // all files of one scan in one mail
  bool operator==(const WatchRow&) const = default;
};

// The nine-element edit record of the global options (configuration dialog and wizard), with the
// RequireTLS option that the SMTP settings dialog edits beside the mail method text.
struct OptionsRecord {
  double nTimerSec = 30;     // 1: nTimerMs / 1000
  std::string cMailMethod;   // 2
  long nDelayStartup = 0;    // 3
  std::string cArchiveRoot;  // 4: followed by 50 blanks of room
  long nArchiveDelDays = 0;  // 5
  std::string cDynamicIni;   // 6: followed by 50 blanks
  int nMethod = 1;           // 7: 1 Outlook, 2 MAPI, 3 SMTP
  double nDelayMsg = 1.5;    // 8
  int nModeChoice = 1;       // 9: nMode + 1
  bool lRequireTls = true;   // RequireTLS
};

// ---- option variables (initial values before LOADCFG) ----
inline double nMode = 0;         // 0 archive, 1 marker (fractions pass the clamp)
inline double nTimerMs = 30000;  // scan interval
inline double nDelayMsg = 1.5;   // seconds before each mail
inline std::string cMailMethod = "MAPI";
inline long nDelayStartup = 0;
inline std::string cArchiveRoot;  // ends with "/" by default; may hold "[e:NAME]"
inline long nArchiveDelDays = 0;
inline std::string cDynamicIni;
inline std::string cSupportMail = "support@postwarden.invalid";
inline long nUpdateTick = 0;  // -2 off, -1 no automatic check, >= 0 ticks counted
inline bool lLogFile = false;
// RequireTLS: the built-in SMTP client refuses a session that is not TLS even when it has no
// credentials to send (credentials never go over a plain connection, whatever this says). A file
// without the key: on, except for a working relay without authentication (an SMTP server set,
// authentication off), which keeps upgrading to TLS only where the server offers it.
inline bool lRequireTls = true;
inline std::string cWebSite;    // update server; empty = update checks off
inline std::string cUpdateKey;  // publisher key of downloaded installers; empty = never start one
// The outbox: SMTP sessions at a time, how long transient failures are tried again, and the waits
// between attempts in minutes (later attempts wait as long as the last).
inline long nMaxSessions = 1;
// MaxSessions beyond this is brought down to it; RetryMinutes below the floor (one second) is
// raised to it.
inline constexpr long kMaxSessionsLimit = 20;
inline constexpr double kRetryMinutesFloor = 1.0 / 60;
inline double nRetryHours = 72;
inline std::vector<double> aRetryMinutes = {1, 2, 5, 15, 30, 60};
// Rows of the main file, in file order. Saving skips blank rows and never edits aRows; the
// configuration dialog adds the blank row it fills when the list is empty.
inline std::vector<WatchRow> aRows;

inline const char* const kIniName = "Postwarden.ini";

// The full path of the main configuration file.
std::string mainIniPath();

// Loads the main configuration file, or cFile (an import). The main load also notes the pending
// installer AutoExec names (see takePendingInstaller).
void LOADCFG(const std::string& cFile = "");
// Why the configuration file cPath cannot take the place of the one in force, "" when it can: it
// cannot be read, a line is neither a [section], a key=value line, a comment nor blank (a file
// half saved or mistyped), or a number option of [Options] holds something that is not a number.
// A reload checks first and keeps what is in force when this names a problem.
std::string configProblem(const std::string& cPath);
// Reads the rows of oIni and never changes it (the dynamic file belongs to another program).
std::vector<WatchRow> LOADCFGMAIL(const TIniFile& oIni);
// Returns false (with cError) when the file could not be written; the values stay in force.
bool SAVECFG(std::string* cError = nullptr);
OptionsRecord CONFARRAY();
// Applies the record and saves options and rows in one write. When the file cannot be written the
// user is told why (an alert) and the values stay in force for the run; returns false then.
bool CONFDIAGOK(const OptionsRecord& aOptions);
void EXPORTCFG();
void IMPORTCFG();
std::string GETDYNFILE(const std::string& cCurrent);

// The default watch row (Italian when message 1 begins with "ITA").
WatchRow defaultRow();

// ---- what the options page accepts on OK ----
// The value of a number field as typed: blanks around it, digits, and for a field with decimals
// one "." or "," followed by digits ("2,5" is how many users type 2.5). No sign, no exponent, not
// empty: anything else is nullopt, so a typo is refused instead of being read as 0.
std::optional<double> optionNumber(std::string_view cText, bool lDecimals);
// The alert text for a number field that refused its value (cLabel: the field's label as shown).
std::string numberRefusal(const std::string& cLabel, const std::string& cValue, bool lDecimals);

// The pending installer AutoExec names ("path|rest"), as the last load of the main file found it.
struct PendingInstaller {
  std::string cExe;
  std::string cRest;  // the rest of AutoExec after the first "|" (it keeps the size checked)
  // Named by a configuration file in the current folder, which anyone who could write there may
  // have put: never started without the user's yes.
  bool lCurrentFolder = false;
};
// Hands it over once: the installer the last load of the main file (LOADCFG without a file) found,
// cleared by the taking; nullopt when that load found none. An import never sets it. The shell
// gives it to the update code (diag::DOWNEXEOK) after its load.
std::optional<PendingInstaller> takePendingInstaller();
// Whether the main configuration file is the one found in the current folder at start (not the
// usual one). Its WebSite and UpdateKey count only when it is the user's and writable by the user
// alone (LOADCFG says why otherwise); its AutoExec is never started without the user's yes.
bool mainIniInCurrentFolder();

}  // namespace pw::config

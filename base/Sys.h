#pragma once
// System helpers: folders, the directory listing, system facts and starting programs.
// Folder texts that end in "/" are marked so; every path is UTF-8 bytes.

#include <QDate>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pw::sys {

// One entry of a directory listing.
struct DirEntry {
  std::string cName;      // folder part of the pattern as written + the name on disk (or the bare name)
  int64_t nSize = 0;      // bytes
  QDate dDate;            // date of the last write, local time
  std::string cTime;      // HH:MM:SS of the last write
  std::string cAttr;      // attribute letters: "A", plus "R" when not writable
  int64_t nMtimeNs = 0;   // last write, nanoseconds since the epoch (for the "still being written" test)
  std::string cIdentity;  // "device:inode" (file::identityOf): the file that was listed, not a swapped one
};

// The entry of cName as listed, from its stat data (links are never followed by the callers).
DirEntry makeDirEntry(std::string cName, const struct stat& st);

// ---- folders ----
std::string QVRCURPATH();                           // current folder, ends with "/"
std::string ESTRAIPATH(const std::string& cPath);   // up to and including the last "/", or ""
std::string QVRFILENAME(const std::string& cPath);  // the text after the last "/" (all when none)
// Plain files (regular, not links, not dot-files) of the folder of cMask whose names match the
// last part of cMask ("*", "?", ASCII case ignored). Never changes the current folder.
std::vector<DirEntry> QVRDIRECTORY(const std::string& cMask, const std::string& cAttr = "", bool lShortNames = false,
                                   bool lFullPath = false);
std::string QVRTEMPDIR();      // TEMP, TMP, TMPDIR, else /tmp; "." when not a folder; no trailing "/"
std::string GETDESKTOPPATH();  // the XDG desktop folder, no trailing "/"
std::string GETSTDWINPATH(const std::string& cName, bool lMachine = false);

// Wildcard match of a bare name, "*" and "?", ASCII case ignored.
bool wildMatch(std::string_view cPattern, std::string_view cName);

std::string exePath();         // the running executable's path, "" when it cannot be read
std::string exeDir();          // folder of the running executable, ends with "/"
std::string programDataDir();  // ends with "/": exe folder when messages.dat lies there, else XDG data
// The program's log (SMTP sessions, update checks): named like the executable with the extension
// "log", in programDataDir (an installed program's own folder is not writable).
std::string programLogPath();
std::string configDir();  // $XDG_CONFIG_HOME/postwarden/ (created), ends with "/"
// The user's own data: $XDG_DATA_HOME/postwarden/ (created, 0700), ends with "/". Unlike
// programDataDir it never is the executable's folder: what it holds (the outbox, the send log)
// belongs to the user, not to a build or an installation.
std::string userDataDir();
// $XDG_RUNTIME_DIR when it is a folder of ours that group and others cannot write to (otherwise
// the reason is said once), else /tmp/postwarden-$UID/ (made 0700; used only when it is a real
// folder of ours with mode 0700, else "" and the reason is said once). Ends with "/".
std::string runtimeDir();
// The path of cName in folder cDir: the exact name when it exists, else the first entry equal
// without regard to ASCII case, else cDir + cName (which does not exist).
std::string findNoCase(const std::string& cDir, const std::string& cName);
bool fileExists(const std::string& cPath);  // a regular file (links followed)
bool folderExists(const std::string& cPath);
std::string canonicalPath(const std::string& cPath);  // realpath, or "" when it does not resolve

// ---- system facts ----
std::string QVRWINVER();  // kernel release + " (" + PRETTY_NAME + ")"
bool ISWTSENABLED();      // a remote session (SSH or RDP)
bool ISWOW64();           // the running system is 64-bit
std::string processorName();
uint64_t totalMemory();
std::string computerName();
std::string userName();
long timeZoneBiasMinutes();  // minutes east of UTC

// ---- programs ----
// Opens cFile with the desktop (a URL or document) or starts it as a program with cParams.
bool QVREXECUTE(const std::string& cFile, const std::string& cParams = "", bool lHidden = false, bool lElevate = false);
// Hardware addresses of the non-loopback interfaces: one alone, several sorted each followed by ";".
std::string QVRNETCARDID();

}  // namespace pw::sys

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
  std::string name;      // folder part of the pattern as written + the name on disk (or the bare name)
  int64_t size = 0;      // bytes
  QDate date;            // date of the last write, local time
  std::string time;      // HH:MM:SS of the last write
  std::string attr;      // attribute letters: "A", plus "R" when not writable
  int64_t mtimeNs = 0;   // last write, nanoseconds since the epoch (for the "still being written" test)
  std::string identity;  // "device:inode" (file::identityOf): the file that was listed, not a swapped one
};

// The entry of name as listed, from its stat data (links are never followed by the callers).
DirEntry makeDirEntry(std::string name, const struct stat& st);

// ---- folders ----
std::string currentFolder();                      // current folder, ends with "/"
std::string folderOf(const std::string& path);    // up to and including the last "/", or ""
std::string fileNameOf(const std::string& path);  // the text after the last "/" (all when none)
// Plain files (regular, not links, not dot-files) of the folder of mask whose names match the
// last part of mask ("*", "?", ASCII case ignored). Never changes the current folder.
std::vector<DirEntry> listFiles(const std::string& mask, const std::string& attr = "", bool shortNames = false,
                                bool fullPath = false);
std::string tempFolder();     // TEMP, TMP, TMPDIR, else /tmp; "." when not a folder; no trailing "/"
std::string desktopFolder();  // the XDG desktop folder, no trailing "/"
std::string standardFolder(const std::string& name, bool machine = false);

// Wildcard match of a bare name, "*" and "?", ASCII case ignored.
bool wildMatch(std::string_view pattern, std::string_view name);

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
// The path of name in folder dir: the exact name when it exists, else the first entry equal
// without regard to ASCII case, else dir + name (which does not exist).
std::string findNoCase(const std::string& dir, const std::string& name);
bool fileExists(const std::string& path);  // a regular file (links followed)
bool folderExists(const std::string& path);
std::string canonicalPath(const std::string& path);  // realpath, or "" when it does not resolve

// ---- system facts ----
std::string osDescription();  // kernel release + " (" + PRETTY_NAME + ")"
bool isRemoteSession();       // a remote session (SSH or RDP)
bool is64BitSystem();         // the running system is 64-bit
std::string processorName();
uint64_t totalMemory();
std::string computerName();
std::string userName();
long timeZoneBiasMinutes();  // minutes east of UTC

// ---- programs ----
// Opens file with the desktop (a URL or document) or starts it as a program with params.
bool startProgram(const std::string& file, const std::string& params = "", bool hidden = false, bool elevate = false);
// Hardware addresses of the non-loopback interfaces: one alone, several sorted each followed by ";".
std::string macAddress();

}  // namespace pw::sys

#include "base/Sys.h"
#include "base/Journal.h"

#include "base/File.h"
#include "base/Text.h"

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace pw::sys {

namespace {

std::string withSlash(std::string c) {
  if (c.empty() || c.back() != '/') c += '/';
  return c;
}

std::string envOr(const char* cName, const std::string& cDefault) {
  const char* c = std::getenv(cName);
  return (c && *c) ? std::string(c) : cDefault;
}

std::string homeDir() {
  const char* c = std::getenv("HOME");
  if (c && *c) return c;
  if (passwd* p = getpwuid(getuid())) return p->pw_dir;
  return "/tmp";
}

// mkdir -p with the given mode for the folders it creates.
bool makePath(const std::string& cPath, mode_t nMode) {
  std::string cSoFar;
  size_t i = 0;
  while (i <= cPath.size()) {
    size_t j = cPath.find('/', i);
    if (j == std::string::npos) j = cPath.size();
    cSoFar = cPath.substr(0, j);
    if (!cSoFar.empty() && ::mkdir(cSoFar.c_str(), nMode) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return folderExists(cPath);
}

std::string readFirstLine(const std::string& cFile, const std::string& cKey) {
  std::ifstream f(cFile);
  std::string cLine;
  while (std::getline(f, cLine))
    if (text::startsWith(cLine, cKey)) return cLine.substr(cKey.size());
  return "";
}

}  // namespace

// ---- folders ----

std::string QVRCURPATH() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "/";
  return withSlash(buf);
}

std::string ESTRAIPATH(const std::string& cPath) {
  size_t n = cPath.rfind('/');
  return n == std::string::npos ? "" : cPath.substr(0, n + 1);
}

std::string QVRFILENAME(const std::string& cPath) {
  const size_t n = cPath.rfind('/');
  return n == std::string::npos ? cPath : cPath.substr(n + 1);
}

DirEntry makeDirEntry(std::string cName, const struct stat& st) {
  DirEntry o;
  o.cName = std::move(cName);
  o.nSize = st.st_size;
  const QDateTime d = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
  o.dDate = d.date();
  o.cTime = text::fromQ(d.time().toString(QStringLiteral("HH:mm:ss")));
  o.cAttr = (st.st_mode & 0222) ? "A" : "AR";
  o.nMtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  o.cIdentity = file::identityOf(st);
  return o;
}

bool wildMatch(std::string_view cPattern, std::string_view cName) {
  // A pattern ending in ".*" also takes names without any dot, as "*.*" means every file to
  // anyone who has typed it.
  if (cPattern.size() >= 2 && cPattern.substr(cPattern.size() - 2) == ".*" && cName.find('.') == std::string_view::npos)
    return wildMatch(cPattern.substr(0, cPattern.size() - 2), cName);
  // Iterative matcher with one back-tracking point for the last "*": linear in practice. "?" takes
  // one character, that is a UTF-8 lead byte with its continuation bytes.
  using text::foldAscii;
  auto charEnd = [&](size_t n) {
    ++n;
    while (n < cName.size() && (static_cast<unsigned char>(cName[n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  size_t p = 0, n = 0, nStarP = std::string_view::npos, nStarN = 0;
  while (n < cName.size()) {
    if (p < cPattern.size() && cPattern[p] == '?') {
      ++p;
      n = charEnd(n);
    } else if (p < cPattern.size() && cPattern[p] != '*' && foldAscii(cPattern[p]) == foldAscii(cName[n])) {
      ++p;
      ++n;
    } else if (p < cPattern.size() && cPattern[p] == '*') {
      nStarP = p++;
      nStarN = n;
    } else if (nStarP != std::string_view::npos) {
      p = nStarP + 1;
      n = nStarN = charEnd(nStarN);
    } else {
      return false;
    }
  }
  while (p < cPattern.size() && cPattern[p] == '*') ++p;
  return p == cPattern.size();
}

// Attribute filters and short names are Windows notions with nothing to do here.
std::vector<DirEntry> QVRDIRECTORY(const std::string& cMask, [[maybe_unused]] const std::string& cAttr,
                                   [[maybe_unused]] bool lShortNames, bool lFullPath) {
  std::vector<DirEntry> aList;
  std::string cFolder = ESTRAIPATH(cMask);
  std::string cPattern = cMask.substr(cFolder.size());
  if (cPattern.empty()) return aList;  // a folder without a file part lists nothing
  const std::string cOpen = cFolder.empty() ? std::string(".") : cFolder;
  int nDirFd = ::open(cOpen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nDirFd < 0) return aList;
  DIR* oDir = ::fdopendir(nDirFd);
  if (!oDir) {
    ::close(nDirFd);
    return aList;
  }
  while (dirent* e = ::readdir(oDir)) {
    const char* cName = e->d_name;
    if (cName[0] == '.') continue;  // hidden files, "." and ".."
    // Cheap rejections first: most entries of a busy folder do not match the pattern.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!wildMatch(cPattern, cName)) continue;
    struct stat st;
    // Never follow a link: a link in a watched folder must not mail the file it points to.
    if (::fstatat(nDirFd, cName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    aList.push_back(makeDirEntry(lFullPath ? cFolder + cName : std::string(cName), st));
  }
  ::closedir(oDir);
  return aList;
}

std::string QVRTEMPDIR() {
  for (const char* cName : {"TEMP", "TMP", "TMPDIR"}) {
    const char* c = std::getenv(cName);
    if (!c || !*c) continue;
    std::string cDir = c;
    if (cDir.size() > 1 && cDir.back() == '/') cDir.pop_back();
    return folderExists(cDir) ? cDir : ".";
  }
  return "/tmp";
}

std::string GETDESKTOPPATH() {
  QString c = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  return c.isEmpty() ? homeDir() : text::fromQ(c);
}

// The machine-wide folders of Windows have no per-user counterpart worth telling apart here.
std::string GETSTDWINPATH(const std::string& cName, [[maybe_unused]] bool lMachine) {
  static const struct {
    const char* cName;
    QStandardPaths::StandardLocation eLoc;
  } aMap[] = {{"DESKTOP", QStandardPaths::DesktopLocation},
              {"PERSONAL", QStandardPaths::DocumentsLocation},
              {"MY MUSIC", QStandardPaths::MusicLocation},
              {"MY PICTURES", QStandardPaths::PicturesLocation},
              {"MY VIDEO", QStandardPaths::MoviesLocation},
              {"APPDATA", QStandardPaths::GenericDataLocation},
              {"LOCAL APPDATA", QStandardPaths::GenericDataLocation},
              {"CACHE", QStandardPaths::GenericCacheLocation}};
  if (cName.empty()) return "";
  for (const auto& o : aMap)
    if (text::equalsNoCase(cName, o.cName)) return text::fromQ(QStandardPaths::writableLocation(o.eLoc));
  return "";
}

std::string exePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string exeDir() {
  const std::string cExe = exePath();
  return cExe.empty() ? QVRCURPATH() : ESTRAIPATH(cExe);
}

std::string programLogPath() {
  const std::string cPath = exePath();
  std::string cExe = cPath.empty() ? std::string("postwarden") : QVRFILENAME(cPath);
  const size_t nDot = cExe.rfind('.');
  if (nDot != std::string::npos && nDot > 0) cExe.erase(nDot);
  return programDataDir() + cExe + ".log";
}

std::string programDataDir() {
  static std::string cDir;
  if (!cDir.empty()) return cDir;
  std::string cExe = exeDir();
  if (fileExists(findNoCase(cExe, "messages.dat"))) return cDir = cExe;
  std::string cData = withSlash(envOr("XDG_DATA_HOME", homeDir() + "/.local/share")) + "postwarden/";
  makePath(cData, 0700);
  // Seed the user's data folder from the installed one with what it lacks (a newer version may bring
  // a language or the manual); never overwrite the user's catalogue or any other file there.
  const std::string cShare = withSlash(PW_SHARE_DIR);
  for (const DirEntry& o : QVRDIRECTORY(cShare + "*")) {
    if (fileExists(cData + o.cName)) continue;
    std::ifstream in(cShare + o.cName, std::ios::binary);
    std::ofstream out(cData + o.cName, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  return cDir = cData;
}

std::string userDataDir() {
  std::string cDir = withSlash(envOr("XDG_DATA_HOME", homeDir() + "/.local/share")) + "postwarden/";
  makePath(cDir, 0700);
  return cDir;
}

std::string configDir() {
  std::string cDir = withSlash(envOr("XDG_CONFIG_HOME", homeDir() + "/.config")) + "postwarden/";
  makePath(cDir, 0700);
  return cDir;
}

std::string runtimeDir() {
  const char* c = std::getenv("XDG_RUNTIME_DIR");
  if (c && *c && folderExists(c)) {
    // The variable comes from the session, but nothing stops it naming a folder others can write
    // to or enter as owner: then their files could pose as our running copies.
    struct stat st;
    std::string cWhy;
    if (::stat(c, &st) != 0)
      cWhy = std::strerror(errno);
    else if (st.st_uid != ::getuid())
      cWhy = "it belongs to user " + std::to_string(st.st_uid);
    else if ((st.st_mode & 022) != 0) {
      char cMode[8];
      std::snprintf(cMode, sizeof cMode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
      cWhy = std::string("its mode is ") + cMode + ", writable by group or others";
    }
    if (cWhy.empty()) return withSlash(c);
    static bool lSaidXdg = false;
    if (!lSaidXdg) {
      lSaidXdg = true;
      journal::warning(std::string("XDG_RUNTIME_DIR ") + c + " is not safe for the running copies (" + cWhy +
                       "): not used, the private fallback folder is tried instead.");
    }
  }
  // The fallback lies in a folder everyone may write to: another user can take the name first (a
  // folder of theirs, or a link to one) to read this user's sockets or hand over their own. Only a
  // real folder of ours that nobody else may enter is used; otherwise none at all ("").
  const std::string cDir = "/tmp/postwarden-" + std::to_string(::getuid());
  const auto problem = [&]() -> std::string {
    if (::mkdir(cDir.c_str(), 0700) == 0)
      ::chmod(cDir.c_str(), 0700);  // fresh and ours: only the umask may have narrowed it
    else if (errno != EEXIST)
      return std::strerror(errno);
    struct stat st;
    if (::lstat(cDir.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::getuid()) return "it belongs to user " + std::to_string(st.st_uid);
    if ((st.st_mode & 0777) != 0700) {
      char cMode[8];
      std::snprintf(cMode, sizeof cMode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
      return std::string("its mode is ") + cMode + ", not 0700";
    }
    return "";
  };
  const std::string cWhy = problem();
  if (cWhy.empty()) return cDir + "/";
  static bool lSaid = false;
  if (!lSaid) {
    lSaid = true;
    journal::error(cDir + " is not safe for the running copies (" + cWhy +
                   "): not used, so other copies can neither find nor close this one. Remove it or set "
                   "XDG_RUNTIME_DIR to a private folder.");
  }
  return "";
}

std::string findNoCase(const std::string& cDir, const std::string& cName) {
  std::string cExact = cDir + cName;
  struct stat st;
  if (::stat(cExact.c_str(), &st) == 0) return cExact;
  if (DIR* oDir = ::opendir(cDir.empty() ? "." : cDir.c_str())) {
    std::string cFound;
    while (dirent* e = ::readdir(oDir)) {
      if (text::equalsNoCase(e->d_name, cName)) {
        cFound = cDir + e->d_name;
        break;
      }
    }
    ::closedir(oDir);
    if (!cFound.empty()) return cFound;
  }
  return cExact;
}

bool fileExists(const std::string& cPath) {
  struct stat st;
  return ::stat(cPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folderExists(const std::string& cPath) {
  struct stat st;
  return ::stat(cPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonicalPath(const std::string& cPath) {
  char buf[PATH_MAX];
  if (!::realpath(cPath.c_str(), buf)) return "";
  return buf;
}

// ---- system facts ----

std::string QVRWINVER() {
  utsname u{};
  std::string cRelease = ::uname(&u) == 0 ? u.release : "";
  std::string cPretty = readFirstLine("/etc/os-release", "PRETTY_NAME=");
  if (cPretty.size() >= 2 && cPretty.front() == '"' && cPretty.back() == '"')
    cPretty = cPretty.substr(1, cPretty.size() - 2);
  return cRelease + " (" + cPretty + ")";
}

bool ISWTSENABLED() {
  for (const char* c : {"SSH_CONNECTION", "SSH_CLIENT", "XRDP_SESSION", "RDP_SESSION"}) {
    const char* v = std::getenv(c);
    if (v && *v) return true;
  }
  return false;
}

bool ISWOW64() {
  utsname u{};
  if (::uname(&u) != 0) return sizeof(void*) == 8;
  std::string m = u.machine;
  return m.find("64") != std::string::npos || m == "s390x";
}

std::string processorName() {
  std::string c = readFirstLine("/proc/cpuinfo", "model name");
  size_t n = c.find(':');
  return n == std::string::npos ? c : text::trim(c.substr(n + 1));
}

uint64_t totalMemory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

std::string computerName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string userName() {
  if (passwd* p = getpwuid(getuid())) return p->pw_name;
  return envOr("USER", "");
}

long timeZoneBiasMinutes() {
  std::time_t t = std::time(nullptr);
  std::tm tmLocal{};
  ::localtime_r(&t, &tmLocal);
  return tmLocal.tm_gmtoff / 60;
}

// ---- programs ----

// Started programs get no window state and no elevation: a desktop program has neither to give.
bool QVREXECUTE(const std::string& cFile, const std::string& cParams, [[maybe_unused]] bool lHidden,
                [[maybe_unused]] bool lElevate) {
  // No shell is involved: the parameters are split on blanks and passed as arguments, so a file
  // name can never turn into a command. Documents and web addresses go to the desktop's opener.
  QFileInfo oInfo(text::toQ(cFile));
  if (cParams.empty() && !(oInfo.isFile() && oInfo.isExecutable()))
    return QProcess::startDetached(QStringLiteral("xdg-open"), {text::toQ(cFile)});
  QStringList aArgs = text::toQ(cParams).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  return QProcess::startDetached(text::toQ(cFile), aArgs);
}

std::string QVRNETCARDID() {
  ifaddrs* oList = nullptr;
  if (::getifaddrs(&oList) != 0) return "";
  std::vector<std::string> aMacs;
  for (ifaddrs* o = oList; o; o = o->ifa_next) {
    if (!o->ifa_addr || o->ifa_addr->sa_family != AF_PACKET || (o->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(o->ifa_addr);
    if (ll->sll_halen != 6) continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                  ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    if (std::find(aMacs.begin(), aMacs.end(), buf) == aMacs.end()) aMacs.push_back(buf);
  }
  ::freeifaddrs(oList);
  if (aMacs.size() == 1) return aMacs[0];
  std::sort(aMacs.begin(), aMacs.end());
  std::string c;
  for (const std::string& m : aMacs) c += m + ";";
  return c;
}

}  // namespace pw::sys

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

std::string envOr(const char* name, const std::string& fallback) {
  const char* c = std::getenv(name);
  return (c && *c) ? std::string(c) : fallback;
}

std::string homeDir() {
  const char* c = std::getenv("HOME");
  if (c && *c) return c;
  if (passwd* p = getpwuid(getuid())) return p->pw_dir;
  return "/tmp";
}

// mkdir -p with the given mode for the folders it creates.
bool makePath(const std::string& path, mode_t mode) {
  std::string soFar;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    soFar = path.substr(0, j);
    if (!soFar.empty() && ::mkdir(soFar.c_str(), mode) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return folderExists(path);
}

std::string readFirstLine(const std::string& file, const std::string& key) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line))
    if (text::startsWith(line, key)) return line.substr(key.size());
  return "";
}

}  // namespace

// ---- folders ----

std::string currentFolder() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return "/";
  return withSlash(buf);
}

std::string folderOf(const std::string& path) {
  size_t n = path.rfind('/');
  return n == std::string::npos ? "" : path.substr(0, n + 1);
}

std::string fileNameOf(const std::string& path) {
  const size_t n = path.rfind('/');
  return n == std::string::npos ? path : path.substr(n + 1);
}

DirEntry makeDirEntry(std::string name, const struct stat& st) {
  DirEntry o;
  o.name = std::move(name);
  o.size = st.st_size;
  const QDateTime d = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
  o.date = d.date();
  o.time = text::fromQ(d.time().toString(QStringLiteral("HH:mm:ss")));
  o.attr = (st.st_mode & 0222) ? "A" : "AR";
  o.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  o.identity = file::identityOf(st);
  return o;
}

bool wildMatch(std::string_view pattern, std::string_view name) {
  // A pattern ending in ".*" also takes names without any dot, as "*.*" means every file to
  // anyone who has typed it.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" && name.find('.') == std::string_view::npos)
    return wildMatch(pattern.substr(0, pattern.size() - 2), name);
  // Iterative matcher with one back-tracking point for the last "*": linear in practice. "?" takes
  // one character, that is a UTF-8 lead byte with its continuation bytes.
  using text::foldAscii;
  auto charEnd = [&](size_t n) {
    ++n;
    while (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n = charEnd(n);
    } else if (p < pattern.size() && pattern[p] != '*' && foldAscii(pattern[p]) == foldAscii(name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = starN = charEnd(starN);
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Attribute filters and short names are Windows notions with nothing to do here.
std::vector<DirEntry> listFiles(const std::string& mask, [[maybe_unused]] const std::string& attr,
                                [[maybe_unused]] bool shortNames, bool fullPath) {
  std::vector<DirEntry> list;
  std::string folder = folderOf(mask);
  std::string pattern = mask.substr(folder.size());
  if (pattern.empty()) return list;  // a folder without a file part lists nothing
  const std::string open = folder.empty() ? std::string(".") : folder;
  int dirFd = ::open(open.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return list;
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return list;
  }
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.') continue;  // hidden files, "." and ".."
    // Cheap rejections first: most entries of a busy folder do not match the pattern.
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    if (!wildMatch(pattern, name)) continue;
    struct stat st;
    // Never follow a link: a link in a watched folder must not mail the file it points to.
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    list.push_back(makeDirEntry(fullPath ? folder + name : std::string(name), st));
  }
  ::closedir(dir);
  return list;
}

std::string tempFolder() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* c = std::getenv(name);
    if (!c || !*c) continue;
    std::string dir = c;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return folderExists(dir) ? dir : ".";
  }
  return "/tmp";
}

std::string desktopFolder() {
  QString c = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  return c.isEmpty() ? homeDir() : text::fromQ(c);
}

// The machine-wide folders of Windows have no per-user counterpart worth telling apart here.
std::string standardFolder(const std::string& name, [[maybe_unused]] bool machine) {
  static const struct {
    const char* name;
    QStandardPaths::StandardLocation loc;
  } map[] = {{"DESKTOP", QStandardPaths::DesktopLocation},
             {"PERSONAL", QStandardPaths::DocumentsLocation},
             {"MY MUSIC", QStandardPaths::MusicLocation},
             {"MY PICTURES", QStandardPaths::PicturesLocation},
             {"MY VIDEO", QStandardPaths::MoviesLocation},
             {"APPDATA", QStandardPaths::GenericDataLocation},
             {"LOCAL APPDATA", QStandardPaths::GenericDataLocation},
             {"CACHE", QStandardPaths::GenericCacheLocation}};
  if (name.empty()) return "";
  for (const auto& o : map)
    if (text::equalsNoCase(name, o.name)) return text::fromQ(QStandardPaths::writableLocation(o.loc));
  return "";
}

std::string exePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string exeDir() {
  const std::string exe = exePath();
  return exe.empty() ? currentFolder() : folderOf(exe);
}

std::string programLogPath() {
  const std::string path = exePath();
  std::string exe = path.empty() ? std::string("postwarden") : fileNameOf(path);
  const size_t dot = exe.rfind('.');
  if (dot != std::string::npos && dot > 0) exe.erase(dot);
  return programDataDir() + exe + ".log";
}

std::string programDataDir() {
  static std::string dir;
  if (!dir.empty()) return dir;
  std::string exe = exeDir();
  if (fileExists(findNoCase(exe, "messages.dat"))) return dir = exe;
  std::string data = withSlash(envOr("XDG_DATA_HOME", homeDir() + "/.local/share")) + "postwarden/";
  makePath(data, 0700);
  // Seed the user's data folder from the installed one with what it lacks (a newer version may bring
  // a language or the manual); never overwrite the user's catalogue or any other file there.
  const std::string share = withSlash(PW_SHARE_DIR);
  for (const DirEntry& o : listFiles(share + "*")) {
    if (fileExists(data + o.name)) continue;
    std::ifstream in(share + o.name, std::ios::binary);
    std::ofstream out(data + o.name, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  return dir = data;
}

std::string userDataDir() {
  std::string dir = withSlash(envOr("XDG_DATA_HOME", homeDir() + "/.local/share")) + "postwarden/";
  makePath(dir, 0700);
  return dir;
}

std::string configDir() {
  std::string dir = withSlash(envOr("XDG_CONFIG_HOME", homeDir() + "/.config")) + "postwarden/";
  makePath(dir, 0700);
  return dir;
}

std::string runtimeDir() {
  const char* c = std::getenv("XDG_RUNTIME_DIR");
  if (c && *c && folderExists(c)) {
    // The variable comes from the session, but nothing stops it naming a folder others can write
    // to or enter as owner: then their files could pose as our running copies.
    struct stat st;
    std::string why;
    if (::stat(c, &st) != 0)
      why = std::strerror(errno);
    else if (st.st_uid != ::getuid())
      why = "it belongs to user " + std::to_string(st.st_uid);
    else if ((st.st_mode & 022) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
      why = std::string("its mode is ") + mode + ", writable by group or others";
    }
    if (why.empty()) return withSlash(c);
    static bool saidXdg = false;
    if (!saidXdg) {
      saidXdg = true;
      journal::warning(std::string("XDG_RUNTIME_DIR ") + c + " is not safe for the running copies (" + why +
                       "): not used, the private fallback folder is tried instead.");
    }
  }
  // The fallback lies in a folder everyone may write to: another user can take the name first (a
  // folder of theirs, or a link to one) to read this user's sockets or hand over their own. Only a
  // real folder of ours that nobody else may enter is used; otherwise none at all ("").
  const std::string dir = "/tmp/postwarden-" + std::to_string(::getuid());
  const auto problem = [&]() -> std::string {
    if (::mkdir(dir.c_str(), 0700) == 0)
      ::chmod(dir.c_str(), 0700);  // fresh and ours: only the umask may have narrowed it
    else if (errno != EEXIST)
      return std::strerror(errno);
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != ::getuid()) return "it belongs to user " + std::to_string(st.st_uid);
    if ((st.st_mode & 0777) != 0700) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
      return std::string("its mode is ") + mode + ", not 0700";
    }
    return "";
  };
  const std::string why = problem();
  if (why.empty()) return dir + "/";
  static bool said = false;
  if (!said) {
    said = true;
    journal::error(dir + " is not safe for the running copies (" + why +
                   "): not used, so other copies can neither find nor close this one. Remove it or set "
                   "XDG_RUNTIME_DIR to a private folder.");
  }
  return "";
}

std::string findNoCase(const std::string& dir, const std::string& name) {
  std::string exact = dir + name;
  struct stat st;
  if (::stat(exact.c_str(), &st) == 0) return exact;
  if (DIR* dirStream = ::opendir(dir.empty() ? "." : dir.c_str())) {
    std::string found;
    while (dirent* e = ::readdir(dirStream)) {
      if (text::equalsNoCase(e->d_name, name)) {
        found = dir + e->d_name;
        break;
      }
    }
    ::closedir(dirStream);
    if (!found.empty()) return found;
  }
  return exact;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folderExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string canonicalPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// ---- system facts ----

std::string osDescription() {
  utsname u{};
  std::string release = ::uname(&u) == 0 ? u.release : "";
  std::string pretty = readFirstLine("/etc/os-release", "PRETTY_NAME=");
  if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"') pretty = pretty.substr(1, pretty.size() - 2);
  return release + " (" + pretty + ")";
}

bool isRemoteSession() {
  for (const char* c : {"SSH_CONNECTION", "SSH_CLIENT", "XRDP_SESSION", "RDP_SESSION"}) {
    const char* v = std::getenv(c);
    if (v && *v) return true;
  }
  return false;
}

bool is64BitSystem() {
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
bool startProgram(const std::string& file, const std::string& params, [[maybe_unused]] bool hidden,
                  [[maybe_unused]] bool elevate) {
  // No shell is involved: the parameters are split on blanks and passed as arguments, so a file
  // name can never turn into a command. Documents and web addresses go to the desktop's opener.
  QFileInfo info(text::toQ(file));
  if (params.empty() && !(info.isFile() && info.isExecutable()))
    return QProcess::startDetached(QStringLiteral("xdg-open"), {text::toQ(file)});
  QStringList args = text::toQ(params).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  return QProcess::startDetached(text::toQ(file), args);
}

std::string macAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::vector<std::string> macs;
  for (ifaddrs* o = list; o; o = o->ifa_next) {
    if (!o->ifa_addr || o->ifa_addr->sa_family != AF_PACKET || (o->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(o->ifa_addr);
    if (ll->sll_halen != 6) continue;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", ll->sll_addr[0], ll->sll_addr[1], ll->sll_addr[2],
                  ll->sll_addr[3], ll->sll_addr[4], ll->sll_addr[5]);
    if (std::find(macs.begin(), macs.end(), buf) == macs.end()) macs.push_back(buf);
  }
  ::freeifaddrs(list);
  if (macs.size() == 1) return macs[0];
  std::sort(macs.begin(), macs.end());
  std::string c;
  for (const std::string& m : macs) c += m + ";";
  return c;
}

}  // namespace pw::sys

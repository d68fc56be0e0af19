#include "config/Codec.h"
#include "base/Journal.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "shell/Shell.h"

#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::shell {

using text::fromQ;
using text::toQ;

namespace {

// Socket file name: "pw-" + pid + "-" + the title in percent-hex form (no "/" can appear).
const char kPrefix[] = "pw-";
const char kClose[] = "CLOSE\n";
const char kDone[] = "OK\n";
const char kSendNow[] = "SENDNOW\n";
const char kStatus[] = "STATUS\n";
const char kOpen[] = "OPEN ";  // + the window's word + "\n"
const char kRefused[] = "NO\n";

// The windows another process may ask for; any other word is ignored.
bool openable(const std::string& c) {
  return c == "CONFIGURE" || c == "WIZARD" || c == "MAILTEST" || c == "ABOUT";
}

// Sends one request line and waits (our own events keep running) for the answer line; "" when none.
std::string askFor(const CopyRegistry::Copy& copy, const std::string& line, int timeoutMs) {
  QLocalSocket sock;
  sock.connectToServer(toQ(copy.socket));
  if (!sock.waitForConnected(2000)) {
    // Nobody listens: the socket is stale.
    if (sock.error() == QLocalSocket::ConnectionRefusedError || sock.error() == QLocalSocket::ServerNotFoundError)
      ::unlink(copy.socket.c_str());
    return "";
  }
  // Everything that ends the wait is connected before the request goes out: a copy that answers or
  // ends while the request is being flushed would otherwise leave us waiting for the timer.
  QEventLoop loop;
  std::string answer;
  const auto take = [&] {
    if (answer.empty() && sock.canReadLine()) answer = sock.readLine().toStdString();
  };
  QObject::connect(&sock, &QLocalSocket::readyRead, &loop, [&] {
    take();
    if (!answer.empty()) loop.quit();
  });
  QObject::connect(&sock, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
  QObject::connect(&sock, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
  QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
  sock.write(line.data(), static_cast<qint64>(line.size()));
  sock.flush();
  // The answer, or the end of the connection, may have come during the flush.
  take();
  if (answer.empty() && sock.state() == QLocalSocket::ConnectedState) loop.exec();
  take();  // an answer that came with the end of the connection
  return answer;
}

bool request(const CopyRegistry::Copy& copy, const char* line, int timeoutMs) {
  return askFor(copy, line, timeoutMs) == kDone;
}

bool processAlive(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// 64-bit FNV-1a in hex: a short name for a path, the same in every build of the program.
std::string pathHash(const std::string& c) {
  uint64_t n = 1469598103934665603ull;
  for (const char ch : c) n = (n ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
  return hex;
}

// Opens a lock file, making it when it is missing. Never through a link: one planted under the
// name would make us create or lock some other file. A file another user made is opened for
// reading only, which is all flock needs. -1 with error when it cannot be used.
int openLockFile(const std::string& path, std::string& error) {
  // O_NONBLOCK: a FIFO planted under the name would otherwise hold the open (and the start) until
  // someone writes to it; it is refused below as not a plain file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "it is not a plain file";
    return -1;
  }
  return fd;
}

// The holder's "process <pid> on <host>" goes into the lock file (where we may write it), so a
// second copy can say who is running.
void writeHolder(int fd) {
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  const std::string c = std::to_string(::getpid()) + " " + host + "\n";
  // A lock file opened for reading only (another user's) cannot take it: the lock holds anyway.
  if (::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] const ssize_t n = ::pwrite(fd, c.data(), c.size(), 0);
}

std::string holderOf(int fd) {
  char buf[300];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string c(buf, static_cast<size_t>(n));
  c = text::trim(c.substr(0, c.find('\n')));
  const size_t blank = c.find(' ');
  if (c.empty() || c.find_first_not_of("0123456789") < std::min(blank, c.size())) return "";
  return "process " + (blank == std::string::npos ? c : c.substr(0, blank) + " on " + c.substr(blank + 1));
}

// The holder named in the lock file, waited for a moment: the copy that holds the lock writes its
// name just after taking it, so a copy started at the same instant may look in between and find
// the file empty, or still naming the copy that held it before and is gone.
std::string currentHolder(int fd) {
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  const std::string here = std::string(" on ") + host;
  std::string c;
  for (int attempt = 0; attempt < 50; ++attempt) {
    c = holderOf(fd);
    // Only a process of this machine can be looked at; another host's name is taken as it is.
    const bool isHere = c.ends_with(here);
    if (!c.empty() && (!isHere || processAlive(std::atol(c.c_str() + std::strlen("process "))))) return c;
    ::usleep(20'000);
  }
  return c;
}

}  // namespace

bool CopyRegistry::registerValue(const std::string& title, std::function<void()> onOnClose) {
  unregister();
  m_onClose = std::move(onOnClose);
  const std::string run = sys::runtimeDir();
  if (run.empty()) return false;  // no safe runtime folder (runtimeDir said why)
  const std::string path = run + kPrefix + std::to_string(::getpid()) + "-" + config::toHex(title, true);
  m_server = std::make_unique<QLocalServer>();
  m_server->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(toQ(path));
  if (!m_server->listen(toQ(path))) {
    journal::error("cannot register this copy at " + path + ": " + fromQ(m_server->errorString()));
    m_server.reset();
    return false;
  }
  QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] {
    while (QLocalSocket* sock = m_server ? m_server->nextPendingConnection() : nullptr) {
      QObject::connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
      QObject::connect(sock, &QLocalSocket::readyRead, sock, [this, sock] {
        if (!sock->canReadLine()) return;
        const QByteArray line = sock->readLine();
        std::function<void()> b;
        if (line == QByteArray(kClose)) {
          b = m_onClose;
        } else if (line == QByteArray(kSendNow) && m_onSendNow) {
          b = m_onSendNow;
        } else if (line == QByteArray(kStatus) && m_onStatus) {
          const std::string c = m_onStatus() + "\n";
          sock->write(c.data(), static_cast<qint64>(c.size()));
          sock->flush();
          sock->waitForBytesWritten(1000);
          return;
        } else if (line.startsWith(kOpen) && line.endsWith('\n')) {
          // The answer goes first; the window opens from the event loop (m_onOpen's promise).
          const std::string window = line.mid(sizeof kOpen - 1).chopped(1).toStdString();
          const bool ok = openable(window) && m_onOpen && m_onOpen(window);
          sock->write(ok ? kDone : kRefused);
          sock->flush();
          sock->waitForBytesWritten(1000);
          return;
        } else {
          return;
        }
        // Answer only after the handler has run, as a synchronous request expects.
        if (b) b();
        sock->write(kDone);
        sock->flush();
        sock->waitForBytesWritten(1000);
      });
    }
  });
  return true;
}

void CopyRegistry::unregister() {
  if (m_server) m_server->close();  // removes the socket file
  m_server.reset();
}

std::vector<CopyRegistry::Copy> CopyRegistry::list() {
  std::vector<Copy> copies;
  const std::string dir = sys::runtimeDir();
  DIR* dirStream = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!dirStream) return copies;
  while (dirent* e = ::readdir(dirStream)) {
    std::string name = e->d_name;
    if (!text::startsWith(name, kPrefix)) continue;
    size_t dash = name.find('-', sizeof kPrefix - 1);
    if (dash == std::string::npos) continue;
    Copy o;
    o.pid = std::atol(name.substr(sizeof kPrefix - 1, dash - (sizeof kPrefix - 1)).c_str());
    o.title = config::fromHex(name.substr(dash + 1));
    o.socket = dir + name;
    if (o.pid <= 0 || !processAlive(o.pid)) {
      ::unlink(o.socket.c_str());  // left by a copy that died
      continue;
    }
    copies.push_back(std::move(o));
  }
  ::closedir(dirStream);
  return copies;
}

bool CopyRegistry::requestClose(const Copy& copy, int timeoutMs) {
  return request(copy, kClose, timeoutMs);
}

bool CopyRegistry::requestSendNow(const Copy& copy, int timeoutMs) {
  return request(copy, kSendNow, timeoutMs);
}

std::string CopyRegistry::requestStatus(const Copy& copy, int timeoutMs) {
  std::string c = askFor(copy, kStatus, timeoutMs);
  if (!c.ends_with('\n')) return "";  // cut short: no answer
  c.pop_back();
  return c;
}

CopyRegistry::Answer CopyRegistry::requestOpen(const Copy& copy, const std::string& window, int timeoutMs) {
  const std::string c = askFor(copy, kOpen + window + "\n", timeoutMs);
  return c == kDone ? Answer::Done : c == kRefused ? Answer::Refused : Answer::None;
}

// ---- ConfigLock ----

std::string ConfigLock::keyOf(const std::string& ini) {
  if (std::string c = sys::canonicalPath(ini); !c.empty()) return c;
  const std::string dir = sys::folderOf(ini);
  std::string folder = sys::canonicalPath(dir.empty() ? "." : dir);
  if (folder.empty()) return ini;
  if (folder.back() != '/') folder += '/';
  return folder + sys::fileNameOf(ini);
}

bool ConfigLock::acquire(const std::string& ini, std::string* holder) {
  release();
  const std::string key = keyOf(ini);
  const std::string beside = sys::folderOf(key) + "." + sys::fileNameOf(key) + ".lock";
  const std::string run = sys::runtimeDir();
  for (const std::string& path : {beside, run.empty() ? run : run + "config-" + pathHash(key) + ".lock"}) {
    if (path.empty()) continue;
    std::string error;
    const int fd = openLockFile(path, error);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      writeHolder(fd);
      m_fds.push_back(fd);
      continue;
    }
    if (fd >= 0 && errno == EWOULDBLOCK) {
      if (holder) *holder = currentHolder(fd);
      ::close(fd);
      release();
      return false;
    }
    if (fd >= 0) {
      error = std::strerror(errno);  // a file system without locks, say
      ::close(fd);
    }
    // Without the lock beside the file only this user's copies are kept apart.
    if (path == beside)
      journal::warning("lock file " + path + " cannot be used (" + error +
                       "): a copy another user starts on this configuration is not kept out");
    else
      journal::warning("lock file " + path + " cannot be used (" + error + ")");
  }
  return true;
}

void ConfigLock::release() {
  for (const int fd : m_fds) ::close(fd);  // drops the lock; the file stays
  m_fds.clear();
}

}  // namespace pw::shell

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
std::string askFor(const TCopyRegistry::Copy& oCopy, const std::string& cLine, int nTimeoutMs) {
  QLocalSocket oSock;
  oSock.connectToServer(toQ(oCopy.cSocket));
  if (!oSock.waitForConnected(2000)) {
    // Nobody listens: the socket is stale.
    if (oSock.error() == QLocalSocket::ConnectionRefusedError || oSock.error() == QLocalSocket::ServerNotFoundError)
      ::unlink(oCopy.cSocket.c_str());
    return "";
  }
  // Everything that ends the wait is connected before the request goes out: a copy that answers or
  // ends while the request is being flushed would otherwise leave us waiting for the timer.
  QEventLoop oLoop;
  std::string cAnswer;
  const auto take = [&] {
    if (cAnswer.empty() && oSock.canReadLine()) cAnswer = oSock.readLine().toStdString();
  };
  QObject::connect(&oSock, &QLocalSocket::readyRead, &oLoop, [&] {
    take();
    if (!cAnswer.empty()) oLoop.quit();
  });
  QObject::connect(&oSock, &QLocalSocket::disconnected, &oLoop, &QEventLoop::quit);
  QObject::connect(&oSock, &QLocalSocket::errorOccurred, &oLoop, &QEventLoop::quit);
  QTimer::singleShot(nTimeoutMs, &oLoop, &QEventLoop::quit);
  oSock.write(cLine.data(), static_cast<qint64>(cLine.size()));
  oSock.flush();
  // The answer, or the end of the connection, may have come during the flush.
  take();
  if (cAnswer.empty() && oSock.state() == QLocalSocket::ConnectedState) oLoop.exec();
  take();  // an answer that came with the end of the connection
  return cAnswer;
}

bool request(const TCopyRegistry::Copy& oCopy, const char* cLine, int nTimeoutMs) {
  return askFor(oCopy, cLine, nTimeoutMs) == kDone;
}

bool processAlive(long nPid) {
  return ::kill(static_cast<pid_t>(nPid), 0) == 0 || errno == EPERM;
}

// 64-bit FNV-1a in hex: a short name for a path, the same in every build of the program.
std::string pathHash(const std::string& c) {
  uint64_t n = 1469598103934665603ull;
  for (const char ch : c) n = (n ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  char cHex[17];
  std::snprintf(cHex, sizeof cHex, "%016llx", static_cast<unsigned long long>(n));
  return cHex;
}

// Opens a lock file, making it when it is missing. Never through a link: one planted under the
// name would make us create or lock some other file. A file another user made is opened for
// reading only, which is all flock needs. -1 with cError when it cannot be used.
int openLockFile(const std::string& cPath, std::string& cError) {
  // O_NONBLOCK: a FIFO planted under the name would otherwise hold the open (and the start) until
  // someone writes to it; it is refused below as not a plain file.
  int fd = ::open(cPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    fd = ::open(cPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    cError = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    cError = "it is not a plain file";
    return -1;
  }
  return fd;
}

// The holder's "process <pid> on <host>" goes into the lock file (where we may write it), so a
// second copy can say who is running.
void writeHolder(int fd) {
  char cHost[256] = "";
  ::gethostname(cHost, sizeof cHost - 1);
  const std::string c = std::to_string(::getpid()) + " " + cHost + "\n";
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
  const size_t nBlank = c.find(' ');
  if (c.empty() || c.find_first_not_of("0123456789") < std::min(nBlank, c.size())) return "";
  return "process " + (nBlank == std::string::npos ? c : c.substr(0, nBlank) + " on " + c.substr(nBlank + 1));
}

// The holder named in the lock file, waited for a moment: the copy that holds the lock writes its
// name just after taking it, so a copy started at the same instant may look in between and find
// the file empty, or still naming the copy that held it before and is gone.
std::string currentHolder(int fd) {
  char cHost[256] = "";
  ::gethostname(cHost, sizeof cHost - 1);
  const std::string cHere = std::string(" on ") + cHost;
  std::string c;
  for (int nTry = 0; nTry < 50; ++nTry) {
    c = holderOf(fd);
    // Only a process of this machine can be looked at; another host's name is taken as it is.
    const bool lHere = c.ends_with(cHere);
    if (!c.empty() && (!lHere || processAlive(std::atol(c.c_str() + std::strlen("process "))))) return c;
    ::usleep(20'000);
  }
  return c;
}

}  // namespace

bool TCopyRegistry::Register(const std::string& cTitle, std::function<void()> bOnClose) {
  Unregister();
  bClose = std::move(bOnClose);
  const std::string cRun = sys::runtimeDir();
  if (cRun.empty()) return false;  // no safe runtime folder (runtimeDir said why)
  const std::string cPath = cRun + kPrefix + std::to_string(::getpid()) + "-" + config::CSTR2HEX(cTitle, true);
  oServer = std::make_unique<QLocalServer>();
  oServer->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(toQ(cPath));
  if (!oServer->listen(toQ(cPath))) {
    journal::error("cannot register this copy at " + cPath + ": " + fromQ(oServer->errorString()));
    oServer.reset();
    return false;
  }
  QObject::connect(oServer.get(), &QLocalServer::newConnection, oServer.get(), [this] {
    while (QLocalSocket* oSock = oServer ? oServer->nextPendingConnection() : nullptr) {
      QObject::connect(oSock, &QLocalSocket::disconnected, oSock, &QObject::deleteLater);
      QObject::connect(oSock, &QLocalSocket::readyRead, oSock, [this, oSock] {
        if (!oSock->canReadLine()) return;
        const QByteArray cLine = oSock->readLine();
        std::function<void()> b;
        if (cLine == QByteArray(kClose)) {
          b = bClose;
        } else if (cLine == QByteArray(kSendNow) && bSendNow) {
          b = bSendNow;
        } else if (cLine == QByteArray(kStatus) && bStatus) {
          const std::string c = bStatus() + "\n";
          oSock->write(c.data(), static_cast<qint64>(c.size()));
          oSock->flush();
          oSock->waitForBytesWritten(1000);
          return;
        } else if (cLine.startsWith(kOpen) && cLine.endsWith('\n')) {
          // The answer goes first; the window opens from the event loop (bOpen's promise).
          const std::string cWindow = cLine.mid(sizeof kOpen - 1).chopped(1).toStdString();
          const bool lOk = openable(cWindow) && bOpen && bOpen(cWindow);
          oSock->write(lOk ? kDone : kRefused);
          oSock->flush();
          oSock->waitForBytesWritten(1000);
          return;
        } else {
          return;
        }
        // Answer only after the handler has run, as a synchronous request expects.
        if (b) b();
        oSock->write(kDone);
        oSock->flush();
        oSock->waitForBytesWritten(1000);
      });
    }
  });
  return true;
}

void TCopyRegistry::Unregister() {
  if (oServer) oServer->close();  // removes the socket file
  oServer.reset();
}

std::vector<TCopyRegistry::Copy> TCopyRegistry::List() {
  std::vector<Copy> aCopies;
  const std::string cDir = sys::runtimeDir();
  DIR* oDir = cDir.empty() ? nullptr : ::opendir(cDir.c_str());
  if (!oDir) return aCopies;
  while (dirent* e = ::readdir(oDir)) {
    std::string cName = e->d_name;
    if (!text::startsWith(cName, kPrefix)) continue;
    size_t nDash = cName.find('-', sizeof kPrefix - 1);
    if (nDash == std::string::npos) continue;
    Copy o;
    o.nPid = std::atol(cName.substr(sizeof kPrefix - 1, nDash - (sizeof kPrefix - 1)).c_str());
    o.cTitle = config::CHEX2STR(cName.substr(nDash + 1));
    o.cSocket = cDir + cName;
    if (o.nPid <= 0 || !processAlive(o.nPid)) {
      ::unlink(o.cSocket.c_str());  // left by a copy that died
      continue;
    }
    aCopies.push_back(std::move(o));
  }
  ::closedir(oDir);
  return aCopies;
}

bool TCopyRegistry::RequestClose(const Copy& oCopy, int nTimeoutMs) {
  return request(oCopy, kClose, nTimeoutMs);
}

bool TCopyRegistry::RequestSendNow(const Copy& oCopy, int nTimeoutMs) {
  return request(oCopy, kSendNow, nTimeoutMs);
}

std::string TCopyRegistry::requestStatus(const Copy& oCopy, int nTimeoutMs) {
  std::string c = askFor(oCopy, kStatus, nTimeoutMs);
  if (!c.ends_with('\n')) return "";  // cut short: no answer
  c.pop_back();
  return c;
}

TCopyRegistry::Answer TCopyRegistry::RequestOpen(const Copy& oCopy, const std::string& cWindow, int nTimeoutMs) {
  const std::string c = askFor(oCopy, kOpen + cWindow + "\n", nTimeoutMs);
  return c == kDone ? Answer::Done : c == kRefused ? Answer::Refused : Answer::None;
}

// ---- TConfigLock ----

std::string TConfigLock::keyOf(const std::string& cIni) {
  if (std::string c = sys::canonicalPath(cIni); !c.empty()) return c;
  const std::string cDir = sys::ESTRAIPATH(cIni);
  std::string cFolder = sys::canonicalPath(cDir.empty() ? "." : cDir);
  if (cFolder.empty()) return cIni;
  if (cFolder.back() != '/') cFolder += '/';
  return cFolder + sys::QVRFILENAME(cIni);
}

bool TConfigLock::Acquire(const std::string& cIni, std::string* cHolder) {
  Release();
  const std::string cKey = keyOf(cIni);
  const std::string cBeside = sys::ESTRAIPATH(cKey) + "." + sys::QVRFILENAME(cKey) + ".lock";
  const std::string cRun = sys::runtimeDir();
  for (const std::string& cPath : {cBeside, cRun.empty() ? cRun : cRun + "config-" + pathHash(cKey) + ".lock"}) {
    if (cPath.empty()) continue;
    std::string cError;
    const int fd = openLockFile(cPath, cError);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      writeHolder(fd);
      aFds.push_back(fd);
      continue;
    }
    if (fd >= 0 && errno == EWOULDBLOCK) {
      if (cHolder) *cHolder = currentHolder(fd);
      ::close(fd);
      Release();
      return false;
    }
    if (fd >= 0) {
      cError = std::strerror(errno);  // a file system without locks, say
      ::close(fd);
    }
    // Without the lock beside the file only this user's copies are kept apart.
    if (cPath == cBeside)
      journal::warning("lock file " + cPath + " cannot be used (" + cError +
                       "): a copy another user starts on this configuration is not kept out");
    else
      journal::warning("lock file " + cPath + " cannot be used (" + cError + ")");
  }
  return true;
}

void TConfigLock::Release() {
  for (const int fd : aFds) ::close(fd);  // drops the lock; the file stays
  aFds.clear();
}

}  // namespace pw::shell

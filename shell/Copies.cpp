#include "config/Codec.h"
#include "diag/Sys.h"
#include "diag/Text.h"
#include "shell/Shell.h"

#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/file.h>
#include <fcntl.h>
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

// Sends one request line and waits (our own events keep running) for the answer.
bool request(const TCopyRegistry::Copy& oCopy, const char* cLine, int nTimeoutMs) {
  QLocalSocket oSock;
  oSock.connectToServer(toQ(oCopy.cSocket));
  if (!oSock.waitForConnected(2000)) {
    // Nobody listens: the socket is stale.
    if (oSock.error() == QLocalSocket::ConnectionRefusedError || oSock.error() == QLocalSocket::ServerNotFoundError)
      ::unlink(oCopy.cSocket.c_str());
    return false;
  }
  oSock.write(cLine);
  oSock.flush();
  QEventLoop oLoop;
  bool lDone = false;
  QObject::connect(&oSock, &QLocalSocket::readyRead, &oLoop, [&] {
    if (oSock.canReadLine()) {
      lDone = oSock.readLine() == QByteArray(kDone);
      oLoop.quit();
    }
  });
  QObject::connect(&oSock, &QLocalSocket::disconnected, &oLoop, &QEventLoop::quit);
  QTimer::singleShot(nTimeoutMs, &oLoop, &QEventLoop::quit);
  oLoop.exec();
  return lDone;
}

bool processAlive(long nPid) {
  return ::kill(static_cast<pid_t>(nPid), 0) == 0 || errno == EPERM;
}

}  // namespace

bool TCopyRegistry::Register(const std::string& cTitle, std::function<void()> bOnClose) {
  Unregister();
  bClose = std::move(bOnClose);
  const std::string cPath =
      sys::runtimeDir() + kPrefix + std::to_string(::getpid()) + "-" + config::CSTR2HEX(cTitle, true);
  oServer = std::make_unique<QLocalServer>();
  oServer->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(toQ(cPath));
  if (!oServer->listen(toQ(cPath))) {
    std::fprintf(stderr, "postwarden: cannot register this copy at %s: %s\n", cPath.c_str(),
                 oServer->errorString().toLocal8Bit().constData());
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
        if (cLine == QByteArray(kClose))
          b = bClose;
        else if (cLine == QByteArray(kSendNow) && bSendNow)
          b = bSendNow;
        else
          return;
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
  DIR* oDir = ::opendir(cDir.c_str());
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

// ---- TMutex: a lock file in the per-user runtime folder ----

TMutex::~TMutex() {
  Close();
}

TMutex& TMutex::Create(const void*, bool lOwner, const std::string& cNameIn) {
  Close();
  cName = cNameIn.empty() ? "Postwarden" : cNameIn;
  const std::string cPath = sys::runtimeDir() + cName + ".lock";
  int fd = ::open(cPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Held shared by every copy; owned means exclusive. Whether it was already held is not tested.
    ::flock(fd, (lOwner ? LOCK_EX : LOCK_SH) | LOCK_NB);
    hMutex = fd + 1;
  }
  return *this;
}

TMutex& TMutex::Open(long, bool, const std::string& cNameIn) {
  return Create(nullptr, false, cNameIn);
}

bool TMutex::Close() {
  if (hMutex == 0) return false;
  bool lOk = ::close(static_cast<int>(hMutex - 1)) == 0;
  hMutex = 0;
  return lOk;
}

bool TMutex::Release() {
  return hMutex != 0 && ::flock(static_cast<int>(hMutex - 1), LOCK_UN) == 0;
}

}  // namespace pw::shell

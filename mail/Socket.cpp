#include "mail/Socket.h"

#include "base/Text.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::mail {

using pw::text::fromQ;
using pw::text::toQ;

namespace {

std::vector<TSocket*> aSockets;  // the registry: every live socket, in order of creation
int nNextHandle = 1;

TSocket* findSocket(int nSocket) {
  for (TSocket* o : aSockets)
    if (o->nSocket == nSocket) return o;
  return nullptr;
}

std::string padLeft(const std::string& c, size_t nWidth) {
  return c.size() >= nWidth ? c : std::string(nWidth - c.size(), ' ') + c;
}

// The error number an event carries: the platform's number for the failures it has one for, else
// 1000 + Qt's code. Never 0, which means success (Qt's ConnectionRefusedError is 0).
int errorNumber(QAbstractSocket::SocketError e) {
  switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
      return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
      return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
      return EHOSTUNREACH;
    case QAbstractSocket::SocketAccessError:
      return EACCES;
    case QAbstractSocket::SocketResourceError:
      return ENOBUFS;
    case QAbstractSocket::SocketTimeoutError:
      return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
      return ENETUNREACH;
    case QAbstractSocket::AddressInUseError:
      return EADDRINUSE;
    case QAbstractSocket::SslHandshakeFailedError:
      return EPROTO;
    default:
      return 1000 + static_cast<int>(e);
  }
}

// Pieces handed to the Qt socket at once; SendData checks the unsent total after each. While a
// stream goes out over TLS each piece is encrypted at once (see writePieces), so Qt's encryption works
// on one piece at a time and its buffers stay small enough to be reused from the heap.
constexpr int64_t kPiece = 64 * 1024;

// The folders Qt's OpenSSL backend reads the system store from (systemCaCertificates on Unix).
constexpr const char* kSystemCaDirs[] = {"/etc/ssl/certs/",     "/usr/lib/ssl/certs/", "/usr/share/ssl/",
                                         "/usr/local/ssl/",     "/var/ssl/certs/",     "/usr/local/ssl/certs/",
                                         "/etc/openssl/certs/", "/opt/openssl/certs/", "/etc/ssl/"};

// What a trust store was read from: every source with its identity, size and change time, and for
// a folder each of its entries too (links followed). Any certificate file added, removed, replaced
// or rewritten gives another text.
std::string storeFingerprint(const std::vector<std::string>& aSources) {
  std::string cPrint;
  auto note = [&cPrint](const std::string& cPath) {
    struct stat oStat {};
    cPrint += cPath;
    if (::stat(cPath.c_str(), &oStat) != 0) {
      cPrint += "|-\n";
      return;
    }
    cPrint += "|" + std::to_string(oStat.st_dev) + ":" + std::to_string(oStat.st_ino) + "|" +
              std::to_string(oStat.st_size) + "|" + std::to_string(oStat.st_mtim.tv_sec) + "." +
              std::to_string(oStat.st_mtim.tv_nsec) + "|" + std::to_string(oStat.st_ctim.tv_sec) + "." +
              std::to_string(oStat.st_ctim.tv_nsec) + "\n";
  };
  for (const std::string& cSource : aSources) {
    note(cSource);
    std::error_code oErr;
    if (!std::filesystem::is_directory(cSource, oErr)) continue;
    std::vector<std::string> aEntries;
    for (std::filesystem::directory_iterator it(cSource, oErr), itEnd; !oErr && it != itEnd; it.increment(oErr))
      aEntries.push_back(it->path().string());
    std::sort(aEntries.begin(), aEntries.end());
    for (const std::string& cEntry : aEntries) note(cEntry);
  }
  return cPrint;
}

// The files Qt's system read takes (*.pem and *.crt in the system folders), by the path they lead to.
std::set<std::string> systemStoreFiles() {
  std::set<std::string> m;
  for (const char* cDir : kSystemCaDirs) {
    std::error_code oErr;
    for (std::filesystem::directory_iterator it(cDir, oErr), itEnd; !oErr && it != itEnd; it.increment(oErr)) {
      const std::string cName = it->path().filename().string();
      if (!cName.ends_with(".pem") && !cName.ends_with(".crt")) continue;
      std::error_code oErrReal;
      const std::filesystem::path oReal = std::filesystem::canonical(it->path(), oErrReal);
      if (!oErrReal) m.insert(oReal.string());
    }
  }
  return m;
}

// Certificates are checked against the system store, plus the files OpenSSL programs take from
// SSL_CERT_FILE and SSL_CERT_DIR (Qt reads only the fixed system folders by itself). A list of our
// own turns off Qt's lookup in the system folders, so the whole system store goes into the list as
// well. Parsing it costs a tenth of a second or more, so the list is kept for the next session and
// read again only when one of its sources has changed (a certificate withdrawn from the store must
// stop being trusted without a restart). A file the system read has taken already is not read a
// second time (SSL_CERT_DIR is often the system folder itself, SSL_CERT_FILE its bundle), and each
// certificate goes into the list once: every handshake puts the whole list into its own store.
QSslConfiguration tlsConfiguration() {
  QSslConfiguration oConf = QSslConfiguration::defaultConfiguration();
  const QByteArray cFile = qgetenv("SSL_CERT_FILE");
  const QByteArray cDirs = qgetenv("SSL_CERT_DIR");
  if (!cFile.isEmpty() || !cDirs.isEmpty()) {
    std::vector<std::string> aSources(std::begin(kSystemCaDirs), std::end(kSystemCaDirs));
    if (!cFile.isEmpty()) aSources.push_back(cFile.toStdString());
    for (const QByteArray& cDir : cDirs.split(':'))
      if (!cDir.isEmpty()) aSources.push_back(cDir.toStdString());
    const std::string cPrint = storeFingerprint(aSources);

    static std::mutex oCacheLock;
    static std::string cCachedPrint;
    static QList<QSslCertificate> aCachedCa;
    std::lock_guard<std::mutex> oGuard(oCacheLock);
    if (cPrint != cCachedPrint) {
      const std::set<std::string> mRead = systemStoreFiles();
      QList<QSslCertificate> aCa = QSslConfiguration::systemCaCertificates();
      // One file of the variables: read unless the system read took it.
      const auto addFile = [&](const std::filesystem::path& oPath) {
        std::error_code oErr;
        const std::filesystem::path oReal = std::filesystem::canonical(oPath, oErr);
        if (!oErr && mRead.count(oReal.string())) return;
        aCa += QSslCertificate::fromPath(QString::fromLocal8Bit(oPath.string()), QSsl::Pem);
      };
      if (!cFile.isEmpty()) addFile(cFile.toStdString());
      for (const QByteArray& cDir : cDirs.split(':')) {
        if (cDir.isEmpty()) continue;
        std::error_code oErr;
        for (std::filesystem::directory_iterator it(cDir.toStdString(), oErr), itEnd; !oErr && it != itEnd;
             it.increment(oErr))
          if (it->path().filename().string().front() != '.' && it->is_regular_file()) addFile(it->path());
      }
      QSet<QSslCertificate> mSeen;
      aCachedCa.clear();
      for (const QSslCertificate& o : aCa)
        if (!o.isNull() && !mSeen.contains(o)) {
          mSeen.insert(o);
          aCachedCa.append(o);
        }
      cCachedPrint = cPrint;
    }
    oConf.setCaCertificates(aCachedCa);
  }
  oConf.setPeerVerifyMode(QSslSocket::VerifyPeer);
  oConf.setProtocol(QSsl::SecureProtocols);
  return oConf;
}

}  // namespace

void logLine(const std::string& cFile, std::initializer_list<LogItem> aItems) {
  if (cFile.empty()) return;
  std::FILE* f = std::fopen(cFile.c_str(), "ab");
  if (!f) return;
  char cStamp[32];
  std::time_t t = std::time(nullptr);
  std::tm oTm{};
  localtime_r(&t, &oTm);
  std::strftime(cStamp, sizeof cStamp, "%m/%d/%Y %H:%M:%S", &oTm);
  std::string cLine = std::string(cStamp) + ": ";
  for (const LogItem& o : aItems) cLine += o.cText + "\t";
  cLine += "\r\n";
  std::fwrite(cLine.data(), 1, cLine.size(), f);
  std::fclose(f);
}

namespace {

// getaddrinfo: every address of cHost as text, in the system's order; empty when it does not resolve.
std::vector<std::string> systemResolve(const std::string& cHost) {
  addrinfo oHints{};
  oHints.ai_family = AF_UNSPEC;
  oHints.ai_socktype = SOCK_STREAM;
  addrinfo* aList = nullptr;
  if (getaddrinfo(cHost.c_str(), nullptr, &oHints, &aList) != 0 || !aList) return {};
  std::vector<std::string> aAddresses;
  for (const addrinfo* o = aList; o; o = o->ai_next) {
    char cBuf[INET6_ADDRSTRLEN] = {};
    if (o->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(o->ai_addr)->sin_addr, cBuf, sizeof cBuf))
      aAddresses.emplace_back(cBuf);
    else if (o->ai_family == AF_INET6 &&
             inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(o->ai_addr)->sin6_addr, cBuf, sizeof cBuf))
      aAddresses.emplace_back(cBuf);
  }
  freeaddrinfo(aList);
  return aAddresses;
}

}  // namespace

namespace {

// The first address to connect to: IPv4 first, else the first IPv6 one; "0.0.0.0" when none.
std::string firstAddress(const std::vector<std::string>& aAddresses) {
  for (const std::string& c : aAddresses)
    if (c.find(':') == std::string::npos) return c;
  return aAddresses.empty() ? "0.0.0.0" : aAddresses.front();
}

// One lookup. The answer may come from any thread (the resolver's own, or a test's hook); it is
// posted to oReceiver, a QObject of the event loop's thread, and only while the lookup still
// stands: cancelling clears oReceiver under the lock, so nothing is posted after it, and an answer
// posted just before is dropped by the bAnswer check on the event loop's side.
struct Lookup {
  std::mutex oLock;
  QObject* oReceiver = nullptr;
  std::function<void(const std::string&)> bAnswer;  // touched on the event loop's thread only

  // On the event loop's thread: forget the receiver (deleted once its events have run) and the answer.
  void Close() {
    QObject* o = nullptr;
    {
      std::lock_guard<std::mutex> oGuard(oLock);
      std::swap(o, oReceiver);
    }
    if (o) o->deleteLater();
    bAnswer = nullptr;
  }
};

}  // namespace

std::function<void()> resolveHostAsync(const std::string& cHost, std::function<void(const std::string& cIP)> bAnswer) {
  auto oLookup = std::make_shared<Lookup>();
  oLookup->oReceiver = new QObject();
  oLookup->bAnswer = std::move(bAnswer);
  auto bAddresses = [oLookup](std::vector<std::string> aAddresses) {
    std::lock_guard<std::mutex> oGuard(oLookup->oLock);
    if (!oLookup->oReceiver) return;  // cancelled
    QMetaObject::invokeMethod(
        oLookup->oReceiver,
        [oLookup, cIP = firstAddress(aAddresses)]() {
          if (!oLookup->bAnswer) return;  // cancelled after the answer was posted
          auto bThen = std::move(oLookup->bAnswer);
          oLookup->Close();
          bThen(cIP);
        },
        Qt::QueuedConnection);
  };
  const std::string cName = pw::text::trim(cHost);
  if (bResolve) {
    bResolve(cName, bAddresses);
  } else {
    // getaddrinfo has no time-out of its own and cannot be interrupted: it runs in a detached
    // thread, which the caller's time-out simply stops listening to.
    try {
      std::thread([cName, bAddresses]() { bAddresses(systemResolve(cName)); }).detach();
    } catch (const std::system_error&) {
      bAddresses({});  // no thread to spare: reported as a name that does not resolve
    }
  }
  return [oLookup]() { oLookup->Close(); };
}

std::string localHostName() {
  char cName[256] = {};
  if (gethostname(cName, sizeof cName - 1) != 0) return "";
  return cName;
}

// ---- TSocket ----

TSocket::TSocket(int nPortArg) : nPort(nPortArg) {
  nSocket = nNextHandle++;
  oSock = new QSslSocket();
  oSock->setReadBufferSize(kReadBuffer);
  aSockets.push_back(this);

  // Every signal goes through HandleEvent by handle, so nothing reaches a socket after End.
  const int nHandle = nSocket;
  QSslSocket* s = oSock;
  QObject::connect(s, &QSslSocket::connected, s, [s, nHandle]() {
    // SMTP is one short command and its reply after another: without this, a command written in
    // two pieces (a TLS record, say) waits for the peer's delayed acknowledgement, about 40 ms.
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    TSocket* o = findSocket(nHandle);
    if (o && !o->lImplicitTls) HandleEvent(nHandle, EV_CONNECT, 0);
  });
  QObject::connect(s, &QSslSocket::encrypted, s, [nHandle]() {
    TSocket* o = findSocket(nHandle);
    if (!o) return;
    HandleEvent(nHandle, o->lImplicitTls && o->ePhase == Phase::Connecting ? EV_CONNECT : EV_ENCRYPTED, 0);
  });
  QObject::connect(s, &QSslSocket::readyRead, s, [nHandle]() { HandleEvent(nHandle, EV_READ, 0); });
  QObject::connect(s, &QSslSocket::bytesWritten, s, [nHandle](qint64) {
    TSocket* o = findSocket(nHandle);
    if (o && o->bWrite) HandleEvent(nHandle, EV_WRITE, 0);
  });
  QObject::connect(s, &QSslSocket::disconnected, s, [nHandle]() {
    TSocket* o = findSocket(nHandle);
    if (o && o->ePhase == Phase::Connected) HandleEvent(nHandle, EV_CLOSE, 0);
  });
  QObject::connect(s, &QSslSocket::sslErrors, s, [nHandle](const QList<QSslError>& aErrors) {
    TSocket* o = findSocket(nHandle);
    if (!o) return;
    for (const QSslError& e : aErrors) {
      if (!o->cSslErrors.empty()) o->cSslErrors += "; ";
      o->cSslErrors += fromQ(e.errorString());
    }
  });
  QObject::connect(s, &QSslSocket::errorOccurred, s, [nHandle, s](QAbstractSocket::SocketError e) {
    TSocket* o = findSocket(nHandle);
    if (!o) return;
    const int nError = errorNumber(e);
    o->noteError(nError);
    if (o->ePhase == Phase::Connecting)
      HandleEvent(nHandle, EV_CONNECT, nError);
    else if (o->lHandshaking)
      HandleEvent(nHandle, EV_ENCRYPTED, nError);
    else if (o->ePhase == Phase::Connected && s->state() == QAbstractSocket::UnconnectedState)
      HandleEvent(nHandle, EV_CLOSE, nError);
  });
}

TSocket::~TSocket() {
  End();
  if (oSock) {
    if (QCoreApplication::instance())
      oSock->deleteLater();
    else
      delete oSock.data();
  }
}

const std::vector<TSocket*>& TSocket::Registry() {
  return aSockets;
}

void TSocket::noteError(int nError) {
  nLastError = nError;
  cLastError = oSock ? fromQ(oSock->errorString()) : "";
  if (!cSslErrors.empty() && cLastError.find(cSslErrors) == std::string::npos) {
    cLastError = cLastError.empty() ? cSslErrors : cLastError + " (" + cSslErrors + ")";
  }
  if (oSock && oSock->error() == QAbstractSocket::SslHandshakeFailedError)
    cLastError = "TLS handshake failed: " + cLastError;
}

void TSocket::setupTls(const std::string& cPeerName) {
  oSock->setSslConfiguration(tlsConfiguration());
  oSock->setPeerVerifyName(toQ(cPeerName));
  cSslErrors.clear();
}

int TSocket::Connect(const std::string& cIP, int nPortArg, bool lTls, const std::string& cPeerName) {
  if (Ended() || !oSock) return -1;
  const int nTo = nPortArg > 0 ? nPortArg : nPort;
  ePhase = Phase::Connecting;
  lImplicitTls = lTls;
  const QHostAddress oAddr(toQ(cIP));
  if (oAddr.isNull()) {
    // Reported like any other failed connection, from the event loop.
    const int nHandle = nSocket;
    nLastError = EHOSTUNREACH;
    cLastError = "Not a network address: " + cIP;
    QTimer::singleShot(0, oSock, [nHandle]() { HandleEvent(nHandle, EV_CONNECT, EHOSTUNREACH); });
    return 0;
  }
  if (lTls) {
    setupTls(cPeerName.empty() ? cIP : cPeerName);
    oSock->connectToHostEncrypted(toQ(cIP), static_cast<quint16>(nTo), toQ(cPeerName.empty() ? cIP : cPeerName));
  } else {
    oSock->connectToHost(oAddr, static_cast<quint16>(nTo));
  }
  return 0;
}

void TSocket::StartTls(const std::string& cPeerName) {
  if (Ended() || !oSock) return;
  setupTls(cPeerName);
  lHandshaking = true;
  oSock->startClientEncryption();
}

bool TSocket::IsEncrypted() const {
  return oSock && oSock->isEncrypted();
}

int64_t TSocket::pendingBytes() const {
  if (!oSock) return 0;
  return oSock->bytesToWrite() + oSock->encryptedBytesToWrite();
}

void TSocket::waitForDrain() {
  QEventLoop oLoop;
  oDrainLoop = &oLoop;
  auto check = [this, &oLoop]() {
    if (Ended() || !oSock || oSock->state() != QAbstractSocket::ConnectedState || pendingBytes() <= kHighWater / 2)
      oLoop.quit();
  };
  QSslSocket* s = oSock;
  QList<QMetaObject::Connection> aConns;
  aConns << QObject::connect(s, &QSslSocket::bytesWritten, &oLoop, check);
  aConns << QObject::connect(s, &QSslSocket::encryptedBytesWritten, &oLoop, check);
  aConns << QObject::connect(s, &QSslSocket::disconnected, &oLoop, check);
  aConns << QObject::connect(s, &QSslSocket::errorOccurred, &oLoop, check);
  // A safety net in case a signal fired before we listened.
  QTimer oPoll;
  QObject::connect(&oPoll, &QTimer::timeout, &oLoop, check);
  oPoll.start(100);
  if (!(Ended() || oSock->state() != QAbstractSocket::ConnectedState || pendingBytes() <= kHighWater / 2)) oLoop.exec();
  for (const auto& c : aConns) QObject::disconnect(c);
  oDrainLoop = nullptr;
}

void TSocket::writePieces(const std::string& cData) {
  int64_t nDone = 0;
  const int64_t nLen = static_cast<int64_t>(cData.size());
  while (nDone < nLen) {
    if (Ended() || !oSock || oSock->state() != QAbstractSocket::ConnectedState) return;  // the rest is dropped
    const int64_t nPieceLen = std::min(kPiece, nLen - nDone);
    const qint64 nTaken = oSock->write(cData.data() + nDone, nPieceLen);
    if (nTaken < 0) {
      noteError(errorNumber(oSock->error()));
      if (debugging())
        logLine(cLogFile, {"Sent:", -1, "Len:", nLen, "Buffer Len:", aBuffer.size(), "Error:", nLastError});
      return;
    }
    nDone += nTaken;
    // QSslSocket encrypts only when the event loop next runs, all that has gathered at once, through
    // buffers as large as that amount; hundreds of KiB allocated and freed for every turn cost more
    // than the encryption. While a stream goes out, each piece is encrypted and handed to the
    // system here. Not for commands: encrypting also reads, and a reply may then be delivered while
    // the session is still between a command and its new state.
    if (lStreaming && oSock->isEncrypted()) oSock->flush();
    if (Ended() || !oSock) return;
    if (pendingBytes() > kHighWater) {
      if (debugging()) logLine(cLogFile, {"Sent:", nDone, "Len:", nLen, "Buffer Len:", aBuffer.size(), "Error:", 0});
      waitForDrain();
    }
  }
}

int64_t TSocket::SendData(const std::string& cData) {
  const auto nLen = static_cast<int64_t>(cData.size());
  if (lSending) {
    // An event handler sends while a send of this socket waits further down the stack: queue it
    // behind, so its bytes never land inside the data being sent.
    aBuffer.push_back(cData);
    return nLen;
  }
  lSending = true;
  writePieces(cData);
  while (!aBuffer.empty() && !Ended() && oSock && oSock->state() == QAbstractSocket::ConnectedState) {
    std::string cNext = std::move(aBuffer.front());
    aBuffer.erase(aBuffer.begin());
    writePieces(cNext);
  }
  lSending = false;
  return nLen;
}

void TSocket::SendFile(const std::string& cFile, int nBlock) {
  if (cFile.empty() || nBlock <= 0) return;
  auto oFile = std::make_unique<QFile>(toQ(cFile));
  if (!oFile->open(QIODevice::ReadOnly)) return;
  hFile = std::move(oFile);
  while (SendChunk(nBlock) == nBlock) {
  }
}

int64_t TSocket::SendChunk(int nBlock) {
  if (!hFile) return 0;
  std::string cBlock(static_cast<size_t>(nBlock), '\0');
  const qint64 nRead = std::max<qint64>(0, hFile->read(cBlock.data(), nBlock));
  cBlock.resize(static_cast<size_t>(nRead));
  if (nRead < nBlock) hFile.reset();
  SendData(cBlock);
  if (Ended()) {
    hFile.reset();
    return 0;
  }
  return nRead;
}

int64_t TSocket::BytesAvailable() const {
  return oSock && !Ended() ? oSock->bytesAvailable() : 0;
}

std::string TSocket::GetData() {
  if (Ended() || !oSock) return "";
  const QByteArray a = oSock->read(8192);
  std::string cData(a.constData(), static_cast<size_t>(a.size()));
  if (debugging() && !cData.empty()) logLine(cLogFile, {cData});
  return cData;
}

void TSocket::End() {
  if (nSocket == 0) return;
  aSockets.erase(std::remove(aSockets.begin(), aSockets.end(), this), aSockets.end());
  nSocket = 0;
  ePhase = Phase::Closed;
  lHandshaking = false;
  if (oSock) {
    oSock->disconnect();  // no more signals reach us (our own connections only)
    oSock->abort();
  }
  // A SendData of this socket waiting further down the stack gives up.
  if (oDrainLoop) oDrainLoop->quit();
  hFile.reset();
}

void TSocket::HandleEvent(int nSocket, int nEvent, int nError) {
  TSocket* o = findSocket(nSocket);
  if (!o) return;
  const char* cItem = nullptr;
  switch (nEvent) {
    case EV_ACCEPT:
      cItem = "Accept";
      break;
    case EV_READ:
      cItem = "Read";
      break;
    case EV_WRITE:
      cItem = "Write";
      break;
    case EV_CLOSE:
      cItem = "Close";
      break;
    case EV_CONNECT:
      cItem = "Connect";
      break;
    case EV_OOB:
      cItem = "OOB";
      break;
    case EV_ENCRYPTED:
      cItem = "Encrypted";
      break;
    default:
      break;
  }
  if (o->debugging()) {
    if (cItem)
      logLine(o->cLogFile, {cItem, "Socket handle:" + padLeft(std::to_string(nSocket), 10)});
    else
      logLine(o->cLogFile, {"nOperation not recognized", padLeft(std::to_string(nEvent), 10)});
  }
  switch (nEvent) {
    case EV_ACCEPT:
      o->OnAccept();
      break;
    case EV_READ:
      o->OnRead();
      break;
    case EV_WRITE:
      o->OnWrite();
      break;
    case EV_CLOSE:
      o->OnClose();
      break;
    case EV_CONNECT:
      o->OnConnect(nError);
      break;
    case EV_OOB:
      o->OnOOB();
      break;
    case EV_ENCRYPTED:
      o->OnEncrypted(nError);
      break;
    default:
      break;
  }
}

void TSocket::OnRead() {
  if (bRead) bRead(*this);
}
void TSocket::OnWrite() {
  if (bWrite) bWrite(*this);
}
void TSocket::OnAccept() {
  if (bAccept) bAccept(*this);
}
void TSocket::OnOOB() {
  if (bOOB) bOOB(*this);
}
void TSocket::OnClose() {
  ePhase = Phase::Closed;
  if (bClose) bClose(*this);
}
void TSocket::OnConnect(int nError) {
  ePhase = nError == 0 ? Phase::Connected : Phase::Closed;
  if (bConnect) bConnect(*this, nError);
}
void TSocket::OnEncrypted(int nError) {
  lHandshaking = false;
  if (bEncrypted) bEncrypted(*this, nError);
}

}  // namespace pw::mail

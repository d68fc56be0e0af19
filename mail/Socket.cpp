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

std::vector<Socket*> sockets;  // the registry: every live socket, in order of creation
int nextHandle = 1;

Socket* findSocket(int socket) {
  for (Socket* o : sockets)
    if (o->m_socket == socket) return o;
  return nullptr;
}

std::string padLeft(const std::string& c, size_t width) {
  return c.size() >= width ? c : std::string(width - c.size(), ' ') + c;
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
std::string storeFingerprint(const std::vector<std::string>& sources) {
  std::string print;
  auto note = [&print](const std::string& path) {
    struct stat stat {};
    print += path;
    if (::stat(path.c_str(), &stat) != 0) {
      print += "|-\n";
      return;
    }
    print += "|" + std::to_string(stat.st_dev) + ":" + std::to_string(stat.st_ino) + "|" +
             std::to_string(stat.st_size) + "|" + std::to_string(stat.st_mtim.tv_sec) + "." +
             std::to_string(stat.st_mtim.tv_nsec) + "|" + std::to_string(stat.st_ctim.tv_sec) + "." +
             std::to_string(stat.st_ctim.tv_nsec) + "\n";
  };
  for (const std::string& source : sources) {
    note(source);
    std::error_code err;
    if (!std::filesystem::is_directory(source, err)) continue;
    std::vector<std::string> entries;
    for (std::filesystem::directory_iterator it(source, err), endIt; !err && it != endIt; it.increment(err))
      entries.push_back(it->path().string());
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) note(entry);
  }
  return print;
}

// The files Qt's system read takes (*.pem and *.crt in the system folders), by the path they lead to.
std::set<std::string> systemStoreFiles() {
  std::set<std::string> m;
  for (const char* dir : kSystemCaDirs) {
    std::error_code err;
    for (std::filesystem::directory_iterator it(dir, err), endIt; !err && it != endIt; it.increment(err)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".pem") && !name.ends_with(".crt")) continue;
      std::error_code errReal;
      const std::filesystem::path real = std::filesystem::canonical(it->path(), errReal);
      if (!errReal) m.insert(real.string());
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
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  const QByteArray file = qgetenv("SSL_CERT_FILE");
  const QByteArray dirs = qgetenv("SSL_CERT_DIR");
  if (!file.isEmpty() || !dirs.isEmpty()) {
    std::vector<std::string> sources(std::begin(kSystemCaDirs), std::end(kSystemCaDirs));
    if (!file.isEmpty()) sources.push_back(file.toStdString());
    for (const QByteArray& dir : dirs.split(':'))
      if (!dir.isEmpty()) sources.push_back(dir.toStdString());
    const std::string print = storeFingerprint(sources);

    static std::mutex cacheLock;
    static std::string cachedPrint;
    static QList<QSslCertificate> cachedCa;
    std::lock_guard<std::mutex> guard(cacheLock);
    if (print != cachedPrint) {
      const std::set<std::string> read = systemStoreFiles();
      QList<QSslCertificate> ca = QSslConfiguration::systemCaCertificates();
      // One file of the variables: read unless the system read took it.
      const auto addFile = [&](const std::filesystem::path& path) {
        std::error_code err;
        const std::filesystem::path real = std::filesystem::canonical(path, err);
        if (!err && read.count(real.string())) return;
        ca += QSslCertificate::fromPath(QString::fromLocal8Bit(path.string()), QSsl::Pem);
      };
      if (!file.isEmpty()) addFile(file.toStdString());
      for (const QByteArray& dir : dirs.split(':')) {
        if (dir.isEmpty()) continue;
        std::error_code err;
        for (std::filesystem::directory_iterator it(dir.toStdString(), err), endIt; !err && it != endIt;
             it.increment(err))
          if (it->path().filename().string().front() != '.' && it->is_regular_file()) addFile(it->path());
      }
      QSet<QSslCertificate> seen;
      cachedCa.clear();
      for (const QSslCertificate& o : ca)
        if (!o.isNull() && !seen.contains(o)) {
          seen.insert(o);
          cachedCa.append(o);
        }
      cachedPrint = print;
    }
    conf.setCaCertificates(cachedCa);
  }
  conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
  conf.setProtocol(QSsl::SecureProtocols);
  return conf;
}

}  // namespace

void logLine(const std::string& file, std::initializer_list<LogItem> items) {
  if (file.empty()) return;
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (!f) return;
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%m/%d/%Y %H:%M:%S", &tm);
  std::string line = std::string(stamp) + ": ";
  for (const LogItem& o : items) line += o.text + "\t";
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

namespace {

// getaddrinfo: every address of host as text, in the system's order; empty when it does not resolve.
std::vector<std::string> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* o = list; o; o = o->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (o->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(o->ai_addr)->sin_addr, buf, sizeof buf))
      addresses.emplace_back(buf);
    else if (o->ai_family == AF_INET6 &&
             inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(o->ai_addr)->sin6_addr, buf, sizeof buf))
      addresses.emplace_back(buf);
  }
  freeaddrinfo(list);
  return addresses;
}

}  // namespace

namespace {

// The first address to connect to: IPv4 first, else the first IPv6 one; "0.0.0.0" when none.
std::string firstAddress(const std::vector<std::string>& addresses) {
  for (const std::string& c : addresses)
    if (c.find(':') == std::string::npos) return c;
  return addresses.empty() ? "0.0.0.0" : addresses.front();
}

// One lookup. The answer may come from any thread (the resolver's own, or a test's hook); it is
// posted to receiver, a QObject of the event loop's thread, and only while the lookup still
// stands: cancelling clears receiver under the lock, so nothing is posted after it, and an answer
// posted just before is dropped by the onAnswer check on the event loop's side.
struct Lookup {
  std::mutex lock;
  QObject* receiver = nullptr;
  std::function<void(const std::string&)> onAnswer;  // touched on the event loop's thread only

  // On the event loop's thread: forget the receiver (deleted once its events have run) and the answer.
  void close() {
    QObject* o = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      std::swap(o, receiver);
    }
    if (o) o->deleteLater();
    onAnswer = nullptr;
  }
};

}  // namespace

std::function<void()> resolveHostAsync(const std::string& host, std::function<void(const std::string& ip)> onAnswer) {
  auto lookup = std::make_shared<Lookup>();
  lookup->receiver = new QObject();
  lookup->onAnswer = std::move(onAnswer);
  auto onAddresses = [lookup](std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> guard(lookup->lock);
    if (!lookup->receiver) return;  // cancelled
    QMetaObject::invokeMethod(
        lookup->receiver,
        [lookup, cIP = firstAddress(addresses)]() {
          if (!lookup->onAnswer) return;  // cancelled after the answer was posted
          auto onThen = std::move(lookup->onAnswer);
          lookup->close();
          onThen(cIP);
        },
        Qt::QueuedConnection);
  };
  const std::string name = pw::text::trim(host);
  if (resolveHook) {
    resolveHook(name, onAddresses);
  } else {
    // getaddrinfo has no time-out of its own and cannot be interrupted: it runs in a detached
    // thread, which the caller's time-out simply stops listening to.
    try {
      std::thread([name, onAddresses]() { onAddresses(systemResolve(name)); }).detach();
    } catch (const std::system_error&) {
      onAddresses({});  // no thread to spare: reported as a name that does not resolve
    }
  }
  return [lookup]() { lookup->close(); };
}

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// ---- Socket ----

Socket::Socket(int portArg) : m_port(portArg) {
  m_socket = nextHandle++;
  m_sock = new QSslSocket();
  m_sock->setReadBufferSize(kReadBuffer);
  sockets.push_back(this);

  // Every signal goes through HandleEvent by handle, so nothing reaches a socket after End.
  const int handle = m_socket;
  QSslSocket* s = m_sock;
  QObject::connect(s, &QSslSocket::connected, s, [s, handle]() {
    // SMTP is one short command and its reply after another: without this, a command written in
    // two pieces (a TLS record, say) waits for the peer's delayed acknowledgement, about 40 ms.
    s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Socket* o = findSocket(handle);
    if (o && !o->m_implicitTls) handleEvent(handle, EV_CONNECT, 0);
  });
  QObject::connect(s, &QSslSocket::encrypted, s, [handle]() {
    Socket* o = findSocket(handle);
    if (!o) return;
    handleEvent(handle, o->m_implicitTls && o->m_phase == Phase::Connecting ? EV_CONNECT : EV_ENCRYPTED, 0);
  });
  QObject::connect(s, &QSslSocket::readyRead, s, [handle]() { handleEvent(handle, EV_READ, 0); });
  QObject::connect(s, &QSslSocket::bytesWritten, s, [handle](qint64) {
    Socket* o = findSocket(handle);
    if (o && o->m_onWrite) handleEvent(handle, EV_WRITE, 0);
  });
  QObject::connect(s, &QSslSocket::disconnected, s, [handle]() {
    Socket* o = findSocket(handle);
    if (o && o->m_phase == Phase::Connected) handleEvent(handle, EV_CLOSE, 0);
  });
  QObject::connect(s, &QSslSocket::sslErrors, s, [handle](const QList<QSslError>& errors) {
    Socket* o = findSocket(handle);
    if (!o) return;
    for (const QSslError& e : errors) {
      if (!o->m_sslErrors.empty()) o->m_sslErrors += "; ";
      o->m_sslErrors += fromQ(e.errorString());
    }
  });
  QObject::connect(s, &QSslSocket::errorOccurred, s, [handle, s](QAbstractSocket::SocketError e) {
    Socket* o = findSocket(handle);
    if (!o) return;
    const int error = errorNumber(e);
    o->noteError(error);
    if (o->m_phase == Phase::Connecting)
      handleEvent(handle, EV_CONNECT, error);
    else if (o->m_handshaking)
      handleEvent(handle, EV_ENCRYPTED, error);
    else if (o->m_phase == Phase::Connected && s->state() == QAbstractSocket::UnconnectedState)
      handleEvent(handle, EV_CLOSE, error);
  });
}

Socket::~Socket() {
  end();
  if (m_sock) {
    if (QCoreApplication::instance())
      m_sock->deleteLater();
    else
      delete m_sock.data();
  }
}

const std::vector<Socket*>& Socket::registry() {
  return sockets;
}

void Socket::noteError(int error) {
  m_lastErrorCode = error;
  m_lastError = m_sock ? fromQ(m_sock->errorString()) : "";
  if (!m_sslErrors.empty() && m_lastError.find(m_sslErrors) == std::string::npos) {
    m_lastError = m_lastError.empty() ? m_sslErrors : m_lastError + " (" + m_sslErrors + ")";
  }
  if (m_sock && m_sock->error() == QAbstractSocket::SslHandshakeFailedError)
    m_lastError = "TLS handshake failed: " + m_lastError;
}

void Socket::setupTls(const std::string& peerName) {
  m_sock->setSslConfiguration(tlsConfiguration());
  m_sock->setPeerVerifyName(toQ(peerName));
  m_sslErrors.clear();
}

int Socket::connect(const std::string& ip, int portArg, bool tls, const std::string& peerName) {
  if (ended() || !m_sock) return -1;
  const int to = portArg > 0 ? portArg : m_port;
  m_phase = Phase::Connecting;
  m_implicitTls = tls;
  const QHostAddress addr(toQ(ip));
  if (addr.isNull()) {
    // Reported like any other failed connection, from the event loop.
    const int handle = m_socket;
    m_lastErrorCode = EHOSTUNREACH;
    m_lastError = "Not a network address: " + ip;
    QTimer::singleShot(0, m_sock, [handle]() { handleEvent(handle, EV_CONNECT, EHOSTUNREACH); });
    return 0;
  }
  if (tls) {
    setupTls(peerName.empty() ? ip : peerName);
    m_sock->connectToHostEncrypted(toQ(ip), static_cast<quint16>(to), toQ(peerName.empty() ? ip : peerName));
  } else {
    m_sock->connectToHost(addr, static_cast<quint16>(to));
  }
  return 0;
}

void Socket::startTls(const std::string& peerName) {
  if (ended() || !m_sock) return;
  setupTls(peerName);
  m_handshaking = true;
  m_sock->startClientEncryption();
}

bool Socket::isEncrypted() const {
  return m_sock && m_sock->isEncrypted();
}

int64_t Socket::pendingBytes() const {
  if (!m_sock) return 0;
  return m_sock->bytesToWrite() + m_sock->encryptedBytesToWrite();
}

void Socket::waitForDrain() {
  QEventLoop loop;
  m_drainLoop = &loop;
  auto check = [this, &loop]() {
    if (ended() || !m_sock || m_sock->state() != QAbstractSocket::ConnectedState || pendingBytes() <= kHighWater / 2)
      loop.quit();
  };
  QSslSocket* s = m_sock;
  QList<QMetaObject::Connection> conns;
  conns << QObject::connect(s, &QSslSocket::bytesWritten, &loop, check);
  conns << QObject::connect(s, &QSslSocket::encryptedBytesWritten, &loop, check);
  conns << QObject::connect(s, &QSslSocket::disconnected, &loop, check);
  conns << QObject::connect(s, &QSslSocket::errorOccurred, &loop, check);
  // A safety net in case a signal fired before we listened.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, check);
  poll.start(100);
  if (!(ended() || m_sock->state() != QAbstractSocket::ConnectedState || pendingBytes() <= kHighWater / 2)) loop.exec();
  for (const auto& c : conns) QObject::disconnect(c);
  m_drainLoop = nullptr;
}

void Socket::writePieces(const std::string& data) {
  int64_t done = 0;
  const int64_t len = static_cast<int64_t>(data.size());
  while (done < len) {
    if (ended() || !m_sock || m_sock->state() != QAbstractSocket::ConnectedState) return;  // the rest is dropped
    const int64_t pieceLen = std::min(kPiece, len - done);
    const qint64 taken = m_sock->write(data.data() + done, pieceLen);
    if (taken < 0) {
      noteError(errorNumber(m_sock->error()));
      if (debugging())
        logLine(m_logFile, {"Sent:", -1, "Len:", len, "Buffer Len:", m_buffer.size(), "Error:", m_lastErrorCode});
      return;
    }
    done += taken;
    // QSslSocket encrypts only when the event loop next runs, all that has gathered at once, through
    // buffers as large as that amount; hundreds of KiB allocated and freed for every turn cost more
    // than the encryption. While a stream goes out, each piece is encrypted and handed to the
    // system here. Not for commands: encrypting also reads, and a reply may then be delivered while
    // the session is still between a command and its new state.
    if (m_streaming && m_sock->isEncrypted()) m_sock->flush();
    if (ended() || !m_sock) return;
    if (pendingBytes() > kHighWater) {
      if (debugging()) logLine(m_logFile, {"Sent:", done, "Len:", len, "Buffer Len:", m_buffer.size(), "Error:", 0});
      waitForDrain();
    }
  }
}

int64_t Socket::sendData(const std::string& data) {
  const auto len = static_cast<int64_t>(data.size());
  if (m_sending) {
    // An event handler sends while a send of this socket waits further down the stack: queue it
    // behind, so its bytes never land inside the data being sent.
    m_buffer.push_back(data);
    return len;
  }
  m_sending = true;
  writePieces(data);
  while (!m_buffer.empty() && !ended() && m_sock && m_sock->state() == QAbstractSocket::ConnectedState) {
    std::string next = std::move(m_buffer.front());
    m_buffer.erase(m_buffer.begin());
    writePieces(next);
  }
  m_sending = false;
  return len;
}

void Socket::sendFile(const std::string& file, int block) {
  if (file.empty() || block <= 0) return;
  auto openFile = std::make_unique<QFile>(toQ(file));
  if (!openFile->open(QIODevice::ReadOnly)) return;
  m_file = std::move(openFile);
  while (sendChunk(block) == block) {
  }
}

int64_t Socket::sendChunk(int block) {
  if (!m_file) return 0;
  std::string buffer(static_cast<size_t>(block), '\0');
  const qint64 read = std::max<qint64>(0, m_file->read(buffer.data(), block));
  buffer.resize(static_cast<size_t>(read));
  if (read < block) m_file.reset();
  sendData(buffer);
  if (ended()) {
    m_file.reset();
    return 0;
  }
  return read;
}

int64_t Socket::bytesAvailable() const {
  return m_sock && !ended() ? m_sock->bytesAvailable() : 0;
}

std::string Socket::getData() {
  if (ended() || !m_sock) return "";
  const QByteArray a = m_sock->read(8192);
  std::string data(a.constData(), static_cast<size_t>(a.size()));
  if (debugging() && !data.empty()) logLine(m_logFile, {data});
  return data;
}

void Socket::end() {
  if (m_socket == 0) return;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), this), sockets.end());
  m_socket = 0;
  m_phase = Phase::Closed;
  m_handshaking = false;
  if (m_sock) {
    m_sock->disconnect();  // no more signals reach us (our own connections only)
    m_sock->abort();
  }
  // A SendData of this socket waiting further down the stack gives up.
  if (m_drainLoop) m_drainLoop->quit();
  m_file.reset();
}

void Socket::handleEvent(int socket, int event, int error) {
  Socket* o = findSocket(socket);
  if (!o) return;
  const char* item = nullptr;
  switch (event) {
    case EV_ACCEPT:
      item = "Accept";
      break;
    case EV_READ:
      item = "Read";
      break;
    case EV_WRITE:
      item = "Write";
      break;
    case EV_CLOSE:
      item = "Close";
      break;
    case EV_CONNECT:
      item = "Connect";
      break;
    case EV_OOB:
      item = "OOB";
      break;
    case EV_ENCRYPTED:
      item = "Encrypted";
      break;
    default:
      break;
  }
  if (o->debugging()) {
    if (item)
      logLine(o->m_logFile, {item, "Socket handle:" + padLeft(std::to_string(socket), 10)});
    else
      logLine(o->m_logFile, {"nOperation not recognized", padLeft(std::to_string(event), 10)});
  }
  switch (event) {
    case EV_ACCEPT:
      o->onAccept();
      break;
    case EV_READ:
      o->onRead();
      break;
    case EV_WRITE:
      o->onWrite();
      break;
    case EV_CLOSE:
      o->onClose();
      break;
    case EV_CONNECT:
      o->onConnect(error);
      break;
    case EV_OOB:
      o->onOOB();
      break;
    case EV_ENCRYPTED:
      o->onEncrypted(error);
      break;
    default:
      break;
  }
}

void Socket::onRead() {
  if (m_onRead) m_onRead(*this);
}
void Socket::onWrite() {
  if (m_onWrite) m_onWrite(*this);
}
void Socket::onAccept() {
  if (m_onAccept) m_onAccept(*this);
}
void Socket::onOOB() {
  if (m_onOOB) m_onOOB(*this);
}
void Socket::onClose() {
  m_phase = Phase::Closed;
  if (m_onClose) m_onClose(*this);
}
void Socket::onConnect(int error) {
  m_phase = error == 0 ? Phase::Connected : Phase::Closed;
  if (m_onConnect) m_onConnect(*this, error);
}
void Socket::onEncrypted(int error) {
  m_handshaking = false;
  if (m_onEncrypted) m_onEncrypted(*this, error);
}

}  // namespace pw::mail

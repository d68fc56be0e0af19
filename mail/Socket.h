#pragma once
// Socket: the program's TCP client socket (plain or TLS), event driven. The Qt event loop of the
// GUI thread delivers its events; each event reaches the socket through the class-wide registry, so
// a late event for a socket that has already ended is dropped. SendData keeps the bytes of one
// socket in order even when an event handler sends while a send is still running, and keeps memory
// bounded while a large file goes out by letting events run until the socket drains.

#include <QPointer>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QEventLoop;
class QFile;
class QSslSocket;

namespace pw::mail {

// One item of a log line: text as it is, a number in its shortest decimal form, a flag as ".T."/".F.".
struct LogItem {
  LogItem(const char* c) : text(c) {}
  LogItem(std::string c) : text(std::move(c)) {}
  LogItem(std::string_view c) : text(c) {}
  LogItem(int n) : text(std::to_string(n)) {}
  LogItem(long n) : text(std::to_string(n)) {}
  LogItem(long long n) : text(std::to_string(n)) {}
  LogItem(unsigned long n) : text(std::to_string(n)) {}
  LogItem(unsigned long long n) : text(std::to_string(n)) {}
  LogItem(bool l) : text(l ? ".T." : ".F.") {}
  std::string text;
};

// Appends one line to file: "MM/DD/YYYY HH:MM:SS: " + every item followed by a tab + CR LF.
// The file is created when missing; when it cannot be opened the line is dropped without notice.
void logLine(const std::string& file, std::initializer_list<LogItem> items);

// Looks host (trimmed) up without ever making the event loop wait: onAnswer is called later, from
// the event loop, with its first address as text (IPv4 before IPv6), or "0.0.0.0" when the name does
// not resolve. Returns the lookup's cancel function; once it has run, onAnswer is never called. A
// lookup the system leaves hanging holds a thread of its own, never the event loop, and is never
// waited for (not even when the program ends). Needs a QCoreApplication.
std::function<void()> resolveHostAsync(const std::string& host, std::function<void(const std::string& ip)> onAnswer);
// Our own host name.
std::string localHostName();

// ---- test seams: installed by tests only, empty in the program ----
// The name lookup behind resolveHostAsync, called on the event loop's thread with host trimmed. It
// hands the addresses as text (none: the name does not resolve) to onAddresses at once, later or never,
// from any thread. Lets a test make a name resolve, fail or hang without DNS. While empty, the
// system's getaddrinfo answers in a thread of its own.
inline std::function<void(const std::string& host, std::function<void(std::vector<std::string> addresses)> onAddresses)>
    resolveHook;

class Socket {
 public:
  // Event codes as the callbacks and the debug log know them.
  enum : int {
    EV_READ = 1,
    EV_WRITE = 2,
    EV_OOB = 4,
    EV_ACCEPT = 8,
    EV_CONNECT = 16,
    EV_CLOSE = 32,
    EV_ENCRYPTED = 64
  };

  // New. nPort is the default remote port of Connect; it is never bound as the local port (a fixed
  // source port collides as soon as two sessions run at once).
  explicit Socket(int port = 0);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int m_socket = -1;  // handle in the registry; 0 after End
  int m_port = 0;
  bool m_sending = false;  // a SendData loop of this socket is running further down the stack
  // Set by the owner while it sends a long stream (a message's content) during which it leaves
  // what arrives unread: over TLS each piece is then encrypted and handed to the system at once.
  bool m_streaming = false;
  bool m_debug = false;
  std::string m_logFile;
  std::vector<std::string> m_buffer;  // data handed to SendData while a send was running, oldest first

  std::function<void(Socket&)> m_onRead, m_onWrite, m_onClose, m_onAccept, m_onOOB;
  std::function<void(Socket&, int error)> m_onConnect;    // 0 when connected (and encrypted, for TLS)
  std::function<void(Socket&, int error)> m_onEncrypted;  // end of a StartTls handshake, 0 when done

  // The error of the last failed operation: Qt's socket error code (0 none) and a readable text.
  int m_lastErrorCode = 0;
  std::string m_lastError;

  // Starts connecting to the address ip (dotted IPv4 or IPv6 text) on nPort (0: the socket's
  // nPort). With tls the connection is TLS from its first byte and the connect event comes after a
  // verified handshake; peerName is the name the server's certificate must carry (ip when empty).
  // Returns 0; the outcome arrives as the connect event.
  int connect(const std::string& ip, int port = 0, bool tls = false, const std::string& peerName = "");
  // Upgrades a connected plain socket to TLS (STARTTLS); the outcome arrives as the encrypted event.
  void startTls(const std::string& peerName);
  bool isEncrypted() const;

  // Sends data completely and in order (see Socket.cpp). Returns the length of data.
  int64_t sendData(const std::string& data);
  // Sends the contents of file in blocks of block bytes; nothing when it cannot be opened.
  void sendFile(const std::string& file, int block = 30000);
  // Reads and sends the next block of the open file; returns the count read (0 when none is open).
  int64_t sendChunk(int block = 30000);
  // What has arrived, at most 8192 bytes per call; "" when nothing is there.
  std::string getData();
  int64_t bytesAvailable() const;
  // Closes the socket and removes it from the registry. Safe to call from any of its own events
  // and while a SendData of this socket waits further down the stack (that send then gives up).
  void end();
  bool ended() const { return m_socket == 0; }

  // Entry point of every socket event: finds the socket by handle in the registry and calls its
  // event method; an unknown handle is ignored.
  static void handleEvent(int socket, int event, int error);
  static const std::vector<Socket*>& registry();

  void onRead();
  void onWrite();
  void onClose();
  void onAccept();
  void onOOB();
  void onConnect(int error);
  void onEncrypted(int error);

  // Unsent bytes above which SendData lets events run until the socket drains.
  static constexpr int64_t kHighWater = 256 * 1024;
  // Received bytes the socket holds for its owner at most: a peer that sends while nobody reads (a
  // server talking while the message goes out) is held back by TCP, not by our memory.
  static constexpr int64_t kReadBuffer = 64 * 1024;

 private:
  bool debugging() const { return m_debug && !m_logFile.empty(); }
  // Hands data to the Qt socket in pieces (encrypted at once while streaming over TLS), letting
  // events run while too much is unsent. Not a write(2) loop: the Qt socket does the writing.
  void writePieces(const std::string& data);
  int64_t pendingBytes() const;
  void waitForDrain();
  void setupTls(const std::string& peerName);
  void noteError(int error);

  enum class Phase { Idle, Connecting, Connected, Closed };
  QPointer<QSslSocket> m_sock;
  std::unique_ptr<QFile> m_file;
  QEventLoop* m_drainLoop = nullptr;
  Phase m_phase = Phase::Idle;
  bool m_implicitTls = false;
  bool m_handshaking = false;  // a StartTls handshake is running
  std::string m_sslErrors;     // verification errors of the running handshake
};

}  // namespace pw::mail

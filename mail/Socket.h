#pragma once
// TSocket: the program's TCP client socket (plain or TLS), event driven. The Qt event loop of the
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
  LogItem(const char* c) : cText(c) {}
  LogItem(std::string c) : cText(std::move(c)) {}
  LogItem(std::string_view c) : cText(c) {}
  LogItem(int n) : cText(std::to_string(n)) {}
  LogItem(long n) : cText(std::to_string(n)) {}
  LogItem(long long n) : cText(std::to_string(n)) {}
  LogItem(unsigned long n) : cText(std::to_string(n)) {}
  LogItem(unsigned long long n) : cText(std::to_string(n)) {}
  LogItem(bool l) : cText(l ? ".T." : ".F.") {}
  std::string cText;
};

// Appends one line to cFile: "MM/DD/YYYY HH:MM:SS: " + every item followed by a tab + CR LF.
// The file is created when missing; when it cannot be opened the line is dropped without notice.
void logLine(const std::string& cFile, std::initializer_list<LogItem> aItems);

// Looks cHost (trimmed) up without ever making the event loop wait: bAnswer is called later, from
// the event loop, with its first address as text (IPv4 before IPv6), or "0.0.0.0" when the name does
// not resolve. Returns the lookup's cancel function; once it has run, bAnswer is never called. A
// lookup the system leaves hanging holds a thread of its own, never the event loop, and is never
// waited for (not even when the program ends). Needs a QCoreApplication.
std::function<void()> resolveHostAsync(const std::string& cHost, std::function<void(const std::string& cIP)> bAnswer);
// Our own host name.
std::string localHostName();

// ---- test seams: installed by tests only, empty in the program ----
// The name lookup behind resolveHostAsync, called on the event loop's thread with cHost trimmed. It
// hands the addresses as text (none: the name does not resolve) to bAddresses at once, later or never,
// from any thread. Lets a test make a name resolve, fail or hang without DNS. While empty, the
// system's getaddrinfo answers in a thread of its own.
inline std::function<void(const std::string& cHost,
                          std::function<void(std::vector<std::string> aAddresses)> bAddresses)>
    bResolve;

class TSocket {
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
  explicit TSocket(int nPort = 0);
  ~TSocket();
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  int nSocket = -1;  // handle in the registry; 0 after End
  int nPort = 0;
  bool lSending = false;  // a SendData loop of this socket is running further down the stack
  // Set by the owner while it sends a long stream (a message's content) during which it leaves
  // what arrives unread: over TLS each piece is then encrypted and handed to the system at once.
  bool lStreaming = false;
  bool lDebug = false;
  std::string cLogFile;
  std::vector<std::string> aBuffer;  // data handed to SendData while a send was running, oldest first

  std::function<void(TSocket&)> bRead, bWrite, bClose, bAccept, bOOB;
  std::function<void(TSocket&, int nError)> bConnect;    // 0 when connected (and encrypted, for TLS)
  std::function<void(TSocket&, int nError)> bEncrypted;  // end of a StartTls handshake, 0 when done

  // The error of the last failed operation: Qt's socket error code (0 none) and a readable text.
  int nLastError = 0;
  std::string cLastError;

  // Starts connecting to the address cIP (dotted IPv4 or IPv6 text) on nPort (0: the socket's
  // nPort). With lTls the connection is TLS from its first byte and the connect event comes after a
  // verified handshake; cPeerName is the name the server's certificate must carry (cIP when empty).
  // Returns 0; the outcome arrives as the connect event.
  int Connect(const std::string& cIP, int nPort = 0, bool lTls = false, const std::string& cPeerName = "");
  // Upgrades a connected plain socket to TLS (STARTTLS); the outcome arrives as the encrypted event.
  void StartTls(const std::string& cPeerName);
  bool IsEncrypted() const;

  // Sends cData completely and in order (see Socket.cpp). Returns the length of cData.
  int64_t SendData(const std::string& cData);
  // Sends the contents of cFile in blocks of nBlock bytes; nothing when it cannot be opened.
  void SendFile(const std::string& cFile, int nBlock = 30000);
  // Reads and sends the next block of the open file; returns the count read (0 when none is open).
  int64_t SendChunk(int nBlock = 30000);
  // What has arrived, at most 8192 bytes per call; "" when nothing is there.
  std::string GetData();
  int64_t BytesAvailable() const;
  // Closes the socket and removes it from the registry. Safe to call from any of its own events
  // and while a SendData of this socket waits further down the stack (that send then gives up).
  void End();
  bool Ended() const { return nSocket == 0; }

  // Entry point of every socket event: finds the socket by handle in the registry and calls its
  // event method; an unknown handle is ignored.
  static void HandleEvent(int nSocket, int nEvent, int nError);
  static const std::vector<TSocket*>& Registry();

  void OnRead();
  void OnWrite();
  void OnClose();
  void OnAccept();
  void OnOOB();
  void OnConnect(int nError);
  void OnEncrypted(int nError);

  // Unsent bytes above which SendData lets events run until the socket drains.
  static constexpr int64_t kHighWater = 256 * 1024;
  // Received bytes the socket holds for its owner at most: a peer that sends while nobody reads (a
  // server talking while the message goes out) is held back by TCP, not by our memory.
  static constexpr int64_t kReadBuffer = 64 * 1024;

 private:
  bool debugging() const { return lDebug && !cLogFile.empty(); }
  // Hands cData to the Qt socket in pieces (encrypted at once while streaming over TLS), letting
  // events run while too much is unsent. Not a write(2) loop: the Qt socket does the writing.
  void writePieces(const std::string& cData);
  int64_t pendingBytes() const;
  void waitForDrain();
  void setupTls(const std::string& cPeerName);
  void noteError(int nError);

  enum class Phase { Idle, Connecting, Connected, Closed };
  QPointer<QSslSocket> oSock;
  std::unique_ptr<QFile> hFile;
  QEventLoop* oDrainLoop = nullptr;
  Phase ePhase = Phase::Idle;
  bool lImplicitTls = false;
  bool lHandshaking = false;  // a StartTls handshake is running
  std::string cSslErrors;     // verification errors of the running handshake
};

}  // namespace pw::mail

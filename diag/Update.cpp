#include "diag/Update.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Codec.h"
#include "config/Ini.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Desktop.h"
#include "base/File.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Socket.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace pw::diag {

using text::fromQ;
using text::toQ;

namespace {

constexpr char kOptions[] = "Options";
constexpr char kMarker[] = "[POSTWARDEN]";
// The update file is a few lines of text; anything far larger is not one.
constexpr qint64 kMaxUpdateFile = 1 << 20;
constexpr qint64 kMaxSignature = 4096;
// Ed25519 signs the whole message at once, so a download is read back whole to be verified.
constexpr qint64 kMaxDownload = 512LL << 20;

// Remote settings carry a serial ("SERIAL:<whole number>" line); the last one applied is kept in
// [Options] under this key, which remote settings themselves may not write.
constexpr std::string_view kSerialWord = "SERIAL:";
constexpr char kSerialKey[] = "UpdSerial";

std::optional<unsigned long long> serialOf(std::string_view text) {
  const std::string c = text::trim(std::string(text));
  unsigned long long n = 0;
  const auto [pEnd, eErr] = std::from_chars(c.data(), c.data() + c.size(), n);
  if (c.empty() || eErr != std::errc() || pEnd != c.data() + c.size()) return std::nullopt;
  return n;
}

// ---- the check log and the user's view of failures ----

void log(const std::string& logPath, const std::string& item) {
  mail::logLine(logPath, {item});
}

// A refusal or failure the user (or support) must be able to find even without the check log.
void warn(const std::string& logPath, const std::string& item) {
  log(logPath, item);
  journal::warning("update: " + item);
}

void retrievalFailed(bool automatic, const std::string& logPath, const std::string& why) {
  log(logPath, "Error retrieving update info file.");
  warn(logPath, "- " + why);
  if (!automatic)
    prompt::warning(config::msg(config::Msg::UpdateInfoError) + "\n" + config::msg(config::Msg::CheckConnection),
                    config::msg(config::Msg::Error));
}

// ---- single [Options] keys, read and written directly in the file ----

std::string readOption(const char* key) {
  const config::IniFile ini(config::mainIniPath());
  return ini.peek(kOptions, key).value_or("");
}

void writeOption(const std::string& section, const std::string& key, const std::string& value) {
  config::IniFile ini(config::mainIniPath());
  ini.writeString(section, key, value);
  std::string error;
  if (!ini.save(&error)) journal::error("update: " + error);
}

void deleteOption(const char* key) {
  config::IniFile ini(config::mainIniPath());
  if (!ini.peek(kOptions, key)) return;
  ini.deleteKey(kOptions, key);
  ini.save();
}

// ---- the network ----

bool isLoopbackHost(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress addr(host);
  return !addr.isNull() && addr.isLoopback();
}

QNetworkAccessManager& manager() {
  static QNetworkAccessManager* manager = new QNetworkAccessManager(QCoreApplication::instance());
  return *manager;
}

// The system store plus the files OpenSSL programs take from SSL_CERT_FILE and SSL_CERT_DIR. A
// list of our own turns off Qt's lookup in the system folders, so the system store goes in too.
// Parsing the store is slow, so it is done once per run: a check is short and rare.
QSslConfiguration tlsConfiguration() {
  static const QSslConfiguration cached = [] {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const QByteArray file = qgetenv("SSL_CERT_FILE");
    const QByteArray dirs = qgetenv("SSL_CERT_DIR");
    if (!file.isEmpty() || !dirs.isEmpty()) {
      QList<QSslCertificate> ca = QSslConfiguration::systemCaCertificates();
      if (!file.isEmpty()) ca += QSslCertificate::fromPath(QString::fromLocal8Bit(file), QSsl::Pem);
      for (const QByteArray& dir : dirs.split(':'))
        if (!dir.isEmpty())
          ca += QSslCertificate::fromPath(QString::fromLocal8Bit(dir) + QStringLiteral("/*"), QSsl::Pem,
                                          QSslCertificate::PatternSyntax::Wildcard);
      conf.setCaCertificates(ca);
    }
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return conf;
  }();
  return cached;
}

struct FetchResult {
  bool ok = false;
  QByteArray body;
  std::string error;
  long long announced = -1;  // Content-Length, -1 when the server sent none
  long long received = 0;
};

// GETs url. The body is collected (at most max bytes), or handed to onChunk piece by piece when
// given (false from it aborts). onDone runs once, from the event loop. Redirects are followed only
// to addresses that pass allowedAddress.
void fetch(const QUrl& url, qint64 max, std::function<bool(const QByteArray&)> onChunk,
           std::function<void(const FetchResult&)> onDone) {
  if (!allowedAddress(url)) {
    FetchResult o;
    o.error = "refused address " + fromQ(url.toDisplayString()) + " (only https, or http to this computer)";
    QTimer::singleShot(0, &manager(), [onDone, o] { onDone(o); });
    return;
  }
  QNetworkRequest request(url);
  request.setSslConfiguration(tlsConfiguration());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  request.setTransferTimeout(60000);
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("TWebClient/2008.09.03"));
  // The announced length must be the length of the file, not of a compressed transfer.
  request.setRawHeader("Accept-Encoding", "identity");
  QNetworkReply* reply = manager().get(request);
  auto state = std::make_shared<FetchResult>();
  auto onTake = [reply, state, max, onChunk] {
    if (!state->error.empty()) return;
    const QByteArray c = reply->readAll();
    state->received += c.size();
    if (state->received > max) {
      state->error = "larger than " + std::to_string(max) + " bytes";
      reply->abort();
    } else if (onChunk) {
      if (!onChunk(c)) {
        state->error = "the file could not be written";
        reply->abort();
      }
    } else {
      state->body += c;
    }
  };
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, state](const QUrl& to) {
    if (allowedAddress(to)) {
      emit reply->redirectAllowed();
    } else {
      state->error = "redirected to a refused address " + fromQ(to.toDisplayString());
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, onTake);
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, state, onTake, onDone] {
    onTake();
    if (state->error.empty() && reply->error() != QNetworkReply::NoError) state->error = fromQ(reply->errorString());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (state->error.empty() && status != 200) state->error = "HTTP status " + std::to_string(status);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) state->announced = length.toLongLong();
    state->ok = state->error.empty();
    reply->deleteLater();
    onDone(*state);
  });
}

// ---- files of a download ----

// Creates path afresh for writing: whatever had the name goes (a link is removed, never
// followed), and the new file is made exclusively, so nobody can slip a link in between.
int createFresh(const std::string& path, mode_t mode) {
  ::unlink(path.c_str());
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Reads a regular file whole without following a link; false when it is anything else or larger
// than max.
bool readNoFollow(const std::string& path, qint64 max, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max;
  bytes.clear();
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == bytes.size();
  }
  ::close(fd);
  return ok;
}

// Reads what fd holds from its start, at most max + 1 bytes (so that a file larger than max
// shows as such); false on a read error.
bool readDescriptor(int fd, qint64 max, std::string& bytes) {
  bytes.clear();
  char buf[65536];
  off_t at = 0;
  while (static_cast<qint64>(bytes.size()) <= max) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return true;
}

// Splits an EXE entry after the URL: parameters | show mode | question | size |. The size is the
// program's length in bytes as the signed update file states it; an update file written before
// it had the field leaves it empty (0), and the download then takes the length it received.
struct ExeEntry {
  std::string params;
  int show = 1;
  std::string question;
  long long size = 0;
};
ExeEntry splitEntry(const std::string& entry) {
  const std::vector<std::string> a = text::split(entry, '|');
  ExeEntry o;
  o.params = a[0];
  if (a.size() > 1 && !text::isBlank(a[1])) o.show = static_cast<int>(std::clamp(text::toNumber(a[1]), 0.0, 99.0));
  if (a.size() > 2) o.question = a[2];
  if (a.size() > 3) {
    const std::string c = text::trim(a[3]);
    long long n = 0;
    const auto [pEnd, eErr] = std::from_chars(c.data(), c.data() + c.size(), n);
    if (eErr == std::errc() && pEnd == c.data() + c.size() && n > 0 && n <= kMaxDownload) o.size = n;
  }
  return o;
}

// The entry as AutoExec keeps it, with the size the download was checked against.
std::string entryText(const ExeEntry& o) {
  return o.params + "|" + std::to_string(o.show) + "|" + o.question + "|" +
         (o.size > 0 ? std::to_string(o.size) : std::string()) + "|";
}

// A folder of ours that group and others can neither write nor (for the download folder) enter:
// "" when it is one, otherwise why not.
std::string privateFolderProblem(const std::string& dir, mode_t forbidden) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return dir + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != ::geteuid()) return dir + " belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & forbidden) != 0 && ::chmod(dir.c_str(), (st.st_mode & 0777) & ~forbidden) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return dir + " has mode " + mode + " and cannot be narrowed: " + std::strerror(errno);
  }
  return "";
}

// Starts the program fd holds, detached (its own session, never a child the program waits for),
// with the parameters as separate arguments: exactly the file that was verified, whatever has its
// name by now. False with why.
bool startDescriptor(int fd, const std::string& path, const std::vector<std::string>& args, std::string& why) {
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& c : all) argv.push_back(c.data());
  argv.push_back(nullptr);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return false;
  }
  // Between fork and exec only calls that are safe there. The grandchild reports a failed exec
  // through the pipe; a successful one closes it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    ::setsid();
    const pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 127 : 0);
    // A copy without close-on-exec: a script's interpreter reads the program through it.
    const int exec = ::dup(fd);
    ::fexecve(exec, argv.data(), environ);
    const int err = errno;
    [[maybe_unused]] const ssize_t n = ::write(pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipe[1]);
  if (pid < 0) {
    why = std::strerror(errno);
    ::close(pipe[0]);
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t read;
  while ((read = ::read(pipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipe[0]);
  if (read == static_cast<ssize_t>(sizeof err)) {
    why = std::strerror(err);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "it could not be started in a process of its own";
    return false;
  }
  return true;
}

// ---- one reply ----

// The command of a section body and its argument text: the first line and the rest; a body
// without a line break is all argument, with an empty command.
std::pair<std::string, std::string> commandOf(const std::string& body) {
  size_t breakPos = 0;
  const size_t pos = findLineBreak(body, breakPos);
  if (pos == 0) return {"", body};
  return {body.substr(0, pos - 1), body.substr(pos - 1 + breakPos)};
}

// Whether a reply asks for something only the maker may ask: remote settings.
bool needsSignature(const std::string& reply, bool automatic) {
  const auto section =
      findSection(reply, versionWord(app::version), text::trim(config::msg(config::Msg::LanguageCode)));
  return section && text::startsWith(commandOf(section->body).first, "INI") &&
         shouldActOn(section->name, automatic, replaceLineBreaks(section->body, "|"));
}

// The notice question: the scan waits while it is open.
void askNotice(const std::string& text, const std::string& title, const std::string& piped) {
  QTimer* timer = app::timer;
  const bool wasRunning = timer && timer->isActive();
  if (wasRunning) timer->stop();
  const bool yes = prompt::question(text, title);
  rememberNotice(yes ? "" : piped);
  if (wasRunning && app::timer == timer && !app::ending) timer->start();
}

// Steps 2-9 of processing a reply.
bool actOnReply(const std::string& reply, bool automatic, const std::string& logPath, const UpdateTrust& trust) {
  const std::string word = versionWord(app::version);
  log(logPath, "[" + word + "]");
  if (reply.find('\0') != std::string::npos) {
    retrievalFailed(automatic, logPath, "the reply is binary data, not an update information file");
    return false;
  }
  const auto section = findSection(reply, word, text::trim(config::msg(config::Msg::LanguageCode)));
  if (!section) {
    retrievalFailed(automatic, logPath,
                    reply.find(kMarker) == std::string::npos ? "the reply has no [POSTWARDEN] marker"
                                                             : "the reply has no section for [" + word + "] or [OLD]");
    return false;
  }
  // A found section ends the automatic checks of this run, acted on or not.
  if (automatic) config::updateTick = -1;
  const std::string piped = replaceLineBreaks(section->body, "|");
  if (!shouldActOn(section->name, automatic, piped)) {
    log(logPath, section->name + " - Don't check anymore");
    return false;
  }
  const auto [cCommand, cArg] = commandOf(section->body);
  log(logPath, cArg);

  if (text::startsWith(cCommand, "LATEST")) {
    if (!automatic) prompt::information(cArg, config::msg(config::Msg::Information));
    rememberNotice("");
    return false;
  }
  if (text::startsWith(cCommand, "URL")) {
    size_t breakPos = 0;
    const size_t pos = findLineBreak(cArg, breakPos);
    const std::string addr = text::trim(pos ? cArg.substr(0, pos - 1) : cArg);
    const QUrl url(toQ(addr));
    // Only a web page: another scheme (file:, a desktop launcher) could make the opener run things.
    if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
      warn(logPath, "- Refused: not a web address: " + addr);
      return false;
    }
    auto onOnClose = [piped] {
      const bool yes =
          prompt::question(config::msg(config::Msg::ShowAtNextCheck), config::msg(config::Msg::SelectAnOption));
      rememberNotice(yes ? "" : piped);
    };
    desktop::desktop().navigate(addr + updateQuery(app::version), "", onOnClose);
    return false;
  }
  if (text::startsWith(cCommand, "INI")) {
    if (!trust.isSigned) {
      warn(logPath, "- Remote settings refused: " + trust.why);
      if (!automatic)
        prompt::warning(config::msg(config::Msg::UpdateInfoNotSigned) + "\n" + trust.why,
                        config::msg(config::Msg::Alert));
      return false;
    }
    return applyRemoteSettings(cArg, trust, logPath);
  }
  askNotice(cArg + "\n" + config::msg(config::Msg::ShowAtNextCheck), config::msg(config::Msg::Information), piped);
  return false;
}

// ---- one check: at most two requests sharing pending ----

struct Check : std::enable_shared_from_this<Check> {
  bool automatic = false;
  QUrl url;
  std::string logPath;
  bool pending = true;
  int started = 0;
  int open = 0;
  bool retryDecided = false;
  std::string lastError;

  void attempt() {
    ++started;
    ++open;
    auto self = shared_from_this();
    fetch(url, kMaxUpdateFile, {}, [self](const FetchResult& o) { self->finished(o); });
  }

  void retryTimer() {
    retryDecided = true;
    if (pending && started == 1) {
      log(logPath, "- First check failed or delayed: Retry a second time");
      attempt();
    }
    giveUpIfDone();
  }

  void giveUpIfDone() {
    if (!pending || open > 0 || !retryDecided) return;
    pending = false;
    retrievalFailed(automatic, logPath, lastError.empty() ? "no reply" : lastError);
  }

  void finished(const FetchResult& o) {
    --open;
    if (!o.ok) {
      lastError = fromQ(url.toDisplayString(QUrl::RemoveQuery)) + ": " + o.error;
      warn(logPath, "- " + lastError);
      giveUpIfDone();
      return;
    }
    if (!pending) {
      log(logPath, "- Second Check Discarded: First one completed");
      return;
    }
    pending = false;
    const std::string reply = o.body.toStdString();
    if (!needsSignature(reply, automatic)) return act(reply, {});
    if (text::isBlank(config::updateKey)) return act(reply, {false, "no publisher key (UpdateKey) is set"});
    auto self = shared_from_this();
    const QUrl sig = signatureUrl(url);
    fetch(sig, kMaxSignature, {}, [self, reply, sig](const FetchResult& r) {
      UpdateTrust trust;
      if (!r.ok)
        trust.why = "signature " + fromQ(sig.toDisplayString(QUrl::RemoveQuery)) + ": " + r.error;
      else
        trust.isSigned = verifyEd25519(reply, r.body.toStdString(), config::updateKey, &trust.why);
      self->act(reply, trust);
    });
  }

  void act(const std::string& reply, const UpdateTrust& trust) {
    if (actOnReply(reply, automatic, logPath, trust)) app::requestQuit();
  }
};

}  // namespace

// ---- public functions ----

size_t findLineBreak(std::string_view text, size_t& breakLen) {
  const size_t n = text.find_first_of("\r\n");
  if (n == std::string_view::npos) {
    breakLen = 0;
    return 0;
  }
  breakLen = (text[n] == '\r' && n + 1 < text.size() && text[n + 1] == '\n') ? 2 : 1;
  return n + 1;
}

std::string replaceLineBreaks(std::string_view text, std::string_view sep) {
  std::string c;
  while (true) {
    size_t breakPos = 0;
    const size_t pos = findLineBreak(text, breakPos);
    if (pos == 0) break;
    c.append(text.substr(0, pos - 1));
    c.append(sep);
    text.remove_prefix(pos - 1 + breakPos);
  }
  c.append(text);
  return c;
}

std::string updateQuery(const std::string& version) {
  const auto yn = [](bool l) { return l ? std::string("Y") : std::string("N"); };
  // Remote desktop client and terminal services are one fact here: a remote session. Windows
  // 95/98/Me and Vista/7/8 are never the system.
  return "?" + config::toHex(version, true) + "&" + text::trim(config::msg(config::Msg::LanguageCode)) + "&" +
         config::toHex(sys::computerName(), true) + "&" + config::toHex(sys::userName(), true) + "&" +
         yn(sys::isRemoteSession()) + "&" + yn(sys::isRemoteSession()) + "&N&N&" + yn(sys::is64BitSystem());
}

bool networkUp() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool up = false;
  for (ifaddrs* p = list; p && !up; p = p->ifa_next)
    up = p->ifa_addr && (p->ifa_addr->sa_family == AF_INET || p->ifa_addr->sa_family == AF_INET6) &&
         (p->ifa_flags & IFF_UP) && !(p->ifa_flags & IFF_LOOPBACK);
  ::freeifaddrs(list);
  return up;
}

std::string versionWord(const std::string& version) {
  const std::string c = text::trim(version);
  return c.substr(0, c.find(' '));
}

std::optional<UpdateSection> findSection(std::string_view reply, std::string_view word, std::string_view lang) {
  const size_t mark = reply.find(kMarker);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view c = reply.substr(mark);
  const std::string versionHead = "[" + std::string(word) + "]";
  for (const std::string& head :
       {versionHead + std::string(lang), versionHead, "[OLD]" + std::string(lang), std::string("[OLD]")}) {
    const size_t at = c.find(head);
    if (at == std::string_view::npos) continue;
    UpdateSection o;
    o.name = head.substr(1, head.find(']') - 1);
    size_t breakPos = 0;
    const size_t eol = findLineBreak(c.substr(at), breakPos);
    if (eol == 0) return o;  // the header is the last line: empty body
    const size_t start = at + eol - 1 + breakPos;
    const size_t next = c.find('[', start);
    // Without a later "[" the body is empty: a reply always ends with a further bracketed line.
    if (next != std::string_view::npos) o.body = std::string(c.substr(start, next - start));
    return o;
  }
  return std::nullopt;
}

std::string standardUpdateUrl() {
  std::string c = text::trim(config::webSite);
  if (c.empty()) return "";
  if (c.find("://") == std::string::npos) c = "https://" + c;
  while (!c.empty() && c.back() == '/') c.pop_back();
  return c + "/updates/postwarden.txt" + updateQuery(app::version);
}

bool allowedAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (url.scheme() == QLatin1String("https")) return true;
  return url.scheme() == QLatin1String("http") && isLoopbackHost(url.host());
}

QUrl signatureUrl(const QUrl& url) {
  QUrl o(url);
  o.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::StrictMode);
  return o;
}

std::string downloadFileName(const std::string& url) {
  const QUrl qurl(toQ(text::trim(url)));
  if (!qurl.isValid()) return "";
  const QString path = qurl.path(QUrl::FullyEncoded);
  const QByteArray last = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
  const std::string c = QByteArray::fromPercentEncoding(last).toStdString();
  if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos)
    return "";
  return c;
}

bool verifyEd25519(std::string_view data, std::string_view sig, const std::string& key, std::string* why) {
  const auto fail = [why](const char* c) {
    if (why) *why = c;
    return false;
  };
  const std::string keyText = text::trim(key);
  if (keyText.empty()) return fail("no publisher key (UpdateKey) is set");
  const auto keyBytes =
      QByteArray::fromBase64Encoding(QByteArray::fromStdString(keyText), QByteArray::AbortOnBase64DecodingErrors);
  if (!keyBytes) return fail("UpdateKey is not base64 text");
  const QByteArray& rawKey = *keyBytes;
  EVP_PKEY* evpKey = nullptr;
  if (rawKey.size() == 32) {
    evpKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(rawKey.constData()), 32);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(rawKey.constData());
    evpKey = d2i_PUBKEY(nullptr, &p, rawKey.size());
    if (evpKey && EVP_PKEY_get_id(evpKey) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(evpKey);
      evpKey = nullptr;
    }
  }
  if (!evpKey) return fail("UpdateKey is not an Ed25519 public key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyGuard(evpKey, EVP_PKEY_free);

  QByteArray rawSig = QByteArray::fromStdString(std::string(sig));
  if (rawSig.size() != 64) {
    const auto decoded = QByteArray::fromBase64Encoding(rawSig.simplified().replace(' ', QByteArray()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    rawSig = decoded ? *decoded : QByteArray();
  }
  if (rawSig.size() != 64) return fail("the signature is not a 64-byte Ed25519 signature");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, evpKey) != 1)
    return fail("the signature could not be checked");
  const int n = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(rawSig.constData()), 64,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  if (n != 1) return fail("the signature does not verify with UpdateKey");
  if (why) why->clear();
  return true;
}

bool shouldActOn(const std::string& section, bool automatic, const std::string& body) {
  if (!automatic) return true;
  return section != readOption("UpdChecked") && body != readOption("UpdLastMsg");
}

void rememberNotice(const std::string& text) {
  writeOption(kOptions, "UpdLastMsg", text);
}

bool handleUpdateReply(const std::string& reply, bool automatic, const std::string& logPath, bool& pending,
                       const UpdateTrust& trust) {
  if (!pending) {
    log(logPath, "- Second Check Discarded: First one completed");
    return false;
  }
  pending = false;
  return actOnReply(reply, automatic, logPath, trust);
}

bool applyRemoteSettings(const std::string& lines, const UpdateTrust& trust, const std::string& logPath) {
  if (!trust.isSigned) {
    warn(logPath, "- Remote settings refused: " + trust.why);
    return false;
  }
  std::vector<std::string> lineList;
  for (std::string_view c = lines; !c.empty();) {
    size_t breakPos = 0;
    const size_t pos = findLineBreak(c, breakPos);
    lineList.emplace_back(pos ? c.substr(0, pos - 1) : c);
    c = pos ? c.substr(pos - 1 + breakPos) : std::string_view();
  }
  // A signed update file stays signed for ever: without a serial newer than the last one applied,
  // an old one sent again would apply its settings again (or an older one undo newer ones).
  std::optional<unsigned long long> serial;
  for (const std::string& line : lineList)
    if (text::startsWith(line, kSerialWord) && !serial) serial = serialOf(line.substr(kSerialWord.size()));
  if (!serial) {
    warn(logPath, std::string("- Remote settings refused: no ") + std::string(kSerialWord) +
                      " line with a whole number (an update file without one cannot be told from an old one sent "
                      "again)");
    return false;
  }
  const unsigned long long last = serialOf(readOption(kSerialKey)).value_or(0);
  if (*serial <= last) {
    warn(logPath, "- Remote settings " + std::to_string(*serial) + " not applied: " + std::to_string(last) +
                      " was applied already");
    return false;
  }
  // Recorded first: a setting that ends the program, or a crash, must not apply them twice.
  writeOption(kOptions, kSerialKey, std::to_string(*serial));
  log(logPath, "- Remote settings " + std::to_string(*serial));
  bool end = false;
  for (const std::string& line : lineList) {
    if (text::isBlank(line) || text::startsWith(line, kSerialWord)) continue;
    if (text::startsWith(line, "END")) {
      end = true;
    } else if (text::startsWith(line, "MESSAGE:")) {
      prompt::information(line.substr(8), config::msg(config::Msg::Information));
    } else if (text::startsWith(line, "EXE:")) {
      downloadInstaller(line.substr(4), logPath);
    } else {
      const size_t bar1 = line.find('|');
      const size_t bar2 = bar1 == std::string::npos ? bar1 : line.find('|', bar1 + 1);
      const std::string section = text::trim(line.substr(0, bar1));
      const std::string key =
          bar2 == std::string::npos ? std::string() : text::trim(line.substr(bar1 + 1, bar2 - bar1 - 1));
      if (section.empty() || key.empty()) {
        warn(logPath, "- Remote setting line ignored: " + line);
        continue;
      }
      if (!remoteSettingAllowed(section, key)) {
        warn(logPath, "- Remote setting refused: " + section + "|" + key + " is not one remote settings may change");
        continue;
      }
      writeOption(section, key, line.substr(bar2 + 1));
    }
  }
  return end;
}

bool remoteSettingAllowed(const std::string& section, const std::string& key) {
  // Pacing and retry settings only: nothing that names a server, a key, a recipient, a folder, a
  // file, a program or the mail method, and nothing that weakens the connection's protection.
  static constexpr const char* kAllowed[] = {"Timer",       "DelayMsg",   "DelayStartup", "AutoUpdate",
                                             "MaxSessions", "RetryHours", "RetryMinutes", "UpdChecked"};
  if (!text::equalsNoCase(text::trim(section), kOptions)) return false;
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](const char* c) { return text::equalsNoCase(text::trim(key), c); });
}

void downloadInstaller(const std::string& entry, const std::string& logPath) {
  const size_t bar = entry.find('|');
  const std::string url = text::trim(entry.substr(0, bar));
  const std::string rest = (bar == std::string::npos ? std::string() : entry.substr(bar + 1)) + "|";
  const std::string name = downloadFileName(url);
  const QUrl qurl(toQ(url));
  if (name.empty()) return warn(logPath, "- Download refused: no usable file name in " + url);
  if (!allowedAddress(qurl)) return warn(logPath, "- Download refused: not an https address: " + url);
  if (text::isBlank(config::updateKey))
    return warn(logPath, "- Download refused: no publisher key (UpdateKey) is set, so it could never be started");

  std::string why;
  const std::string dir = downloadFolder(&why);
  if (dir.empty()) return warn(logPath, "- Download refused: " + why);
  const std::string target = dir + name;
  const int fd = createFresh(target, 0700);
  if (fd < 0) return warn(logPath, "- Download refused: cannot create " + target);
  // The signed update file may state the size: nothing longer is taken, and the download must
  // have exactly that length.
  const long long signedValue = splitEntry(rest).size;
  fetch(
      qurl, signedValue > 0 ? signedValue : kMaxDownload,
      [fd](const QByteArray& c) { return file::writeAll(fd, std::string_view(c.data(), c.size())); },
      [fd, target, rest, url, qurl, logPath, signedValue](const FetchResult& o) {
        const bool closed = ::close(fd) == 0;
        if (!o.ok || !closed) {
          ::unlink(target.c_str());
          return warn(logPath, "- Download failed: " + url + ": " + (o.ok ? "the file could not be written" : o.error));
        }
        const long long length = signedValue > 0 ? signedValue : o.announced >= 0 ? o.announced : o.received;
        fetch(signatureUrl(qurl), kMaxSignature, {}, [target, rest, length, logPath](const FetchResult& r) {
          if (!r.ok) warn(logPath, "- Download signature: " + r.error);
          const int sig = createFresh(target + ".sig", 0600);
          if (sig >= 0) {
            if (r.ok) file::writeAll(sig, std::string_view(r.body.data(), r.body.size()));
            ::close(sig);
          }
          finishDownload(target, rest, length);
        });
      });
}

bool startPending(const config::PendingInstaller& o) {
  if (o.currentFolder) {
    const std::string full = o.exe.starts_with('/') ? o.exe : app::curDir + o.exe;
    const std::string ask = "The configuration file " + config::mainIniPath() +
                            " in the current folder asks to start this program:\n\n" + full +
                            "\n\nStart it only if you put it there. Start it?";
    if (!prompt::question(ask, "Postwarden - " + config::msg(config::Msg::Information))) {
      warn("", "- Pending program " + full + " named by the configuration in the current folder: not started");
      return false;
    }
  }
  return finishDownload(o.exe, o.rest);
}

std::string downloadFolder(std::string* why) {
  const std::string data = sys::userDataDir();
  const std::string dir = data + "Updates/";
  if (::mkdir(dir.c_str(), 0700) == 0) ::chmod(dir.c_str(), 0700);
  std::string c = privateFolderProblem(data.substr(0, data.size() - 1), 022);
  if (c.empty()) c = privateFolderProblem(dir.substr(0, dir.size() - 1), 077);
  if (why) *why = c.empty() ? "" : "the folder for downloads is not private: " + c;
  return c.empty() ? dir : "";
}

bool finishDownload(const std::string& file, const std::string& entry, long long length) {
  ExeEntry parsedEntry = splitEntry(entry);
  if (length < 0) length = parsedEntry.size;  // a pending program: the size it was checked against
  std::string dirWhy;
  const std::string dir = downloadFolder(&dirWhy);
  // Downloads land in the private download folder; a path elsewhere (an AutoExec typed by hand)
  // is refused but never deleted: it may be somebody's file.
  const bool ours = !dir.empty() && sys::folderOf(file) == dir;
  const auto discard = [&](const std::string& why) {
    if (ours) {
      ::unlink(file.c_str());
      ::unlink((file + ".sig").c_str());
    }
    deleteOption("AutoExec");
    warn("", "- Downloaded program refused" + std::string(ours ? " and deleted: " : ": ") + file + ": " + why);
    prompt::warning(config::msg(config::Msg::DownloadNotSigned) + "\n" + file + ": " + why,
                    config::msg(config::Msg::Alert));
    return false;
  };
  // Checked and started through one descriptor: whatever takes the name meanwhile is never run.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Gone: nothing to start, and the name must not start whatever takes it later.
    deleteOption("AutoExec");
    warn("", "- Pending program " + file + " is gone; AutoExec cleared");
    return false;
  }
  if (fd < 0) return discard(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  const std::unique_ptr<int, void (*)(int*)> close(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  if (!ours) return discard(dir.empty() ? dirWhy : "not in the folder for downloads " + dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return discard("not a regular file");
  if (st.st_uid != ::geteuid()) return discard("it belongs to user " + std::to_string(st.st_uid));
  if ((st.st_mode & 022) != 0) return discard("group or others may write to it");
  std::string data, sig;
  if (!readDescriptor(fd, kMaxDownload, data)) return discard("it cannot be read");
  if (length <= 0 || static_cast<long long>(data.size()) != length)
    return discard("its size differs from the announced length");
  if (!readNoFollow(file + ".sig", kMaxSignature, sig)) return discard("its signature file is missing");
  std::string why;
  if (!verifyEd25519(data, sig, config::updateKey, &why)) return discard(why);

  parsedEntry.size = length;
  if (!parsedEntry.question.empty() &&
      !prompt::question(parsedEntry.question, "Postwarden - " + config::msg(config::Msg::Information))) {
    writeOption(kOptions, "AutoExec", file + "|" + entryText(parsedEntry));
    return false;
  }
  if ((st.st_mode & 0700) != 0700) ::fchmod(fd, 0700);
  // Started directly, never through a shell: the parameters are separate arguments.
  std::vector<std::string> args;
  for (const QString& c : toQ(parsedEntry.params).split(QLatin1Char(' '), Qt::SkipEmptyParts)) args.push_back(fromQ(c));
  const bool started = startDescriptor(fd, file, args, why);
  deleteOption("AutoExec");
  if (!started) warn("", "- Downloaded program could not be started: " + file + ": " + why);
  return started;
}

void checkForUpdates(bool automatic, const std::string& url) {
  const bool standard = url.empty();
  const std::string logPath = config::logFile && standard ? sys::programLogPath() : "";
  const std::string addr = standard ? standardUpdateUrl() : url;
  if (addr.empty()) {
    // Update checks are off until WebSite names the maker's server.
    if (!automatic)
      prompt::information(config::msg(config::Msg::UpdateChecksOff), config::msg(config::Msg::Information));
    return;
  }
  const QUrl qurl(toQ(addr));
  if (automatic && !isLoopbackHost(qurl.host()) && !networkUp()) {
    log(logPath, "Disconnected from the internet");
    return;
  }
  log(logPath, "----- Start AutoUpdate Check -----");
  auto check = std::make_shared<Check>();
  check->automatic = automatic;
  check->url = qurl;
  check->logPath = logPath;
  check->attempt();
  QTimer::singleShot(1000, &manager(), [check] { check->retryTimer(); });
}

}  // namespace pw::diag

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

std::optional<unsigned long long> serialOf(std::string_view cText) {
  const std::string c = text::trim(std::string(cText));
  unsigned long long n = 0;
  const auto [pEnd, eErr] = std::from_chars(c.data(), c.data() + c.size(), n);
  if (c.empty() || eErr != std::errc() || pEnd != c.data() + c.size()) return std::nullopt;
  return n;
}

// ---- the check log and the user's view of failures ----

void log(const std::string& cLog, const std::string& cItem) {
  mail::logLine(cLog, {cItem});
}

// A refusal or failure the user (or support) must be able to find even without the check log.
void warn(const std::string& cLog, const std::string& cItem) {
  log(cLog, cItem);
  journal::warning("update: " + cItem);
}

void retrievalFailed(bool lAuto, const std::string& cLog, const std::string& cWhy) {
  log(cLog, "Error retrieving update info file.");
  warn(cLog, "- " + cWhy);
  if (!lAuto) prompt::MSGALERT(config::LOADMESS(29) + "\n" + config::LOADMESS(168), config::LOADMESS(9));
}

// ---- single [Options] keys, read and written directly in the file ----

std::string readOption(const char* cKey) {
  const config::TIniFile oIni(config::mainIniPath());
  return oIni.Peek(kOptions, cKey).value_or("");
}

void writeOption(const std::string& cSection, const std::string& cKey, const std::string& cValue) {
  config::TIniFile oIni(config::mainIniPath());
  oIni.WriteString(cSection, cKey, cValue);
  std::string cError;
  if (!oIni.Save(&cError)) journal::error("update: " + cError);
}

void deleteOption(const char* cKey) {
  config::TIniFile oIni(config::mainIniPath());
  if (!oIni.Peek(kOptions, cKey)) return;
  oIni.DeleteKey(kOptions, cKey);
  oIni.Save();
}

// ---- the network ----

bool isLoopbackHost(const QString& cHost) {
  if (cHost.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress oAddr(cHost);
  return !oAddr.isNull() && oAddr.isLoopback();
}

QNetworkAccessManager& manager() {
  static QNetworkAccessManager* oManager = new QNetworkAccessManager(QCoreApplication::instance());
  return *oManager;
}

// The system store plus the files OpenSSL programs take from SSL_CERT_FILE and SSL_CERT_DIR. A
// list of our own turns off Qt's lookup in the system folders, so the system store goes in too.
// Parsing the store is slow, so it is done once per run: a check is short and rare.
QSslConfiguration tlsConfiguration() {
  static const QSslConfiguration oCached = [] {
    QSslConfiguration oConf = QSslConfiguration::defaultConfiguration();
    const QByteArray cFile = qgetenv("SSL_CERT_FILE");
    const QByteArray cDirs = qgetenv("SSL_CERT_DIR");
    if (!cFile.isEmpty() || !cDirs.isEmpty()) {
      QList<QSslCertificate> aCa = QSslConfiguration::systemCaCertificates();
      if (!cFile.isEmpty()) aCa += QSslCertificate::fromPath(QString::fromLocal8Bit(cFile), QSsl::Pem);
      for (const QByteArray& cDir : cDirs.split(':'))
        if (!cDir.isEmpty())
          aCa += QSslCertificate::fromPath(QString::fromLocal8Bit(cDir) + QStringLiteral("/*"), QSsl::Pem,
                                           QSslCertificate::PatternSyntax::Wildcard);
      oConf.setCaCertificates(aCa);
    }
    oConf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return oConf;
  }();
  return oCached;
}

struct FetchResult {
  bool lOk = false;
  QByteArray cBody;
  std::string cError;
  long long nAnnounced = -1;  // Content-Length, -1 when the server sent none
  long long nReceived = 0;
};

// GETs oUrl. The body is collected (at most nMax bytes), or handed to bChunk piece by piece when
// given (false from it aborts). bDone runs once, from the event loop. Redirects are followed only
// to addresses that pass allowedAddress.
void fetch(const QUrl& oUrl, qint64 nMax, std::function<bool(const QByteArray&)> bChunk,
           std::function<void(const FetchResult&)> bDone) {
  if (!allowedAddress(oUrl)) {
    FetchResult o;
    o.cError = "refused address " + fromQ(oUrl.toDisplayString()) + " (only https, or http to this computer)";
    QTimer::singleShot(0, &manager(), [bDone, o] { bDone(o); });
    return;
  }
  QNetworkRequest oRequest(oUrl);
  oRequest.setSslConfiguration(tlsConfiguration());
  oRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  oRequest.setMaximumRedirectsAllowed(5);
  oRequest.setTransferTimeout(60000);
  oRequest.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("TWebClient/2008.09.03"));
  // The announced length must be the length of the file, not of a compressed transfer.
  oRequest.setRawHeader("Accept-Encoding", "identity");
  QNetworkReply* oReply = manager().get(oRequest);
  auto oState = std::make_shared<FetchResult>();
  auto bTake = [oReply, oState, nMax, bChunk] {
    if (!oState->cError.empty()) return;
    const QByteArray c = oReply->readAll();
    oState->nReceived += c.size();
    if (oState->nReceived > nMax) {
      oState->cError = "larger than " + std::to_string(nMax) + " bytes";
      oReply->abort();
    } else if (bChunk) {
      if (!bChunk(c)) {
        oState->cError = "the file could not be written";
        oReply->abort();
      }
    } else {
      oState->cBody += c;
    }
  };
  QObject::connect(oReply, &QNetworkReply::redirected, oReply, [oReply, oState](const QUrl& oTo) {
    if (allowedAddress(oTo)) {
      emit oReply->redirectAllowed();
    } else {
      oState->cError = "redirected to a refused address " + fromQ(oTo.toDisplayString());
      oReply->abort();
    }
  });
  QObject::connect(oReply, &QNetworkReply::readyRead, oReply, bTake);
  QObject::connect(oReply, &QNetworkReply::finished, oReply, [oReply, oState, bTake, bDone] {
    bTake();
    if (oState->cError.empty() && oReply->error() != QNetworkReply::NoError)
      oState->cError = fromQ(oReply->errorString());
    const int nStatus = oReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (oState->cError.empty() && nStatus != 200) oState->cError = "HTTP status " + std::to_string(nStatus);
    const QVariant oLength = oReply->header(QNetworkRequest::ContentLengthHeader);
    if (oLength.isValid()) oState->nAnnounced = oLength.toLongLong();
    oState->lOk = oState->cError.empty();
    oReply->deleteLater();
    bDone(*oState);
  });
}

// ---- files of a download ----

// Creates cPath afresh for writing: whatever had the name goes (a link is removed, never
// followed), and the new file is made exclusively, so nobody can slip a link in between.
int createFresh(const std::string& cPath, mode_t nMode) {
  ::unlink(cPath.c_str());
  return ::open(cPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, nMode);
}

// Reads a regular file whole without following a link; false when it is anything else or larger
// than nMax.
bool readNoFollow(const std::string& cPath, qint64 nMax, std::string& cBytes) {
  const int nFd = ::open(cPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (nFd < 0) return false;
  struct stat st {};
  bool lOk = ::fstat(nFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= nMax;
  cBytes.clear();
  if (lOk) {
    cBytes.resize(static_cast<size_t>(st.st_size));
    size_t nDone = 0;
    while (nDone < cBytes.size()) {
      const ssize_t n = ::read(nFd, cBytes.data() + nDone, cBytes.size() - nDone);
      if (n <= 0) break;
      nDone += static_cast<size_t>(n);
    }
    lOk = nDone == cBytes.size();
  }
  ::close(nFd);
  return lOk;
}

// Reads what nFd holds from its start, at most nMax + 1 bytes (so that a file larger than nMax
// shows as such); false on a read error.
bool readDescriptor(int nFd, qint64 nMax, std::string& cBytes) {
  cBytes.clear();
  char buf[65536];
  off_t nAt = 0;
  while (static_cast<qint64>(cBytes.size()) <= nMax) {
    const ssize_t n = ::pread(nFd, buf, sizeof buf, nAt);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    cBytes.append(buf, static_cast<size_t>(n));
    nAt += n;
  }
  return true;
}

// Splits an EXE spec after the URL: parameters | show mode | question | size |. The size is the
// program's length in bytes as the signed update file states it; an update file written before
// it had the field leaves it empty (0), and the download then takes the length it received.
struct ExeSpec {
  std::string cParams;
  int nShow = 1;
  std::string cQuestion;
  long long nSize = 0;
};
ExeSpec splitSpec(const std::string& cSpec) {
  const std::vector<std::string> a = text::split(cSpec, '|');
  ExeSpec o;
  o.cParams = a[0];
  if (a.size() > 1 && !text::isBlank(a[1])) o.nShow = static_cast<int>(std::clamp(text::VAL(a[1]), 0.0, 99.0));
  if (a.size() > 2) o.cQuestion = a[2];
  if (a.size() > 3) {
    const std::string c = text::trim(a[3]);
    long long n = 0;
    const auto [pEnd, eErr] = std::from_chars(c.data(), c.data() + c.size(), n);
    if (eErr == std::errc() && pEnd == c.data() + c.size() && n > 0 && n <= kMaxDownload) o.nSize = n;
  }
  return o;
}

// The spec as AutoExec keeps it, with the size the download was checked against.
std::string specText(const ExeSpec& o) {
  return o.cParams + "|" + std::to_string(o.nShow) + "|" + o.cQuestion + "|" +
         (o.nSize > 0 ? std::to_string(o.nSize) : std::string()) + "|";
}

// A folder of ours that group and others can neither write nor (for the download folder) enter:
// "" when it is one, otherwise why not.
std::string privateFolderProblem(const std::string& cDir, mode_t nForbidden) {
  struct stat st {};
  if (::lstat(cDir.c_str(), &st) != 0) return cDir + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return cDir + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return cDir + " is not a folder";
  if (st.st_uid != ::geteuid()) return cDir + " belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & nForbidden) != 0 && ::chmod(cDir.c_str(), (st.st_mode & 0777) & ~nForbidden) != 0) {
    char cMode[8];
    std::snprintf(cMode, sizeof cMode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return cDir + " has mode " + cMode + " and cannot be narrowed: " + std::strerror(errno);
  }
  return "";
}

// Starts the program nFd holds, detached (its own session, never a child the program waits for),
// with the parameters as separate arguments: exactly the file that was verified, whatever has its
// name by now. False with cWhy.
bool startDescriptor(int nFd, const std::string& cPath, const std::vector<std::string>& aArgs, std::string& cWhy) {
  std::vector<std::string> aAll{cPath};
  aAll.insert(aAll.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> aArgv;
  for (std::string& c : aAll) aArgv.push_back(c.data());
  aArgv.push_back(nullptr);
  int aPipe[2];
  if (::pipe2(aPipe, O_CLOEXEC) != 0) {
    cWhy = std::strerror(errno);
    return false;
  }
  // Between fork and exec only calls that are safe there. The grandchild reports a failed exec
  // through the pipe; a successful one closes it.
  const pid_t nPid = ::fork();
  if (nPid == 0) {
    ::close(aPipe[0]);
    ::setsid();
    const pid_t nGrand = ::fork();
    if (nGrand != 0) ::_exit(nGrand < 0 ? 127 : 0);
    // A copy without close-on-exec: a script's interpreter reads the program through it.
    const int nExec = ::dup(nFd);
    ::fexecve(nExec, aArgv.data(), environ);
    const int nErr = errno;
    [[maybe_unused]] const ssize_t n = ::write(aPipe[1], &nErr, sizeof nErr);
    ::_exit(127);
  }
  ::close(aPipe[1]);
  if (nPid < 0) {
    cWhy = std::strerror(errno);
    ::close(aPipe[0]);
    return false;
  }
  int nStatus = 0;
  while (::waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
  }
  int nErr = 0;
  ssize_t nRead;
  while ((nRead = ::read(aPipe[0], &nErr, sizeof nErr)) < 0 && errno == EINTR) {
  }
  ::close(aPipe[0]);
  if (nRead == static_cast<ssize_t>(sizeof nErr)) {
    cWhy = std::strerror(nErr);
    return false;
  }
  if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
    cWhy = "it could not be started in a process of its own";
    return false;
  }
  return true;
}

// ---- one reply ----

// The command of a section body and its argument text: the first line and the rest; a body
// without a line break is all argument, with an empty command.
std::pair<std::string, std::string> commandOf(const std::string& cBody) {
  size_t nBreak = 0;
  const size_t nPos = QVRATCRLF(cBody, nBreak);
  if (nPos == 0) return {"", cBody};
  return {cBody.substr(0, nPos - 1), cBody.substr(nPos - 1 + nBreak)};
}

// Whether a reply asks for something only the maker may ask: remote settings.
bool needsSignature(const std::string& cReply, bool lAuto) {
  const auto oSection = findSection(cReply, versionWord(app::cVersion), text::trim(config::LOADMESS(1)));
  return oSection && text::startsWith(commandOf(oSection->cBody).first, "INI") &&
         UPDATEGOON(oSection->cName, lAuto, QVRSTRCRLF(oSection->cBody, "|"));
}

// The notice question: the scan waits while it is open.
void askNotice(const std::string& cText, const std::string& cTitle, const std::string& cPiped) {
  QTimer* oTimer = app::oTimer;
  const bool lWasRunning = oTimer && oTimer->isActive();
  if (lWasRunning) oTimer->stop();
  const bool lYes = prompt::MSGYESNO(cText, cTitle);
  UPDATESTOP(lYes ? "" : cPiped);
  if (lWasRunning && app::oTimer == oTimer && !app::lEnding) oTimer->start();
}

// Steps 2-9 of processing a reply.
bool actOnReply(const std::string& cReply, bool lAuto, const std::string& cLog, const UpdateTrust& oTrust) {
  const std::string cWord = versionWord(app::cVersion);
  log(cLog, "[" + cWord + "]");
  if (cReply.find('\0') != std::string::npos) {
    retrievalFailed(lAuto, cLog, "the reply is binary data, not an update information file");
    return false;
  }
  const auto oSection = findSection(cReply, cWord, text::trim(config::LOADMESS(1)));
  if (!oSection) {
    retrievalFailed(lAuto, cLog,
                    cReply.find(kMarker) == std::string::npos
                        ? "the reply has no [POSTWARDEN] marker"
                        : "the reply has no section for [" + cWord + "] or [OLD]");
    return false;
  }
  // A found section ends the automatic checks of this run, acted on or not.
  if (lAuto) config::nUpdateTick = -1;
  const std::string cPiped = QVRSTRCRLF(oSection->cBody, "|");
  if (!UPDATEGOON(oSection->cName, lAuto, cPiped)) {
    log(cLog, oSection->cName + " - Don't check anymore");
    return false;
  }
  const auto [cCommand, cArg] = commandOf(oSection->cBody);
  log(cLog, cArg);

  if (text::startsWith(cCommand, "LATEST")) {
    if (!lAuto) prompt::MSGINFO(cArg, config::LOADMESS(11));
    UPDATESTOP("");
    return false;
  }
  if (text::startsWith(cCommand, "URL")) {
    size_t nBreak = 0;
    const size_t nPos = QVRATCRLF(cArg, nBreak);
    const std::string cAddr = text::trim(nPos ? cArg.substr(0, nPos - 1) : cArg);
    const QUrl oUrl(toQ(cAddr));
    // Only a web page: another scheme (file:, a desktop launcher) could make the opener run things.
    if (!oUrl.isValid() || (oUrl.scheme() != QLatin1String("https") && oUrl.scheme() != QLatin1String("http"))) {
      warn(cLog, "- Refused: not a web address: " + cAddr);
      return false;
    }
    auto bOnClose = [cPiped] {
      const bool lYes = prompt::MSGYESNO(config::LOADMESS(101), config::LOADMESS(12));
      UPDATESTOP(lYes ? "" : cPiped);
    };
    desktop::desktop().Navigate(cAddr + QVRURLPARAMS(app::cVersion), "", bOnClose);
    return false;
  }
  if (text::startsWith(cCommand, "INI")) {
    if (!oTrust.lSigned) {
      warn(cLog, "- Remote settings refused: " + oTrust.cWhy);
      if (!lAuto) prompt::MSGALERT(config::LOADMESS(272) + "\n" + oTrust.cWhy, config::LOADMESS(8));
      return false;
    }
    return UPDATEINI(cArg, oTrust, cLog);
  }
  askNotice(cArg + "\n" + config::LOADMESS(101), config::LOADMESS(11), cPiped);
  return false;
}

// ---- one check: at most two requests sharing lPending ----

struct TCheck : std::enable_shared_from_this<TCheck> {
  bool lAuto = false;
  QUrl oUrl;
  std::string cLog;
  bool lPending = true;
  int nStarted = 0;
  int nOpen = 0;
  bool lRetryDecided = false;
  std::string cLastError;

  void Attempt() {
    ++nStarted;
    ++nOpen;
    auto self = shared_from_this();
    fetch(oUrl, kMaxUpdateFile, {}, [self](const FetchResult& o) { self->Finished(o); });
  }

  void RetryTimer() {
    lRetryDecided = true;
    if (lPending && nStarted == 1) {
      log(cLog, "- First check failed or delayed: Retry a second time");
      Attempt();
    }
    GiveUpIfDone();
  }

  void GiveUpIfDone() {
    if (!lPending || nOpen > 0 || !lRetryDecided) return;
    lPending = false;
    retrievalFailed(lAuto, cLog, cLastError.empty() ? "no reply" : cLastError);
  }

  void Finished(const FetchResult& o) {
    --nOpen;
    if (!o.lOk) {
      cLastError = fromQ(oUrl.toDisplayString(QUrl::RemoveQuery)) + ": " + o.cError;
      warn(cLog, "- " + cLastError);
      GiveUpIfDone();
      return;
    }
    if (!lPending) {
      log(cLog, "- Second Check Discarded: First one completed");
      return;
    }
    lPending = false;
    const std::string cReply = o.cBody.toStdString();
    if (!needsSignature(cReply, lAuto)) return Act(cReply, {});
    if (text::isBlank(config::cUpdateKey)) return Act(cReply, {false, "no publisher key (UpdateKey) is set"});
    auto self = shared_from_this();
    const QUrl oSig = signatureUrl(oUrl);
    fetch(oSig, kMaxSignature, {}, [self, cReply, oSig](const FetchResult& r) {
      UpdateTrust oTrust;
      if (!r.lOk)
        oTrust.cWhy = "signature " + fromQ(oSig.toDisplayString(QUrl::RemoveQuery)) + ": " + r.cError;
      else
        oTrust.lSigned = verifyEd25519(cReply, r.cBody.toStdString(), config::cUpdateKey, &oTrust.cWhy);
      self->Act(cReply, oTrust);
    });
  }

  void Act(const std::string& cReply, const UpdateTrust& oTrust) {
    if (actOnReply(cReply, lAuto, cLog, oTrust)) app::FINEPROG();
  }
};

}  // namespace

// ---- public functions ----

size_t QVRATCRLF(std::string_view cText, size_t& nBreakLen) {
  const size_t n = cText.find_first_of("\r\n");
  if (n == std::string_view::npos) {
    nBreakLen = 0;
    return 0;
  }
  nBreakLen = (cText[n] == '\r' && n + 1 < cText.size() && cText[n + 1] == '\n') ? 2 : 1;
  return n + 1;
}

std::string QVRSTRCRLF(std::string_view cText, std::string_view cSep) {
  std::string c;
  while (true) {
    size_t nBreak = 0;
    const size_t nPos = QVRATCRLF(cText, nBreak);
    if (nPos == 0) break;
    c.append(cText.substr(0, nPos - 1));
    c.append(cSep);
    cText.remove_prefix(nPos - 1 + nBreak);
  }
  c.append(cText);
  return c;
}

std::string QVRURLPARAMS(const std::string& cVersion) {
  const auto yn = [](bool l) { return l ? std::string("Y") : std::string("N"); };
  // Remote desktop client and terminal services are one fact here: a remote session. Windows
  // 95/98/Me and Vista/7/8 are never the system.
  return "?" + config::CSTR2HEX(cVersion, true) + "&" + text::trim(config::LOADMESS(1)) + "&" +
         config::CSTR2HEX(sys::computerName(), true) + "&" + config::CSTR2HEX(sys::userName(), true) + "&" +
         yn(sys::ISWTSENABLED()) + "&" + yn(sys::ISWTSENABLED()) + "&N&N&" + yn(sys::ISWOW64());
}

bool INTERNETST() {
  ifaddrs* pList = nullptr;
  if (::getifaddrs(&pList) != 0) return false;
  bool lUp = false;
  for (ifaddrs* p = pList; p && !lUp; p = p->ifa_next)
    lUp = p->ifa_addr && (p->ifa_addr->sa_family == AF_INET || p->ifa_addr->sa_family == AF_INET6) &&
          (p->ifa_flags & IFF_UP) && !(p->ifa_flags & IFF_LOOPBACK);
  ::freeifaddrs(pList);
  return lUp;
}

std::string versionWord(const std::string& cVersion) {
  const std::string c = text::trim(cVersion);
  return c.substr(0, c.find(' '));
}

std::optional<UpdateSection> findSection(std::string_view cReply, std::string_view cWord, std::string_view cLang) {
  const size_t nMark = cReply.find(kMarker);
  if (nMark == std::string_view::npos) return std::nullopt;
  const std::string_view c = cReply.substr(nMark);
  const std::string cVersionHead = "[" + std::string(cWord) + "]";
  for (const std::string& cHead :
       {cVersionHead + std::string(cLang), cVersionHead, "[OLD]" + std::string(cLang), std::string("[OLD]")}) {
    const size_t nAt = c.find(cHead);
    if (nAt == std::string_view::npos) continue;
    UpdateSection o;
    o.cName = cHead.substr(1, cHead.find(']') - 1);
    size_t nBreak = 0;
    const size_t nEol = QVRATCRLF(c.substr(nAt), nBreak);
    if (nEol == 0) return o;  // the header is the last line: empty body
    const size_t nStart = nAt + nEol - 1 + nBreak;
    const size_t nNext = c.find('[', nStart);
    // Without a later "[" the body is empty: a reply always ends with a further bracketed line.
    if (nNext != std::string_view::npos) o.cBody = std::string(c.substr(nStart, nNext - nStart));
    return o;
  }
  return std::nullopt;
}

std::string standardUpdateUrl() {
  std::string c = text::trim(config::cWebSite);
  if (c.empty()) return "";
  if (c.find("://") == std::string::npos) c = "https://" + c;
  while (!c.empty() && c.back() == '/') c.pop_back();
  return c + "/updates/postwarden.txt" + QVRURLPARAMS(app::cVersion);
}

bool allowedAddress(const QUrl& oUrl) {
  if (!oUrl.isValid() || oUrl.host().isEmpty()) return false;
  if (oUrl.scheme() == QLatin1String("https")) return true;
  return oUrl.scheme() == QLatin1String("http") && isLoopbackHost(oUrl.host());
}

QUrl signatureUrl(const QUrl& oUrl) {
  QUrl o(oUrl);
  o.setPath(oUrl.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::StrictMode);
  return o;
}

std::string downloadFileName(const std::string& cUrl) {
  const QUrl oUrl(toQ(text::trim(cUrl)));
  if (!oUrl.isValid()) return "";
  const QString cPath = oUrl.path(QUrl::FullyEncoded);
  const QByteArray cLast = cPath.mid(cPath.lastIndexOf(QLatin1Char('/')) + 1).toUtf8();
  const std::string c = QByteArray::fromPercentEncoding(cLast).toStdString();
  if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos || c.find('\0') != std::string::npos)
    return "";
  return c;
}

bool verifyEd25519(std::string_view cData, std::string_view cSig, const std::string& cKey, std::string* cWhy) {
  const auto fail = [cWhy](const char* c) {
    if (cWhy) *cWhy = c;
    return false;
  };
  const std::string cKeyText = text::trim(cKey);
  if (cKeyText.empty()) return fail("no publisher key (UpdateKey) is set");
  const auto oKey =
      QByteArray::fromBase64Encoding(QByteArray::fromStdString(cKeyText), QByteArray::AbortOnBase64DecodingErrors);
  if (!oKey) return fail("UpdateKey is not base64 text");
  const QByteArray& cRawKey = *oKey;
  EVP_PKEY* pKey = nullptr;
  if (cRawKey.size() == 32) {
    pKey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(cRawKey.constData()), 32);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(cRawKey.constData());
    pKey = d2i_PUBKEY(nullptr, &p, cRawKey.size());
    if (pKey && EVP_PKEY_get_id(pKey) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(pKey);
      pKey = nullptr;
    }
  }
  if (!pKey) return fail("UpdateKey is not an Ed25519 public key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> oKeyGuard(pKey, EVP_PKEY_free);

  QByteArray cRawSig = QByteArray::fromStdString(std::string(cSig));
  if (cRawSig.size() != 64) {
    const auto oDecoded = QByteArray::fromBase64Encoding(cRawSig.simplified().replace(' ', QByteArray()),
                                                         QByteArray::AbortOnBase64DecodingErrors);
    cRawSig = oDecoded ? *oDecoded : QByteArray();
  }
  if (cRawSig.size() != 64) return fail("the signature is not a 64-byte Ed25519 signature");

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> oCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!oCtx || EVP_DigestVerifyInit(oCtx.get(), nullptr, nullptr, nullptr, pKey) != 1)
    return fail("the signature could not be checked");
  const int n = EVP_DigestVerify(oCtx.get(), reinterpret_cast<const unsigned char*>(cRawSig.constData()), 64,
                                 reinterpret_cast<const unsigned char*>(cData.data()), cData.size());
  if (n != 1) return fail("the signature does not verify with UpdateKey");
  if (cWhy) cWhy->clear();
  return true;
}

bool UPDATEGOON(const std::string& cSection, bool lAuto, const std::string& cBody) {
  if (!lAuto) return true;
  return cSection != readOption("UpdChecked") && cBody != readOption("UpdLastMsg");
}

void UPDATESTOP(const std::string& cText) {
  writeOption(kOptions, "UpdLastMsg", cText);
}

bool UPDATEPRG(const std::string& cReply, bool lAuto, const std::string& cLogFile, bool& lPending,
               const UpdateTrust& oTrust) {
  if (!lPending) {
    log(cLogFile, "- Second Check Discarded: First one completed");
    return false;
  }
  lPending = false;
  return actOnReply(cReply, lAuto, cLogFile, oTrust);
}

bool UPDATEINI(const std::string& cLines, const UpdateTrust& oTrust, const std::string& cLogFile) {
  if (!oTrust.lSigned) {
    warn(cLogFile, "- Remote settings refused: " + oTrust.cWhy);
    return false;
  }
  std::vector<std::string> acLines;
  for (std::string_view c = cLines; !c.empty();) {
    size_t nBreak = 0;
    const size_t nPos = QVRATCRLF(c, nBreak);
    acLines.emplace_back(nPos ? c.substr(0, nPos - 1) : c);
    c = nPos ? c.substr(nPos - 1 + nBreak) : std::string_view();
  }
  // A signed update file stays signed for ever: without a serial newer than the last one applied,
  // an old one sent again would apply its settings again (or an older one undo newer ones).
  std::optional<unsigned long long> nSerial;
  for (const std::string& cLine : acLines)
    if (text::startsWith(cLine, kSerialWord) && !nSerial) nSerial = serialOf(cLine.substr(kSerialWord.size()));
  if (!nSerial) {
    warn(cLogFile, std::string("- Remote settings refused: no ") + std::string(kSerialWord) +
                       " line with a whole number (an update file without one cannot be told from an old one sent "
                       "again)");
    return false;
  }
  const unsigned long long nLast = serialOf(readOption(kSerialKey)).value_or(0);
  if (*nSerial <= nLast) {
    warn(cLogFile, "- Remote settings " + std::to_string(*nSerial) + " not applied: " + std::to_string(nLast) +
                       " was applied already");
    return false;
  }
  // Recorded first: a setting that ends the program, or a crash, must not apply them twice.
  writeOption(kOptions, kSerialKey, std::to_string(*nSerial));
  log(cLogFile, "- Remote settings " + std::to_string(*nSerial));
  bool lEnd = false;
  for (const std::string& cLine : acLines) {
    if (text::isBlank(cLine) || text::startsWith(cLine, kSerialWord)) continue;
    if (text::startsWith(cLine, "END")) {
      lEnd = true;
    } else if (text::startsWith(cLine, "MESSAGE:")) {
      prompt::MSGINFO(cLine.substr(8), config::LOADMESS(11));
    } else if (text::startsWith(cLine, "EXE:")) {
      DOWNLOADEXE(cLine.substr(4), cLogFile);
    } else {
      const size_t nBar1 = cLine.find('|');
      const size_t nBar2 = nBar1 == std::string::npos ? nBar1 : cLine.find('|', nBar1 + 1);
      const std::string cSection = text::trim(cLine.substr(0, nBar1));
      const std::string cKey =
          nBar2 == std::string::npos ? std::string() : text::trim(cLine.substr(nBar1 + 1, nBar2 - nBar1 - 1));
      if (cSection.empty() || cKey.empty()) {
        warn(cLogFile, "- Remote setting line ignored: " + cLine);
        continue;
      }
      if (!remoteSettingAllowed(cSection, cKey)) {
        warn(cLogFile, "- Remote setting refused: " + cSection + "|" + cKey + " is not one remote settings may change");
        continue;
      }
      writeOption(cSection, cKey, cLine.substr(nBar2 + 1));
    }
  }
  return lEnd;
}

bool remoteSettingAllowed(const std::string& cSection, const std::string& cKey) {
  // Pacing and retry settings only: nothing that names a server, a key, a recipient, a folder, a
  // file, a program or the mail method, and nothing that weakens the connection's protection.
  static constexpr const char* kAllowed[] = {"Timer",       "DelayMsg",   "DelayStartup", "AutoUpdate",
                                             "MaxSessions", "RetryHours", "RetryMinutes", "UpdChecked"};
  if (!text::equalsNoCase(text::trim(cSection), kOptions)) return false;
  return std::any_of(std::begin(kAllowed), std::end(kAllowed),
                     [&](const char* c) { return text::equalsNoCase(text::trim(cKey), c); });
}

void DOWNLOADEXE(const std::string& cSpec, const std::string& cLogFile) {
  const size_t nBar = cSpec.find('|');
  const std::string cUrl = text::trim(cSpec.substr(0, nBar));
  const std::string cRest = (nBar == std::string::npos ? std::string() : cSpec.substr(nBar + 1)) + "|";
  const std::string cName = downloadFileName(cUrl);
  const QUrl oUrl(toQ(cUrl));
  if (cName.empty()) return warn(cLogFile, "- Download refused: no usable file name in " + cUrl);
  if (!allowedAddress(oUrl)) return warn(cLogFile, "- Download refused: not an https address: " + cUrl);
  if (text::isBlank(config::cUpdateKey))
    return warn(cLogFile, "- Download refused: no publisher key (UpdateKey) is set, so it could never be started");

  std::string cWhy;
  const std::string cDir = downloadFolder(&cWhy);
  if (cDir.empty()) return warn(cLogFile, "- Download refused: " + cWhy);
  const std::string cTarget = cDir + cName;
  const int nFd = createFresh(cTarget, 0700);
  if (nFd < 0) return warn(cLogFile, "- Download refused: cannot create " + cTarget);
  // The signed update file may state the size: nothing longer is taken, and the download must
  // have exactly that length.
  const long long nSigned = splitSpec(cRest).nSize;
  fetch(
      oUrl, nSigned > 0 ? nSigned : kMaxDownload,
      [nFd](const QByteArray& c) { return file::writeAll(nFd, std::string_view(c.data(), c.size())); },
      [nFd, cTarget, cRest, cUrl, oUrl, cLogFile, nSigned](const FetchResult& o) {
        const bool lClosed = ::close(nFd) == 0;
        if (!o.lOk || !lClosed) {
          ::unlink(cTarget.c_str());
          return warn(cLogFile,
                      "- Download failed: " + cUrl + ": " + (o.lOk ? "the file could not be written" : o.cError));
        }
        const long long nLength = nSigned > 0 ? nSigned : o.nAnnounced >= 0 ? o.nAnnounced : o.nReceived;
        fetch(signatureUrl(oUrl), kMaxSignature, {}, [cTarget, cRest, nLength, cLogFile](const FetchResult& r) {
          if (!r.lOk) warn(cLogFile, "- Download signature: " + r.cError);
          const int nSig = createFresh(cTarget + ".sig", 0600);
          if (nSig >= 0) {
            if (r.lOk) file::writeAll(nSig, std::string_view(r.cBody.data(), r.cBody.size()));
            ::close(nSig);
          }
          DOWNEXEOK(cTarget, cRest, nLength);
        });
      });
}

bool startPending(const config::PendingInstaller& o) {
  if (o.lCurrentFolder) {
    const std::string cFull = o.cExe.starts_with('/') ? o.cExe : app::cCurDir + o.cExe;
    const std::string cAsk = "The configuration file " + config::mainIniPath() +
                             " in the current folder asks to start this program:\n\n" + cFull +
                             "\n\nStart it only if you put it there. Start it?";
    if (!prompt::MSGYESNO(cAsk, "Postwarden - " + config::LOADMESS(11))) {
      warn("", "- Pending program " + cFull + " named by the configuration in the current folder: not started");
      return false;
    }
  }
  return DOWNEXEOK(o.cExe, o.cRest);
}

std::string downloadFolder(std::string* cWhy) {
  const std::string cData = sys::userDataDir();
  const std::string cDir = cData + "Updates/";
  if (::mkdir(cDir.c_str(), 0700) == 0) ::chmod(cDir.c_str(), 0700);
  std::string c = privateFolderProblem(cData.substr(0, cData.size() - 1), 022);
  if (c.empty()) c = privateFolderProblem(cDir.substr(0, cDir.size() - 1), 077);
  if (cWhy) *cWhy = c.empty() ? "" : "the folder for downloads is not private: " + c;
  return c.empty() ? cDir : "";
}

bool DOWNEXEOK(const std::string& cFile, const std::string& cSpec, long long nLength) {
  ExeSpec oSpec = splitSpec(cSpec);
  if (nLength < 0) nLength = oSpec.nSize;  // a pending program: the size it was checked against
  std::string cDirWhy;
  const std::string cDir = downloadFolder(&cDirWhy);
  // Downloads land in the private download folder; a path elsewhere (an AutoExec typed by hand)
  // is refused but never deleted: it may be somebody's file.
  const bool lOurs = !cDir.empty() && sys::ESTRAIPATH(cFile) == cDir;
  const auto discard = [&](const std::string& cWhy) {
    if (lOurs) {
      ::unlink(cFile.c_str());
      ::unlink((cFile + ".sig").c_str());
    }
    deleteOption("AutoExec");
    warn("", "- Downloaded program refused" + std::string(lOurs ? " and deleted: " : ": ") + cFile + ": " + cWhy);
    prompt::MSGALERT(config::LOADMESS(273) + "\n" + cFile + ": " + cWhy, config::LOADMESS(8));
    return false;
  };
  // Checked and started through one descriptor: whatever takes the name meanwhile is never run.
  const int nFd = ::open(cFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0 && errno == ENOENT) {
    // Gone: nothing to start, and the name must not start whatever takes it later.
    deleteOption("AutoExec");
    warn("", "- Pending program " + cFile + " is gone; AutoExec cleared");
    return false;
  }
  if (nFd < 0) return discard(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  const std::unique_ptr<int, void (*)(int*)> oClose(new int(nFd), [](int* p) {
    ::close(*p);
    delete p;
  });
  if (!lOurs) return discard(cDir.empty() ? cDirWhy : "not in the folder for downloads " + cDir);
  struct stat st {};
  if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) return discard("not a regular file");
  if (st.st_uid != ::geteuid()) return discard("it belongs to user " + std::to_string(st.st_uid));
  if ((st.st_mode & 022) != 0) return discard("group or others may write to it");
  std::string cData, cSig;
  if (!readDescriptor(nFd, kMaxDownload, cData)) return discard("it cannot be read");
  if (nLength <= 0 || static_cast<long long>(cData.size()) != nLength)
    return discard("its size differs from the announced length");
  if (!readNoFollow(cFile + ".sig", kMaxSignature, cSig)) return discard("its signature file is missing");
  std::string cWhy;
  if (!verifyEd25519(cData, cSig, config::cUpdateKey, &cWhy)) return discard(cWhy);

  oSpec.nSize = nLength;
  if (!oSpec.cQuestion.empty() && !prompt::MSGYESNO(oSpec.cQuestion, "Postwarden - " + config::LOADMESS(11))) {
    writeOption(kOptions, "AutoExec", cFile + "|" + specText(oSpec));
    return false;
  }
  if ((st.st_mode & 0700) != 0700) ::fchmod(nFd, 0700);
  // Started directly, never through a shell: the parameters are separate arguments.
  std::vector<std::string> aArgs;
  for (const QString& c : toQ(oSpec.cParams).split(QLatin1Char(' '), Qt::SkipEmptyParts)) aArgs.push_back(fromQ(c));
  const bool lStarted = startDescriptor(nFd, cFile, aArgs, cWhy);
  deleteOption("AutoExec");
  if (!lStarted) warn("", "- Downloaded program could not be started: " + cFile + ": " + cWhy);
  return lStarted;
}

void CHECKUPDATES(bool lAuto, const std::string& cUrl) {
  const bool lStandard = cUrl.empty();
  const std::string cLog = config::lLogFile && lStandard ? sys::programLogPath() : "";
  const std::string cAddr = lStandard ? standardUpdateUrl() : cUrl;
  if (cAddr.empty()) {
    // Update checks are off until WebSite names the maker's server.
    if (!lAuto) prompt::MSGINFO(config::LOADMESS(271), config::LOADMESS(11));
    return;
  }
  const QUrl oUrl(toQ(cAddr));
  if (lAuto && !isLoopbackHost(oUrl.host()) && !INTERNETST()) {
    log(cLog, "Disconnected from the internet");
    return;
  }
  log(cLog, "----- Start AutoUpdate Check -----");
  auto oCheck = std::make_shared<TCheck>();
  oCheck->lAuto = lAuto;
  oCheck->oUrl = oUrl;
  oCheck->cLog = cLog;
  oCheck->Attempt();
  QTimer::singleShot(1000, &manager(), [oCheck] { oCheck->RetryTimer(); });
}

}  // namespace pw::diag

#include "watch/Outbox.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Clock.h"
#include "base/File.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Notice.h"
#include "watch/Naming.h"
#include "watch/Scan.h"
#include "watch/Send.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::watch {

namespace {

constexpr char kRecordExt[] = ".job";
constexpr char kAsideExt[] = ".refused";  // a record set aside: never read again
constexpr int kRecordVersion = 1;
constexpr off_t kSentLogLimit = 1 << 20;  // Sent.log is rotated to Sent.log.1 beyond 1 MiB
// The ranges a record's numbers may have: attempts, and times in seconds since the epoch (up to
// the year 9999).
constexpr int64_t kMaxAttempts = 1'000'000;
constexpr int64_t kMaxSeconds = 253'402'300'799;

// Values are kept on one line: "%", CR, LF and TAB are written as %25, %0D, %0A, %09.
std::string escape(std::string_view c) {
  std::string r;
  r.reserve(c.size());
  for (char ch : c) {
    switch (ch) {
      case '%':
        r += "%25";
        break;
      case '\r':
        r += "%0D";
        break;
      case '\n':
        r += "%0A";
        break;
      case '\t':
        r += "%09";
        break;
      default:
        r += ch;
    }
  }
  return r;
}

std::string unescape(std::string_view c) {
  std::string r;
  r.reserve(c.size());
  const auto hex = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '%' && i + 2 < c.size() && hex(c[i + 1]) >= 0 && hex(c[i + 2]) >= 0) {
      r += static_cast<char>(hex(c[i + 1]) * 16 + hex(c[i + 2]));
      i += 2;
    } else {
      r += c[i];
    }
  }
  return r;
}

std::string flag(bool l) {
  return l ? ".T." : ".F.";
}

int64_t nowSec() {
  return clk::wallNs() / 1'000'000'000;
}

int64_t nowMs() {
  return clk::wallNs() / 1'000'000;
}

int64_t monoMs() {
  return clk::monoNs() / 1'000'000;
}

std::string timeOfDay(int64_t nSec) {
  return text::fromQ(QDateTime::fromSecsSinceEpoch(nSec).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

std::string fileList(const OutboxRecord& o) {
  std::string c;
  for (const std::string& cFile : o.aFound) c += (c.empty() ? "" : ", ") + cFile;
  return c;
}

std::string recipientList(const OutboxRecord& o) {
  std::string c;
  for (const mail::AddrPair& a : o.aTo) c += (c.empty() ? "" : ", ") + a.cEmail;
  return c;
}

// A server's reply of several lines, or an error with line ends, as one line of the log.
std::string oneLine(std::string c) {
  c = text::replaceAll(text::replaceAll(c, "\r\n", " "), "\n", " ");
  std::replace(c.begin(), c.end(), '\r', ' ');
  return text::trim(c);
}

// "mail <Message-Id> (files)": how a log line names a job.
std::string mailName(const OutboxRecord& o) {
  return "mail " + o.cMessageId + " (" + fileList(o) + ")";
}

// Mode 1 without ZIP mails the files where they lie: a regular file of another identity under an
// attachment's name means the file was replaced (renamed over) and is gone for good. Its name, or
// "" when every attachment is still the file found.
std::string replacedFile(const OutboxRecord& o) {
  if (o.nMode != 1 || o.lZip) return "";
  for (const mail::AttachPair& a : o.aFiles) {
    struct stat st;
    if (!a.cIdentity.empty() && ::lstat(a.cFile.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        file::identityOf(st) != a.cIdentity)
      return a.cFile;
  }
  return "";
}

bool exists(const std::string& cPath) {
  struct stat st;
  return !cPath.empty() && ::lstat(cPath.c_str(), &st) == 0;
}

// One field of a Sent.log line: tabs and line breaks would break the line apart.
std::string logField(const std::string& c) {
  std::string r = c;
  for (char& ch : r)
    if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
  return r;
}

std::unique_ptr<TOutbox>& theOutbox() {
  static std::unique_ptr<TOutbox> o;
  return o;
}

}  // namespace

int64_t retryDelayMs(int nAttempt) {
  const std::vector<double>& a = config::aRetryMinutes;
  if (a.empty()) return 3'600'000;
  const size_t n = static_cast<size_t>(std::max(nAttempt, 1)) - 1;
  const double nMinutes = a[std::min(n, a.size() - 1)];
  return std::max<int64_t>(0, std::llround(nMinutes * 60'000));
}

int64_t longestRetryDelayMs() {
  int64_t n = 0;
  for (size_t i = 1; i <= std::max<size_t>(config::aRetryMinutes.size(), 1); ++i)
    n = std::max(n, retryDelayMs(static_cast<int>(i)));
  return n;
}

// One outbox per configuration file: a copy running on another configuration must not send this
// one's mails with its own settings. The usual configuration has the plain name.
std::string programOutboxFolder() {
  if (app::cIniDir.empty() || app::cIniDir == sys::configDir()) return sys::userDataDir() + "Outbox/";
  std::string cIni = sys::canonicalPath(config::mainIniPath());
  if (cIni.empty()) cIni = config::mainIniPath();
  uint64_t nHash = 14695981039346656037ULL;  // FNV-1a: stable across runs and builds
  for (unsigned char ch : cIni) nHash = (nHash ^ ch) * 1099511628211ULL;
  char buf[32];
  std::snprintf(buf, sizeof buf, "Outbox-%012llx/", static_cast<unsigned long long>(nHash & 0xFFFFFFFFFFFFULL));
  return sys::userDataDir() + buf;
}

TOutbox& outbox() {
  if (!theOutbox()) theOutbox() = std::make_unique<TOutbox>(programOutboxFolder());
  return *theOutbox();
}

void stopOutbox() {
  if (theOutbox()) theOutbox()->Stop();
}

void pollOutbox() {
  if (theOutbox()) theOutbox()->Poll();
}

const TOutbox* outboxIfMade() {
  return theOutbox().get();
}

void resetOutbox(const std::string& cFolder) {
  theOutbox().reset();
  if (!cFolder.empty()) theOutbox() = std::make_unique<TOutbox>(cFolder);
}

TOutbox::TOutbox(std::string cFolderIn) : cFolder(std::move(cFolderIn)) {
  if (!cFolder.empty() && cFolder.back() != '/') cFolder += '/';
  oPump.setSingleShot(true);
  QObject::connect(&oPump, &QTimer::timeout, this, [this] { pump(); });
  QObject::connect(&oWriter, &QTimer::timeout, this, [this] { writeSome(20); });
}

TOutbox::~TOutbox() {
  Stop();
}

std::string TOutbox::JobFolder(const OutboxRecord& oRec, bool lCreate) const {
  const std::string cDir = cFolder + oRec.cId + "/";
  if (lCreate) {
    ::mkdir(cFolder.c_str(), 0700);
    ::mkdir(cDir.c_str(), 0700);
  }
  return cDir;
}

OutboxRecord TOutbox::NewRecord() {
  static unsigned nCounter = 0;
  OutboxRecord o;
  const int64_t nMs = clk::wallNs() / 1'000'000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%013lld-%d-%04u", static_cast<long long>(nMs), static_cast<int>(::getpid()),
                ++nCounter % 10000);
  o.cId = buf;
  const quint64 nRandom = QRandomGenerator::system()->generate64();
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(nRandom));
  // Fixed for the life of the job: a mail sent twice (killed after the server's acceptance, before
  // the record went) carries the same id, and the receiving side can tell.
  o.cMessageId = "<" + o.cId + "." + buf + "@" + text::lower(sys::computerName()) + mail::kClientDomain + ">";
  o.cState = "prepared";
  o.nCreated = nowSec();
  return o;
}

std::string TOutbox::RecordText(const OutboxRecord& o) {
  std::string c = "version=" + std::to_string(kRecordVersion) + "\n";
  const auto put = [&c](const char* cKey, const std::string& cValue) {
    c += cKey;
    c += '=';
    c += escape(cValue);
    c += '\n';
  };
  // Two values on one line, each escaped, a plain TAB between them: a TAB inside a value stays
  // part of it.
  const auto putPair = [&c](const char* cKey, const std::string& cFirst, const std::string& cSecond) {
    c += cKey;
    c += '=';
    c += escape(cFirst);
    c += '\t';
    c += escape(cSecond);
    c += '\n';
  };
  put("id", o.cId);
  put("state", o.cState);
  put("reason", o.cReason);
  put("row", o.cRow);
  put("subject", o.cSubject);
  put("body", o.cBody);
  for (const mail::AddrPair& a : o.aTo) putPair("to", a.cName, a.cEmail);
  for (const mail::AttachPair& a : o.aFiles) putPair("attach", a.cFile, a.cShowName);
  // One line per attachment, in their order; a record without them (written before) still loads.
  for (const mail::AttachPair& a : o.aFiles) put("attachid", a.cIdentity);
  put("show", flag(o.lShow));
  put("release", flag(o.lRelease));
  put("messageid", o.cMessageId);
  put("attempts", std::to_string(o.nAttempts));
  put("created", std::to_string(o.nCreated));
  put("firstfailure", std::to_string(o.nFirstFailureMs / 1000));
  put("next", std::to_string((o.nNextAttemptMs + 999) / 1000));
  put("tried", std::to_string(o.nTriedMs));
  put("error", o.cLastError);
  put("mode", std::to_string(o.nMode));
  put("zip", flag(o.lZip));
  for (size_t i = 0; i < o.aFound.size(); ++i)
    putPair("found", o.aFound[i], i < o.aPlaced.size() ? o.aPlaced[i] : std::string());
  put("ziparchive", o.cZip);
  // Last: a record cut short (a full disk, a crash of the file system) lacks it and is not used.
  c += "end=\n";
  return c;
}

bool TOutbox::ParseRecord(const std::string& cText, OutboxRecord& o, std::string* cWhy) {
  o = OutboxRecord{};
  bool lVersion = false;
  size_t nPos = 0;
  // Split at the plain TAB first: the values themselves have theirs escaped.
  const auto split = [](std::string_view c) {
    const size_t n = c.find('\t');
    return n == std::string_view::npos ? std::pair{unescape(c), std::string()}
                                       : std::pair{unescape(c.substr(0, n)), unescape(c.substr(n + 1))};
  };
  // Numbers are written as whole decimal numbers. Anything else (a hand-edited 1e20, a number
  // beyond its range, a negative count) makes the record unusable: it is never brought into range
  // by a conversion that has no defined result.
  std::string cBad;
  const auto number = [&cBad](const std::string& cKey, const std::string& c, int64_t nMin, int64_t nMax) -> int64_t {
    int64_t n = 0;
    const auto [pEnd, eErr] = std::from_chars(c.data(), c.data() + c.size(), n);
    if (eErr != std::errc() || pEnd != c.data() + c.size() || n < nMin || n > nMax) {
      if (cBad.empty()) cBad = cKey + "=" + c + " is not a number in its range";
      return 0;
    }
    return n;
  };
  std::vector<std::string> aIds;
  std::string cLastKey;
  while (nPos < cText.size()) {
    size_t nEnd = cText.find('\n', nPos);
    if (nEnd == std::string::npos) nEnd = cText.size();
    const std::string cLine = cText.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    const size_t nEq = cLine.find('=');
    if (nEq == std::string::npos) continue;
    const std::string cKey = cLine.substr(0, nEq);
    cLastKey = cKey;
    const std::string_view cRaw = std::string_view(cLine).substr(nEq + 1);
    const std::string cValue = unescape(cRaw);
    if (cKey == "version")
      lVersion = text::VAL(cValue) == kRecordVersion;
    else if (cKey == "id")
      o.cId = cValue;
    else if (cKey == "state")
      o.cState = cValue;
    else if (cKey == "reason")
      o.cReason = cValue;
    else if (cKey == "row")
      o.cRow = cValue;
    else if (cKey == "subject")
      o.cSubject = cValue;
    else if (cKey == "body")
      o.cBody = cValue;
    else if (cKey == "to") {
      auto [a, b] = split(cRaw);
      o.aTo.push_back({a, b});
    } else if (cKey == "attach") {
      auto [a, b] = split(cRaw);
      o.aFiles.push_back({a, b, ""});
    } else if (cKey == "attachid") {
      aIds.push_back(cValue);
    } else if (cKey == "show")
      o.lShow = cValue == ".T.";
    else if (cKey == "release")
      o.lRelease = cValue == ".T.";
    else if (cKey == "messageid")
      o.cMessageId = cValue;
    else if (cKey == "attempts")
      o.nAttempts = static_cast<int>(number(cKey, cValue, 0, kMaxAttempts));
    else if (cKey == "created")
      o.nCreated = number(cKey, cValue, 0, kMaxSeconds);
    else if (cKey == "firstfailure")
      o.nFirstFailureMs = number(cKey, cValue, 0, kMaxSeconds) * 1000;
    else if (cKey == "next")
      o.nNextAttemptMs = number(cKey, cValue, 0, kMaxSeconds) * 1000;
    else if (cKey == "tried")
      o.nTriedMs = number(cKey, cValue, 0, kMaxSeconds * 1000);
    else if (cKey == "error")
      o.cLastError = cValue;
    else if (cKey == "mode")
      o.nMode = static_cast<int>(number(cKey, cValue, 0, 1));
    else if (cKey == "zip")
      o.lZip = cValue == ".T.";
    else if (cKey == "found") {
      auto [a, b] = split(cRaw);
      o.aFound.push_back(a);
      o.aPlaced.push_back(b);
    } else if (cKey == "ziparchive")
      o.cZip = cValue;
  }
  for (size_t i = 0; i < aIds.size() && i < o.aFiles.size(); ++i) o.aFiles[i].cIdentity = aIds[i];
  // Whole: it ends with its end line, or (written before there was one) with the ziparchive line,
  // always the last; either way with its line end. A record cut short would be a mail without
  // its files or Message-Id.
  const bool lWhole = cText.ends_with('\n') && (cLastKey == "end" || cLastKey == "ziparchive");
  std::string cFault = cBad;
  if (!lWhole)
    cFault = "cut short";
  else if (!lVersion)
    cFault = "not a record of this version";
  else if (o.cId.empty() || o.cState.empty() || o.cMessageId.empty())
    cFault = "id, state or Message-Id missing";
  if (cWhy) *cWhy = cFault;
  return cFault.empty();
}

bool TOutbox::write(OutboxRecord& oRec) {
  mUnwritten.erase(oRec.cId);
  ::mkdir(cFolder.c_str(), 0700);
  std::string cError;
  if (file::writeFileAtomic(cFolder + oRec.cId + kRecordExt, RecordText(oRec), &cError, 0600)) return true;
  journal::error("outbox: " + cError);
  return false;
}

// Each write waits for the disk (fsync): ten thousand of them at once would hold the program for
// a minute and more. A slice of about nBudgetMs goes at a time; a job gone meanwhile (sent,
// dismissed) has nothing left to write.
void TOutbox::writeSome(int64_t nBudgetMs) {
  QElapsedTimer oClock;
  oClock.start();
  while (!mUnwritten.empty() && (nBudgetMs < 0 || oClock.elapsed() < nBudgetMs)) {
    const std::string cId = *mUnwritten.begin();
    mUnwritten.erase(mUnwritten.begin());
    if (const auto it = mJobs.find(cId); it != mJobs.end()) write(it->second);
  }
  if (mUnwritten.empty()) oWriter.stop();
}

bool TOutbox::remove(const OutboxRecord& oRec) {
  mUnwritten.erase(oRec.cId);
  const std::string cRecord = cFolder + oRec.cId + kRecordExt;
  const bool lGone = ::unlink(cRecord.c_str()) == 0 || errno == ENOENT;
  const std::string cDir = JobFolder(oRec, false);
  if (exists(cDir)) removeFlatFolder(cDir);
  file::syncFolderOf(cRecord);
  return lGone;
}

// The server has the mail: its record goes. Where the folder will not let it go (made immutable,
// say), the record is rewritten in place as sent, which needs no new entry in the folder; where
// even that fails the queue stops, for a restart would send the mail again.
void TOutbox::sent(OutboxRecord& o) {
  const std::string cRecord = cFolder + o.cId + kRecordExt;
  const int nErr = remove(o) ? 0 : errno;
  if (nErr == 0) return;
  o.cState = "sent";
  bool lMarked = false;
  if (const int nFd = ::open(cRecord.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC); nFd >= 0) {
    lMarked = file::writeAll(nFd, RecordText(o)) && ::fsync(nFd) == 0;
    ::close(nFd);
  }
  if (lMarked) {
    journal::warning("outbox: " + cRecord + " cannot be removed (" + std::strerror(nErr) +
                     "); it is marked sent instead (never sent again) and removed at the next start");
    return;
  }
  aStuck.push_back(o);
  const std::string cWhy = "The outbox folder " + cFolder + " cannot be changed (" + std::strerror(nErr) +
                           "): the mail " + o.cMessageId +
                           " was sent, but its record stays. No more mails are sent until the folder " +
                           "can be written again, so that none goes twice.";
  journal::error("outbox: " + cWhy);
  mail::MSGTRAY(config::LOADMESS(187) + " " + fileList(o) + "\r\n\r\n" + cWhy);
}

bool TOutbox::Prepare(OutboxRecord& oRec, std::string* cError) {
  oRec.cState = "prepared";
  ::mkdir(cFolder.c_str(), 0700);
  return file::writeFileAtomic(cFolder + oRec.cId + kRecordExt, RecordText(oRec), cError, 0600);
}

bool TOutbox::Commit(OutboxRecord& oRec) {
  oRec.cState = "queued";
  if (oRec.aTo.empty()) {
    oRec.cState = "held";
    oRec.cReason = kReasonNoRecipients;
  }
  // The files are gone from the watched folder now: the record must stay even when this write
  // fails (the prepared record is finished at the next start), and the job goes anyway.
  write(oRec);
  mJobs[oRec.cId] = oRec;
  if (oRec.cState == "held") journal::warning(mailName(oRec) + " held for the user: " + oRec.cReason);
  if (oRec.cState == "held" && !showWindow(oRec)) notice(oRec);
  pump();
  return true;
}

void TOutbox::Drop(const OutboxRecord& oRec) {
  remove(oRec);
}

std::vector<OutboxRecord> TOutbox::ReadFolder(const std::string& cFolderIn) {
  std::vector<OutboxRecord> a;
  std::string cDir = cFolderIn;
  if (!cDir.empty() && cDir.back() != '/') cDir += '/';
  DIR* oDir = ::opendir(cDir.c_str());
  if (!oDir) return a;
  while (const dirent* e = ::readdir(oDir)) {
    const std::string cName = e->d_name;
    if (cName.front() == '.' || !cName.ends_with(kRecordExt)) continue;
    std::string cText;
    OutboxRecord o;
    std::string cWhy;
    if (!file::readWholeFile(cDir + cName, cText))
      cWhy = std::strerror(errno);
    else if (ParseRecord(cText, o, &cWhy) && o.cId + kRecordExt != cName)
      cWhy = "its id names another file";
    if (cWhy.empty())
      a.push_back(std::move(o));
    else
      journal::warning("outbox: " + cDir + cName + ": unreadable record, left alone (" + cWhy + ")");
  }
  ::closedir(oDir);
  std::sort(a.begin(), a.end(), [](const OutboxRecord& x, const OutboxRecord& y) { return x.cId < y.cId; });
  return a;
}

// A record is trusted with nothing but the files the send job put where it puts them: a planted or
// edited record must not mail, move or delete any other file. The places, by what the job does:
// the archive folder (mode 0), the job's own folder (a mode-1 ZIP), the watched folder of one of
// the configured rows (the files of mode 1 and the files a half-done job puts back). A path must
// lie directly in its folder, as the job names them. The reason, or "" when all is in place.
std::string TOutbox::misplaced(const OutboxRecord& o) const {
  const std::string cArchive = sys::ESTRAIPATH(QVRTRANWILD(config::cArchiveRoot));
  const std::string cJobDir = JobFolder(o, false);
  std::vector<config::WatchRow> aRows = config::aRows;
  for (config::WatchRow& oRow : dynamicRows()) aRows.push_back(std::move(oRow));
  const bool lRowKnown =
      std::any_of(aRows.begin(), aRows.end(), [&o](const config::WatchRow& r) { return r.cPath == o.cRow; });
  const std::string cWatched = sys::ESTRAIPATH(o.cRow);
  const auto in = [](const std::string& cPath, const std::string& cDir) {
    const std::string cName = sys::QVRFILENAME(cPath);
    return sys::ESTRAIPATH(cPath) == cDir && !cName.empty() && cName != "." && cName != "..";
  };
  enum class Place { Archive, Job, Watched };
  // Whether cPath lies in the place; otherwise what is wrong.
  const auto where = [&](const std::string& cPath, const char* cWhat, Place ePlace) {
    const std::string& cDir = ePlace == Place::Archive ? cArchive : ePlace == Place::Job ? cJobDir : cWatched;
    if ((ePlace != Place::Watched || lRowKnown) && in(cPath, cDir)) return std::string();
    std::string c = std::string(cWhat) + " " + cPath + " is not in ";
    if (ePlace == Place::Archive) return c + "the archive folder " + cDir;
    if (ePlace == Place::Job) return c + "the job's folder " + cDir;
    if (!lRowKnown) return c + "a watched folder: no configured row is " + o.cRow;
    return c + "the watched folder " + cDir;
  };
  if (o.nMode != 0 && o.nMode != 1) return "unknown mode " + std::to_string(o.nMode);
  const Place eFiles = o.nMode == 0 ? Place::Archive : o.lZip ? Place::Job : Place::Watched;
  for (const mail::AttachPair& a : o.aFiles)
    if (std::string c = where(a.cFile, "the attachment", eFiles); !c.empty()) return c;
  if (!o.cZip.empty()) {
    if (!o.lZip) return "a ZIP archive " + o.cZip + " for a job without one";
    if (std::string c = where(o.cZip, "the ZIP archive", o.nMode == 0 ? Place::Archive : Place::Job); !c.empty())
      return c;
  }
  // What the recovery of a half-done job moves, deletes or puts back.
  if (o.cState == "prepared") {
    for (size_t i = 0; i < o.aFound.size(); ++i) {
      if (std::string c = where(o.aFound[i], "the file found", Place::Watched); !c.empty()) return c;
      const std::string& cPlaced = i < o.aPlaced.size() ? o.aPlaced[i] : std::string();
      if (cPlaced.empty()) continue;
      if (o.nMode == 1 && cPlaced != o.aFound[i] + std::string(kMarkerSuffix))
        return "the marker " + cPlaced + " does not belong to " + o.aFound[i];
      if (o.nMode == 0)
        if (std::string c = where(cPlaced, "the archived file", Place::Archive); !c.empty()) return c;
    }
  }
  return "";
}

// A refused record is renamed, never deleted: the user may look at it, and its job folder stays.
void TOutbox::setAside(const OutboxRecord& o, const std::string& cWhy) {
  const std::string cRecord = cFolder + o.cId + kRecordExt;
  const std::string cAside = cFolder + o.cId + kAsideExt;
  const bool lMoved = ::rename(cRecord.c_str(), cAside.c_str()) == 0;
  const std::string cMsg = "The outbox record " + cRecord + " is refused: " + cWhy + ". Its mail is not sent" +
                           (lMoved ? "; the record is kept as " + cAside + "." : ".");
  journal::warning("outbox: " + cMsg);
  mail::MSGTRAY(cMsg);
}

bool TOutbox::recover(OutboxRecord& o) {
  // Which of the job's steps happened before the program died?
  size_t nDone = 0;
  for (size_t i = 0; i < o.aFound.size(); ++i) {
    const std::string& cPlaced = i < o.aPlaced.size() ? o.aPlaced[i] : std::string();
    const bool lDone =
        o.nMode == 1 ? exists(cPlaced) : (o.lZip ? !exists(o.aFound[i]) : exists(cPlaced) && !exists(o.aFound[i]));
    if (lDone) ++nDone;
  }
  const bool lZipThere = !o.lZip || exists(o.cZip);
  if (nDone == o.aFound.size() && lZipThere) {
    // All done: the mail goes. The job was cut short before it could write down what it made: a
    // ZIP, or a copy on another file system. Those get the identity they have now; a file on the
    // same device as the one found keeps the planned identity, which must still hold.
    for (mail::AttachPair& a : o.aFiles) {
      struct stat st;
      if (::lstat(a.cFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string cNow = file::identityOf(st);
      const auto nColon = a.cIdentity.find(':');
      if (a.cIdentity.empty() || a.cIdentity.substr(0, nColon) != cNow.substr(0, cNow.find(':'))) a.cIdentity = cNow;
    }
    return true;
  }

  // Half done: undo what was done, so that the files are where they were found.
  std::vector<std::string> aStranded;  // "where it lies -> where it was found"
  std::vector<mail::AttachPair> aStrandedFiles;
  for (size_t i = 0; i < o.aFound.size(); ++i) {
    const std::string& cPlaced = i < o.aPlaced.size() ? o.aPlaced[i] : std::string();
    if (o.nMode == 1) {
      if (exists(cPlaced)) fileOps().Remove(cPlaced);
    } else if (!o.lZip && exists(cPlaced)) {
      // Moved (or copied across file systems, the source not yet gone): back it goes, never over
      // a file that now has the name.
      if (!fileOps().Move(cPlaced, o.aFound[i])) {
        aStranded.push_back(cPlaced + " -> " + o.aFound[i]);
        aStrandedFiles.push_back({cPlaced, sys::QVRFILENAME(o.aFound[i]), ""});
      }
    }
  }
  if (o.lZip && exists(o.cZip)) {
    std::vector<std::string> aBack;
    for (const std::string& cFile : o.aFound)
      if (!exists(cFile)) aBack.push_back(sys::QVRFILENAME(cFile));
    const bool lRestored = aBack.empty() || zipExtract(o.cZip, aBack, sys::ESTRAIPATH(o.aFound.front())).empty();
    // The archive is the only copy of files that could not be restored: it stays then.
    if (lRestored) {
      ::unlink(o.cZip.c_str());
    } else {
      aStranded.push_back(o.cZip + " -> " + sys::ESTRAIPATH(o.aFound.front()));
      aStrandedFiles.push_back({o.cZip, sys::QVRFILENAME(o.cZip), ""});
    }
  }
  if (aStranded.empty()) return false;
  // What could not go back stays findable through the outbox: its mail waits for the user with
  // just those files, and says where they lie.
  o.aFiles = std::move(aStrandedFiles);
  o.cState = "held";
  o.cReason = kReasonInterrupted;
  o.cLastError.clear();
  for (const std::string& c : aStranded) o.cLastError += (o.cLastError.empty() ? "" : "; ") + c;
  journal::warning("outbox: not put back: " + o.cLastError);
  return true;
}

void TOutbox::Resume() {
  lStopped = false;
  const int64_t nNow = nowMs();
  const int64_t nLongest = longestRetryDelayMs();
  for (OutboxRecord& o : ReadFolder(cFolder)) {
    if (mJobs.count(o.cId)) continue;
    if (const std::string cWhy = misplaced(o); !cWhy.empty()) {
      setAside(o, cWhy);
      continue;
    }
    if (o.cState == "sent") {
      // Sent before, its record could not go then: it never goes again.
      if (!remove(o))
        journal::warning("outbox: " + cFolder + o.cId + kRecordExt +
                         ": sent already, its record cannot be removed: " + std::strerror(errno));
      continue;
    }
    // A later attempt than the schedule can ask for (the clock was set back, or the record
    // edited) would wait in silence: it comes forward to the longest wait, and is said.
    if (o.cState == "queued" && o.nNextAttemptMs - nNow > nLongest) {
      journal::warning("outbox: " + o.cId + ": next attempt at " + timeOfDay(o.nNextAttemptMs / 1000) +
                       " is beyond the retry schedule; at " + timeOfDay((nNow + nLongest + 999) / 1000) + " instead");
      o.nNextAttemptMs = nNow + nLongest;
      write(o);
    }
    if (o.nNextAttemptMs > nNow) o.nDueMonoMs = monoMs() + (o.nNextAttemptMs - nNow);
    if (o.cState == "prepared") {
      if (!recover(o)) {
        remove(o);
        continue;
      }
      if (o.cState == "prepared") {
        o.cState = o.aTo.empty() ? "held" : "queued";
        if (o.aTo.empty()) o.cReason = kReasonNoRecipients;
      }
      write(o);
    }
    mJobs[o.cId] = o;
  }
  // Held because their file was replaced (before markers named their file): dismissed now.
  std::vector<std::string> aGone;
  for (const auto& [cId, o] : mJobs)
    if (o.cState == "held" && o.cReason == kReasonReplaced && !replacedFile(o).empty()) aGone.push_back(cId);
  for (const std::string& cId : aGone) dismiss(mJobs[cId], replacedFile(mJobs[cId]));
  // Folders of jobs that are no more (the record went, the folder did not).
  if (DIR* oDir = ::opendir(cFolder.c_str())) {
    std::vector<std::string> aStale;
    while (const dirent* e = ::readdir(oDir)) {
      const std::string cName = e->d_name;
      if (cName.front() == '.') {
        if (text::startsWith(cName, ".pw-")) aStale.push_back(cFolder + cName);  // a record write cut short
        continue;
      }
      if (cName.ends_with(kRecordExt) || mJobs.count(cName)) continue;
      struct stat st;
      if (::lstat((cFolder + cName).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          !exists(cFolder + cName + kRecordExt) && !exists(cFolder + cName + kAsideExt))
        aStale.push_back(cFolder + cName + "/");
    }
    ::closedir(oDir);
    for (const std::string& c : aStale) c.ends_with('/') ? removeFlatFolder(c) : (void)::unlink(c.c_str());
  }
  ShowWaiting();
  pump();
}

void TOutbox::SendNow() {
  for (auto& [cId, o] : mJobs) {
    if (mInFlight.count(cId)) continue;
    if (mOnScreen.count(cId)) continue;  // the user has it in a mail window: it goes from there
    if (o.cState == "held" && o.cReason == kReasonNoRecipients) continue;  // nowhere to send it
    o.cState = "queued";
    o.lRelease = true;
    o.nNextAttemptMs = 0;
    o.nDueMonoMs = 0;
    o.nFirstFailureMs = 0;
    o.nTriedMs = 0;
    mUnwritten.insert(cId);
  }
  // A slice every 50 ms: the mails themselves, and everything else, go on in between.
  if (!mUnwritten.empty() && !oWriter.isActive()) oWriter.start(50);
  pump();
}

size_t TOutbox::ReleaseFolder(const std::string& cFolderIn) {
  TOutbox oBox(cFolderIn);
  size_t n = 0;
  for (OutboxRecord& o : ReadFolder(cFolderIn)) {
    if (o.cState == "prepared" || o.cState == "sent" || (o.cState == "held" && o.cReason == kReasonNoRecipients))
      continue;
    o.cState = "queued";
    o.lRelease = true;
    o.nNextAttemptMs = 0;
    o.nFirstFailureMs = 0;
    o.nTriedMs = 0;
    if (oBox.write(o)) ++n;
  }
  return n;
}

void TOutbox::Stop() {
  lStopped = true;
  oPump.stop();
  // What the user released goes at the next start, even when the program ends at once.
  writeSome(-1);
  // A hand-over that reported its end before the queue settled it: a mail the server accepted loses
  // its record now, or the next start would send it again.
  std::vector<std::string> aReported;
  for (const auto& [cId, oRun] : mInFlight)
    if (oRun.lReported) aReported.push_back(cId);
  for (const std::string& cId : aReported) finished(cId);
  auto mCancel = std::move(mInFlight);
  mInFlight.clear();
  for (auto& [cId, oRun] : mCancel)
    if (oRun.bCancel) oRun.bCancel();
  mail::closeIdleSessions();
  // Lines Sent.log could not take go to the program's log rather than nowhere.
  flushSentLog();
  for (const std::string& c : std::exchange(aSentLogLater, {})) journal::error("Sent.log not written: " + c);
}

void TOutbox::Poll() {
  flushSentLog();
  // Records that could not go may go now: the queue goes on once they all have.
  std::erase_if(aStuck, [this](OutboxRecord& o) { return remove(o); });
  pump();
}

std::vector<OutboxRecord> TOutbox::List() const {
  std::vector<OutboxRecord> a;
  for (const auto& [cId, o] : mJobs) a.push_back(o);
  return a;
}

bool TOutbox::Needs(const std::string& cPath) const {
  for (const auto& [cId, o] : mJobs) {
    for (const mail::AttachPair& a : o.aFiles)
      if (a.cFile == cPath) return true;
  }
  return false;
}

std::string TOutbox::Describe(const std::vector<OutboxRecord>& aJobs) {
  // A record marked sent (its folder would not let it go) waits for nothing.
  const size_t nWaiting =
      std::count_if(aJobs.begin(), aJobs.end(), [](const OutboxRecord& o) { return o.cState != "sent"; });
  if (nWaiting == 0) return "No mail is waiting.\n";
  std::string c = std::to_string(nWaiting) + (nWaiting == 1 ? " mail is waiting:\n" : " mails are waiting:\n");
  for (const OutboxRecord& o : aJobs) {
    if (o.cState == "sent") continue;
    c += "\n" + o.cId + "  " + o.cState;
    if (!o.cReason.empty()) c += " (" + o.cReason + ")";
    c += "\n  row:      " + o.cRow;
    c += "\n  files:    " + fileList(o);
    for (const mail::AttachPair& a : o.aFiles) c += "\n  attached: " + a.cFile;
    c += "\n  to:       " + recipientList(o);
    c += "\n  subject:  " + o.cSubject;
    c += "\n  attempts: " + std::to_string(o.nAttempts);
    if (o.cState == "queued" && o.nNextAttemptMs > 0) c += ", next at " + timeOfDay((o.nNextAttemptMs + 999) / 1000);
    if (!o.cLastError.empty()) c += "\n  error:    " + text::replaceAll(o.cLastError, "\n", " ");
    c += "\n";
  }
  return c;
}

void TOutbox::pump() {
  if (lStopped) return;
  oPump.stop();
  if (!aStuck.empty()) return;  // until Poll finds the records gone
  const int64_t nNow = nowMs();
  const int64_t nMono = monoMs();
  bool lMoreNow = false;  // a job is due but waits for a session or the DelayMsg gap
  const int64_t nGapMs = std::llround(std::max(config::nDelayMsg, 0.0) * 1000);
  const size_t nMax = static_cast<size_t>(std::max<long>(config::nMaxSessions, 1));
  int64_t nWaitMs = -1;  // until the queue must look again; -1: nothing to wait for
  const auto waitAtMost = [&nWaitMs](int64_t n) { nWaitMs = nWaitMs < 0 ? n : std::min(nWaitMs, n); };
  // Over the ids as they are now: a hand-over or a notice may act on the outbox before it returns.
  std::vector<std::string> aIds;
  for (const auto& [cId, o] : mJobs) aIds.push_back(cId);
  for (const std::string& cId : aIds) {
    if (lStopped) return;
    if (mInFlight.size() >= nMax) {
      lMoreNow = true;
      break;
    }
    const auto it = mJobs.find(cId);
    if (it == mJobs.end()) continue;
    OutboxRecord& o = it->second;
    if (o.cState != "queued" || mInFlight.count(cId)) continue;
    // Due when either clock says so (see nDueMonoMs).
    const bool lMonoDue = o.nDueMonoMs != 0 && o.nDueMonoMs <= nMono;
    if (o.nNextAttemptMs > nNow && !lMonoDue) {
      waitAtMost(o.nDueMonoMs != 0 ? std::min(o.nNextAttemptMs - nNow, o.nDueMonoMs - nMono) : o.nNextAttemptMs - nNow);
      continue;
    }
    if (!ready(o)) continue;
    // DelayMsg apart: the pause is between hand-overs and never blocks the event loop.
    const int64_t nMonoMs = monoMs();
    if (nLastStartMs != 0 && nMonoMs - nLastStartMs < nGapMs) {
      waitAtMost(nGapMs - (nMonoMs - nLastStartMs));
      lMoreNow = true;
      break;
    }
    nLastStartMs = nMonoMs;
    start(o);
  }
  if (lStopped) return;
  // A burst that fails fails job after job: the notice waits until the queue is quiet and then
  // tells of them all at once.
  if (!lMoreNow && mInFlight.empty()) noticeFlush();
  if (nWaitMs >= 0) oPump.start(static_cast<int>(std::min<int64_t>(nWaitMs, 3'600'000)));
}

// Whether the job can go without the user; a job that cannot is held. Asked before the DelayMsg
// gap: a job that is held hands nothing over and makes no other job wait.
bool TOutbox::ready(OutboxRecord& o) {
  // A mail the row wants shown waits for the user, who may let it go unseen (SendNow).
  if (o.lShow && !o.lRelease) {
    hold(o, kReasonMustShow, "");
    return false;
  }
  for (const mail::AttachPair& a : o.aFiles) {
    if (a.cFile.empty()) continue;
    // The name, not what it points to: a link swapped in under it must not be followed.
    struct stat st;
    if (::lstat(a.cFile.c_str(), &st) != 0) {
      hold(o, kReasonGone, a.cFile + ": " + config::LOADMESS(2));
      return false;
    }
    if (const std::string cGone = replacedFile(o); !cGone.empty()) {
      dismiss(o, cGone);
      return false;
    }
    if (!S_ISREG(st.st_mode) || (!a.cIdentity.empty() && file::identityOf(st) != a.cIdentity)) {
      hold(o, kReasonReplaced, a.cFile + ": " + kReplacedText);
      return false;
    }
  }
  return true;
}

void TOutbox::start(OutboxRecord& o) {
  if (mUnwritten.count(o.cId)) write(o);
  const std::string cId = o.cId;
  const uint64_t nThis = ++nSeq;
  ++o.nAttempts;
  mInFlight[cId] = InFlight{nThis, {}, false, {}};
  const QPointer<TOutbox> oSelf(this);
  auto bDone = [oSelf, cId, nThis](const Delivery& oResult) {
    // Nothing to report to an outbox that is gone (reset), nor for a hand-over that was cancelled
    // or has reported already.
    if (!oSelf) return;
    const auto it = oSelf->mInFlight.find(cId);
    if (it == oSelf->mInFlight.end() || it->second.nSeq != nThis || it->second.lReported) return;
    it->second.lReported = true;
    it->second.oResult = oResult;
    // Settled from the event loop: the report may come before the hand-over call has returned.
    QTimer::singleShot(0, oSelf.data(), [oSelf, cId] {
      if (oSelf) oSelf->finished(cId);
    });
  };
  std::function<void()> bCancel;
  if (bDeliver) {
    bCancel = bDeliver(o, bDone);
  } else {
    mail::MailOut oMail;
    oMail.cSubject = o.cSubject;
    oMail.cBody = o.cBody;
    oMail.aTo = o.aTo;
    oMail.aFiles = o.aFiles;
    oMail.cMailer = "Postwarden " + app::cVersion;
    oMail.cMessageId = o.cMessageId;
    oMail.lLogFile = config::lLogFile;
    // The session stays open for the next mail to the same server: it comes after the DelayMsg
    // gap, so a second longer is enough; a longer pause than a minute pays a new session.
    oMail.nKeepOpenMs = static_cast<int>(
        std::clamp<int64_t>(std::llround(std::max(config::nDelayMsg, 0.0) * 1000) + 1000, 1000, 60'000));
    bCancel = mail::DELIVERMAIL(oMail, config::cMailMethod, bDone);
  }
  if (const auto it = mInFlight.find(cId); it != mInFlight.end() && it->second.nSeq == nThis)
    it->second.bCancel = std::move(bCancel);
}

void TOutbox::finished(const std::string& cId) {
  const auto itRun = mInFlight.find(cId);
  if (itRun == mInFlight.end() || !itRun->second.lReported) return;  // cancelled, or settled already
  const Delivery oResult = itRun->second.oResult;
  mInFlight.erase(itRun);
  const auto it = mJobs.find(cId);
  if (it == mJobs.end()) return;
  OutboxRecord& o = it->second;
  switch (oResult.eResult) {
    case Delivery::Result::Sent:
      journal::info(mailName(o) + " handed over for " + recipientList(o) + ", attempt " + std::to_string(o.nAttempts));
      oHistory.nLastSentSec = nowSec();
      oHistory.cLastSentId = o.cMessageId;
      sentLog(o, "sent");
      sent(o);
      mJobs.erase(it);
      break;
    case Delivery::Result::Transient: {
      const int64_t nNow = nowMs();
      const bool lFirst = o.nFirstFailureMs == 0;
      if (lFirst) o.nFirstFailureMs = nNow;
      o.cLastError = oResult.cError;
      oHistory.nLastFailureSec = nNow / 1000;
      oHistory.cLastFailureId = o.cMessageId;
      oHistory.cLastFailure = oneLine(oResult.cError);
      // The window is counted in the waits of the schedule, not on the wall clock: a machine that
      // slept through it, or a clock set forward, must not end it before it was tried across.
      if (o.nTriedMs >= std::llround(config::nRetryHours * 3'600'000)) {
        o.cState = "failed";
        o.cReason = kReasonExpired;
        write(o);
        journal::error(mailName(o) + " given up after " + std::to_string(o.nAttempts) +
                       " attempts: " + oneLine(oResult.cError));
        sentLog(o, "given up: " + oResult.cError);
        notice(o);
        break;
      }
      const int64_t nDelay = retryDelayMs(o.nAttempts);
      o.nNextAttemptMs = nNow + nDelay;
      o.nDueMonoMs = monoMs() + nDelay;
      o.nTriedMs += nDelay;
      write(o);
      journal::warning(mailName(o) + " not handed over, attempt " + std::to_string(o.nAttempts) + ": " +
                       oneLine(oResult.cError) + "; next try at " + timeOfDay((o.nNextAttemptMs + 999) / 1000));
      if (lFirst) notice(o);
      break;
    }
    case Delivery::Result::Permanent:
      oHistory.nLastFailureSec = nowSec();
      oHistory.cLastFailureId = o.cMessageId;
      oHistory.cLastFailure = oneLine(oResult.cError);
      hold(o, oResult.cReason.empty() ? kReasonRefused : oResult.cReason, oResult.cError);
      break;
  }
  pump();
}

// The file of a mode-1 job was replaced: what it was is gone, and the new file under its name is
// found and sent as a mail of its own (its marker names it). The job has nothing left to send and
// goes, said in Sent.log and a notice; it never sends the new file in the old one's place.
void TOutbox::dismiss(OutboxRecord& o, const std::string& cFile) {
  const std::string cWhy = cFile + " was replaced by another file before its mail could go: the file the mail was " +
                           "made for is gone, and the mail is dismissed. The new file goes in a mail of its own.";
  sentLog(o, std::string("dismissed: ") + kReasonReplaced + ": " + cWhy);
  journal::warning("outbox: " + o.cId + ": " + cWhy);
  mail::MSGTRAY(config::LOADMESS(187) + " " + fileList(o) + "\r\n\r\n" + cWhy);
  const std::string cId = o.cId;
  remove(o);
  mJobs.erase(cId);
}

void TOutbox::hold(OutboxRecord& o, const std::string& cReason, const std::string& cError) {
  o.cState = "held";
  o.cReason = cReason;
  o.cLastError = cError;
  o.lRelease = false;
  write(o);
  journal::warning(mailName(o) + " held for the user: " + cReason + (cError.empty() ? "" : ": " + oneLine(cError)));
  if (!cError.empty()) sentLog(o, "waiting for the user: " + cReason + ": " + cError);
  if (!showWindow(o)) notice(o);
}

void TOutbox::notice(const OutboxRecord& o) {
  // One notice at a time, and one for a burst: a server that is down fails every job at once. The
  // jobs are gathered and told of together once the queue is quiet and no notice is up, so that a
  // job giving up or waiting for the user is never passed over in silence.
  if (std::find(aNoticeLater.begin(), aNoticeLater.end(), o.cId) == aNoticeLater.end()) aNoticeLater.push_back(o.cId);
}

void TOutbox::noticeFlush() {
  if (lNoticeUp || aNoticeLater.empty()) return;
  std::vector<const OutboxRecord*> aTell;
  for (const std::string& cId : std::exchange(aNoticeLater, {}))
    if (const auto it = mJobs.find(cId); it != mJobs.end()) aTell.push_back(&it->second);
  if (aTell.empty()) return;
  // The latest job's error and what becomes of it speak for the burst; every file is named.
  const OutboxRecord& o = *aTell.back();
  std::string cFiles;
  for (const OutboxRecord* p : aTell) cFiles += (cFiles.empty() ? "" : ", ") + fileList(*p);
  lNoticeUp = true;
  std::string cNext;
  if (o.cState == "queued")
    cNext = config::LOADMESS(184) + " " + timeOfDay((o.nNextAttemptMs + 999) / 1000);
  else if (o.cState == "failed")
    cNext = config::LOADMESS(185);
  else
    cNext = config::LOADMESS(186) + " " + o.cReason;
  // Nothing on this machine can send it: say what would.
  if (o.cReason == kReasonNoMethod)
    cNext +=
        "\r\nTo send it, set up a system mail transport that provides sendmail (msmtp-mta, Postfix or Exim) "
        "or enter SMTP settings in the options; then choose \"send now\" (postwarden SENDNOW).";
  std::string cMsg = config::LOADMESS(187) + " " + cFiles + "\r\n\r\n";
  if (aTell.size() > 1) cMsg += std::to_string(aTell.size()) + " mails.\r\n";
  if (!o.cLastError.empty()) cMsg += o.cLastError + "\r\n";
  cMsg += cNext;
  if (mJobs.size() > 1) cMsg += "\r\n" + config::LOADMESS(188) + " " + std::to_string(mJobs.size());
  // A mail waiting to be shown opens at a click where a mail window can show it.
  const bool lOpens = o.cState == "held" && (o.cReason == kReasonMustShow || o.cReason == kReasonNoRecipients) &&
                      mail::canShowMail(config::cMailMethod);
  cMsg += "\r\n\r\n" + config::LOADMESS(lOpens ? 206 : 39);
  // The notice may outlive the outbox, and a click and the closing both report its end: only the
  // first report of the notice on screen counts.
  const QPointer<TOutbox> oSelf(this);
  const uint64_t nThis = ++nNoticeSerial;
  const auto bGone = [oSelf, nThis] {
    if (oSelf && oSelf->lNoticeUp && oSelf->nNoticeSerial == nThis) oSelf->noticeGone();
  };
  const std::string cId = o.cId;
  const auto bClick = [oSelf, bGone, lOpens, cId] {
    bGone();
    if (!lOpens || !oSelf) return;
    if (const auto it = oSelf->mJobs.find(cId); it != oSelf->mJobs.end()) oSelf->showWindow(it->second);
  };
  mail::MSGTRAY(cMsg, bClick, [bGone] {
    bGone();
    return true;
  });
}

void TOutbox::noticeGone() {
  lNoticeUp = false;
  if (mInFlight.empty()) noticeFlush();
}

size_t TOutbox::ShowWaiting() {
  std::vector<std::string> aIds;
  for (const auto& [cId, o] : mJobs) aIds.push_back(cId);
  for (const std::string& cId : aIds)
    if (const auto it = mJobs.find(cId); it != mJobs.end()) showWindow(it->second);
  return mOnScreen.size();
}

// A job waiting to be shown or for its recipients goes into a mail window, where the user sends it
// (the record goes then) or closes it (it waits on, and a notice says so). The record stays held
// meanwhile, so that a crash or the end of the session loses nothing.
bool TOutbox::showWindow(const OutboxRecord& o) {
  if (o.cState != "held" || (o.cReason != kReasonMustShow && o.cReason != kReasonNoRecipients)) return false;
  if (mOnScreen.count(o.cId)) return true;
  mail::MailWindowJob oJob;
  oJob.cMailer = "Postwarden " + app::cVersion;
  oJob.aTo = o.aTo;
  oJob.cSubject = o.cSubject;
  oJob.cBody = o.cBody;
  oJob.aFiles = o.aFiles;
  oJob.lLogFile = config::lLogFile;
  oJob.cMessageId = o.cMessageId;
  // Settled from the event loop: the window may report before showing it has returned.
  const QPointer<TOutbox> oSelf(this);
  const std::string cId = o.cId;
  oJob.bSent = [oSelf, cId] {
    if (oSelf)
      QTimer::singleShot(0, oSelf.data(), [oSelf, cId] {
        if (oSelf) oSelf->shownSent(cId);
      });
  };
  oJob.bClosed = [oSelf, cId] {
    if (oSelf)
      QTimer::singleShot(0, oSelf.data(), [oSelf, cId] {
        if (oSelf) oSelf->shownClosed(cId);
      });
  };
  if (!mail::SHOWMAIL(std::move(oJob), config::cMailMethod)) return false;
  mOnScreen.insert(cId);
  return true;
}

void TOutbox::shownSent(const std::string& cId) {
  const auto it = mJobs.find(cId);
  if (it == mJobs.end()) return;
  journal::info(mailName(it->second) + " handed over from the mail window");
  oHistory.nLastSentSec = nowSec();
  oHistory.cLastSentId = it->second.cMessageId;
  sentLog(it->second, "sent");
  sent(it->second);
  mJobs.erase(it);
}

void TOutbox::shownClosed(const std::string& cId) {
  mOnScreen.erase(cId);
  // Closed without sending: the mail waits on, and the user is told where it is.
  if (const auto it = mJobs.find(cId); it != mJobs.end() && !lStopped) {
    notice(it->second);
    if (mInFlight.empty()) noticeFlush();
  }
}

void TOutbox::sentLog(const OutboxRecord& o, const std::string& cResult) {
  // Tabs separate the fields; no field holds a password (the record has none).
  aSentLogLater.push_back(timeOfDay(nowSec()) + "\t" + logField(o.cRow) + "\t" + logField(fileList(o)) + "\t" +
                          logField(recipientList(o)) + "\t" + logField(o.cMessageId) + "\t" + logField(cResult) + "\n");
  flushSentLog();
}

// Writes the lines Sent.log has not taken yet, in their order. A write that fails (a full disk) is
// cut back to where it began, so that no half line stays; the lines wait for the next try (the
// scan tick), and the user is told once until they are written.
void TOutbox::flushSentLog() {
  if (aSentLogLater.empty()) return;
  const std::string cLog = sys::userDataDir() + "Sent.log";
  struct stat st;
  if (::stat(cLog.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kSentLogLimit)
    ::rename(cLog.c_str(), (cLog + ".1").c_str());
  std::string cLines;
  for (const std::string& c : aSentLogLater) cLines += c;
  int nErr = 0;
  const int nFd = ::open(cLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (nFd < 0) {
    nErr = errno;
  } else {
    const off_t nStart = ::lseek(nFd, 0, SEEK_END);
    if (!file::writeAll(nFd, cLines)) {
      nErr = errno ? errno : EIO;
      [[maybe_unused]] const int nCut = nStart >= 0 ? ::ftruncate(nFd, nStart) : 0;
    }
    ::close(nFd);
  }
  if (nErr == 0) {
    aSentLogLater.clear();
    if (std::exchange(lSentLogTold, false)) journal::info(cLog + " is written again");
    return;
  }
  if (std::exchange(lSentLogTold, true)) return;
  const std::string cWhy = cLog + " cannot be written (" + std::strerror(nErr) +
                           "): its lines are kept and written as soon as it can take them.";
  journal::error(cWhy);
  mail::MSGTRAY(cWhy);
}

}  // namespace pw::watch

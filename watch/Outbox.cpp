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

std::string timeOfDay(int64_t sec) {
  return text::fromQ(QDateTime::fromSecsSinceEpoch(sec).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

std::string fileList(const OutboxRecord& o) {
  std::string c;
  for (const std::string& file : o.found) c += (c.empty() ? "" : ", ") + file;
  return c;
}

std::string recipientList(const OutboxRecord& o) {
  std::string c;
  for (const mail::AddrPair& a : o.to) c += (c.empty() ? "" : ", ") + a.email;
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
  return "mail " + o.messageId + " (" + fileList(o) + ")";
}

// Mode 1 without ZIP mails the files where they lie: a regular file of another identity under an
// attachment's name means the file was replaced (renamed over) and is gone for good. Its name, or
// "" when every attachment is still the file found.
std::string replacedFile(const OutboxRecord& o) {
  if (o.mode != 1 || o.zipped) return "";
  for (const mail::AttachPair& a : o.files) {
    struct stat st;
    if (!a.identity.empty() && ::lstat(a.file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        file::identityOf(st) != a.identity)
      return a.file;
  }
  return "";
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// One field of a Sent.log line: tabs and line breaks would break the line apart.
std::string logField(const std::string& c) {
  std::string r = c;
  for (char& ch : r)
    if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
  return r;
}

std::unique_ptr<Outbox>& theOutbox() {
  static std::unique_ptr<Outbox> o;
  return o;
}

}  // namespace

int64_t retryDelayMs(int attempt) {
  const std::vector<double>& a = config::retryMinutes;
  if (a.empty()) return 3'600'000;
  const size_t n = static_cast<size_t>(std::max(attempt, 1)) - 1;
  const double minutes = a[std::min(n, a.size() - 1)];
  return std::max<int64_t>(0, std::llround(minutes * 60'000));
}

int64_t longestRetryDelayMs() {
  int64_t n = 0;
  for (size_t i = 1; i <= std::max<size_t>(config::retryMinutes.size(), 1); ++i)
    n = std::max(n, retryDelayMs(static_cast<int>(i)));
  return n;
}

// One outbox per configuration file: a copy running on another configuration must not send this
// one's mails with its own settings. The usual configuration has the plain name.
std::string programOutboxFolder() {
  if (app::iniDir.empty() || app::iniDir == sys::configDir()) return sys::userDataDir() + "Outbox/";
  std::string ini = sys::canonicalPath(config::mainIniPath());
  if (ini.empty()) ini = config::mainIniPath();
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a: stable across runs and builds
  for (unsigned char ch : ini) hash = (hash ^ ch) * 1099511628211ULL;
  char buf[32];
  std::snprintf(buf, sizeof buf, "Outbox-%012llx/", static_cast<unsigned long long>(hash & 0xFFFFFFFFFFFFULL));
  return sys::userDataDir() + buf;
}

Outbox& outbox() {
  if (!theOutbox()) theOutbox() = std::make_unique<Outbox>(programOutboxFolder());
  return *theOutbox();
}

void stopOutbox() {
  if (theOutbox()) theOutbox()->stop();
}

void pollOutbox() {
  if (theOutbox()) theOutbox()->poll();
}

const Outbox* outboxIfMade() {
  return theOutbox().get();
}

void resetOutbox(const std::string& folder) {
  theOutbox().reset();
  if (!folder.empty()) theOutbox() = std::make_unique<Outbox>(folder);
}

Outbox::Outbox(std::string folderIn) : m_folder(std::move(folderIn)) {
  if (!m_folder.empty() && m_folder.back() != '/') m_folder += '/';
  m_pump.setSingleShot(true);
  QObject::connect(&m_pump, &QTimer::timeout, this, [this] { pump(); });
  QObject::connect(&m_writer, &QTimer::timeout, this, [this] { writeSome(20); });
}

Outbox::~Outbox() {
  stop();
}

std::string Outbox::jobFolder(const OutboxRecord& rec, bool create) const {
  const std::string dir = m_folder + rec.id + "/";
  if (create) {
    ::mkdir(m_folder.c_str(), 0700);
    ::mkdir(dir.c_str(), 0700);
  }
  return dir;
}

OutboxRecord Outbox::newRecord() {
  static unsigned counter = 0;
  OutboxRecord o;
  const int64_t ms = clk::wallNs() / 1'000'000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%013lld-%d-%04u", static_cast<long long>(ms), static_cast<int>(::getpid()),
                ++counter % 10000);
  o.id = buf;
  const quint64 random = QRandomGenerator::system()->generate64();
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random));
  // Fixed for the life of the job: a mail sent twice (killed after the server's acceptance, before
  // the record went) carries the same id, and the receiving side can tell.
  o.messageId = "<" + o.id + "." + buf + "@" + text::lower(sys::computerName()) + mail::kClientDomain + ">";
  o.state = "prepared";
  o.created = nowSec();
  return o;
}

std::string Outbox::recordText(const OutboxRecord& o) {
  std::string c = "version=" + std::to_string(kRecordVersion) + "\n";
  const auto put = [&c](const char* key, const std::string& value) {
    c += key;
    c += '=';
    c += escape(value);
    c += '\n';
  };
  // Two values on one line, each escaped, a plain TAB between them: a TAB inside a value stays
  // part of it.
  const auto putPair = [&c](const char* key, const std::string& first, const std::string& second) {
    c += key;
    c += '=';
    c += escape(first);
    c += '\t';
    c += escape(second);
    c += '\n';
  };
  put("id", o.id);
  put("state", o.state);
  put("reason", o.reason);
  put("row", o.row);
  put("subject", o.subject);
  put("body", o.body);
  for (const mail::AddrPair& a : o.to) putPair("to", a.name, a.email);
  for (const mail::AttachPair& a : o.files) putPair("attach", a.file, a.showName);
  // One line per attachment, in their order; a record without them (written before) still loads.
  for (const mail::AttachPair& a : o.files) put("attachid", a.identity);
  put("show", flag(o.show));
  put("release", flag(o.release));
  put("messageid", o.messageId);
  put("attempts", std::to_string(o.attempts));
  put("created", std::to_string(o.created));
  put("firstfailure", std::to_string(o.firstFailureMs / 1000));
  put("next", std::to_string((o.nextAttemptMs + 999) / 1000));
  put("tried", std::to_string(o.triedMs));
  put("error", o.lastError);
  put("mode", std::to_string(o.mode));
  put("zip", flag(o.zipped));
  for (size_t i = 0; i < o.found.size(); ++i)
    putPair("found", o.found[i], i < o.placed.size() ? o.placed[i] : std::string());
  put("ziparchive", o.zip);
  // Last: a record cut short (a full disk, a crash of the file system) lacks it and is not used.
  c += "end=\n";
  return c;
}

bool Outbox::parseRecord(const std::string& text, OutboxRecord& o, std::string* why) {
  o = OutboxRecord{};
  bool hasVersion = false;
  size_t pos = 0;
  // Split at the plain TAB first: the values themselves have theirs escaped.
  const auto split = [](std::string_view c) {
    const size_t n = c.find('\t');
    return n == std::string_view::npos ? std::pair{unescape(c), std::string()}
                                       : std::pair{unescape(c.substr(0, n)), unescape(c.substr(n + 1))};
  };
  // Numbers are written as whole decimal numbers. Anything else (a hand-edited 1e20, a number
  // beyond its range, a negative count) makes the record unusable: it is never brought into range
  // by a conversion that has no defined result.
  std::string bad;
  const auto number = [&bad](const std::string& key, const std::string& c, int64_t min, int64_t max) -> int64_t {
    int64_t n = 0;
    const auto [pEnd, eErr] = std::from_chars(c.data(), c.data() + c.size(), n);
    if (eErr != std::errc() || pEnd != c.data() + c.size() || n < min || n > max) {
      if (bad.empty()) bad = key + "=" + c + " is not a number in its range";
      return 0;
    }
    return n;
  };
  std::vector<std::string> ids;
  std::string lastKey;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    lastKey = key;
    const std::string_view raw = std::string_view(line).substr(eq + 1);
    const std::string value = unescape(raw);
    if (key == "version")
      hasVersion = text::toNumber(value) == kRecordVersion;
    else if (key == "id")
      o.id = value;
    else if (key == "state")
      o.state = value;
    else if (key == "reason")
      o.reason = value;
    else if (key == "row")
      o.row = value;
    else if (key == "subject")
      o.subject = value;
    else if (key == "body")
      o.body = value;
    else if (key == "to") {
      auto [a, b] = split(raw);
      o.to.push_back({a, b});
    } else if (key == "attach") {
      auto [a, b] = split(raw);
      o.files.push_back({a, b, ""});
    } else if (key == "attachid") {
      ids.push_back(value);
    } else if (key == "show")
      o.show = value == ".T.";
    else if (key == "release")
      o.release = value == ".T.";
    else if (key == "messageid")
      o.messageId = value;
    else if (key == "attempts")
      o.attempts = static_cast<int>(number(key, value, 0, kMaxAttempts));
    else if (key == "created")
      o.created = number(key, value, 0, kMaxSeconds);
    else if (key == "firstfailure")
      o.firstFailureMs = number(key, value, 0, kMaxSeconds) * 1000;
    else if (key == "next")
      o.nextAttemptMs = number(key, value, 0, kMaxSeconds) * 1000;
    else if (key == "tried")
      o.triedMs = number(key, value, 0, kMaxSeconds * 1000);
    else if (key == "error")
      o.lastError = value;
    else if (key == "mode")
      o.mode = static_cast<int>(number(key, value, 0, 1));
    else if (key == "zip")
      o.zipped = value == ".T.";
    else if (key == "found") {
      auto [a, b] = split(raw);
      o.found.push_back(a);
      o.placed.push_back(b);
    } else if (key == "ziparchive")
      o.zip = value;
  }
  for (size_t i = 0; i < ids.size() && i < o.files.size(); ++i) o.files[i].identity = ids[i];
  // Whole: it ends with its end line, or (written before there was one) with the ziparchive line,
  // always the last; either way with its line end. A record cut short would be a mail without
  // its files or Message-Id.
  const bool whole = text.ends_with('\n') && (lastKey == "end" || lastKey == "ziparchive");
  std::string fault = bad;
  if (!whole)
    fault = "cut short";
  else if (!hasVersion)
    fault = "not a record of this version";
  else if (o.id.empty() || o.state.empty() || o.messageId.empty())
    fault = "id, state or Message-Id missing";
  if (why) *why = fault;
  return fault.empty();
}

bool Outbox::write(OutboxRecord& rec) {
  m_unwritten.erase(rec.id);
  ::mkdir(m_folder.c_str(), 0700);
  std::string error;
  if (file::writeFileAtomic(m_folder + rec.id + kRecordExt, recordText(rec), &error, 0600)) return true;
  journal::error("outbox: " + error);
  return false;
}

// Each write waits for the disk (fsync): ten thousand of them at once would hold the program for
// a minute and more. A slice of about budgetMs goes at a time; a job gone meanwhile (sent,
// dismissed) has nothing left to write.
void Outbox::writeSome(int64_t budgetMs) {
  QElapsedTimer clock;
  clock.start();
  while (!m_unwritten.empty() && (budgetMs < 0 || clock.elapsed() < budgetMs)) {
    const std::string id = *m_unwritten.begin();
    m_unwritten.erase(m_unwritten.begin());
    if (const auto it = m_jobs.find(id); it != m_jobs.end()) write(it->second);
  }
  if (m_unwritten.empty()) m_writer.stop();
}

bool Outbox::remove(const OutboxRecord& rec) {
  m_unwritten.erase(rec.id);
  const std::string record = m_folder + rec.id + kRecordExt;
  const bool gone = ::unlink(record.c_str()) == 0 || errno == ENOENT;
  const std::string dir = jobFolder(rec, false);
  if (exists(dir)) removeFlatFolder(dir);
  file::syncFolderOf(record);
  return gone;
}

// The server has the mail: its record goes. Where the folder will not let it go (made immutable,
// say), the record is rewritten in place as sent, which needs no new entry in the folder; where
// even that fails the queue stops, for a restart would send the mail again.
void Outbox::sent(OutboxRecord& o) {
  const std::string record = m_folder + o.id + kRecordExt;
  const int err = remove(o) ? 0 : errno;
  if (err == 0) return;
  o.state = "sent";
  bool marked = false;
  if (const int fd = ::open(record.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    marked = file::writeAll(fd, recordText(o)) && ::fsync(fd) == 0;
    ::close(fd);
  }
  if (marked) {
    journal::warning("outbox: " + record + " cannot be removed (" + std::strerror(err) +
                     "); it is marked sent instead (never sent again) and removed at the next start");
    return;
  }
  m_stuck.push_back(o);
  const std::string why = "The outbox folder " + m_folder + " cannot be changed (" + std::strerror(err) +
                          "): the mail " + o.messageId +
                          " was sent, but its record stays. No more mails are sent until the folder " +
                          "can be written again, so that none goes twice.";
  journal::error("outbox: " + why);
  mail::trayNotice(config::msg(config::Msg::MailNotSent) + " " + fileList(o) + "\r\n\r\n" + why);
}

bool Outbox::prepare(OutboxRecord& rec, std::string* error) {
  rec.state = "prepared";
  ::mkdir(m_folder.c_str(), 0700);
  return file::writeFileAtomic(m_folder + rec.id + kRecordExt, recordText(rec), error, 0600);
}

bool Outbox::commit(OutboxRecord& rec) {
  rec.state = "queued";
  if (rec.to.empty()) {
    rec.state = "held";
    rec.reason = kReasonNoRecipients;
  }
  // The files are gone from the watched folder now: the record must stay even when this write
  // fails (the prepared record is finished at the next start), and the job goes anyway.
  write(rec);
  m_jobs[rec.id] = rec;
  if (rec.state == "held") journal::warning(mailName(rec) + " held for the user: " + rec.reason);
  if (rec.state == "held" && !showWindow(rec)) notice(rec);
  pump();
  return true;
}

void Outbox::drop(const OutboxRecord& rec) {
  remove(rec);
}

std::vector<OutboxRecord> Outbox::readFolder(const std::string& folderIn) {
  std::vector<OutboxRecord> a;
  std::string dir = folderIn;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  DIR* dirStream = ::opendir(dir.c_str());
  if (!dirStream) return a;
  while (const dirent* e = ::readdir(dirStream)) {
    const std::string name = e->d_name;
    if (name.front() == '.' || !name.ends_with(kRecordExt)) continue;
    std::string text;
    OutboxRecord o;
    std::string why;
    if (!file::readWholeFile(dir + name, text))
      why = std::strerror(errno);
    else if (parseRecord(text, o, &why) && o.id + kRecordExt != name)
      why = "its id names another file";
    if (why.empty())
      a.push_back(std::move(o));
    else
      journal::warning("outbox: " + dir + name + ": unreadable record, left alone (" + why + ")");
  }
  ::closedir(dirStream);
  std::sort(a.begin(), a.end(), [](const OutboxRecord& x, const OutboxRecord& y) { return x.id < y.id; });
  return a;
}

// A record is trusted with nothing but the files the send job put where it puts them: a planted or
// edited record must not mail, move or delete any other file. The places, by what the job does:
// the archive folder (mode 0), the job's own folder (a mode-1 ZIP), the watched folder of one of
// the configured rows (the files of mode 1 and the files a half-done job puts back). A path must
// lie directly in its folder, as the job names them. The reason, or "" when all is in place.
std::string Outbox::misplaced(const OutboxRecord& o) const {
  const std::string archive = sys::folderOf(expandEnvironment(config::archiveRoot));
  const std::string jobDir = jobFolder(o, false);
  std::vector<config::WatchRow> rows = config::rows;
  for (config::WatchRow& row : dynamicRows()) rows.push_back(std::move(row));
  const bool rowKnown =
      std::any_of(rows.begin(), rows.end(), [&o](const config::WatchRow& r) { return r.path == o.row; });
  const std::string watched = sys::folderOf(o.row);
  const auto in = [](const std::string& path, const std::string& dir) {
    const std::string name = sys::fileNameOf(path);
    return sys::folderOf(path) == dir && !name.empty() && name != "." && name != "..";
  };
  enum class Place { Archive, Job, Watched };
  // Whether path lies in the place; otherwise what is wrong.
  const auto where = [&](const std::string& path, const char* what, Place place) {
    const std::string& dir = place == Place::Archive ? archive : place == Place::Job ? jobDir : watched;
    if ((place != Place::Watched || rowKnown) && in(path, dir)) return std::string();
    std::string c = std::string(what) + " " + path + " is not in ";
    if (place == Place::Archive) return c + "the archive folder " + dir;
    if (place == Place::Job) return c + "the job's folder " + dir;
    if (!rowKnown) return c + "a watched folder: no configured row is " + o.row;
    return c + "the watched folder " + dir;
  };
  if (o.mode != 0 && o.mode != 1) return "unknown mode " + std::to_string(o.mode);
  const Place files = o.mode == 0 ? Place::Archive : o.zipped ? Place::Job : Place::Watched;
  for (const mail::AttachPair& a : o.files)
    if (std::string c = where(a.file, "the attachment", files); !c.empty()) return c;
  if (!o.zip.empty()) {
    if (!o.zipped) return "a ZIP archive " + o.zip + " for a job without one";
    if (std::string c = where(o.zip, "the ZIP archive", o.mode == 0 ? Place::Archive : Place::Job); !c.empty())
      return c;
  }
  // What the recovery of a half-done job moves, deletes or puts back.
  if (o.state == "prepared") {
    for (size_t i = 0; i < o.found.size(); ++i) {
      if (std::string c = where(o.found[i], "the file found", Place::Watched); !c.empty()) return c;
      const std::string& placed = i < o.placed.size() ? o.placed[i] : std::string();
      if (placed.empty()) continue;
      if (o.mode == 1 && placed != o.found[i] + std::string(kMarkerSuffix))
        return "the marker " + placed + " does not belong to " + o.found[i];
      if (o.mode == 0)
        if (std::string c = where(placed, "the archived file", Place::Archive); !c.empty()) return c;
    }
  }
  return "";
}

// A refused record is renamed, never deleted: the user may look at it, and its job folder stays.
void Outbox::setAside(const OutboxRecord& o, const std::string& why) {
  const std::string record = m_folder + o.id + kRecordExt;
  const std::string aside = m_folder + o.id + kAsideExt;
  const bool moved = ::rename(record.c_str(), aside.c_str()) == 0;
  const std::string msg = "The outbox record " + record + " is refused: " + why + ". Its mail is not sent" +
                          (moved ? "; the record is kept as " + aside + "." : ".");
  journal::warning("outbox: " + msg);
  mail::trayNotice(msg);
}

bool Outbox::recover(OutboxRecord& o) {
  // Which of the job's steps happened before the program died?
  size_t doneCount = 0;
  for (size_t i = 0; i < o.found.size(); ++i) {
    const std::string& placed = i < o.placed.size() ? o.placed[i] : std::string();
    const bool done =
        o.mode == 1 ? exists(placed) : (o.zipped ? !exists(o.found[i]) : exists(placed) && !exists(o.found[i]));
    if (done) ++doneCount;
  }
  const bool zipThere = !o.zipped || exists(o.zip);
  if (doneCount == o.found.size() && zipThere) {
    // All done: the mail goes. The job was cut short before it could write down what it made: a
    // ZIP, or a copy on another file system. Those get the identity they have now; a file on the
    // same device as the one found keeps the planned identity, which must still hold.
    for (mail::AttachPair& a : o.files) {
      struct stat st;
      if (::lstat(a.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string now = file::identityOf(st);
      const auto colon = a.identity.find(':');
      if (a.identity.empty() || a.identity.substr(0, colon) != now.substr(0, now.find(':'))) a.identity = now;
    }
    return true;
  }

  // Half done: undo what was done, so that the files are where they were found.
  std::vector<std::string> stranded;  // "where it lies -> where it was found"
  std::vector<mail::AttachPair> strandedFiles;
  for (size_t i = 0; i < o.found.size(); ++i) {
    const std::string& placed = i < o.placed.size() ? o.placed[i] : std::string();
    if (o.mode == 1) {
      if (exists(placed)) fileOps().remove(placed);
    } else if (!o.zipped && exists(placed)) {
      // Moved (or copied across file systems, the source not yet gone): back it goes, never over
      // a file that now has the name.
      if (!fileOps().move(placed, o.found[i])) {
        stranded.push_back(placed + " -> " + o.found[i]);
        strandedFiles.push_back({placed, sys::fileNameOf(o.found[i]), ""});
      }
    }
  }
  if (o.zipped && exists(o.zip)) {
    std::vector<std::string> back;
    for (const std::string& file : o.found)
      if (!exists(file)) back.push_back(sys::fileNameOf(file));
    const bool restored = back.empty() || zipExtract(o.zip, back, sys::folderOf(o.found.front())).empty();
    // The archive is the only copy of files that could not be restored: it stays then.
    if (restored) {
      ::unlink(o.zip.c_str());
    } else {
      stranded.push_back(o.zip + " -> " + sys::folderOf(o.found.front()));
      strandedFiles.push_back({o.zip, sys::fileNameOf(o.zip), ""});
    }
  }
  if (stranded.empty()) return false;
  // What could not go back stays findable through the outbox: its mail waits for the user with
  // just those files, and says where they lie.
  o.files = std::move(strandedFiles);
  o.state = "held";
  o.reason = kReasonInterrupted;
  o.lastError.clear();
  for (const std::string& c : stranded) o.lastError += (o.lastError.empty() ? "" : "; ") + c;
  journal::warning("outbox: not put back: " + o.lastError);
  return true;
}

void Outbox::resume() {
  m_stopped = false;
  const int64_t now = nowMs();
  const int64_t longest = longestRetryDelayMs();
  for (OutboxRecord& o : readFolder(m_folder)) {
    if (m_jobs.count(o.id)) continue;
    if (const std::string why = misplaced(o); !why.empty()) {
      setAside(o, why);
      continue;
    }
    if (o.state == "sent") {
      // Sent before, its record could not go then: it never goes again.
      if (!remove(o))
        journal::warning("outbox: " + m_folder + o.id + kRecordExt +
                         ": sent already, its record cannot be removed: " + std::strerror(errno));
      continue;
    }
    // A later attempt than the schedule can ask for (the clock was set back, or the record
    // edited) would wait in silence: it comes forward to the longest wait, and is said.
    if (o.state == "queued" && o.nextAttemptMs - now > longest) {
      journal::warning("outbox: " + o.id + ": next attempt at " + timeOfDay(o.nextAttemptMs / 1000) +
                       " is beyond the retry schedule; at " + timeOfDay((now + longest + 999) / 1000) + " instead");
      o.nextAttemptMs = now + longest;
      write(o);
    }
    if (o.nextAttemptMs > now) o.dueMonoMs = monoMs() + (o.nextAttemptMs - now);
    if (o.state == "prepared") {
      if (!recover(o)) {
        remove(o);
        continue;
      }
      if (o.state == "prepared") {
        o.state = o.to.empty() ? "held" : "queued";
        if (o.to.empty()) o.reason = kReasonNoRecipients;
      }
      write(o);
    }
    m_jobs[o.id] = o;
  }
  // Held because their file was replaced (before markers named their file): dismissed now.
  std::vector<std::string> gone;
  for (const auto& [cId, o] : m_jobs)
    if (o.state == "held" && o.reason == kReasonReplaced && !replacedFile(o).empty()) gone.push_back(cId);
  for (const std::string& id : gone) dismiss(m_jobs[id], replacedFile(m_jobs[id]));
  // Folders of jobs that are no more (the record went, the folder did not).
  if (DIR* dir = ::opendir(m_folder.c_str())) {
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name.front() == '.') {
        if (text::startsWith(name, ".pw-")) stale.push_back(m_folder + name);  // a record write cut short
        continue;
      }
      if (name.ends_with(kRecordExt) || m_jobs.count(name)) continue;
      struct stat st;
      if (::lstat((m_folder + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          !exists(m_folder + name + kRecordExt) && !exists(m_folder + name + kAsideExt))
        stale.push_back(m_folder + name + "/");
    }
    ::closedir(dir);
    for (const std::string& c : stale) c.ends_with('/') ? removeFlatFolder(c) : (void)::unlink(c.c_str());
  }
  showWaiting();
  pump();
}

void Outbox::sendNow() {
  for (auto& [cId, o] : m_jobs) {
    if (m_inFlight.count(cId)) continue;
    if (m_onScreen.count(cId)) continue;  // the user has it in a mail window: it goes from there
    if (o.state == "held" && o.reason == kReasonNoRecipients) continue;  // nowhere to send it
    o.state = "queued";
    o.release = true;
    o.nextAttemptMs = 0;
    o.dueMonoMs = 0;
    o.firstFailureMs = 0;
    o.triedMs = 0;
    m_unwritten.insert(cId);
  }
  // A slice every 50 ms: the mails themselves, and everything else, go on in between.
  if (!m_unwritten.empty() && !m_writer.isActive()) m_writer.start(50);
  pump();
}

size_t Outbox::releaseFolder(const std::string& folderIn) {
  Outbox box(folderIn);
  size_t n = 0;
  for (OutboxRecord& o : readFolder(folderIn)) {
    if (o.state == "prepared" || o.state == "sent" || (o.state == "held" && o.reason == kReasonNoRecipients)) continue;
    o.state = "queued";
    o.release = true;
    o.nextAttemptMs = 0;
    o.firstFailureMs = 0;
    o.triedMs = 0;
    if (box.write(o)) ++n;
  }
  return n;
}

void Outbox::stop() {
  m_stopped = true;
  m_pump.stop();
  // What the user released goes at the next start, even when the program ends at once.
  writeSome(-1);
  // A hand-over that reported its end before the queue settled it: a mail the server accepted loses
  // its record now, or the next start would send it again.
  std::vector<std::string> reported;
  for (const auto& [cId, oRun] : m_inFlight)
    if (oRun.reported) reported.push_back(cId);
  for (const std::string& id : reported) finished(id);
  auto cancel = std::move(m_inFlight);
  m_inFlight.clear();
  for (auto& [cId, oRun] : cancel)
    if (oRun.onCancel) oRun.onCancel();
  mail::closeIdleSessions();
  // Lines Sent.log could not take go to the program's log rather than nowhere.
  flushSentLog();
  for (const std::string& c : std::exchange(m_sentLogLater, {})) journal::error("Sent.log not written: " + c);
}

void Outbox::poll() {
  flushSentLog();
  // Records that could not go may go now: the queue goes on once they all have.
  std::erase_if(m_stuck, [this](OutboxRecord& o) { return remove(o); });
  pump();
}

std::vector<OutboxRecord> Outbox::list() const {
  std::vector<OutboxRecord> a;
  for (const auto& [cId, o] : m_jobs) a.push_back(o);
  return a;
}

bool Outbox::needs(const std::string& path) const {
  for (const auto& [cId, o] : m_jobs) {
    for (const mail::AttachPair& a : o.files)
      if (a.file == path) return true;
  }
  return false;
}

std::string Outbox::describe(const std::vector<OutboxRecord>& jobs) {
  // A record marked sent (its folder would not let it go) waits for nothing.
  const size_t waiting =
      std::count_if(jobs.begin(), jobs.end(), [](const OutboxRecord& o) { return o.state != "sent"; });
  if (waiting == 0) return "No mail is waiting.\n";
  std::string c = std::to_string(waiting) + (waiting == 1 ? " mail is waiting:\n" : " mails are waiting:\n");
  for (const OutboxRecord& o : jobs) {
    if (o.state == "sent") continue;
    c += "\n" + o.id + "  " + o.state;
    if (!o.reason.empty()) c += " (" + o.reason + ")";
    c += "\n  row:      " + o.row;
    c += "\n  files:    " + fileList(o);
    for (const mail::AttachPair& a : o.files) c += "\n  attached: " + a.file;
    c += "\n  to:       " + recipientList(o);
    c += "\n  subject:  " + o.subject;
    c += "\n  attempts: " + std::to_string(o.attempts);
    if (o.state == "queued" && o.nextAttemptMs > 0) c += ", next at " + timeOfDay((o.nextAttemptMs + 999) / 1000);
    if (!o.lastError.empty()) c += "\n  error:    " + text::replaceAll(o.lastError, "\n", " ");
    c += "\n";
  }
  return c;
}

void Outbox::pump() {
  if (m_stopped) return;
  m_pump.stop();
  if (!m_stuck.empty()) return;  // until Poll finds the records gone
  const int64_t now = nowMs();
  const int64_t mono = monoMs();
  bool moreNow = false;  // a job is due but waits for a session or the DelayMsg gap
  const int64_t gapMs = std::llround(std::max(config::delayMsg, 0.0) * 1000);
  const size_t max = static_cast<size_t>(std::max<long>(config::maxSessions, 1));
  int64_t waitMs = -1;  // until the queue must look again; -1: nothing to wait for
  const auto waitAtMost = [&waitMs](int64_t n) { waitMs = waitMs < 0 ? n : std::min(waitMs, n); };
  // Over the ids as they are now: a hand-over or a notice may act on the outbox before it returns.
  std::vector<std::string> ids;
  for (const auto& [cId, o] : m_jobs) ids.push_back(cId);
  for (const std::string& id : ids) {
    if (m_stopped) return;
    if (m_inFlight.size() >= max) {
      moreNow = true;
      break;
    }
    const auto it = m_jobs.find(id);
    if (it == m_jobs.end()) continue;
    OutboxRecord& o = it->second;
    if (o.state != "queued" || m_inFlight.count(id)) continue;
    // Due when either clock says so (see dueMonoMs).
    const bool monoDue = o.dueMonoMs != 0 && o.dueMonoMs <= mono;
    if (o.nextAttemptMs > now && !monoDue) {
      waitAtMost(o.dueMonoMs != 0 ? std::min(o.nextAttemptMs - now, o.dueMonoMs - mono) : o.nextAttemptMs - now);
      continue;
    }
    if (!ready(o)) continue;
    // DelayMsg apart: the pause is between hand-overs and never blocks the event loop.
    const int64_t monoNow = monoMs();
    if (m_lastStartMs != 0 && monoNow - m_lastStartMs < gapMs) {
      waitAtMost(gapMs - (monoNow - m_lastStartMs));
      moreNow = true;
      break;
    }
    m_lastStartMs = monoNow;
    start(o);
  }
  if (m_stopped) return;
  // A burst that fails fails job after job: the notice waits until the queue is quiet and then
  // tells of them all at once.
  if (!moreNow && m_inFlight.empty()) noticeFlush();
  if (waitMs >= 0) m_pump.start(static_cast<int>(std::min<int64_t>(waitMs, 3'600'000)));
}

// Whether the job can go without the user; a job that cannot is held. Asked before the DelayMsg
// gap: a job that is held hands nothing over and makes no other job wait.
bool Outbox::ready(OutboxRecord& o) {
  // A mail the row wants shown waits for the user, who may let it go unseen (SendNow).
  if (o.show && !o.release) {
    hold(o, kReasonMustShow, "");
    return false;
  }
  for (const mail::AttachPair& a : o.files) {
    if (a.file.empty()) continue;
    // The name, not what it points to: a link swapped in under it must not be followed.
    struct stat st;
    if (::lstat(a.file.c_str(), &st) != 0) {
      hold(o, kReasonGone, a.file + ": " + config::msg(config::Msg::FileNotFoundOrCorrupted));
      return false;
    }
    if (const std::string gone = replacedFile(o); !gone.empty()) {
      dismiss(o, gone);
      return false;
    }
    if (!S_ISREG(st.st_mode) || (!a.identity.empty() && file::identityOf(st) != a.identity)) {
      hold(o, kReasonReplaced, a.file + ": " + kReplacedText);
      return false;
    }
  }
  return true;
}

void Outbox::start(OutboxRecord& o) {
  if (m_unwritten.count(o.id)) write(o);
  const std::string id = o.id;
  const uint64_t thisValue = ++m_seq;
  ++o.attempts;
  m_inFlight[id] = InFlight{thisValue, {}, false, {}};
  const QPointer<Outbox> self(this);
  auto onDone = [self, id, thisValue](const Delivery& result) {
    // Nothing to report to an outbox that is gone (reset), nor for a hand-over that was cancelled
    // or has reported already.
    if (!self) return;
    const auto it = self->m_inFlight.find(id);
    if (it == self->m_inFlight.end() || it->second.seq != thisValue || it->second.reported) return;
    it->second.reported = true;
    it->second.result = result;
    // Settled from the event loop: the report may come before the hand-over call has returned.
    QTimer::singleShot(0, self.data(), [self, id] {
      if (self) self->finished(id);
    });
  };
  std::function<void()> onCancel;
  if (deliverHook) {
    onCancel = deliverHook(o, onDone);
  } else {
    mail::MailOut mail;
    mail.subject = o.subject;
    mail.body = o.body;
    mail.to = o.to;
    mail.files = o.files;
    mail.mailer = "Postwarden " + app::version;
    mail.messageId = o.messageId;
    mail.logFile = config::logFile;
    // The session stays open for the next mail to the same server: it comes after the DelayMsg
    // gap, so a second longer is enough; a longer pause than a minute pays a new session.
    mail.keepOpenMs = static_cast<int>(
        std::clamp<int64_t>(std::llround(std::max(config::delayMsg, 0.0) * 1000) + 1000, 1000, 60'000));
    onCancel = mail::deliverMail(mail, config::mailMethod, onDone);
  }
  if (const auto it = m_inFlight.find(id); it != m_inFlight.end() && it->second.seq == thisValue)
    it->second.onCancel = std::move(onCancel);
}

void Outbox::finished(const std::string& id) {
  const auto runIt = m_inFlight.find(id);
  if (runIt == m_inFlight.end() || !runIt->second.reported) return;  // cancelled, or settled already
  const Delivery result = runIt->second.result;
  m_inFlight.erase(runIt);
  const auto it = m_jobs.find(id);
  if (it == m_jobs.end()) return;
  OutboxRecord& o = it->second;
  switch (result.result) {
    case Delivery::Result::Sent:
      journal::info(mailName(o) + " handed over for " + recipientList(o) + ", attempt " + std::to_string(o.attempts));
      m_history.lastSentSec = nowSec();
      m_history.lastSentId = o.messageId;
      sentLog(o, "sent");
      sent(o);
      m_jobs.erase(it);
      break;
    case Delivery::Result::Transient: {
      const int64_t now = nowMs();
      const bool first = o.firstFailureMs == 0;
      if (first) o.firstFailureMs = now;
      o.lastError = result.error;
      m_history.lastFailureSec = now / 1000;
      m_history.lastFailureId = o.messageId;
      m_history.lastFailure = oneLine(result.error);
      // The window is counted in the waits of the schedule, not on the wall clock: a machine that
      // slept through it, or a clock set forward, must not end it before it was tried across.
      if (o.triedMs >= std::llround(config::retryHours * 3'600'000)) {
        o.state = "failed";
        o.reason = kReasonExpired;
        write(o);
        journal::error(mailName(o) + " given up after " + std::to_string(o.attempts) +
                       " attempts: " + oneLine(result.error));
        sentLog(o, "given up: " + result.error);
        notice(o);
        break;
      }
      const int64_t delay = retryDelayMs(o.attempts);
      o.nextAttemptMs = now + delay;
      o.dueMonoMs = monoMs() + delay;
      o.triedMs += delay;
      write(o);
      journal::warning(mailName(o) + " not handed over, attempt " + std::to_string(o.attempts) + ": " +
                       oneLine(result.error) + "; next try at " + timeOfDay((o.nextAttemptMs + 999) / 1000));
      if (first) notice(o);
      break;
    }
    case Delivery::Result::Permanent:
      m_history.lastFailureSec = nowSec();
      m_history.lastFailureId = o.messageId;
      m_history.lastFailure = oneLine(result.error);
      hold(o, result.reason.empty() ? kReasonRefused : result.reason, result.error);
      break;
  }
  pump();
}

// The file of a mode-1 job was replaced: what it was is gone, and the new file under its name is
// found and sent as a mail of its own (its marker names it). The job has nothing left to send and
// goes, said in Sent.log and a notice; it never sends the new file in the old one's place.
void Outbox::dismiss(OutboxRecord& o, const std::string& file) {
  const std::string why = file + " was replaced by another file before its mail could go: the file the mail was " +
                          "made for is gone, and the mail is dismissed. The new file goes in a mail of its own.";
  sentLog(o, std::string("dismissed: ") + kReasonReplaced + ": " + why);
  journal::warning("outbox: " + o.id + ": " + why);
  mail::trayNotice(config::msg(config::Msg::MailNotSent) + " " + fileList(o) + "\r\n\r\n" + why);
  const std::string id = o.id;
  remove(o);
  m_jobs.erase(id);
}

void Outbox::hold(OutboxRecord& o, const std::string& reason, const std::string& error) {
  o.state = "held";
  o.reason = reason;
  o.lastError = error;
  o.release = false;
  write(o);
  journal::warning(mailName(o) + " held for the user: " + reason + (error.empty() ? "" : ": " + oneLine(error)));
  if (!error.empty()) sentLog(o, "waiting for the user: " + reason + ": " + error);
  if (!showWindow(o)) notice(o);
}

void Outbox::notice(const OutboxRecord& o) {
  // One notice at a time, and one for a burst: a server that is down fails every job at once. The
  // jobs are gathered and told of together once the queue is quiet and no notice is up, so that a
  // job giving up or waiting for the user is never passed over in silence.
  if (std::find(m_noticeLater.begin(), m_noticeLater.end(), o.id) == m_noticeLater.end()) m_noticeLater.push_back(o.id);
}

void Outbox::noticeFlush() {
  if (m_noticeUp || m_noticeLater.empty()) return;
  std::vector<const OutboxRecord*> tell;
  for (const std::string& id : std::exchange(m_noticeLater, {}))
    if (const auto it = m_jobs.find(id); it != m_jobs.end()) tell.push_back(&it->second);
  if (tell.empty()) return;
  // The latest job's error and what becomes of it speak for the burst; every file is named.
  const OutboxRecord& o = *tell.back();
  std::string files;
  for (const OutboxRecord* p : tell) files += (files.empty() ? "" : ", ") + fileList(*p);
  m_noticeUp = true;
  std::string next;
  if (o.state == "queued")
    next = config::msg(config::Msg::NextTryAt) + " " + timeOfDay((o.nextAttemptMs + 999) / 1000);
  else if (o.state == "failed")
    next = config::msg(config::Msg::GivenUp);
  else
    next = config::msg(config::Msg::WaitingForYou) + " " + o.reason;
  // Nothing on this machine can send it: say what would.
  if (o.reason == kReasonNoMethod)
    next +=
        "\r\nTo send it, set up a system mail transport that provides sendmail (msmtp-mta, Postfix or Exim) "
        "or enter SMTP settings in the options; then choose \"send now\" (postwarden SENDNOW).";
  std::string msg = config::msg(config::Msg::MailNotSent) + " " + files + "\r\n\r\n";
  if (tell.size() > 1) msg += std::to_string(tell.size()) + " mails.\r\n";
  if (!o.lastError.empty()) msg += o.lastError + "\r\n";
  msg += next;
  if (m_jobs.size() > 1) msg += "\r\n" + config::msg(config::Msg::MailsInOutbox) + " " + std::to_string(m_jobs.size());
  // A mail waiting to be shown opens at a click where a mail window can show it.
  const bool opens = o.state == "held" && (o.reason == kReasonMustShow || o.reason == kReasonNoRecipients) &&
                     mail::canShowMail(config::mailMethod);
  msg += "\r\n\r\n" + config::msg(opens ? config::Msg::ClickToOpenMail : config::Msg::ClickToClose);
  // The notice may outlive the outbox, and a click and the closing both report its end: only the
  // first report of the notice on screen counts.
  const QPointer<Outbox> self(this);
  const uint64_t thisValue = ++m_noticeSerial;
  const auto onGone = [self, thisValue] {
    if (self && self->m_noticeUp && self->m_noticeSerial == thisValue) self->noticeGone();
  };
  const std::string id = o.id;
  const auto onClick = [self, onGone, opens, id] {
    onGone();
    if (!opens || !self) return;
    if (const auto it = self->m_jobs.find(id); it != self->m_jobs.end()) self->showWindow(it->second);
  };
  mail::trayNotice(msg, onClick, [onGone] {
    onGone();
    return true;
  });
}

void Outbox::noticeGone() {
  m_noticeUp = false;
  if (m_inFlight.empty()) noticeFlush();
}

size_t Outbox::showWaiting() {
  std::vector<std::string> ids;
  for (const auto& [cId, o] : m_jobs) ids.push_back(cId);
  for (const std::string& id : ids)
    if (const auto it = m_jobs.find(id); it != m_jobs.end()) showWindow(it->second);
  return m_onScreen.size();
}

// A job waiting to be shown or for its recipients goes into a mail window, where the user sends it
// (the record goes then) or closes it (it waits on, and a notice says so). The record stays held
// meanwhile, so that a crash or the end of the session loses nothing.
bool Outbox::showWindow(const OutboxRecord& o) {
  if (o.state != "held" || (o.reason != kReasonMustShow && o.reason != kReasonNoRecipients)) return false;
  if (m_onScreen.count(o.id)) return true;
  mail::MailWindowJob job;
  job.mailer = "Postwarden " + app::version;
  job.to = o.to;
  job.subject = o.subject;
  job.body = o.body;
  job.files = o.files;
  job.logFile = config::logFile;
  job.messageId = o.messageId;
  // Settled from the event loop: the window may report before showing it has returned.
  const QPointer<Outbox> self(this);
  const std::string id = o.id;
  job.onSent = [self, id] {
    if (self)
      QTimer::singleShot(0, self.data(), [self, id] {
        if (self) self->shownSent(id);
      });
  };
  job.onClosed = [self, id] {
    if (self)
      QTimer::singleShot(0, self.data(), [self, id] {
        if (self) self->shownClosed(id);
      });
  };
  if (!mail::showMail(std::move(job), config::mailMethod)) return false;
  m_onScreen.insert(id);
  return true;
}

void Outbox::shownSent(const std::string& id) {
  const auto it = m_jobs.find(id);
  if (it == m_jobs.end()) return;
  journal::info(mailName(it->second) + " handed over from the mail window");
  m_history.lastSentSec = nowSec();
  m_history.lastSentId = it->second.messageId;
  sentLog(it->second, "sent");
  sent(it->second);
  m_jobs.erase(it);
}

void Outbox::shownClosed(const std::string& id) {
  m_onScreen.erase(id);
  // Closed without sending: the mail waits on, and the user is told where it is.
  if (const auto it = m_jobs.find(id); it != m_jobs.end() && !m_stopped) {
    notice(it->second);
    if (m_inFlight.empty()) noticeFlush();
  }
}

void Outbox::sentLog(const OutboxRecord& o, const std::string& result) {
  // Tabs separate the fields; no field holds a password (the record has none).
  m_sentLogLater.push_back(timeOfDay(nowSec()) + "\t" + logField(o.row) + "\t" + logField(fileList(o)) + "\t" +
                           logField(recipientList(o)) + "\t" + logField(o.messageId) + "\t" + logField(result) + "\n");
  flushSentLog();
}

// Writes the lines Sent.log has not taken yet, in their order. A write that fails (a full disk) is
// cut back to where it began, so that no half line stays; the lines wait for the next try (the
// scan tick), and the user is told once until they are written.
void Outbox::flushSentLog() {
  if (m_sentLogLater.empty()) return;
  const std::string log = sys::userDataDir() + "Sent.log";
  struct stat st;
  if (::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kSentLogLimit)
    ::rename(log.c_str(), (log + ".1").c_str());
  std::string lines;
  for (const std::string& c : m_sentLogLater) lines += c;
  int err = 0;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
  } else {
    const off_t start = ::lseek(fd, 0, SEEK_END);
    if (!file::writeAll(fd, lines)) {
      err = errno ? errno : EIO;
      [[maybe_unused]] const int cut = start >= 0 ? ::ftruncate(fd, start) : 0;
    }
    ::close(fd);
  }
  if (err == 0) {
    m_sentLogLater.clear();
    if (std::exchange(m_sentLogTold, false)) journal::info(log + " is written again");
    return;
  }
  if (std::exchange(m_sentLogTold, true)) return;
  const std::string why = log + " cannot be written (" + std::strerror(err) +
                          "): its lines are kept and written as soon as it can take them.";
  journal::error(why);
  mail::trayNotice(why);
}

}  // namespace pw::watch

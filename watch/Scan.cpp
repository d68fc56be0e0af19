#include "watch/Scan.h"

#include "config/Ini.h"
#include "base/App.h"
#include "base/Clock.h"
#include "base/Desktop.h"
#include "base/File.h"
#include "base/Journal.h"
#include "base/Text.h"
#include "watch/Notify.h"
#include "watch/Outbox.h"
#include "watch/Send.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::watch {

namespace {

// What a file looked like at the last tick, when (monotonic clock) that tick saw it, and the
// earliest moment its last observed change can have happened.
struct Seen {
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t seenNs = 0;
  int64_t changedAfterNs = 0;  // 0: no change observed
};

// Per pattern, the state of each file found at the last tick. Rebuilt at every listing, so it
// only ever holds the files that are there now.
std::map<std::string, std::unordered_map<std::string, Seen>>& lastSeen() {
  static std::map<std::string, std::unordered_map<std::string, Seen>> m;
  return m;
}

// Drops the files that are still being written. What the folder watch saw decides where it saw
// something: a file modified and not closed since waits, a file closed after writing or moved in
// is taken at once. Otherwise (no watch, files already there when it began, lost events) the
// quiet period decides: modified less than two seconds ago, or changed in size or time since a
// tick less than two seconds ago (a writer that keeps an old time stamp). Nothing is said about
// the files left out; a later tick takes them.
void dropUnsettled(const std::string& path, std::vector<sys::DirEntry>& found, Notify* notify) {
  auto& prev = lastSeen()[path];
  std::unordered_map<std::string, Seen> now;
  now.reserve(found.size());
  const std::string folder = sys::folderOf(path);
  const int64_t wall = clk::wallNs();
  const int64_t mono = clk::monoNs();
  std::erase_if(found, [&](const sys::DirEntry& o) {
    Seen seen{o.size, o.mtimeNs, mono, 0};
    const auto it = prev.find(o.name);
    if (it != prev.end()) {
      const bool same = it->second.size == o.size && it->second.mtimeNs == o.mtimeNs;
      // A change seen now happened after the previous tick saw the file.
      seen.changedAfterNs = same ? it->second.changedAfterNs : it->second.seenNs;
    }
    now.emplace(o.name, seen);
    const FileState state = notify ? notify->state(folder, o.name.substr(folder.size()), o.size) : FileState::Unknown;
    if (state != FileState::Unknown) return state == FileState::Writing;
    // A time in the future beyond the margin comes from a skewed clock, not from a writer.
    const int64_t age = wall - o.mtimeNs;
    const bool young = age > -kSettleNs && age < kSettleNs;
    const bool changed = seen.changedAfterNs != 0 && mono - seen.changedAfterNs < kSettleNs;
    return young || changed;
  });
  if (now.empty())
    lastSeen().erase(path);
  else
    prev = std::move(now);
}

// The identity a marker names, read again only when the marker has changed; nullopt for a marker
// that names none (written before markers did) or cannot be read: it covers any file then.
std::optional<std::string> markedIdentity(int dirFd, const std::string& marker, const std::string& folder) {
  struct Seen {
    std::string key;  // the marker's identity, size and change time when read
    std::optional<std::string> named;
  };
  static std::unordered_map<std::string, Seen> seen;
  struct stat st;
  if (::fstatat(dirFd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string key = file::identityOf(st) + ":" + std::to_string(static_cast<long long>(st.st_size)) + ":" +
                          std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
                          std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
  Seen& o = seen[folder + marker];
  if (o.key == key) return o.named;
  o = {key, std::nullopt};
  // A marker is a few hundred bytes; a large file under a marker's name is not one of ours.
  if (st.st_size > 64 * 1024) return std::nullopt;
  const int fd = ::openat(dirFd, marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  if (std::string c = markerIdentity(text); !c.empty()) o.named = std::move(c);
  return o.named;
}

// Mode 1 listing: the plain files of the pattern without those that have a marker, in listing
// order. Markers count only under their exact name (same case) and as plain files; names ending
// in the marker suffix are never found files themselves (a pattern like "*" lists them too, and
// a marker must not be mailed). The files and their markers are read in one pass and only the
// unmarked files are examined further: a folder of many sent files costs one listing per tick.
std::vector<sys::DirEntry> listUnmarked(const std::string& path) {
  std::vector<sys::DirEntry> found;
  const std::string folder = sys::folderOf(path);
  const std::string pattern = path.substr(folder.size());
  if (pattern.empty()) return found;
  const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return found;
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return found;
  }
  const auto isPlain = [dirFd](const char* name, unsigned char type) {
    if (type == DT_REG) return true;
    struct stat st;
    return type == DT_UNKNOWN && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  };
  std::vector<std::string> names;
  std::unordered_set<std::string> markers;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.front() == '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
    if (name.ends_with(kMarkerSuffix)) {
      if (isPlain(e->d_name, e->d_type)) markers.emplace(name.substr(0, name.size() - kMarkerSuffix.size()));
    } else if (sys::wildMatch(pattern, name)) {
      names.emplace_back(name);
    }
  }
  for (const std::string& name : names) {
    struct stat st;
    // Never a link: a link in a watched folder must not mail the file it points to.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A marker covers the file it names: another file put under the name (a scanner writing the
    // next scan over the last) is new.
    if (markers.count(name) &&
        markedIdentity(dirFd, name + std::string(kMarkerSuffix), folder).value_or(file::identityOf(st)) ==
            file::identityOf(st))
      continue;
    found.push_back(sys::makeDirEntry(folder + name, st));
  }
  ::closedir(dir);
  return found;
}

// The folder watch, once a sync has made it. Never destroyed: its notifier goes with the
// application object.
Notify* notify = nullptr;

bool scanning = false;     // a scan runs (it and the send job let events run meanwhile)
bool scanPending = false;  // a file arrived while no scan could start: one scan is owed

// Files that arrive together in the folder of a Multi row share one mail: its row is scanned once
// no file has been closed or moved in there for kMultiQuietNs, and at the latest kMultiLongestNs
// after the first of them, so that a stream of files cannot put it off for ever. Other rows are
// scanned DelayMsg after the arrival.
constexpr int64_t kMultiQuietNs = 500'000'000LL;
constexpr int64_t kMultiLongestNs = 5'000'000'000LL;

// Recent arrivals in a folder of a Multi row (monotonic clock).
struct Arrivals {
  int64_t firstNs = 0;
  int64_t lastNs = 0;
};
std::map<std::string, Arrivals> arrivals;      // by folder text
std::unordered_set<std::string> multiFolders;  // folders of the Multi rows, main and dynamic
std::unordered_set<std::string> plainFolders;  // folders of the other rows
bool arrivalScan = false;                      // the scan running was asked for by an arrival

int64_t delayNs() {
  return std::llround(std::clamp(config::delayMsg, 0.0, 3600.0) * 1e9);
}

// When the Multi rows of a folder with these arrivals may be scanned.
int64_t multiDueNs(const Arrivals& o) {
  return std::max(std::min(o.lastNs + kMultiQuietNs, o.firstNs + kMultiLongestNs), o.firstNs + delayNs());
}

// Whether the row waits for its folder to be quiet: in the scans arrivals ask for; a tick takes
// what it finds, as it always has.
bool waitsForQuiet(const config::WatchRow& row) {
  if (!row.multi || !arrivalScan) return false;
  const auto it = arrivals.find(sys::folderOf(row.path));
  return it != arrivals.end() && clk::monoNs() < multiDueNs(it->second);
}

void scanRows(bool tick);

// The scan an arrival asks for. Single shot; a later arrival can bring it forward but never put it
// off, so a burst of arrivals gives one scan and a stream of them cannot delay it.
QTimer* soonTimer() {
  static QPointer<QTimer> o;
  if (!o && QCoreApplication::instance()) {
    o = new QTimer(QCoreApplication::instance());
    o->setSingleShot(true);
    QObject::connect(o.data(), &QTimer::timeout, o.data(), [] {
      if (app::ending) return;
      if (scanning || !timerRunning()) {
        scanPending = true;
        return;
      }
      // Not a tick: the update pacing counts ticks only.
      scanRows(false);
    });
  }
  return o.data();
}

int64_t soonDueNs = 0;  // when the timer above runs out (monotonic clock)

void scanAt(int64_t dueNs) {
  QTimer* o = soonTimer();
  if (!o || (o->isActive() && soonDueNs <= dueNs)) return;
  soonDueNs = dueNs;
  o->start(static_cast<int>(std::clamp<int64_t>((dueNs - clk::monoNs()) / 1'000'000, 0, 3'600'000)));
}

// The earliest moment a Multi row with arrivals may be scanned; 0 when none waits.
int64_t nextMultiDueNs() {
  int64_t due = 0;
  for (const auto& [cFolder, o] : arrivals) due = due == 0 ? multiDueNs(o) : std::min(due, multiDueNs(o));
  return due;
}

// Files were closed or moved into these folders (none: anywhere): a scan about DelayMsg later, and
// for the Multi rows there once the folder has been quiet. While a scan runs, or scanning is
// suspended, the scan is owed: it runs when the scan ends or the timer runs again.
void scanSoon(const std::vector<std::string>& folders) {
  if (app::ending) return;
  const int64_t now = clk::monoNs();
  bool plain = folders.empty();
  for (const std::string& folder : folders) {
    if (multiFolders.count(folder)) {
      Arrivals& o = arrivals[folder];
      if (o.firstNs == 0) o.firstNs = now;
      o.lastNs = now;
    }
    if (plainFolders.count(folder) || !multiFolders.count(folder)) plain = true;
  }
  if (scanning || !timerRunning()) {
    scanPending = true;
    return;
  }
  if (plain) scanAt(now + delayNs());
  if (const int64_t due = nextMultiDueNs(); due != 0) scanAt(due);
}

void syncRows(const std::vector<config::WatchRow>& main, const std::vector<config::WatchRow>& dynamic) {
  if (!QCoreApplication::instance()) return;
  // Without inotify (no instance left for this user) the next tick tries again.
  if (notify && !notify->works()) {
    delete notify;
    notify = nullptr;
  }
  if (!notify) {
    notify = new Notify;
    notify->m_onArrived = scanSoon;
  }
  std::vector<std::string> patterns;
  multiFolders.clear();
  plainFolders.clear();
  for (const auto* a : {&main, &dynamic})
    for (const config::WatchRow& o : *a)
      if (!text::isBlank(o.path)) {
        patterns.push_back(o.path);
        (o.multi ? multiFolders : plainFolders).insert(sys::folderOf(o.path));
      }
  std::erase_if(arrivals, [](const auto& o) { return !multiFolders.count(o.first); });
  notify->sync(patterns);
}

// One scan of every row, main then dynamic; a tick runs it, and so does an arrival. Never inside
// another scan (the send job lets events run: ticks, arrivals): it is owed instead.
void scanRows(bool tick) {
  if (scanning) {
    scanPending = true;
    return;
  }
  scanning = true;
  scanPending = false;
  // This scan covers whatever arrived so far, but for Multi rows whose folder is not quiet yet.
  if (QTimer* o = soonTimer()) o->stop();
  if (notify) notify->drain();
  const int64_t startNs = clk::monoNs();
  arrivalScan = !tick;
  // The dynamic rows live for this scan only; the watch follows them and the main rows.
  const std::vector<config::WatchRow> dynamic = dynamicRows();
  syncRows(config::rows, dynamic);
  scanList(config::rows);
  if (!dynamic.empty()) scanList(dynamic);
  // The outbox's own timer measures waits on a clock that stops while the machine sleeps.
  pollOutbox();
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
  scanning = false;
  arrivalScan = false;
  // What arrived before the scan began has been scanned: by a tick all of it, by an arrival's scan
  // the Multi rows whose folders were quiet by then.
  std::erase_if(arrivals, [startNs, tick](const auto& o) {
    return tick ? o.second.lastNs <= startNs : multiDueNs(o.second) <= startNs;
  });
  if (scanPending) {
    scanPending = false;
    scanSoon({});
  }
  if (const int64_t due = nextMultiDueNs(); due != 0) scanAt(due);
}

}  // namespace

std::vector<config::WatchRow> dynamicRows() {
  if (config::dynamicIni.empty() || !sys::fileExists(config::dynamicIni)) return {};
  // Read only: the file belongs to another program and is never saved from here.
  config::IniFile ini(config::dynamicIni);
  return config::loadRows(ini);
}

void syncWatch() {
  syncRows(config::rows, dynamicRows());
}

bool scanRunning() {
  return scanning;
}

bool suspendTimer(bool suspend) {
  QTimer* timer = app::timer;
  if (!timer) return false;
  const bool wasRunning = timer->isActive();
  if (suspend && wasRunning) timer->stop();
  if (!suspend && !wasRunning) {
    timer->start();
    // What arrived while scanning was suspended is scanned now, not a whole interval later.
    if (scanPending && !scanning) {
      scanPending = false;
      scanSoon({});
    }
  }
  return wasRunning;
}

bool timerRunning() {
  return app::timer && app::timer->isActive();
}

bool suspendScan(bool suspend) {
  const bool wasRunning = suspendTimer(suspend);
  if (suspend && wasRunning) setTrayIcon(TrayPicture::Suspend);
  if (!suspend && !wasRunning) setTrayIcon(TrayPicture::FileIcon);
  return wasRunning;
}

void setTrayIcon(TrayPicture icon) {
  desktop::desktop().tray(icon);
}

std::vector<sys::DirEntry> findFiles(const std::string& path) {
  std::vector<sys::DirEntry> found = config::mode == 1 ? listUnmarked(path) : sys::listFiles(path, "", false, true);
  // Events that came with the listing count: a close reported now may free a file just listed.
  if (notify) notify->drain();
  dropUnsettled(path, found, notify);
  return found;
}

namespace {

// A copy killed while it wrote a marker (or the mail test's file) leaves the temporary beside it.
// Each folder is swept once, at its first scan; only files from before this copy's first scan
// go, so a write under way in another copy sharing the folder keeps its file.
void sweepLeftoverTemps(const std::string& path) {
  static const int64_t firstScanNs = clk::wallNs();
  static std::unordered_set<std::string> swept;
  const std::string folder = sys::folderOf(path);
  if (swept.insert(folder).second) file::removeLeftoverTemps(folder, firstScanNs);
}

// A watched folder that is not there (a network share not mounted yet, or gone with its server) is
// said once when it goes and once when it is back; meanwhile every scan looks for it again, and
// the watch takes it up at the next sync.
bool folderThere(const std::string& path) {
  static std::set<std::string> missing;
  const std::string folder = sys::folderOf(path);
  const bool there = folder.empty() || sys::folderExists(folder);
  if (!there && missing.insert(folder).second)
    journal::warning("watched folder " + folder + " is not there (a share not mounted yet?): looked for at every scan");
  if (there && missing.erase(folder) > 0) journal::info("watched folder " + folder + " is there again");
  return there;
}

}  // namespace

void scanList(std::vector<config::WatchRow> list) {
  for (const config::WatchRow& row : list) {
    if (app::ending) return;
    if (text::isBlank(row.path)) continue;
    if (!folderThere(row.path)) continue;
    // Files are still arriving together: the scan at the end of the quiet window takes them all.
    if (waitsForQuiet(row)) continue;
    sweepLeftoverTemps(row.path);
    const std::vector<sys::DirEntry> found = findFiles(row.path);
    if (found.empty()) continue;
    const bool wasRunning = suspendTimer(true);
    setTrayIcon(TrayPicture::Sending);
    if (row.multi) {
      sendFiles(found, row);
    } else {
      for (const sys::DirEntry& o : found) {
        if (app::ending) break;
        sendFiles({o}, row);
        // Each mail leaves as soon as its file is ready, and a close request is heard, even in the
        // middle of a folder of thousands of files. The scan timer is stopped: no second scan runs.
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
      }
    }
    if (wasRunning) suspendTimer(false);
    setTrayIcon(TrayPicture::FileIcon);
  }
}

bool updateCheckDue() {
  if (config::updateTick < 0) return false;
  ++config::updateTick;
  const double minutes = std::floor(config::timerMs / 1000.0 * static_cast<double>(config::updateTick) / 60.0);
  if (minutes < 15) return false;
  config::updateTick = 0;
  return true;
}

void scanAll() {
  scanRows(true);
}

}  // namespace pw::watch

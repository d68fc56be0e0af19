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
  int64_t nSize = 0;
  int64_t nMtimeNs = 0;
  int64_t nSeenNs = 0;
  int64_t nChangedAfterNs = 0;  // 0: no change observed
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
void dropUnsettled(const std::string& cPath, std::vector<sys::DirEntry>& aFound, TNotify* oNotify) {
  auto& mPrev = lastSeen()[cPath];
  std::unordered_map<std::string, Seen> mNow;
  mNow.reserve(aFound.size());
  const std::string cFolder = sys::ESTRAIPATH(cPath);
  const int64_t nWall = clk::wallNs();
  const int64_t nMono = clk::monoNs();
  std::erase_if(aFound, [&](const sys::DirEntry& o) {
    Seen oSeen{o.nSize, o.nMtimeNs, nMono, 0};
    const auto it = mPrev.find(o.cName);
    if (it != mPrev.end()) {
      const bool lSame = it->second.nSize == o.nSize && it->second.nMtimeNs == o.nMtimeNs;
      // A change seen now happened after the previous tick saw the file.
      oSeen.nChangedAfterNs = lSame ? it->second.nChangedAfterNs : it->second.nSeenNs;
    }
    mNow.emplace(o.cName, oSeen);
    const FileState eState =
        oNotify ? oNotify->State(cFolder, o.cName.substr(cFolder.size()), o.nSize) : FileState::Unknown;
    if (eState != FileState::Unknown) return eState == FileState::Writing;
    // A time in the future beyond the margin comes from a skewed clock, not from a writer.
    const int64_t nAge = nWall - o.nMtimeNs;
    const bool lYoung = nAge > -kSettleNs && nAge < kSettleNs;
    const bool lChanged = oSeen.nChangedAfterNs != 0 && nMono - oSeen.nChangedAfterNs < kSettleNs;
    return lYoung || lChanged;
  });
  if (mNow.empty())
    lastSeen().erase(cPath);
  else
    mPrev = std::move(mNow);
}

// The identity a marker names, read again only when the marker has changed; nullopt for a marker
// that names none (written before markers did) or cannot be read: it covers any file then.
std::optional<std::string> markedIdentity(int nDirFd, const std::string& cMarker, const std::string& cFolder) {
  struct Seen {
    std::string cKey;  // the marker's identity, size and change time when read
    std::optional<std::string> cNamed;
  };
  static std::unordered_map<std::string, Seen> mSeen;
  struct stat st;
  if (::fstatat(nDirFd, cMarker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::string cKey = file::identityOf(st) + ":" + std::to_string(static_cast<long long>(st.st_size)) + ":" +
                           std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
                           std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
  Seen& o = mSeen[cFolder + cMarker];
  if (o.cKey == cKey) return o.cNamed;
  o = {cKey, std::nullopt};
  // A marker is a few hundred bytes; a large file under a marker's name is not one of ours.
  if (st.st_size > 64 * 1024) return std::nullopt;
  const int nFd = ::openat(nDirFd, cMarker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (nFd < 0) return std::nullopt;
  std::string cText(static_cast<size_t>(st.st_size), '\0');
  const ssize_t n = ::read(nFd, cText.data(), cText.size());
  ::close(nFd);
  if (n < 0) return std::nullopt;
  cText.resize(static_cast<size_t>(n));
  if (std::string c = markerIdentity(cText); !c.empty()) o.cNamed = std::move(c);
  return o.cNamed;
}

// Mode 1 listing: the plain files of the pattern without those that have a marker, in listing
// order. Markers count only under their exact name (same case) and as plain files; names ending
// in the marker suffix are never found files themselves (a pattern like "*" lists them too, and
// a marker must not be mailed). The files and their markers are read in one pass and only the
// unmarked files are examined further: a folder of many sent files costs one listing per tick.
std::vector<sys::DirEntry> listUnmarked(const std::string& cPath) {
  std::vector<sys::DirEntry> aFound;
  const std::string cFolder = sys::ESTRAIPATH(cPath);
  const std::string cPattern = cPath.substr(cFolder.size());
  if (cPattern.empty()) return aFound;
  const int nDirFd = ::open(cFolder.empty() ? "." : cFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nDirFd < 0) return aFound;
  DIR* oDir = ::fdopendir(nDirFd);
  if (!oDir) {
    ::close(nDirFd);
    return aFound;
  }
  const auto isPlain = [nDirFd](const char* cName, unsigned char nType) {
    if (nType == DT_REG) return true;
    struct stat st;
    return nType == DT_UNKNOWN && ::fstatat(nDirFd, cName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  };
  std::vector<std::string> aNames;
  std::unordered_set<std::string> mMarkers;
  while (const dirent* e = ::readdir(oDir)) {
    const std::string_view cName = e->d_name;
    if (cName.front() == '.' || (e->d_type != DT_REG && e->d_type != DT_UNKNOWN)) continue;
    if (cName.ends_with(kMarkerSuffix)) {
      if (isPlain(e->d_name, e->d_type)) mMarkers.emplace(cName.substr(0, cName.size() - kMarkerSuffix.size()));
    } else if (sys::wildMatch(cPattern, cName)) {
      aNames.emplace_back(cName);
    }
  }
  for (const std::string& cName : aNames) {
    struct stat st;
    // Never a link: a link in a watched folder must not mail the file it points to.
    if (::fstatat(nDirFd, cName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A marker covers the file it names: another file put under the name (a scanner writing the
    // next scan over the last) is new.
    if (mMarkers.count(cName) &&
        markedIdentity(nDirFd, cName + std::string(kMarkerSuffix), cFolder).value_or(file::identityOf(st)) ==
            file::identityOf(st))
      continue;
    aFound.push_back(sys::makeDirEntry(cFolder + cName, st));
  }
  ::closedir(oDir);
  return aFound;
}

// The folder watch, once a sync has made it. Never destroyed: its notifier goes with the
// application object.
TNotify* oNotify = nullptr;

bool lScanning = false;     // a scan runs (it and the send job let events run meanwhile)
bool lScanPending = false;  // a file arrived while no scan could start: one scan is owed

// Files that arrive together in the folder of a Multi row share one mail: its row is scanned once
// no file has been closed or moved in there for kMultiQuietNs, and at the latest kMultiLongestNs
// after the first of them, so that a stream of files cannot put it off for ever. Other rows are
// scanned DelayMsg after the arrival.
constexpr int64_t kMultiQuietNs = 500'000'000LL;
constexpr int64_t kMultiLongestNs = 5'000'000'000LL;

// Recent arrivals in a folder of a Multi row (monotonic clock).
struct Arrivals {
  int64_t nFirstNs = 0;
  int64_t nLastNs = 0;
};
std::map<std::string, Arrivals> mArrivals;      // by folder text
std::unordered_set<std::string> mMultiFolders;  // folders of the Multi rows, main and dynamic
std::unordered_set<std::string> mPlainFolders;  // folders of the other rows
bool lArrivalScan = false;                      // the scan running was asked for by an arrival

int64_t delayNs() {
  return std::llround(std::clamp(config::nDelayMsg, 0.0, 3600.0) * 1e9);
}

// When the Multi rows of a folder with these arrivals may be scanned.
int64_t multiDueNs(const Arrivals& o) {
  return std::max(std::min(o.nLastNs + kMultiQuietNs, o.nFirstNs + kMultiLongestNs), o.nFirstNs + delayNs());
}

// Whether the row waits for its folder to be quiet: in the scans arrivals ask for; a tick takes
// what it finds, as it always has.
bool waitsForQuiet(const config::WatchRow& oRow) {
  if (!oRow.lMulti || !lArrivalScan) return false;
  const auto it = mArrivals.find(sys::ESTRAIPATH(oRow.cPath));
  return it != mArrivals.end() && clk::monoNs() < multiDueNs(it->second);
}

void scanRows(bool lTick);

// The scan an arrival asks for. Single shot; a later arrival can bring it forward but never put it
// off, so a burst of arrivals gives one scan and a stream of them cannot delay it.
QTimer* soonTimer() {
  static QPointer<QTimer> o;
  if (!o && QCoreApplication::instance()) {
    o = new QTimer(QCoreApplication::instance());
    o->setSingleShot(true);
    QObject::connect(o.data(), &QTimer::timeout, o.data(), [] {
      if (app::lEnding) return;
      if (lScanning || !TIMERATTIVO()) {
        lScanPending = true;
        return;
      }
      // Not a tick: the update pacing counts ticks only.
      scanRows(false);
    });
  }
  return o.data();
}

int64_t nSoonDueNs = 0;  // when the timer above runs out (monotonic clock)

void scanAt(int64_t nDueNs) {
  QTimer* o = soonTimer();
  if (!o || (o->isActive() && nSoonDueNs <= nDueNs)) return;
  nSoonDueNs = nDueNs;
  o->start(static_cast<int>(std::clamp<int64_t>((nDueNs - clk::monoNs()) / 1'000'000, 0, 3'600'000)));
}

// The earliest moment a Multi row with arrivals may be scanned; 0 when none waits.
int64_t nextMultiDueNs() {
  int64_t nDue = 0;
  for (const auto& [cFolder, o] : mArrivals) nDue = nDue == 0 ? multiDueNs(o) : std::min(nDue, multiDueNs(o));
  return nDue;
}

// Files were closed or moved into these folders (none: anywhere): a scan about DelayMsg later, and
// for the Multi rows there once the folder has been quiet. While a scan runs, or scanning is
// suspended, the scan is owed: it runs when the scan ends or the timer runs again.
void scanSoon(const std::vector<std::string>& aFolders) {
  if (app::lEnding) return;
  const int64_t nNow = clk::monoNs();
  bool lPlain = aFolders.empty();
  for (const std::string& cFolder : aFolders) {
    if (mMultiFolders.count(cFolder)) {
      Arrivals& o = mArrivals[cFolder];
      if (o.nFirstNs == 0) o.nFirstNs = nNow;
      o.nLastNs = nNow;
    }
    if (mPlainFolders.count(cFolder) || !mMultiFolders.count(cFolder)) lPlain = true;
  }
  if (lScanning || !TIMERATTIVO()) {
    lScanPending = true;
    return;
  }
  if (lPlain) scanAt(nNow + delayNs());
  if (const int64_t nDue = nextMultiDueNs(); nDue != 0) scanAt(nDue);
}

void syncRows(const std::vector<config::WatchRow>& aMain, const std::vector<config::WatchRow>& aDynamic) {
  if (!QCoreApplication::instance()) return;
  // Without inotify (no instance left for this user) the next tick tries again.
  if (oNotify && !oNotify->Works()) {
    delete oNotify;
    oNotify = nullptr;
  }
  if (!oNotify) {
    oNotify = new TNotify;
    oNotify->bArrived = scanSoon;
  }
  std::vector<std::string> aPatterns;
  mMultiFolders.clear();
  mPlainFolders.clear();
  for (const auto* a : {&aMain, &aDynamic})
    for (const config::WatchRow& o : *a)
      if (!text::isBlank(o.cPath)) {
        aPatterns.push_back(o.cPath);
        (o.lMulti ? mMultiFolders : mPlainFolders).insert(sys::ESTRAIPATH(o.cPath));
      }
  std::erase_if(mArrivals, [](const auto& o) { return !mMultiFolders.count(o.first); });
  oNotify->Sync(aPatterns);
}

// One scan of every row, main then dynamic; a tick runs it, and so does an arrival. Never inside
// another scan (the send job lets events run: ticks, arrivals): it is owed instead.
void scanRows(bool lTick) {
  if (lScanning) {
    lScanPending = true;
    return;
  }
  lScanning = true;
  lScanPending = false;
  // This scan covers whatever arrived so far, but for Multi rows whose folder is not quiet yet.
  if (QTimer* o = soonTimer()) o->stop();
  if (oNotify) oNotify->Drain();
  const int64_t nStartNs = clk::monoNs();
  lArrivalScan = !lTick;
  // The dynamic rows live for this scan only; the watch follows them and the main rows.
  const std::vector<config::WatchRow> aDynamic = dynamicRows();
  syncRows(config::aRows, aDynamic);
  CHECKARRAY(config::aRows);
  if (!aDynamic.empty()) CHECKARRAY(aDynamic);
  // The outbox's own timer measures waits on a clock that stops while the machine sleeps.
  pollOutbox();
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
  lScanning = false;
  lArrivalScan = false;
  // What arrived before the scan began has been scanned: by a tick all of it, by an arrival's scan
  // the Multi rows whose folders were quiet by then.
  std::erase_if(mArrivals, [nStartNs, lTick](const auto& o) {
    return lTick ? o.second.nLastNs <= nStartNs : multiDueNs(o.second) <= nStartNs;
  });
  if (lScanPending) {
    lScanPending = false;
    scanSoon({});
  }
  if (const int64_t nDue = nextMultiDueNs(); nDue != 0) scanAt(nDue);
}

}  // namespace

std::vector<config::WatchRow> dynamicRows() {
  if (config::cDynamicIni.empty() || !sys::fileExists(config::cDynamicIni)) return {};
  // Read only: the file belongs to another program and is never saved from here.
  config::TIniFile oIni(config::cDynamicIni);
  return config::LOADCFGMAIL(oIni);
}

void syncWatch() {
  syncRows(config::aRows, dynamicRows());
}

bool scanRunning() {
  return lScanning;
}

bool TIMERSUSPEND(bool lSuspend) {
  QTimer* oTimer = app::oTimer;
  if (!oTimer) return false;
  const bool lWasRunning = oTimer->isActive();
  if (lSuspend && lWasRunning) oTimer->stop();
  if (!lSuspend && !lWasRunning) {
    oTimer->start();
    // What arrived while scanning was suspended is scanned now, not a whole interval later.
    if (lScanPending && !lScanning) {
      lScanPending = false;
      scanSoon({});
    }
  }
  return lWasRunning;
}

bool TIMERATTIVO() {
  return app::oTimer && app::oTimer->isActive();
}

bool MAILSUSPEND(bool lSuspend) {
  const bool lWasRunning = TIMERSUSPEND(lSuspend);
  if (lSuspend && lWasRunning) QVRTRAY(TrayIcon::Suspend);
  if (!lSuspend && !lWasRunning) QVRTRAY(TrayIcon::FileIcon);
  return lWasRunning;
}

void QVRTRAY(TrayIcon eIcon) {
  desktop::desktop().Tray(eIcon);
}

std::vector<sys::DirEntry> FINDFILES(const std::string& cPath) {
  std::vector<sys::DirEntry> aFound =
      config::nMode == 1 ? listUnmarked(cPath) : sys::QVRDIRECTORY(cPath, "", false, true);
  // Events that came with the listing count: a close reported now may free a file just listed.
  if (oNotify) oNotify->Drain();
  dropUnsettled(cPath, aFound, oNotify);
  return aFound;
}

namespace {

// A copy killed while it wrote a marker (or the mail test's file) leaves the temporary beside it.
// Each folder is swept once, at its first scan; only files from before this copy's first scan
// go, so a write under way in another copy sharing the folder keeps its file.
void sweepLeftoverTemps(const std::string& cPath) {
  static const int64_t nFirstScanNs = clk::wallNs();
  static std::unordered_set<std::string> mSwept;
  const std::string cFolder = sys::ESTRAIPATH(cPath);
  if (mSwept.insert(cFolder).second) file::removeLeftoverTemps(cFolder, nFirstScanNs);
}

// A watched folder that is not there (a network share not mounted yet, or gone with its server) is
// said once when it goes and once when it is back; meanwhile every scan looks for it again, and
// the watch takes it up at the next sync.
bool folderThere(const std::string& cPath) {
  static std::set<std::string> mMissing;
  const std::string cFolder = sys::ESTRAIPATH(cPath);
  const bool lThere = cFolder.empty() || sys::folderExists(cFolder);
  if (!lThere && mMissing.insert(cFolder).second)
    journal::warning("watched folder " + cFolder +
                     " is not there (a share not mounted yet?): looked for at every scan");
  if (lThere && mMissing.erase(cFolder) > 0) journal::info("watched folder " + cFolder + " is there again");
  return lThere;
}

}  // namespace

void CHECKARRAY(std::vector<config::WatchRow> aList) {
  for (const config::WatchRow& oRow : aList) {
    if (app::lEnding) return;
    if (text::isBlank(oRow.cPath)) continue;
    if (!folderThere(oRow.cPath)) continue;
    // Files are still arriving together: the scan at the end of the quiet window takes them all.
    if (waitsForQuiet(oRow)) continue;
    sweepLeftoverTemps(oRow.cPath);
    const std::vector<sys::DirEntry> aFound = FINDFILES(oRow.cPath);
    if (aFound.empty()) continue;
    const bool lWasRunning = TIMERSUSPEND(true);
    QVRTRAY(TrayIcon::Sending);
    if (oRow.lMulti) {
      SENDFILES(aFound, oRow);
    } else {
      for (const sys::DirEntry& o : aFound) {
        if (app::lEnding) break;
        SENDFILES({o}, oRow);
        // Each mail leaves as soon as its file is ready, and a close request is heard, even in the
        // middle of a folder of thousands of files. The scan timer is stopped: no second scan runs.
        if (QCoreApplication::instance()) QCoreApplication::processEvents();
      }
    }
    if (lWasRunning) TIMERSUSPEND(false);
    QVRTRAY(TrayIcon::FileIcon);
  }
}

bool updateCheckDue() {
  if (config::nUpdateTick < 0) return false;
  ++config::nUpdateTick;
  const double nMinutes = std::floor(config::nTimerMs / 1000.0 * static_cast<double>(config::nUpdateTick) / 60.0);
  if (nMinutes < 15) return false;
  config::nUpdateTick = 0;
  return true;
}

void CHECKFILE() {
  scanRows(true);
}

}  // namespace pw::watch

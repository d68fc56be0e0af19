#include "watch/Scan.h"

#include "config/Ini.h"
#include "diag/App.h"
#include "diag/Clock.h"
#include "diag/Text.h"
#include "watch/Outbox.h"
#include "watch/Send.h"

#include <QCoreApplication>

#include <cmath>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::watch {

namespace {

void CHECKUPDATES(bool lAuto) {
  if (bUpdateCheck)
    bUpdateCheck(lAuto);
  else
    app::notYet("update check");
}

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

// Drops the files that are probably still being written: modified less than two seconds ago, or
// changed in size or time since a tick less than two seconds ago (a writer that keeps an old time
// stamp). Nothing is said about them; a later tick takes them once they are quiet.
void dropUnsettled(const std::string& cPath, std::vector<sys::DirEntry>& aFound) {
  auto& mPrev = lastSeen()[cPath];
  std::unordered_map<std::string, Seen> mNow;
  mNow.reserve(aFound.size());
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
    if (mMarkers.count(cName)) continue;
    struct stat st;
    // Never a link: a link in a watched folder must not mail the file it points to.
    if (::fstatat(nDirFd, cName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    aFound.push_back(sys::makeDirEntry(cFolder + cName, st));
  }
  ::closedir(oDir);
  return aFound;
}

}  // namespace

bool TIMERSUSPEND(bool lSuspend) {
  QTimer* oTimer = app::oTimer;
  if (!oTimer) return false;
  const bool lWasRunning = oTimer->isActive();
  if (lSuspend && lWasRunning) oTimer->stop();
  if (!lSuspend && !lWasRunning) oTimer->start();
  return lWasRunning;
}

bool TIMERATTIVO() {
  return app::oTimer && app::oTimer->isActive();
}

void QVRTRAY(TrayIcon eIcon) {
  if (bTray) bTray(eIcon);
}

std::vector<sys::DirEntry> FINDFILES(const std::string& cPath) {
  std::vector<sys::DirEntry> aFound =
      config::nMode == 1 ? listUnmarked(cPath) : sys::QVRDIRECTORY(cPath, "", false, true);
  dropUnsettled(cPath, aFound);
  return aFound;
}

void CHECKARRAY(std::vector<config::WatchRow> aList) {
  for (const config::WatchRow& oRow : aList) {
    if (app::lEnding) return;
    if (text::isBlank(oRow.cPath)) continue;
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

void CHECKFILE() {
  if (config::nUpdateTick >= 0) {
    ++config::nUpdateTick;
    const double nMinutes = std::floor(config::nTimerMs / 1000.0 * static_cast<double>(config::nUpdateTick) / 60.0);
    if (nMinutes >= 15) {
      config::nUpdateTick = 0;
      CHECKUPDATES(true);
    }
  }
  CHECKARRAY(config::aRows);
  if (!config::cDynamicIni.empty() && sys::fileExists(config::cDynamicIni)) {
    // Read only: the file belongs to another program and is never saved from here.
    config::TIniFile oIni(config::cDynamicIni);
    CHECKARRAY(config::LOADCFGMAIL(oIni));
  }
  // The outbox's own timer measures waits on a clock that stops while the machine sleeps.
  pollOutbox();
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

}  // namespace pw::watch

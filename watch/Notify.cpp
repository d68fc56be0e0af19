#include "watch/Notify.h"

#include "base/Sys.h"
#include "watch/Send.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace pw::watch {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// File systems whose changes can come from elsewhere (another client, a user-space server):
// inotify accepts the watch there but reports only what this machine did, so the quiet period
// stays the rule. Numbers from linux/magic.h and the FUSE and cluster file systems.
bool isRemote(const std::string& cFolder) {
  struct statfs st;
  if (::statfs(cFolder.c_str(), &st) != 0) return false;
  constexpr std::array<unsigned long, 13> aRemote = {
      0x6969UL,      // NFS
      0x517BUL,      // SMB
      0xFF534D42UL,  // CIFS
      0xFE534D42UL,  // SMB2
      0x65735546UL,  // FUSE (sshfs, rclone, gvfs ...)
      0x01021997UL,  // 9P
      0x00C36400UL,  // Ceph
      0x5346414FUL,  // AFS
      0x6B414653UL,  // kAFS
      0x73757245UL,  // Coda
      0x564CUL,      // NCP
      0x0BD00BD0UL,  // Lustre
      0x01161970UL,  // GFS2
  };
  const auto nType = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL;
  return std::find(aRemote.begin(), aRemote.end(), nType) != aRemote.end();
}

}  // namespace

TNotify::TNotify() {
  nFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (nFd < 0) return;
  if (QCoreApplication* oApp = QCoreApplication::instance()) {
    oNotifier = new QSocketNotifier(nFd, QSocketNotifier::Read, oApp);
    QObject::connect(oNotifier.data(), &QSocketNotifier::activated, oNotifier.data(), [this] { Drain(); });
  }
}

TNotify::~TNotify() {
  delete oNotifier.data();
  if (nFd >= 0) ::close(nFd);
}

void TNotify::Sync(const std::vector<std::string>& aPatterns) {
  if (nFd < 0) return;
  std::map<std::string, std::vector<std::string>> mWant;
  for (const std::string& cPath : aPatterns) {
    const std::string cFolder = sys::ESTRAIPATH(cPath);
    if (cPath.size() > cFolder.size()) mWant[cFolder].push_back(cPath.substr(cFolder.size()));
  }
  // Folders no longer named: drop their texts; a watch with no text left is removed.
  std::erase_if(mWd, [&](const auto& o) { return !mWant.count(o.first); });
  for (auto& [nWd, o] : mFolders) std::erase_if(o.aKeys, [&](const std::string& c) { return !mWant.count(c); });
  for (auto it = mFolders.begin(); it != mFolders.end();) {
    if (it->second.aKeys.empty()) {
      ::inotify_rm_watch(nFd, it->first);
      it = mFolders.erase(it);
    } else {
      ++it;
    }
  }
  mPatterns = std::move(mWant);
  for (const auto& [cFolder, aFiles] : mPatterns) {
    if (mWd.count(cFolder)) continue;
    const std::string cOpen = cFolder.empty() ? "." : cFolder;
    if (isRemote(cOpen)) continue;
    const int nWd = bAddWatch ? bAddWatch(nFd, cOpen.c_str(), kMask) : ::inotify_add_watch(nFd, cOpen.c_str(), kMask);
    // Missing folder, no permission, watch table full: the quiet period judges its files.
    if (nWd < 0) continue;
    mWd[cFolder] = nWd;
    mFolders[nWd].aKeys.push_back(cFolder);
  }
}

void TNotify::Drain() {
  if (nFd < 0) return;
  alignas(inotify_event) std::array<char, 16384> aBuf;
  for (;;) {
    const ssize_t n = ::read(nFd, aBuf.data(), aBuf.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t i = 0; i < n;) {
      inotify_event oEvent;
      std::memcpy(&oEvent, aBuf.data() + i, sizeof oEvent);
      const char* cName = aBuf.data() + i + sizeof oEvent;
      handle(oEvent.wd, oEvent.mask, oEvent.len ? std::string(cName, ::strnlen(cName, oEvent.len)) : std::string());
      i += static_cast<ssize_t>(sizeof oEvent + oEvent.len);
    }
  }
}

void TNotify::handle(int nWd, uint32_t nMask, const std::string& cName) {
  if (nMask & IN_Q_OVERFLOW) {
    // Events were lost: what we knew of any file may be wrong, so the quiet period judges them all
    // until new events speak for them.
    for (auto& [n, o] : mFolders) o.mFiles.clear();
    if (bArrived) bArrived({});
    return;
  }
  const auto it = mFolders.find(nWd);
  if (it == mFolders.end()) return;
  if (nMask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    // The folder went or moved away: the next sync watches whatever then has its name.
    if (nMask & IN_MOVE_SELF) ::inotify_rm_watch(nFd, nWd);
    forget(nWd);
    return;
  }
  if ((nMask & IN_ISDIR) || cName.empty()) return;
  Folder& o = it->second;
  if (nMask & (IN_DELETE | IN_MOVED_FROM)) {
    o.mFiles.erase(cName);
  } else if (nMask & IN_MOVED_TO) {
    o.mFiles[cName] = Seen::Complete;
    if (bArrived && wanted(o, cName)) bArrived(std::vector<std::string>(o.aKeys));
  } else if (nMask & IN_CLOSE_WRITE) {
    o.mFiles[cName] = Seen::Complete;
    if (bArrived && wanted(o, cName)) bArrived(std::vector<std::string>(o.aKeys));
  } else if (nMask & IN_MODIFY) {
    o.mFiles[cName] = Seen::Writing;
  } else if (nMask & IN_CREATE) {
    o.mFiles[cName] = Seen::Created;
  }
}

bool TNotify::wanted(const Folder& o, const std::string& cName) const {
  // Our own markers and hidden files are never sent: no scan for them.
  if (cName.front() == '.' || cName.ends_with(kMarkerSuffix)) return false;
  for (const std::string& cKey : o.aKeys) {
    const auto it = mPatterns.find(cKey);
    if (it == mPatterns.end()) continue;
    for (const std::string& cPattern : it->second)
      if (sys::wildMatch(cPattern, cName)) return true;
  }
  return false;
}

void TNotify::forget(int nWd) {
  const auto it = mFolders.find(nWd);
  if (it == mFolders.end()) return;
  for (const std::string& cKey : it->second.aKeys) mWd.erase(cKey);
  mFolders.erase(it);
}

FileState TNotify::State(const std::string& cFolder, const std::string& cName, int64_t nSize) const {
  const auto itWd = mWd.find(cFolder);
  if (itWd == mWd.end()) return FileState::Unknown;
  const auto itFolder = mFolders.find(itWd->second);
  if (itFolder == mFolders.end()) return FileState::Unknown;
  const auto it = itFolder->second.mFiles.find(cName);
  if (it == itFolder->second.mFiles.end()) return FileState::Unknown;
  switch (it->second) {
    case Seen::Writing:
      return FileState::Writing;
    case Seen::Complete:
      return FileState::Complete;
    case Seen::Created:
      // Created by open and not written yet: its writer still has it. Created with content and no
      // write seen: it was linked in (or its first write is not reported yet): the quiet period.
      return nSize == 0 ? FileState::Writing : FileState::Unknown;
  }
  return FileState::Unknown;
}

}  // namespace pw::watch

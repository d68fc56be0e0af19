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
bool isRemote(const std::string& folder) {
  struct statfs st;
  if (::statfs(folder.c_str(), &st) != 0) return false;
  constexpr std::array<unsigned long, 13> remote = {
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
  const auto type = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL;
  return std::find(remote.begin(), remote.end(), type) != remote.end();
}

}  // namespace

Notify::Notify() {
  m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0) return;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, app);
    QObject::connect(m_notifier.data(), &QSocketNotifier::activated, m_notifier.data(), [this] { drain(); });
  }
}

Notify::~Notify() {
  delete m_notifier.data();
  if (m_fd >= 0) ::close(m_fd);
}

void Notify::sync(const std::vector<std::string>& patterns) {
  if (m_fd < 0) return;
  std::map<std::string, std::vector<std::string>> want;
  for (const std::string& path : patterns) {
    const std::string folder = sys::folderOf(path);
    if (path.size() > folder.size()) want[folder].push_back(path.substr(folder.size()));
  }
  // Folders no longer named: drop their texts; a watch with no text left is removed.
  std::erase_if(m_wd, [&](const auto& o) { return !want.count(o.first); });
  for (auto& [nWd, o] : m_folders) std::erase_if(o.keys, [&](const std::string& c) { return !want.count(c); });
  for (auto it = m_folders.begin(); it != m_folders.end();) {
    if (it->second.keys.empty()) {
      ::inotify_rm_watch(m_fd, it->first);
      it = m_folders.erase(it);
    } else {
      ++it;
    }
  }
  m_patterns = std::move(want);
  for (const auto& [cFolder, aFiles] : m_patterns) {
    if (m_wd.count(cFolder)) continue;
    const std::string open = cFolder.empty() ? "." : cFolder;
    if (isRemote(open)) continue;
    const int wd =
        addWatchHook ? addWatchHook(m_fd, open.c_str(), kMask) : ::inotify_add_watch(m_fd, open.c_str(), kMask);
    // Missing folder, no permission, watch table full: the quiet period judges its files.
    if (wd < 0) continue;
    m_wd[cFolder] = wd;
    m_folders[wd].keys.push_back(cFolder);
  }
}

void Notify::drain() {
  if (m_fd < 0) return;
  alignas(inotify_event) std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(m_fd, buf.data(), buf.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t i = 0; i < n;) {
      inotify_event event;
      std::memcpy(&event, buf.data() + i, sizeof event);
      const char* name = buf.data() + i + sizeof event;
      handle(event.wd, event.mask, event.len ? std::string(name, ::strnlen(name, event.len)) : std::string());
      i += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

void Notify::handle(int wd, uint32_t mask, const std::string& name) {
  if (mask & IN_Q_OVERFLOW) {
    // Events were lost: what we knew of any file may be wrong, so the quiet period judges them all
    // until new events speak for them.
    for (auto& [n, o] : m_folders) o.files.clear();
    if (m_onArrived) m_onArrived({});
    return;
  }
  const auto it = m_folders.find(wd);
  if (it == m_folders.end()) return;
  if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
    // The folder went or moved away: the next sync watches whatever then has its name.
    if (mask & IN_MOVE_SELF) ::inotify_rm_watch(m_fd, wd);
    forget(wd);
    return;
  }
  if ((mask & IN_ISDIR) || name.empty()) return;
  Folder& o = it->second;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    o.files.erase(name);
  } else if (mask & IN_MOVED_TO) {
    o.files[name] = Seen::Complete;
    if (m_onArrived && wanted(o, name)) m_onArrived(std::vector<std::string>(o.keys));
  } else if (mask & IN_CLOSE_WRITE) {
    o.files[name] = Seen::Complete;
    if (m_onArrived && wanted(o, name)) m_onArrived(std::vector<std::string>(o.keys));
  } else if (mask & IN_MODIFY) {
    o.files[name] = Seen::Writing;
  } else if (mask & IN_CREATE) {
    o.files[name] = Seen::Created;
  }
}

bool Notify::wanted(const Folder& o, const std::string& name) const {
  // Our own markers and hidden files are never sent: no scan for them.
  if (name.front() == '.' || name.ends_with(kMarkerSuffix)) return false;
  for (const std::string& key : o.keys) {
    const auto it = m_patterns.find(key);
    if (it == m_patterns.end()) continue;
    for (const std::string& pattern : it->second)
      if (sys::wildMatch(pattern, name)) return true;
  }
  return false;
}

void Notify::forget(int wd) {
  const auto it = m_folders.find(wd);
  if (it == m_folders.end()) return;
  for (const std::string& key : it->second.keys) m_wd.erase(key);
  m_folders.erase(it);
}

FileState Notify::state(const std::string& folder, const std::string& name, int64_t size) const {
  const auto wdIt = m_wd.find(folder);
  if (wdIt == m_wd.end()) return FileState::Unknown;
  const auto folderIt = m_folders.find(wdIt->second);
  if (folderIt == m_folders.end()) return FileState::Unknown;
  const auto it = folderIt->second.files.find(name);
  if (it == folderIt->second.files.end()) return FileState::Unknown;
  switch (it->second) {
    case Seen::Writing:
      return FileState::Writing;
    case Seen::Complete:
      return FileState::Complete;
    case Seen::Created:
      // Created by open and not written yet: its writer still has it. Created with content and no
      // write seen: it was linked in (or its first write is not reported yet): the quiet period.
      return size == 0 ? FileState::Writing : FileState::Unknown;
  }
  return FileState::Unknown;
}

}  // namespace pw::watch

#pragma once
// The folder watch: inotify on the folders of the watch rows, so that the scan knows which files
// are still being written and hears at once when a file is closed or moved into a folder.
//
// A file counts as still being written from its first modification (or its creation by open)
// until it is closed after writing; a file moved in is complete. A file we have seen nothing of
// (it was there when the watch began, its folder cannot be watched, the event queue overflowed,
// or it was linked in with its content) is "unknown": the scan judges it by the quiet period.

#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace pw::watch {

enum class FileState { Unknown, Writing, Complete };

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Whether inotify is there at all; without it every file is unknown.
  bool works() const { return m_fd >= 0; }
  // Watches the folders of these patterns (folder part as written, "" for the current folder):
  // new folders are added, folders no longer named are dropped, known ones cost nothing. A folder
  // that cannot be watched is tried again at the next call.
  void sync(const std::vector<std::string>& patterns);
  // Reads every event that is waiting now. The scan calls it before it judges a listing.
  void drain();
  // What the watch knows of the file name (bare name) in the folder folder (as in Sync).
  FileState state(const std::string& folder, const std::string& name, int64_t size) const;
  // Whether folder is watched now.
  bool watches(const std::string& folder) const { return m_wd.count(folder) > 0; }

  // Called when a file matching a pattern of its folder was closed after writing or moved in, with
  // the folder texts (as in Sync) that lead to that folder; after an overflow with none (anything
  // may have arrived anywhere). Installed by the scan; while empty nothing runs.
  std::function<void(const std::vector<std::string>& folders)> m_onArrived;

 private:
  enum class Seen { Created, Writing, Complete };
  struct Folder {
    std::vector<std::string> keys;  // folder texts that lead to this watch (two texts, one inode)
    std::unordered_map<std::string, Seen> files;
  };

  void handle(int wd, uint32_t mask, const std::string& name);
  bool wanted(const Folder& o, const std::string& name) const;
  void forget(int wd);

  int m_fd = -1;
  QPointer<QSocketNotifier> m_notifier;                        // a child of the application: gone when it is
  std::map<std::string, int> m_wd;                             // folder text -> watch descriptor
  std::map<std::string, std::vector<std::string>> m_patterns;  // folder text -> file patterns
  std::unordered_map<int, Folder> m_folders;                   // watch descriptor -> what it saw
};

// ---- test seams: installed by tests only, empty in the program ----
// Adds an inotify watch the way inotify_add_watch does (descriptor, or -1 with errno set).
// Installed by tests to refuse a folder as a full watch table would; while empty
// inotify_add_watch itself is called.
inline std::function<int(int fd, const char* folder, uint32_t mask)> addWatchHook;

}  // namespace pw::watch

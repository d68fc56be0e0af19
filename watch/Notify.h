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

class TNotify {
 public:
  TNotify();
  ~TNotify();
  TNotify(const TNotify&) = delete;
  TNotify& operator=(const TNotify&) = delete;

  // Whether inotify is there at all; without it every file is unknown.
  bool Works() const { return nFd >= 0; }
  // Watches the folders of these patterns (folder part as written, "" for the current folder):
  // new folders are added, folders no longer named are dropped, known ones cost nothing. A folder
  // that cannot be watched is tried again at the next call.
  void Sync(const std::vector<std::string>& aPatterns);
  // Reads every event that is waiting now. The scan calls it before it judges a listing.
  void Drain();
  // What the watch knows of the file cName (bare name) in the folder cFolder (as in Sync).
  FileState State(const std::string& cFolder, const std::string& cName, int64_t nSize) const;
  // Whether cFolder is watched now.
  bool Watches(const std::string& cFolder) const { return mWd.count(cFolder) > 0; }

  // Called when a file matching a pattern of its folder was closed after writing or moved in, with
  // the folder texts (as in Sync) that lead to that folder; after an overflow with none (anything
  // may have arrived anywhere). Installed by the scan; while empty nothing runs.
  std::function<void(const std::vector<std::string>& aFolders)> bArrived;

 private:
  enum class Seen { Created, Writing, Complete };
  struct Folder {
    std::vector<std::string> aKeys;  // folder texts that lead to this watch (two texts, one inode)
    std::unordered_map<std::string, Seen> mFiles;
  };

  void handle(int nWd, uint32_t nMask, const std::string& cName);
  bool wanted(const Folder& o, const std::string& cName) const;
  void forget(int nWd);

  int nFd = -1;
  QPointer<QSocketNotifier> oNotifier;                        // a child of the application: gone when it is
  std::map<std::string, int> mWd;                             // folder text -> watch descriptor
  std::map<std::string, std::vector<std::string>> mPatterns;  // folder text -> file patterns
  std::unordered_map<int, Folder> mFolders;                   // watch descriptor -> what it saw
};

// ---- test seams: installed by tests only, empty in the program ----
// Adds an inotify watch the way inotify_add_watch does (descriptor, or -1 with errno set).
// Installed by tests to refuse a folder as a full watch table would; while empty
// inotify_add_watch itself is called.
inline std::function<int(int nFd, const char* cFolder, uint32_t nMask)> bAddWatch;

}  // namespace pw::watch

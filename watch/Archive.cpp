#include "watch/Archive.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/Clock.h"
#include "base/Desktop.h"
#include "base/File.h"
#include "base/Prompt.h"
#include "base/Text.h"
#include "watch/Naming.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::watch {

namespace {

constexpr std::string_view kZipFolderPrefix = ".pw-zip-";
constexpr size_t kZipFolderSuffix = 6;  // the XXXXXX of mkdtemp

// The listing pattern of the archive: the folder as written (references replaced), then "*".
std::string archivePattern(const std::string& root) {
  return expandEnvironment(text::trim(root)) + "*";
}

int64_t mtimeSec(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// The stale private folder nFolder (opened, not followed) holds only plain files untouched for
// minAgeSec: it is emptied and true returned; otherwise nothing is touched.
bool emptyStaleFolder(int folder, int64_t nowSec, long long minAgeSec) {
  const int list = ::dup(folder);
  if (list < 0) return false;
  DIR* dir = ::fdopendir(list);
  if (!dir) {
    ::close(list);
    return false;
  }
  std::vector<std::string> names;
  bool stale = true;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        nowSec - mtimeSec(st) < minAgeSec) {
      stale = false;
      break;
    }
    names.push_back(name);
  }
  ::closedir(dir);
  if (!stale) return false;
  for (const std::string& c : names) ::unlinkat(folder, c.c_str(), 0);
  return true;
}

}  // namespace

// ---- the archive folder setting ----

bool archiveFolderUsable(const std::string& path) {
  return !text::isBlank(path) && !freeFileName(path, "testpath.txt").empty();
}

std::string archiveAlertText(const std::string& path) {
  return config::msg(config::Msg::Fix) + " " + config::msg(config::Msg::Path) + " " + path;
}

bool checkArchiveFolder(const std::string& path) {
  if (archiveFolderUsable(path)) return true;
  prompt::warning(archiveAlertText(path), config::msg(config::Msg::Alert));
  return false;
}

// ---- collecting ----

QDate archiveCutOff(int days, const QDate& today) {
  return today.addDays(-days);
}

std::vector<sys::DirEntry> oldArchiveFiles(const std::string& root, int days, const QDate& today) {
  std::vector<sys::DirEntry> list = sys::listFiles(archivePattern(root), "", false, true);
  std::stable_sort(list.begin(), list.end(),
                   [](const sys::DirEntry& a, const sys::DirEntry& b) { return a.mtimeNs < b.mtimeNs; });
  const QDate cut = archiveCutOff(days, today);
  const auto it = std::find_if(list.begin(), list.end(), [&cut](const sys::DirEntry& o) { return o.date > cut; });
  list.erase(it, list.end());
  return list;
}

int removeStaleZipFolders(const std::string& folder, long long minAgeSec) {
  const int root = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return 0;
  const int list = ::dup(root);
  DIR* dir = list >= 0 ? ::fdopendir(list) : nullptr;
  if (!dir) {
    if (list >= 0) ::close(list);
    ::close(root);
    return 0;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view c = e->d_name;
    if (c.size() == kZipFolderPrefix.size() + kZipFolderSuffix && text::startsWith(c, kZipFolderPrefix))
      candidates.emplace_back(c);
  }
  ::closedir(dir);
  const int64_t nowSec = clk::wallNs() / 1'000'000'000;
  int removed = 0;
  for (const std::string& name : candidates) {
    struct stat st;
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Ours as mkdtemp made it, and nobody has written in it for a long time: a job still writing
    // its archive (here or in another copy sharing the folder) keeps its folder fresh.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 || nowSec - mtimeSec(st) < minAgeSec) continue;
    const int folderFd = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) continue;
    struct stat stOpen;
    const bool same = ::fstat(folderFd, &stOpen) == 0 && stOpen.st_dev == st.st_dev && stOpen.st_ino == st.st_ino;
    const bool emptied = same && emptyStaleFolder(folderFd, nowSec, minAgeSec);
    ::close(folderFd);
    if (emptied && ::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  ::close(root);
  return removed;
}

void cleanUpArchive(const std::string& root, int days) {
  if (text::isBlank(root) || config::mode == 1) return;
  // A send job killed while it wrote a ZIP leaves its private folder where the archive goes; the
  // files it was packing are still where they were found.
  removeStaleZipFolders(sys::folderOf(archivePattern(root)));
  if (days <= 0) return;
  const std::vector<sys::DirEntry> list = oldArchiveFiles(root, days, clk::now().date());
  if (!list.empty()) offerArchiveCleanup(list, days);
}

// ---- offering and deleting ----

std::string cleanupTitle(int days) {
  std::string c = text::replaceAll(config::msg(config::Msg::DeleteArchivedAfterDays), "[N]", std::to_string(days));
  const size_t n = c.find('(');
  if (n != std::string::npos) c.erase(n);
  return c;
}

void offerArchiveCleanup(const std::vector<sys::DirEntry>& list, int days) {
  if (desktop::desktop().cleanupOffer(list, days)) return;
  journal::sayRaw(journal::Priority::Info, cleanupTitle(days) + "( --> " + std::to_string(list.size()) +
                                               " ): no window to offer them in, nothing deleted");
}

std::string deleteQuestion(const std::string& title, size_t files) {
  return title + " ( --> " + std::to_string(files) + " ) ?";
}

bool deleteListedFile(const sys::DirEntry& entry) {
  const std::string dir = sys::folderOf(entry.name);
  const std::string base = entry.name.substr(dir.size());
  if (base.empty()) return false;
  const int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return false;
  // The name must still lead, without a link, to the very file that was listed: a file put under
  // that name since (or a folder swapped in on the way) is somebody else's and stays.
  struct stat st;
  const bool ok = ::fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                  (entry.identity.empty() || file::identityOf(st) == entry.identity) &&
                  ::unlinkat(dirFd, base.c_str(), 0) == 0;
  ::close(dirFd);
  return ok;
}

bool deleteArchiveFiles(const std::vector<sys::DirEntry>& list, const std::string& title) {
  if (!prompt::question(deleteQuestion(title, list.size()), config::msg(config::Msg::SelectAnOption))) return false;
  for (const sys::DirEntry& o : list) deleteListedFile(o);
  return true;
}

}  // namespace pw::watch

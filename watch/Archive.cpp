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
std::string archivePattern(const std::string& cRoot) {
  return QVRTRANWILD(text::trim(cRoot)) + "*";
}

int64_t mtimeSec(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// The stale private folder nFolder (opened, not followed) holds only plain files untouched for
// nMinAgeSec: it is emptied and true returned; otherwise nothing is touched.
bool emptyStaleFolder(int nFolder, int64_t nNowSec, long long nMinAgeSec) {
  const int nList = ::dup(nFolder);
  if (nList < 0) return false;
  DIR* oDir = ::fdopendir(nList);
  if (!oDir) {
    ::close(nList);
    return false;
  }
  std::vector<std::string> aNames;
  bool lStale = true;
  while (const dirent* e = ::readdir(oDir)) {
    const std::string cName = e->d_name;
    if (cName == "." || cName == "..") continue;
    struct stat st;
    if (::fstatat(nFolder, cName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        nNowSec - mtimeSec(st) < nMinAgeSec) {
      lStale = false;
      break;
    }
    aNames.push_back(cName);
  }
  ::closedir(oDir);
  if (!lStale) return false;
  for (const std::string& c : aNames) ::unlinkat(nFolder, c.c_str(), 0);
  return true;
}

}  // namespace

// ---- the archive folder setting ----

bool archiveFolderUsable(const std::string& cPath) {
  return !text::isBlank(cPath) && !QVRNEWFILENAME(cPath, "testpath.txt").empty();
}

std::string archiveAlertText(const std::string& cPath) {
  return config::LOADMESS(100) + " " + config::LOADMESS(127) + " " + cPath;
}

bool CHECKARCHIVE(const std::string& cPath) {
  if (archiveFolderUsable(cPath)) return true;
  prompt::MSGALERT(archiveAlertText(cPath), config::LOADMESS(8));
  return false;
}

// ---- collecting ----

QDate archiveCutOff(int nDays, const QDate& dToday) {
  return dToday.addDays(-nDays);
}

std::vector<sys::DirEntry> oldArchiveFiles(const std::string& cRoot, int nDays, const QDate& dToday) {
  std::vector<sys::DirEntry> aList = sys::QVRDIRECTORY(archivePattern(cRoot), "", false, true);
  std::stable_sort(aList.begin(), aList.end(),
                   [](const sys::DirEntry& a, const sys::DirEntry& b) { return a.nMtimeNs < b.nMtimeNs; });
  const QDate dCut = archiveCutOff(nDays, dToday);
  const auto it = std::find_if(aList.begin(), aList.end(), [&dCut](const sys::DirEntry& o) { return o.dDate > dCut; });
  aList.erase(it, aList.end());
  return aList;
}

int removeStaleZipFolders(const std::string& cFolder, long long nMinAgeSec) {
  const int nRoot = ::open(cFolder.empty() ? "." : cFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nRoot < 0) return 0;
  const int nList = ::dup(nRoot);
  DIR* oDir = nList >= 0 ? ::fdopendir(nList) : nullptr;
  if (!oDir) {
    if (nList >= 0) ::close(nList);
    ::close(nRoot);
    return 0;
  }
  std::vector<std::string> aCandidates;
  while (const dirent* e = ::readdir(oDir)) {
    const std::string_view c = e->d_name;
    if (c.size() == kZipFolderPrefix.size() + kZipFolderSuffix && text::startsWith(c, kZipFolderPrefix))
      aCandidates.emplace_back(c);
  }
  ::closedir(oDir);
  const int64_t nNowSec = clk::wallNs() / 1'000'000'000;
  int nRemoved = 0;
  for (const std::string& cName : aCandidates) {
    struct stat st;
    if (::fstatat(nRoot, cName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Ours as mkdtemp made it, and nobody has written in it for a long time: a job still writing
    // its archive (here or in another copy sharing the folder) keeps its folder fresh.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 || nNowSec - mtimeSec(st) < nMinAgeSec) continue;
    const int nFolder = ::openat(nRoot, cName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nFolder < 0) continue;
    struct stat stOpen;
    const bool lSame = ::fstat(nFolder, &stOpen) == 0 && stOpen.st_dev == st.st_dev && stOpen.st_ino == st.st_ino;
    const bool lEmptied = lSame && emptyStaleFolder(nFolder, nNowSec, nMinAgeSec);
    ::close(nFolder);
    if (lEmptied && ::unlinkat(nRoot, cName.c_str(), AT_REMOVEDIR) == 0) ++nRemoved;
  }
  ::close(nRoot);
  return nRemoved;
}

void DELARCHIVE(const std::string& cRoot, int nDays) {
  if (text::isBlank(cRoot) || config::nMode == 1) return;
  // A send job killed while it wrote a ZIP leaves its private folder where the archive goes; the
  // files it was packing are still where they were found.
  removeStaleZipFolders(sys::ESTRAIPATH(archivePattern(cRoot)));
  if (nDays <= 0) return;
  const std::vector<sys::DirEntry> aList = oldArchiveFiles(cRoot, nDays, clk::now().date());
  if (!aList.empty()) BRWDELARCHIVE(aList, nDays);
}

// ---- offering and deleting ----

std::string DELARCHIVETITLE(int nDays) {
  std::string c = text::replaceAll(config::LOADMESS(128), "[N]", std::to_string(nDays));
  const size_t n = c.find('(');
  if (n != std::string::npos) c.erase(n);
  return c;
}

void BRWDELARCHIVE(const std::vector<sys::DirEntry>& aList, int nDays) {
  if (desktop::desktop().CleanupOffer(aList, nDays)) return;
  journal::sayRaw(journal::Priority::Info, DELARCHIVETITLE(nDays) + "( --> " + std::to_string(aList.size()) +
                                               " ): no window to offer them in, nothing deleted");
}

std::string deleteQuestion(const std::string& cTitle, size_t nFiles) {
  return cTitle + " ( --> " + std::to_string(nFiles) + " ) ?";
}

bool deleteListedFile(const sys::DirEntry& oEntry) {
  const std::string cDir = sys::ESTRAIPATH(oEntry.cName);
  const std::string cBase = oEntry.cName.substr(cDir.size());
  if (cBase.empty()) return false;
  const int nDir = ::open(cDir.empty() ? "." : cDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nDir < 0) return false;
  // The name must still lead, without a link, to the very file that was listed: a file put under
  // that name since (or a folder swapped in on the way) is somebody else's and stays.
  struct stat st;
  const bool lOk = ::fstatat(nDir, cBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                   (oEntry.cIdentity.empty() || file::identityOf(st) == oEntry.cIdentity) &&
                   ::unlinkat(nDir, cBase.c_str(), 0) == 0;
  ::close(nDir);
  return lOk;
}

bool DELFILEARCHIVE(const std::vector<sys::DirEntry>& aList, const std::string& cTitle) {
  if (!prompt::MSGYESNO(deleteQuestion(cTitle, aList.size()), config::LOADMESS(12))) return false;
  for (const sys::DirEntry& o : aList) deleteListedFile(o);
  return true;
}

}  // namespace pw::watch

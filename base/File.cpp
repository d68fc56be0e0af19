#include "base/File.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace pw::file {

namespace {

std::string folderOf(const std::string& cPath) {
  const size_t n = cPath.rfind('/');
  return n == std::string::npos ? "" : cPath.substr(0, n + 1);
}

}  // namespace

bool writeAll(int nFd, std::string_view cBytes) {
  const char* p = cBytes.data();
  size_t nLeft = cBytes.size();
  while (nLeft > 0) {
    const ssize_t n = ::write(nFd, p, nLeft);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    p += n;
    nLeft -= static_cast<size_t>(n);
  }
  return true;
}

bool readWholeFile(const std::string& cPath, std::string& cBytes) {
  // O_NONBLOCK: opening a FIFO (or a device) under the name must not wait for a writer; fstat
  // then refuses it. Reads of a regular file ignore the flag.
  const int nFd = ::open(cPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) return false;
  struct stat st;
  if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(nFd);
    return false;
  }
  cBytes.clear();
  cBytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  bool lOk = true;
  for (;;) {
    const ssize_t n = ::read(nFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lOk = n == 0;
      break;
    }
    cBytes.append(buf, static_cast<size_t>(n));
  }
  ::close(nFd);
  return lOk;
}

int makeTempBeside(const std::string& cPath, std::string& cTemp) {
  // Not derived from the target's name: a name near the length limit must still get a temporary.
  std::string cTemplate = folderOf(cPath) + ".pw-XXXXXX";
  const int nFd = ::mkostemp(cTemplate.data(), O_CLOEXEC);
  if (nFd >= 0) cTemp = cTemplate;
  return nFd;
}

int removeLeftoverTemps(const std::string& cFolder, int64_t nBeforeNs) {
  constexpr std::string_view kPrefix = ".pw-";
  constexpr size_t kRandom = 6;  // the XXXXXX of mkostemp
  const int nDirFd = ::open(cFolder.empty() ? "." : cFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nDirFd < 0) return 0;
  const int nListFd = ::dup(nDirFd);
  DIR* oDir = nListFd >= 0 ? ::fdopendir(nListFd) : nullptr;
  if (!oDir) {
    if (nListFd >= 0) ::close(nListFd);
    ::close(nDirFd);
    return 0;
  }
  std::vector<std::string> aNames;
  while (const dirent* e = ::readdir(oDir)) {
    const std::string_view c = e->d_name;
    if (c.size() == kPrefix.size() + kRandom && c.starts_with(kPrefix)) aNames.emplace_back(c);
  }
  ::closedir(oDir);
  int nRemoved = 0;
  for (const std::string& cName : aNames) {
    struct stat st;
    if (::fstatat(nDirFd, cName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const int64_t nChangedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (nChangedNs >= nBeforeNs) continue;
    if (::unlinkat(nDirFd, cName.c_str(), 0) == 0) ++nRemoved;
  }
  ::close(nDirFd);
  return nRemoved;
}

void syncFolderOf(const std::string& cPath) {
  const std::string cDir = folderOf(cPath);
  const int nFd = ::open(cDir.empty() ? "." : cDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) return;
  ::fsync(nFd);
  ::close(nFd);
}

bool writeFileAtomic(const std::string& cPath, std::string_view cBytes, std::string* cError, mode_t nNewMode) {
  const auto fail = [&](int nErr) {
    if (cError) *cError = cPath + ": " + std::strerror(nErr);
    return false;
  };
  if (cPath.empty()) return fail(ENOENT);

  struct stat stOld;
  const bool lOld = ::lstat(cPath.c_str(), &stOld) == 0 && S_ISREG(stOld.st_mode);

  std::string cTemp;
  const int nFd = makeTempBeside(cPath, cTemp);
  if (nFd < 0) return fail(errno);
  const auto abandon = [&](int nErr, bool lOpen) {
    if (lOpen) ::close(nFd);
    ::unlink(cTemp.c_str());
    return fail(nErr);
  };
  if (::fchmod(nFd, lOld ? (stOld.st_mode & 07777) : nNewMode) != 0) return abandon(errno, true);
  if (lOld && (stOld.st_uid != ::geteuid() || stOld.st_gid != ::getegid())) {
    // Only root may give a file away; failing here leaves the file ours, which is fine.
    [[maybe_unused]] const int nIgnored = ::fchown(nFd, stOld.st_uid, stOld.st_gid);
  }
  if (!writeAll(nFd, cBytes)) return abandon(errno, true);
  if (::fsync(nFd) != 0) return abandon(errno, true);
  if (::close(nFd) != 0) return abandon(errno, false);
  if (::rename(cTemp.c_str(), cPath.c_str()) != 0) return abandon(errno, false);
  // Makes the rename itself durable; a failure here leaves a complete file either way.
  syncFolderOf(cPath);
  return true;
}

int renameNoReplace(const std::string& cFrom, const std::string& cTo) {
  if (::renameat2(AT_FDCWD, cFrom.c_str(), AT_FDCWD, cTo.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (::lstat(cTo.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(cFrom.c_str(), cTo.c_str());
}

bool copyInto(const std::string& cFrom, const std::string& cTo) {
  const int nIn = ::open(cFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);  // as readWholeFile
  if (nIn < 0) return false;
  struct stat st;
  std::string cTemp;
  int nOut = -1;
  bool lOk = ::fstat(nIn, &st) == 0 && S_ISREG(st.st_mode) && (nOut = makeTempBeside(cTo, cTemp)) >= 0;
  if (lOk) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(nIn, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        lOk = n == 0;
        break;
      }
      if (!writeAll(nOut, std::string_view(buf, static_cast<size_t>(n)))) {
        lOk = false;
        break;
      }
    }
    if (lOk) {
      ::fchmod(nOut, st.st_mode & 07777);
      const struct timespec aTimes[2] = {st.st_atim, st.st_mtim};
      ::futimens(nOut, aTimes);
      lOk = ::fsync(nOut) == 0;
    }
    if (::close(nOut) != 0) lOk = false;
    lOk = lOk && renameNoReplace(cTemp, cTo) == 0;
    if (!lOk) ::unlink(cTemp.c_str());
  }
  ::close(nIn);
  if (lOk) syncFolderOf(cTo);
  return lOk;
}

std::string identityOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace pw::file

/*
 * Reads, writes, copies and renames files with plain system calls. Both writers, writeFileAtomic
 * and copyInto, follow one path: makeTempBeside creates the file, writeAll fills it, fsync puts
 * the data on disk, a rename gives it its real name and syncFolderOf records that name. They
 * differ in the rename: writeFileAtomic replaces what is there, copyInto goes through
 * renameNoReplace and fails if the target exists. A step that fails before the rename has
 * succeeded unlinks the temporary; what a killed process leaves is the work of
 * removeLeftoverTemps.
 */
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

std::string folderOf(const std::string& path) {
  const size_t n = path.rfind('/');
  // The slash stays, so a file name can be appended directly: "a/b.ini" gives "a/", and "b.ini"
  // gives "", the current folder.
  return n == std::string::npos ? "" : path.substr(0, n + 1);
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that returns 0 sets no errno, yet writeFileAtomic builds its message from it.
      errno = ENOSPC;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& bytes) {
  // O_NONBLOCK: opening a FIFO (or a device) under the name must not wait for a writer; fstat
  // then refuses it. Reads of a regular file ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Emptied only now: a file that can't be opened or isn't regular leaves the caller's bytes as
  // they were, while a later read error leaves the part read so far.
  bytes.clear();
  // Only a hint: the loop reads until end of file, so a size that changes meanwhile does no harm.
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

int makeTempBeside(const std::string& path, std::string& temp) {
  // Not derived from the target's name: a name near the length limit must still get a temporary.
  std::string bodyTemplate = folderOf(path) + ".pw-XXXXXX";
  // mkostemp replaces the six X in the string itself, so the name is known only after the call.
  const int fd = ::mkostemp(bodyTemplate.data(), O_CLOEXEC);
  if (fd >= 0) temp = bodyTemplate;
  return fd;
}

int removeLeftoverTemps(const std::string& folder, int64_t beforeNs) {
  constexpr std::string_view kPrefix = ".pw-";
  constexpr size_t kRandom = 6;  // the XXXXXX of mkostemp
  const int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  // closedir also closes the descriptor it was given; the duplicate goes to the listing and dirFd
  // stays open for fstatat and unlinkat.
  const int listFd = ::dup(dirFd);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    if (listFd >= 0) ::close(listFd);
    ::close(dirFd);
    return 0;
  }
  // Names are collected first, so that nothing is deleted from the folder while it is being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view c = e->d_name;
    if (c.size() == kPrefix.size() + kRandom && c.starts_with(kPrefix)) names.emplace_back(c);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const int64_t changedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // A file changed exactly at beforeNs stays.
    if (changedNs >= beforeNs) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
  }
  ::close(dirFd);
  return removed;
}

void syncFolderOf(const std::string& path) {
  const std::string dir = folderOf(path);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool writeFileAtomic(const std::string& path, std::string_view bytes, std::string* error, mode_t newMode) {
  const auto fail = [&](int err) {
    if (error) *error = path + ": " + std::strerror(err);
    return false;
  };
  if (path.empty()) return fail(ENOENT);

  struct stat stOld;
  // lstat sees a link itself, so a link counts as no old file: the new file gets newMode, not the
  // mode of the link's target.
  const bool old = ::lstat(path.c_str(), &stOld) == 0 && S_ISREG(stOld.st_mode);

  std::string temp;
  const int fd = makeTempBeside(path, temp);
  if (fd < 0) return fail(errno);
  // err is taken as an argument before close and unlink run, as either may overwrite errno.
  const auto abandon = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return fail(err);
  };
  if (::fchmod(fd, old ? (stOld.st_mode & 07777) : newMode) != 0) return abandon(errno, true);
  if (old && (stOld.st_uid != ::geteuid() || stOld.st_gid != ::getegid())) {
    // Only root may give a file away; failing here leaves the file ours, which is fine.
    [[maybe_unused]] const int ignored = ::fchown(fd, stOld.st_uid, stOld.st_gid);
  }
  if (!writeAll(fd, bytes)) return abandon(errno, true);
  // Must come before the rename; otherwise a crash could leave the real name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon(errno, true);
  // After a failed close the descriptor is not closed again, hence false.
  if (::close(fd) != 0) return abandon(errno, false);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno, false);
  // Makes the rename itself durable; a failure here leaves a complete file either way.
  syncFolderOf(path);
  return true;
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag is unsupported; others, such as EEXIST, go to the
  // caller in errno.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

bool copyInto(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);  // as readWholeFile
  if (in < 0) return false;
  struct stat st;
  std::string temp;
  int out = -1;
  // The order matters: the temporary is created only once the source is known to be a regular
  // file, and ok is true only when out and temp are both valid.
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && (out = makeTempBeside(to, temp)) >= 0;
  if (ok) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (!writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
        ok = false;
        break;
      }
    }
    if (ok) {
      ::fchmod(out, st.st_mode & 07777);
      // Set after the last write, which would otherwise move the modification time again.
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(out, times);
      ok = ::fsync(out) == 0;
    }
    if (::close(out) != 0) ok = false;
    ok = ok && renameNoReplace(temp, to) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  ::close(in);
  if (ok) syncFolderOf(to);
  return ok;
}

std::string identityOf(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace pw::file

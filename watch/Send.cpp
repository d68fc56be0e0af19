#include "watch/Send.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/Clock.h"
#include "base/Desktop.h"
#include "base/File.h"
#include "base/Journal.h"
#include "base/Prompt.h"
#include "base/Text.h"
#include "mail/Dispatch.h"
#include "mail/Notice.h"
#include "watch/Archive.h"
#include "watch/Naming.h"
#include "watch/Outbox.h"
#include "watch/Templates.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace pw::watch {

namespace {

// ---- the system file operations ----

class SystemFileOps : public FileOps {
 public:
  bool move(const std::string& from, const std::string& to) override {
    if (file::renameNoReplace(from, to) == 0) return true;
    if (errno != EXDEV) return false;
    if (!file::copyInto(from, to)) return false;
    if (::unlink(from.c_str()) == 0) return true;
    // Two copies must never remain: the source stays, the copy goes.
    const int err = errno;
    ::unlink(to.c_str());
    errno = err;
    return false;
  }

  bool remove(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  bool writeMarker(const std::string& path, const std::string& content) override {
    // Markers are read by people with ordinary rights, hence 0644 rather than the private default.
    // The clean-up after a failed write succeeds or not without touching the write's errno.
    return file::writeFileAtomic(path, content, nullptr, 0644);
  }
};

FileOps*& currentOps() {
  static FileOps* p = nullptr;
  return p;
}

// ---- is it still the file that was found? ----

// A found file whose name now leads elsewhere (a link, a pipe, another file); otherwise an errno.
constexpr int kReplaced = -1;

bool sameDevice(const std::string& identity, const struct stat& st) {
  return identity.substr(0, identity.find(':')) == std::to_string(static_cast<unsigned long long>(st.st_dev));
}

// Whether the name still leads to the regular file the scan listed; a link is not followed. 0,
// kReplaced or the errno of lstat; st gets what is there now.
int stillFound(const sys::DirEntry& o, struct stat& st) {
  if (::lstat(o.name.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || (!o.identity.empty() && file::identityOf(st) != o.identity)) return kReplaced;
  return 0;
}

// Opens a found file for reading, never through a link and never waiting on a pipe, and checks
// that it is still the file listed and that no other program holds a lock on it (a writer that
// locks its file is not done with it). The descriptor, or -1 with err: kReplaced, EAGAIN for a
// lock, or the errno of open.
int openFound(const sys::DirEntry& o, int& err, struct stat& st) {
  const int fd = ::open(o.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno == ELOOP ? kReplaced : errno;
    return -1;
  }
  err = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!o.identity.empty() && file::identityOf(st) != o.identity)) {
    err = kReplaced;
  } else {
    // An open file description lock test sees the locks of every other process (and of other
    // descriptors of ours); a lock taken with flock is not seen.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) err = EAGAIN;
  }
  if (err == 0) return fd;
  ::close(fd);
  return -1;
}

// Right before the job touches a found file: 0, or why it must not.
int claim(const sys::DirEntry& o) {
  int err = 0;
  struct stat st;
  const int fd = openFound(o, err, st);
  if (fd >= 0) ::close(fd);
  return err;
}

// ---- ZIP archives ----

// One file of an archive, opened only when the library reads it (one descriptor at a time, however
// many files) and only while it is still the file that was found.
struct ZipSource {
  const sys::DirEntry* entry = nullptr;
  mode_t* mode = nullptr;  // the permission bits of every source read, intersected
  int fd = -1;
  int err = 0;  // why it could not be read: kReplaced or an errno
  zip_error_t error;
};

zip_int64_t zipSourceCall(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  ZipSource& o = *static_cast<ZipSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      struct stat st;
      o.fd = openFound(*o.entry, o.err, st);
      if (o.fd < 0) {
        zip_error_set(&o.error, ZIP_ER_OPEN, o.err > 0 ? o.err : 0);
        return -1;
      }
      *o.mode &= st.st_mode;
      return 0;
    }
    case ZIP_SOURCE_READ:
      for (;;) {
        const ssize_t n = ::read(o.fd, data, len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        o.err = errno;
        zip_error_set(&o.error, ZIP_ER_READ, errno);
        return -1;
      }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      if (o.fd >= 0) ::close(o.fd);
      o.fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      // Only the time: the size is what is read.
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->mtime = static_cast<time_t>(o.entry->mtimeNs / 1'000'000'000);
      st->valid |= ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&o.error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&o.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// What zipCreate made, or why not: err (kReplaced or an errno) and the file it failed on ("" for
// the archive itself).
struct ZipMade {
  int err = 0;
  std::string failing;
  std::string identity;  // of the archive
};

// Creates archive, which must not exist, from the files, each under its bare name, deflated. It
// is written in a fresh private folder (mkdtemp, 0700) beside it, given the most restrictive
// permissions of its sources, flushed, and only then renamed into place without replacing
// anything: nobody else can read it half written or with wider permissions than its files, and
// whatever goes wrong leaves nothing behind. A file read must still be the file found.
ZipMade zipCreate(const std::string& archive, const std::vector<sys::DirEntry>& found) {
  if (archive.empty()) return {ENOENT, "", ""};
  std::string privateValue = sys::folderOf(archive) + ".pw-zip-XXXXXX";
  if (!::mkdtemp(privateValue.data())) return {errno, "", ""};
  privateValue += "/";
  // A short name inside: the library writes beside it under the name plus 7 bytes, which a long
  // archive name has no room for.
  const std::string inside = privateValue + "a.zip";
  const auto fail = [&privateValue](int err, const std::string& failing) {
    removeFlatFolder(privateValue);
    return ZipMade{err == 0 ? EIO : err, failing, ""};
  };
  mode_t mode = 07777;
  std::vector<ZipSource> sources(found.size());  // sized once: the library keeps pointers into it
  for (size_t i = 0; i < found.size(); ++i) {
    sources[i].entry = &found[i];
    sources[i].mode = &mode;
    zip_error_init(&sources[i].error);
  }
  const auto finiErrors = [&sources] {
    for (ZipSource& o : sources) zip_error_fini(&o.error);
  };
  // Which file stopped the archive, if one did.
  const auto sourceFault = [&sources, &found]() -> std::pair<int, std::string> {
    for (size_t i = 0; i < sources.size(); ++i)
      if (sources[i].err != 0) return {sources[i].err, found[i].name};
    return {0, ""};
  };
  int error = 0;
  zip_t* zip = ::zip_open(inside.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!zip) {
    finiErrors();
    return fail(errno, "");
  }
  for (size_t i = 0; i < found.size(); ++i) {
    zip_source_t* src = ::zip_source_function(zip, zipSourceCall, &sources[i]);
    const zip_int64_t index =
        src ? ::zip_file_add(zip, sys::fileNameOf(found[i].name).c_str(), src, ZIP_FL_OVERWRITE) : -1;
    if (index < 0) {
      if (src) ::zip_source_free(src);
      ::zip_discard(zip);
      finiErrors();
      return fail(EIO, found[i].name);
    }
    ::zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  // The data is read and written here; a file that cannot be read fails the whole archive.
  if (::zip_close(zip) != 0) {
    auto [nErr, cFailing] = sourceFault();
    if (nErr == 0) {
      const zip_error_t* zipError = ::zip_get_error(zip);
      nErr = ::zip_error_system_type(zipError) == ZIP_ET_SYS ? ::zip_error_code_system(zipError) : EIO;
    }
    ::zip_discard(zip);
    finiErrors();
    return fail(nErr, cFailing);
  }
  finiErrors();
  // Group and others keep only what every source gave them; the owner (we) reads and writes.
  const mode_t zipMode = (mode & 0066) | 0600;
  const int fd = ::open(inside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // On disk before any source is deleted: after a crash the archive must still hold the files.
  const bool ok = fd >= 0 && ::fchmod(fd, zipMode) == 0 && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) return fail(err, "");
  if (file::renameNoReplace(inside, archive) != 0) return fail(errno, "");
  ::rmdir(privateValue.c_str());
  file::syncFolderOf(archive);
  return {0, "", file::identityOf(st)};
}

}  // namespace

std::vector<std::string> zipExtract(const std::string& archive, const std::vector<std::string>& names,
                                    const std::string& folder) {
  int error = 0;
  zip_t* zip = ::zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return names;
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    zip_file_t* file = ::zip_fopen(zip, name.c_str(), 0);
    const std::string target = folder + name;
    const int fd = file ? ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    bool thisValue = fd >= 0;
    if (thisValue) {
      char buf[65536];
      zip_int64_t n;
      while ((n = ::zip_fread(file, buf, sizeof buf)) > 0)
        if (!file::writeAll(fd, std::string_view(buf, static_cast<size_t>(n)))) break;
      thisValue = n == 0 && ::fsync(fd) == 0;
      if (::close(fd) != 0) thisValue = false;
      if (!thisValue) ::unlink(target.c_str());
    }
    if (file) ::zip_fclose(file);
    if (!thisValue) missing.push_back(name);
  }
  ::zip_close(zip);
  // The restored names must be on disk before the caller deletes the archive.
  if (missing.size() < names.size()) file::syncFolderOf(folder);
  return missing;
}

namespace {

// ---- the job ----

// How the files of a job are made unfindable before the mail goes out.
enum class Way {
  Move,     // mode 0: each file moved into the archive folder under a free name
  Zip,      // mode 0 with ZIP: one archive in the archive folder, the files deleted
  Mark,     // mode 1: a marker beside each file
  MarkZip,  // mode 1 with ZIP: a marker beside each file, the archive in the job's outbox folder
};

// What the job settles before it touches anything.
struct Job {
  const std::vector<sys::DirEntry>& found;
  const config::WatchRow& row;
  Way way;
  std::string archive;               // Move: the first file's archive name; Zip, MarkZip: the archive
  std::vector<std::string> targets;  // Move: each file's archive name, in list order
  std::string date;                  // marker stamp, taken once: the same in every marker of the job
  std::string time;
};

// A file that is not where it was found: its path there and where it lies now.
struct Relocated {
  std::string found;
  std::string nowAt;
};

// What a preparation did. When it failed: the file it failed on, why (kReplaced or an errno), and
// what its own undo could not put back (it has undone the rest). When it worked: the identity of
// each attachment, in the order of the mail's attachments.
struct Prepared {
  std::string failing;
  int err = 0;
  std::vector<Relocated> stranded;
  std::vector<std::string> ids;

  bool ok() const { return failing.empty(); }
};

Prepared failed(const std::string& failing, int err, std::vector<Relocated> stranded = {}) {
  return {failing, err, std::move(stranded), {}};
}

// Why a file could not be processed, in the notice's words. A lock (or a failure that does not say)
// keeps the described text; anything else says what the system said: a full disk, a read-only
// folder and a missing permission are no lock.
std::string reasonText(int err) {
  if (err == kReplaced) return config::msg(config::Msg::NotTheFileFound);
  if (err == 0 || err == EBUSY || err == ETXTBSY || err == EAGAIN)
    return config::msg(config::Msg::LockedByAnotherProgram);
  return std::string(std::strerror(err)) + ".";
}

// Every name is chosen before anything moves, so that the outbox record can say where each file
// will be. jobFolder is the outbox folder of the job, where a mode-1 ZIP lives with its mail.
Job planJob(const std::vector<sys::DirEntry>& found, const config::WatchRow& row, const std::string& jobFolder) {
  // Only 1 means markers; any other value (a fraction passes the loader) archives, so that a sent
  // file can never stay findable.
  const bool mark = config::mode == 1;
  const Way way = mark ? (row.zip ? Way::MarkZip : Way::Mark) : (row.zip ? Way::Zip : Way::Move);
  const std::string& first = found.front().name;
  std::string archive;
  std::vector<std::string> targets;
  if (way == Way::MarkZip) {
    archive = freeFileName(jobFolder, first, "zip");
  } else if (!mark) {
    archive = freeFileName(config::archiveRoot, first, row.zip ? "zip" : "");
    if (way == Way::Move && !archive.empty()) {
      targets.push_back(archive);
      for (size_t i = 1; i < found.size(); ++i)
        targets.push_back(freeFileName(config::archiveRoot, found[i].name, "", targets));
    }
  }
  const QDateTime now = clk::now();
  return {found, row, way, archive, std::move(targets), standardDate(now.date()), timeText(now.time())};
}

// ---- screen: the files the job takes ----

// A found file the job leaves alone, and why.
struct LeftOut {
  std::string file;
  std::string reason;
};

// Found files whose marker cannot be named, already told (name and identity): once per file, not
// at every tick that finds it again.
std::set<std::string>& toldNoMarker() {
  static std::set<std::string> m;
  return m;
}

// The files the job takes, with their identity filled in: each must still be the regular file the
// scan listed (a link, a pipe or another file swapped in since is left alone), and in mode 1 its
// marker must have a name the folder can hold. The others go to left, to be told.
std::vector<sys::DirEntry> screen(const std::vector<sys::DirEntry>& found, bool mark, std::vector<LeftOut>& left) {
  std::vector<sys::DirEntry> taken;
  for (const sys::DirEntry& o : found) {
    struct stat st;
    const int err = stillFound(o, st);
    if (err != 0) {
      left.push_back({o.name, reasonText(err)});
      continue;
    }
    sys::DirEntry takenEntry = o;
    takenEntry.identity = file::identityOf(st);
    if (mark) {
      const std::string folder = sys::folderOf(o.name);
      const size_t max = nameMax(folder);
      if (sys::fileNameOf(o.name).size() + kMarkerSuffix.size() > max) {
        if (toldNoMarker().insert(o.name + "\n" + takenEntry.identity).second)
          left.push_back({o.name, config::msg(config::Msg::NameTooLongForMarker)});
        continue;
      }
    }
    taken.push_back(std::move(takenEntry));
  }
  return taken;
}

// ---- check ----

// The archive folder alert, followed by the way to the setting in the menus.
std::string sendAlertText() {
  using config::msg;
  return archiveAlertText(config::archiveRoot) + "\r\n" + msg(config::Msg::Configuration) + " -> " +
         msg(config::Msg::Standard) + " -> " + msg(config::Msg::Options) + " -> " + msg(config::Msg::Archiving) +
         " -> " + msg(config::Msg::Path);
}

bool isFolderPrefix(const std::string& folder, const std::string& of) {
  return !folder.empty() && text::startsWith(of, folder);
}

// The archive must not be the watched folder or a folder above it: a file archived there would be
// found again and mailed at every tick.
bool archiveUsable(const std::string& archive, const std::string& first) {
  if (!archiveFolderUsable(config::archiveRoot) || archive.empty()) return false;
  const std::string watched = sys::folderOf(first);
  const std::string archDir = sys::folderOf(archive);
  if (text::startsWith(watched, archDir)) return false;
  // The same test on the resolved folders catches "..", "." and links that spell one folder twice.
  const std::string realWatched = sys::canonicalPath(watched.empty() ? "." : watched);
  const std::string realArch = sys::canonicalPath(archDir.empty() ? "." : archDir);
  if (realWatched.empty() || realArch.empty()) return true;
  const auto slashed = [](std::string c) { return c.ends_with('/') ? c : c + "/"; };
  return !isFolderPrefix(slashed(realArch), slashed(realWatched));
}

// Markers need no archive folder. When the archive folder is unusable the user is told how to fix
// it and the configuration dialog opens; the files stay where they are.
bool checkArchive(const Job& job) {
  if (job.way == Way::Mark || job.way == Way::MarkZip) return true;
  if (archiveUsable(job.archive, job.found.front().name)) return true;
  prompt::warning(sendAlertText(), config::msg(config::Msg::Alert));
  desktop::desktop().configDialog();
  return false;
}

// ---- prepare: one way each, with its undo ----

// Moves each file back from its archive name to where it was found, in list order.
std::vector<Relocated> moveBack(const std::vector<Relocated>& moved) {
  std::vector<Relocated> left;
  for (const Relocated& o : moved)
    if (!fileOps().move(o.nowAt, o.found)) left.push_back(o);
  return left;
}

Prepared archiveByMoving(const Job& job) {
  std::vector<Relocated> moved;
  std::vector<std::string> ids;
  for (size_t i = 0; i < job.found.size(); ++i) {
    const sys::DirEntry& o = job.found[i];
    const std::string& target = i < job.targets.size() ? job.targets[i] : std::string();
    if (target.empty()) return failed(o.name, ENOENT, moveBack(moved));
    if (const int err = claim(o)) return failed(o.name, err, moveBack(moved));
    if (!fileOps().move(o.name, target)) {
      const int err = errno;
      return failed(o.name, err, moveBack(moved));
    }
    moved.push_back({o.name, target});
    // What arrived must be the file claimed: had another taken its name between the check and the
    // rename, the newcomer would be here. On the same device it is the same inode; a copy to
    // another file system is new (and was made without following a link).
    struct stat st;
    const bool ours = ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      (!sameDevice(o.identity, st) || file::identityOf(st) == o.identity);
    if (!ours) return failed(o.name, kReplaced, moveBack(moved));
    ids.push_back(file::identityOf(st));
  }
  return {"", 0, {}, std::move(ids)};
}

// A deleted file as it was: what it takes to put it back from the archive.
struct Removed {
  std::string path;
  struct stat st;
};

// Extracts the deleted files from archive into their folder with their own permissions and
// times. The archive is their only copy: it goes only when every one of them is back.
std::vector<Relocated> restoreFromZip(const std::string& archive, const std::vector<Removed>& removed) {
  if (removed.empty()) {
    ::unlink(archive.c_str());
    return {};
  }
  std::vector<std::string> names;
  for (const Removed& o : removed) names.push_back(sys::fileNameOf(o.path));
  const std::vector<std::string> missing = zipExtract(archive, names, sys::folderOf(removed.front().path));
  std::vector<Relocated> left;
  for (const Removed& o : removed) {
    if (std::find(missing.begin(), missing.end(), sys::fileNameOf(o.path)) != missing.end()) {
      left.push_back({o.path, archive});
      continue;
    }
    ::chmod(o.path.c_str(), o.st.st_mode & 07777);
    const struct timespec times[2] = {o.st.st_atim, o.st.st_mtim};
    ::utimensat(AT_FDCWD, o.path.c_str(), times, 0);
  }
  if (left.empty()) ::unlink(archive.c_str());
  return left;
}

Prepared archiveAsZip(const Job& job) {
  const ZipMade zip = zipCreate(job.archive, job.found);
  if (zip.err != 0) return failed(zip.failing.empty() ? job.found.front().name : zip.failing, zip.err);
  std::vector<Removed> removed;
  for (const sys::DirEntry& o : job.found) {
    Removed thisValue{o.name, {}};
    // Only the file that went into the archive is deleted, never one that has taken its name.
    int err = stillFound(o, thisValue.st);
    if (err == 0 && !fileOps().remove(o.name)) err = errno;
    if (err != 0) return failed(o.name, err, restoreFromZip(job.archive, removed));
    removed.push_back(std::move(thisValue));
  }
  return {"", 0, {}, {zip.identity}};
}

void removeMarkers(const std::vector<std::string>& markers) {
  for (const std::string& c : markers) fileOps().remove(c);
}

// Writes the marker of every file in list order, each only while its file is still the one found
// and not locked. On a failure the markers written so far go again and the result names the file.
Prepared writeMarkers(const Job& job) {
  std::vector<std::string> markers;
  std::vector<std::string> ids;
  for (const sys::DirEntry& o : job.found) {
    const std::string marker = o.name + std::string(kMarkerSuffix);
    int err = claim(o);
    if (err == 0 && !fileOps().writeMarker(marker, markerText(o.name, job.row, job.date, job.time, o.identity)))
      err = errno;
    if (err != 0) {
      removeMarkers(markers);
      return failed(o.name, err);
    }
    markers.push_back(marker);
    ids.push_back(o.identity);
  }
  return {"", 0, {}, std::move(ids)};
}

// The archive lives in the job's outbox folder and goes with the job's record once the mail is
// out: it is the attachment, and the files stay where they are.
Prepared markWithZip(const Job& job) {
  const ZipMade zip = zipCreate(job.archive, job.found);
  if (zip.err != 0) return failed(zip.failing.empty() ? job.found.front().name : zip.failing, zip.err);
  Prepared marked = writeMarkers(job);
  if (!marked.ok()) {
    ::unlink(job.archive.c_str());
    return marked;
  }
  return {"", 0, {}, {zip.identity}};
}

Prepared prepare(const Job& job) {
  switch (job.way) {
    case Way::Move:
      return archiveByMoving(job);
    case Way::Zip:
      return archiveAsZip(job);
    case Way::Mark:
      return writeMarkers(job);
    case Way::MarkZip:
      return markWithZip(job);
  }
  return failed(job.found.front().name, 0);
}

void showNotice(const std::string& msg) {
  lockNotice = true;
  mail::trayNotice(
      msg, [] { lockNotice = false; },
      [] {
        lockNotice = false;
        return true;
      });
}

// The notice about a file that could not be processed; one at a time. Files the undo could not
// put back are named with where they lie now, and that notice shows even while another is on
// screen: they are no longer where the user left them and no later tick will find them.
void failureNotice(const Prepared& failed) {
  if (lockNotice && failed.stranded.empty()) return;
  const std::string file = config::plainMess(config::Msg::File);
  std::string msg = file + " " + failed.failing + "\r\n\r\n" + reasonText(failed.err) + "\r\n\r\n";
  for (const Relocated& o : failed.stranded) msg += file + " " + o.found + " -> " + o.nowAt + "\r\n";
  if (!failed.stranded.empty()) msg += "\r\n";
  msg += config::msg(config::Msg::ClickToClose);
  showNotice(msg);
}

// Files left out of a job are told even while another notice is on screen: each is told once (a
// link or a pipe is not found again; a name without room for a marker is remembered).
void leftOutNotice(const std::vector<LeftOut>& left) {
  std::string msg;
  for (const LeftOut& o : left)
    msg += config::plainMess(config::Msg::File) + " " + o.file + "\r\n" + o.reason + "\r\n\r\n";
  showNotice(msg + config::msg(config::Msg::ClickToClose));
}

// The record is written before any file is touched: the job must not go ahead without it.
void outboxNotice(const std::string& file, const std::string& error) {
  if (lockNotice) return;
  showNotice(config::plainMess(config::Msg::File) + " " + file + "\r\n\r\n" + error + "\r\n\r\n" +
             config::msg(config::Msg::ClickToClose));
}

// ---- the outbox record ----

// The attachments as they will be once the files are moved or marked, each with the identity it
// is planned to have (a ZIP's is known once it is made).
std::vector<mail::AttachPair> plannedFiles(const Job& job) {
  std::vector<mail::AttachPair> a;
  switch (job.way) {
    case Way::Move:
      // Offered under the name it was found with, even when archived as report2.txt.
      for (size_t i = 0; i < job.found.size(); ++i)
        a.push_back({job.targets[i], sys::fileNameOf(job.found[i].name), job.found[i].identity});
      break;
    case Way::Mark:
      for (const sys::DirEntry& o : job.found) a.push_back({o.name, sys::fileNameOf(o.name), o.identity});
      break;
    case Way::Zip:
    case Way::MarkZip:
      a.push_back({job.archive, sys::fileNameOf(job.archive), ""});
      break;
  }
  return a;
}

void fillRecord(OutboxRecord& rec, const Job& job) {
  rec.row = job.row.path;
  rec.files = plannedFiles(job);
  rec.subject = mailBody(job.row.subj, job.found, rec.files);
  rec.body = mailBody(job.row.body, job.found, rec.files);
  std::vector<mail::AddrPair> to = mail::parseAddressList(job.row.addr);
  for (mail::AddrPair& o : to) {
    o.name = text::trim(o.name);
    o.email = text::trim(o.email);
  }
  if (to.front().name.empty()) to.clear();  // no recipient: the mail waits for the user
  rec.to = std::move(to);
  rec.show = job.row.show;
  rec.mode = job.way == Way::Mark || job.way == Way::MarkZip ? 1 : 0;
  rec.zipped = job.way == Way::Zip || job.way == Way::MarkZip;
  rec.zip = rec.zipped ? job.archive : "";
  for (size_t i = 0; i < job.found.size(); ++i) {
    const std::string& file = job.found[i].name;
    rec.found.push_back(file);
    rec.placed.push_back(job.way == Way::Move ? job.targets[i]
                         : rec.mode == 1      ? file + std::string(kMarkerSuffix)
                                              : std::string());
  }
}

}  // namespace

void removeFlatFolder(const std::string& dir) {
  if (DIR* dirStream = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(dirStream)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // A ZIP's private folder left by a job that was killed while it wrote the archive.
      if (::unlink((dir + name).c_str()) != 0 && errno == EISDIR && text::startsWith(name, ".pw-zip-"))
        removeFlatFolder(dir + name + "/");
    }
    ::closedir(dirStream);
  }
  ::rmdir(dir.c_str());
}

FileOps& systemFileOps() {
  static SystemFileOps o;
  return o;
}

FileOps& fileOps() {
  return currentOps() ? *currentOps() : systemFileOps();
}

void setFileOps(FileOps* ops) {
  currentOps() = ops;
}

std::string markerText(const std::string& file, const config::WatchRow& row, const std::string& date,
                       const std::string& time, const std::string& identity) {
  const auto yesNo = [](bool l) { return std::string(l ? "Yes" : "No"); };
  std::string c = file + " has been processed by Postwarden " + app::version + " on " + date + " at " + time + "\r\n";
  c += "to be sent to: " + row.addr + "\r\n";
  c += "Show   : " + yesNo(row.show) + "\r\n";
  c += "ZIP    : " + yesNo(row.zip) + "\r\n";
  c += "Subject: " + row.subj + "\r\n";
  c += "Body   : " + row.body + "\r\n";
  if (!identity.empty()) c += std::string(kMarkerIdentity) + identity + "\r\n";
  c += '\x1A';
  return c;
}

std::string markerIdentity(std::string_view text) {
  // The last line that starts so: a body line of the row cannot pose as it.
  const size_t at = text.rfind(std::string("\r\n") + std::string(kMarkerIdentity));
  if (at == std::string_view::npos) return "";
  const std::string_view c = text.substr(at + 2 + kMarkerIdentity.size());
  return std::string(c.substr(0, c.find("\r\n")));
}

void sendFiles(const std::vector<sys::DirEntry>& listed, const config::WatchRow& row) {
  if (listed.empty()) return;
  const bool mark = config::mode == 1;
  std::vector<LeftOut> left;
  const std::vector<sys::DirEntry> found = screen(listed, mark, left);
  if (!left.empty()) leftOutNotice(left);
  if (found.empty()) return;
  Outbox& box = outbox();
  OutboxRecord rec = box.newRecord();
  // A mode-1 ZIP is named in its job's folder, which must exist for a free name to be found there.
  const Job job = planJob(found, row, box.jobFolder(rec, mark && row.zip));
  if (!checkArchive(job)) return;
  fillRecord(rec, job);
  std::string error;
  if (!box.prepare(rec, &error)) {
    box.drop(rec);
    outboxNotice(found.front().name, error);
    return;
  }
  const Prepared done = prepare(job);
  if (!done.ok()) {
    box.drop(rec);
    failureNotice(done);
    return;
  }
  // What the mail may attach: the files as they are now (a ZIP made, a copy on another device).
  for (size_t i = 0; i < rec.files.size() && i < done.ids.size(); ++i) rec.files[i].identity = done.ids[i];
  std::string files;
  for (const sys::DirEntry& o : found) files += (files.empty() ? "" : ", ") + o.name;
  journal::info("file found: " + files + " (row " + row.path + "): mail " + rec.messageId);
  box.commit(rec);
}

}  // namespace pw::watch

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

class TSystemFileOps : public TFileOps {
 public:
  bool Move(const std::string& cFrom, const std::string& cTo) override {
    if (file::renameNoReplace(cFrom, cTo) == 0) return true;
    if (errno != EXDEV) return false;
    if (!file::copyInto(cFrom, cTo)) return false;
    if (::unlink(cFrom.c_str()) == 0) return true;
    // Two copies must never remain: the source stays, the copy goes.
    const int nErr = errno;
    ::unlink(cTo.c_str());
    errno = nErr;
    return false;
  }

  bool Remove(const std::string& cPath) override { return ::unlink(cPath.c_str()) == 0; }

  bool WriteMarker(const std::string& cPath, const std::string& cContent) override {
    // Markers are read by people with ordinary rights, hence 0644 rather than the private default.
    // The clean-up after a failed write succeeds or not without touching the write's errno.
    return file::writeFileAtomic(cPath, cContent, nullptr, 0644);
  }
};

TFileOps*& currentOps() {
  static TFileOps* p = nullptr;
  return p;
}

// ---- is it still the file that was found? ----

// A found file whose name now leads elsewhere (a link, a pipe, another file); otherwise an errno.
constexpr int kReplaced = -1;

bool sameDevice(const std::string& cIdentity, const struct stat& st) {
  return cIdentity.substr(0, cIdentity.find(':')) == std::to_string(static_cast<unsigned long long>(st.st_dev));
}

// Whether the name still leads to the regular file the scan listed; a link is not followed. 0,
// kReplaced or the errno of lstat; st gets what is there now.
int stillFound(const sys::DirEntry& o, struct stat& st) {
  if (::lstat(o.cName.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || (!o.cIdentity.empty() && file::identityOf(st) != o.cIdentity)) return kReplaced;
  return 0;
}

// Opens a found file for reading, never through a link and never waiting on a pipe, and checks
// that it is still the file listed and that no other program holds a lock on it (a writer that
// locks its file is not done with it). The descriptor, or -1 with nErr: kReplaced, EAGAIN for a
// lock, or the errno of open.
int openFound(const sys::DirEntry& o, int& nErr, struct stat& st) {
  const int nFd = ::open(o.cName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) {
    nErr = errno == ELOOP ? kReplaced : errno;
    return -1;
  }
  nErr = 0;
  if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode) || (!o.cIdentity.empty() && file::identityOf(st) != o.cIdentity)) {
    nErr = kReplaced;
  } else {
    // An open file description lock test sees the locks of every other process (and of other
    // descriptors of ours); a lock taken with flock is not seen.
    struct flock oLock {};
    oLock.l_type = F_WRLCK;
    oLock.l_whence = SEEK_SET;
    if (::fcntl(nFd, F_OFD_GETLK, &oLock) == 0 && oLock.l_type != F_UNLCK) nErr = EAGAIN;
  }
  if (nErr == 0) return nFd;
  ::close(nFd);
  return -1;
}

// Right before the job touches a found file: 0, or why it must not.
int claim(const sys::DirEntry& o) {
  int nErr = 0;
  struct stat st;
  const int nFd = openFound(o, nErr, st);
  if (nFd >= 0) ::close(nFd);
  return nErr;
}

// ---- ZIP archives ----

// One file of an archive, opened only when the library reads it (one descriptor at a time, however
// many files) and only while it is still the file that was found.
struct ZipSource {
  const sys::DirEntry* oEntry = nullptr;
  mode_t* pMode = nullptr;  // the permission bits of every source read, intersected
  int nFd = -1;
  int nErr = 0;  // why it could not be read: kReplaced or an errno
  zip_error_t oError;
};

zip_int64_t zipSourceCall(void* pUser, void* pData, zip_uint64_t nLen, zip_source_cmd_t eCmd) {
  ZipSource& o = *static_cast<ZipSource*>(pUser);
  switch (eCmd) {
    case ZIP_SOURCE_OPEN: {
      struct stat st;
      o.nFd = openFound(*o.oEntry, o.nErr, st);
      if (o.nFd < 0) {
        zip_error_set(&o.oError, ZIP_ER_OPEN, o.nErr > 0 ? o.nErr : 0);
        return -1;
      }
      *o.pMode &= st.st_mode;
      return 0;
    }
    case ZIP_SOURCE_READ:
      for (;;) {
        const ssize_t n = ::read(o.nFd, pData, nLen);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        o.nErr = errno;
        zip_error_set(&o.oError, ZIP_ER_READ, errno);
        return -1;
      }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      if (o.nFd >= 0) ::close(o.nFd);
      o.nFd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      // Only the time: the size is what is read.
      auto* st = static_cast<zip_stat_t*>(pData);
      zip_stat_init(st);
      st->mtime = static_cast<time_t>(o.oEntry->nMtimeNs / 1'000'000'000);
      st->valid |= ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&o.oError, pData, nLen);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&o.oError, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// What zipCreate made, or why not: nErr (kReplaced or an errno) and the file it failed on ("" for
// the archive itself).
struct ZipMade {
  int nErr = 0;
  std::string cFailing;
  std::string cIdentity;  // of the archive
};

// Creates cArchive, which must not exist, from the files, each under its bare name, deflated. It
// is written in a fresh private folder (mkdtemp, 0700) beside it, given the most restrictive
// permissions of its sources, flushed, and only then renamed into place without replacing
// anything: nobody else can read it half written or with wider permissions than its files, and
// whatever goes wrong leaves nothing behind. A file read must still be the file found.
ZipMade zipCreate(const std::string& cArchive, const std::vector<sys::DirEntry>& aFound) {
  if (cArchive.empty()) return {ENOENT, "", ""};
  std::string cPrivate = sys::ESTRAIPATH(cArchive) + ".pw-zip-XXXXXX";
  if (!::mkdtemp(cPrivate.data())) return {errno, "", ""};
  cPrivate += "/";
  // A short name inside: the library writes beside it under the name plus 7 bytes, which a long
  // archive name has no room for.
  const std::string cInside = cPrivate + "a.zip";
  const auto fail = [&cPrivate](int nErr, const std::string& cFailing) {
    removeFlatFolder(cPrivate);
    return ZipMade{nErr == 0 ? EIO : nErr, cFailing, ""};
  };
  mode_t nMode = 07777;
  std::vector<ZipSource> aSources(aFound.size());  // sized once: the library keeps pointers into it
  for (size_t i = 0; i < aFound.size(); ++i) {
    aSources[i].oEntry = &aFound[i];
    aSources[i].pMode = &nMode;
    zip_error_init(&aSources[i].oError);
  }
  const auto finiErrors = [&aSources] {
    for (ZipSource& o : aSources) zip_error_fini(&o.oError);
  };
  // Which file stopped the archive, if one did.
  const auto sourceFault = [&aSources, &aFound]() -> std::pair<int, std::string> {
    for (size_t i = 0; i < aSources.size(); ++i)
      if (aSources[i].nErr != 0) return {aSources[i].nErr, aFound[i].cName};
    return {0, ""};
  };
  int nError = 0;
  zip_t* oZip = ::zip_open(cInside.c_str(), ZIP_CREATE | ZIP_EXCL, &nError);
  if (!oZip) {
    finiErrors();
    return fail(errno, "");
  }
  for (size_t i = 0; i < aFound.size(); ++i) {
    zip_source_t* oSrc = ::zip_source_function(oZip, zipSourceCall, &aSources[i]);
    const zip_int64_t nIndex =
        oSrc ? ::zip_file_add(oZip, sys::QVRFILENAME(aFound[i].cName).c_str(), oSrc, ZIP_FL_OVERWRITE) : -1;
    if (nIndex < 0) {
      if (oSrc) ::zip_source_free(oSrc);
      ::zip_discard(oZip);
      finiErrors();
      return fail(EIO, aFound[i].cName);
    }
    ::zip_set_file_compression(oZip, static_cast<zip_uint64_t>(nIndex), ZIP_CM_DEFLATE, 0);
  }
  // The data is read and written here; a file that cannot be read fails the whole archive.
  if (::zip_close(oZip) != 0) {
    auto [nErr, cFailing] = sourceFault();
    if (nErr == 0) {
      const zip_error_t* oErr = ::zip_get_error(oZip);
      nErr = ::zip_error_system_type(oErr) == ZIP_ET_SYS ? ::zip_error_code_system(oErr) : EIO;
    }
    ::zip_discard(oZip);
    finiErrors();
    return fail(nErr, cFailing);
  }
  finiErrors();
  // Group and others keep only what every source gave them; the owner (we) reads and writes.
  const mode_t nZipMode = (nMode & 0066) | 0600;
  const int nFd = ::open(cInside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // On disk before any source is deleted: after a crash the archive must still hold the files.
  const bool lOk = nFd >= 0 && ::fchmod(nFd, nZipMode) == 0 && ::fsync(nFd) == 0 && ::fstat(nFd, &st) == 0;
  const int nErr = errno;
  if (nFd >= 0) ::close(nFd);
  if (!lOk) return fail(nErr, "");
  if (file::renameNoReplace(cInside, cArchive) != 0) return fail(errno, "");
  ::rmdir(cPrivate.c_str());
  file::syncFolderOf(cArchive);
  return {0, "", file::identityOf(st)};
}

}  // namespace

std::vector<std::string> zipExtract(const std::string& cArchive, const std::vector<std::string>& aNames,
                                    const std::string& cFolder) {
  int nError = 0;
  zip_t* oZip = ::zip_open(cArchive.c_str(), ZIP_RDONLY, &nError);
  if (!oZip) return aNames;
  std::vector<std::string> aMissing;
  for (const std::string& cName : aNames) {
    zip_file_t* oFile = ::zip_fopen(oZip, cName.c_str(), 0);
    const std::string cTarget = cFolder + cName;
    const int nFd = oFile ? ::open(cTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    bool lThis = nFd >= 0;
    if (lThis) {
      char buf[65536];
      zip_int64_t n;
      while ((n = ::zip_fread(oFile, buf, sizeof buf)) > 0)
        if (!file::writeAll(nFd, std::string_view(buf, static_cast<size_t>(n)))) break;
      lThis = n == 0 && ::fsync(nFd) == 0;
      if (::close(nFd) != 0) lThis = false;
      if (!lThis) ::unlink(cTarget.c_str());
    }
    if (oFile) ::zip_fclose(oFile);
    if (!lThis) aMissing.push_back(cName);
  }
  ::zip_close(oZip);
  // The restored names must be on disk before the caller deletes the archive.
  if (aMissing.size() < aNames.size()) file::syncFolderOf(cFolder);
  return aMissing;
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
  const std::vector<sys::DirEntry>& aFound;
  const config::WatchRow& oRow;
  Way eWay;
  std::string cArchive;               // Move: the first file's archive name; Zip, MarkZip: the archive
  std::vector<std::string> aTargets;  // Move: each file's archive name, in list order
  std::string cDate;                  // marker stamp, taken once: the same in every marker of the job
  std::string cTime;
};

// A file that is not where it was found: its path there and where it lies now.
struct Relocated {
  std::string cFound;
  std::string cNowAt;
};

// What a preparation did. When it failed: the file it failed on, why (kReplaced or an errno), and
// what its own undo could not put back (it has undone the rest). When it worked: the identity of
// each attachment, in the order of the mail's attachments.
struct Prepared {
  std::string cFailing;
  int nErr = 0;
  std::vector<Relocated> aStranded;
  std::vector<std::string> aIds;

  bool ok() const { return cFailing.empty(); }
};

Prepared failed(const std::string& cFailing, int nErr, std::vector<Relocated> aStranded = {}) {
  return {cFailing, nErr, std::move(aStranded), {}};
}

// Why a file could not be processed, in the notice's words. A lock (or a failure that does not say)
// keeps the described text; anything else says what the system said: a full disk, a read-only
// folder and a missing permission are no lock.
std::string reasonText(int nErr) {
  if (nErr == kReplaced) return config::LOADMESS(189);
  if (nErr == 0 || nErr == EBUSY || nErr == ETXTBSY || nErr == EAGAIN) return config::LOADMESS(169);
  return std::string(std::strerror(nErr)) + ".";
}

// Every name is chosen before anything moves, so that the outbox record can say where each file
// will be. cJobFolder is the outbox folder of the job, where a mode-1 ZIP lives with its mail.
Job planJob(const std::vector<sys::DirEntry>& aFound, const config::WatchRow& oRow, const std::string& cJobFolder) {
  // Only 1 means markers; any other value (a fraction passes the loader) archives, so that a sent
  // file can never stay findable.
  const bool lMark = config::nMode == 1;
  const Way eWay = lMark ? (oRow.lZip ? Way::MarkZip : Way::Mark) : (oRow.lZip ? Way::Zip : Way::Move);
  const std::string& cFirst = aFound.front().cName;
  std::string cArchive;
  std::vector<std::string> aTargets;
  if (eWay == Way::MarkZip) {
    cArchive = QVRNEWFILENAME(cJobFolder, cFirst, "zip");
  } else if (!lMark) {
    cArchive = QVRNEWFILENAME(config::cArchiveRoot, cFirst, oRow.lZip ? "zip" : "");
    if (eWay == Way::Move && !cArchive.empty()) {
      aTargets.push_back(cArchive);
      for (size_t i = 1; i < aFound.size(); ++i)
        aTargets.push_back(QVRNEWFILENAME(config::cArchiveRoot, aFound[i].cName, "", aTargets));
    }
  }
  const QDateTime dNow = clk::now();
  return {aFound, oRow, eWay, cArchive, std::move(aTargets), standardDate(dNow.date()), timeText(dNow.time())};
}

// ---- screen: the files the job takes ----

// A found file the job leaves alone, and why.
struct LeftOut {
  std::string cFile;
  std::string cReason;
};

// Found files whose marker cannot be named, already told (name and identity): once per file, not
// at every tick that finds it again.
std::set<std::string>& toldNoMarker() {
  static std::set<std::string> m;
  return m;
}

// The files the job takes, with their identity filled in: each must still be the regular file the
// scan listed (a link, a pipe or another file swapped in since is left alone), and in mode 1 its
// marker must have a name the folder can hold. The others go to aLeft, to be told.
std::vector<sys::DirEntry> screen(const std::vector<sys::DirEntry>& aFound, bool lMark, std::vector<LeftOut>& aLeft) {
  std::vector<sys::DirEntry> aTaken;
  for (const sys::DirEntry& o : aFound) {
    struct stat st;
    const int nErr = stillFound(o, st);
    if (nErr != 0) {
      aLeft.push_back({o.cName, reasonText(nErr)});
      continue;
    }
    sys::DirEntry oTaken = o;
    oTaken.cIdentity = file::identityOf(st);
    if (lMark) {
      const std::string cFolder = sys::ESTRAIPATH(o.cName);
      const size_t nMax = nameMax(cFolder);
      if (sys::QVRFILENAME(o.cName).size() + kMarkerSuffix.size() > nMax) {
        if (toldNoMarker().insert(o.cName + "\n" + oTaken.cIdentity).second)
          aLeft.push_back({o.cName, config::LOADMESS(190)});
        continue;
      }
    }
    aTaken.push_back(std::move(oTaken));
  }
  return aTaken;
}

// ---- check ----

// The archive folder alert, followed by the way to the setting in the menus.
std::string sendAlertText() {
  using config::LOADMESS;
  return archiveAlertText(config::cArchiveRoot) + "\r\n" + LOADMESS(3) + " -> " + LOADMESS(113) + " -> " +
         LOADMESS(125) + " -> " + LOADMESS(126) + " -> " + LOADMESS(127);
}

bool isFolderPrefix(const std::string& cFolder, const std::string& cOf) {
  return !cFolder.empty() && text::startsWith(cOf, cFolder);
}

// The archive must not be the watched folder or a folder above it: a file archived there would be
// found again and mailed at every tick.
bool archiveUsable(const std::string& cArchive, const std::string& cFirst) {
  if (!archiveFolderUsable(config::cArchiveRoot) || cArchive.empty()) return false;
  const std::string cWatched = sys::ESTRAIPATH(cFirst);
  const std::string cArchDir = sys::ESTRAIPATH(cArchive);
  if (text::startsWith(cWatched, cArchDir)) return false;
  // The same test on the resolved folders catches "..", "." and links that spell one folder twice.
  const std::string cRealWatched = sys::canonicalPath(cWatched.empty() ? "." : cWatched);
  const std::string cRealArch = sys::canonicalPath(cArchDir.empty() ? "." : cArchDir);
  if (cRealWatched.empty() || cRealArch.empty()) return true;
  const auto slashed = [](std::string c) { return c.ends_with('/') ? c : c + "/"; };
  return !isFolderPrefix(slashed(cRealArch), slashed(cRealWatched));
}

// Markers need no archive folder. When the archive folder is unusable the user is told how to fix
// it and the configuration dialog opens; the files stay where they are.
bool checkArchive(const Job& oJob) {
  if (oJob.eWay == Way::Mark || oJob.eWay == Way::MarkZip) return true;
  if (archiveUsable(oJob.cArchive, oJob.aFound.front().cName)) return true;
  prompt::MSGALERT(sendAlertText(), config::LOADMESS(8));
  desktop::desktop().ConfigDialog();
  return false;
}

// ---- prepare: one way each, with its undo ----

// Moves each file back from its archive name to where it was found, in list order.
std::vector<Relocated> moveBack(const std::vector<Relocated>& aMoved) {
  std::vector<Relocated> aLeft;
  for (const Relocated& o : aMoved)
    if (!fileOps().Move(o.cNowAt, o.cFound)) aLeft.push_back(o);
  return aLeft;
}

Prepared archiveByMoving(const Job& oJob) {
  std::vector<Relocated> aMoved;
  std::vector<std::string> aIds;
  for (size_t i = 0; i < oJob.aFound.size(); ++i) {
    const sys::DirEntry& o = oJob.aFound[i];
    const std::string& cTarget = i < oJob.aTargets.size() ? oJob.aTargets[i] : std::string();
    if (cTarget.empty()) return failed(o.cName, ENOENT, moveBack(aMoved));
    if (const int nErr = claim(o)) return failed(o.cName, nErr, moveBack(aMoved));
    if (!fileOps().Move(o.cName, cTarget)) {
      const int nErr = errno;
      return failed(o.cName, nErr, moveBack(aMoved));
    }
    aMoved.push_back({o.cName, cTarget});
    // What arrived must be the file claimed: had another taken its name between the check and the
    // rename, the newcomer would be here. On the same device it is the same inode; a copy to
    // another file system is new (and was made without following a link).
    struct stat st;
    const bool lOurs = ::lstat(cTarget.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       (!sameDevice(o.cIdentity, st) || file::identityOf(st) == o.cIdentity);
    if (!lOurs) return failed(o.cName, kReplaced, moveBack(aMoved));
    aIds.push_back(file::identityOf(st));
  }
  return {"", 0, {}, std::move(aIds)};
}

// A deleted file as it was: what it takes to put it back from the archive.
struct Removed {
  std::string cPath;
  struct stat st;
};

// Extracts the deleted files from cArchive into their folder with their own permissions and
// times. The archive is their only copy: it goes only when every one of them is back.
std::vector<Relocated> restoreFromZip(const std::string& cArchive, const std::vector<Removed>& aRemoved) {
  if (aRemoved.empty()) {
    ::unlink(cArchive.c_str());
    return {};
  }
  std::vector<std::string> aNames;
  for (const Removed& o : aRemoved) aNames.push_back(sys::QVRFILENAME(o.cPath));
  const std::vector<std::string> aMissing = zipExtract(cArchive, aNames, sys::ESTRAIPATH(aRemoved.front().cPath));
  std::vector<Relocated> aLeft;
  for (const Removed& o : aRemoved) {
    if (std::find(aMissing.begin(), aMissing.end(), sys::QVRFILENAME(o.cPath)) != aMissing.end()) {
      aLeft.push_back({o.cPath, cArchive});
      continue;
    }
    ::chmod(o.cPath.c_str(), o.st.st_mode & 07777);
    const struct timespec aTimes[2] = {o.st.st_atim, o.st.st_mtim};
    ::utimensat(AT_FDCWD, o.cPath.c_str(), aTimes, 0);
  }
  if (aLeft.empty()) ::unlink(cArchive.c_str());
  return aLeft;
}

Prepared archiveAsZip(const Job& oJob) {
  const ZipMade oZip = zipCreate(oJob.cArchive, oJob.aFound);
  if (oZip.nErr != 0) return failed(oZip.cFailing.empty() ? oJob.aFound.front().cName : oZip.cFailing, oZip.nErr);
  std::vector<Removed> aRemoved;
  for (const sys::DirEntry& o : oJob.aFound) {
    Removed oThis{o.cName, {}};
    // Only the file that went into the archive is deleted, never one that has taken its name.
    int nErr = stillFound(o, oThis.st);
    if (nErr == 0 && !fileOps().Remove(o.cName)) nErr = errno;
    if (nErr != 0) return failed(o.cName, nErr, restoreFromZip(oJob.cArchive, aRemoved));
    aRemoved.push_back(std::move(oThis));
  }
  return {"", 0, {}, {oZip.cIdentity}};
}

void removeMarkers(const std::vector<std::string>& aMarkers) {
  for (const std::string& c : aMarkers) fileOps().Remove(c);
}

// Writes the marker of every file in list order, each only while its file is still the one found
// and not locked. On a failure the markers written so far go again and the result names the file.
Prepared writeMarkers(const Job& oJob) {
  std::vector<std::string> aMarkers;
  std::vector<std::string> aIds;
  for (const sys::DirEntry& o : oJob.aFound) {
    const std::string cMarker = o.cName + std::string(kMarkerSuffix);
    int nErr = claim(o);
    if (nErr == 0 &&
        !fileOps().WriteMarker(cMarker, markerText(o.cName, oJob.oRow, oJob.cDate, oJob.cTime, o.cIdentity)))
      nErr = errno;
    if (nErr != 0) {
      removeMarkers(aMarkers);
      return failed(o.cName, nErr);
    }
    aMarkers.push_back(cMarker);
    aIds.push_back(o.cIdentity);
  }
  return {"", 0, {}, std::move(aIds)};
}

// The archive lives in the job's outbox folder and goes with the job's record once the mail is
// out: it is the attachment, and the files stay where they are.
Prepared markWithZip(const Job& oJob) {
  const ZipMade oZip = zipCreate(oJob.cArchive, oJob.aFound);
  if (oZip.nErr != 0) return failed(oZip.cFailing.empty() ? oJob.aFound.front().cName : oZip.cFailing, oZip.nErr);
  Prepared oMarked = writeMarkers(oJob);
  if (!oMarked.ok()) {
    ::unlink(oJob.cArchive.c_str());
    return oMarked;
  }
  return {"", 0, {}, {oZip.cIdentity}};
}

Prepared prepare(const Job& oJob) {
  switch (oJob.eWay) {
    case Way::Move:
      return archiveByMoving(oJob);
    case Way::Zip:
      return archiveAsZip(oJob);
    case Way::Mark:
      return writeMarkers(oJob);
    case Way::MarkZip:
      return markWithZip(oJob);
  }
  return failed(oJob.aFound.front().cName, 0);
}

void showNotice(const std::string& cMsg) {
  lLockNotice = true;
  mail::MSGTRAY(
      cMsg, [] { lLockNotice = false; },
      [] {
        lLockNotice = false;
        return true;
      });
}

// The notice about a file that could not be processed; one at a time. Files the undo could not
// put back are named with where they lie now, and that notice shows even while another is on
// screen: they are no longer where the user left them and no later tick will find them.
void failureNotice(const Prepared& oFailed) {
  if (lLockNotice && oFailed.aStranded.empty()) return;
  const std::string cFile = config::plainMess(53);
  std::string cMsg = cFile + " " + oFailed.cFailing + "\r\n\r\n" + reasonText(oFailed.nErr) + "\r\n\r\n";
  for (const Relocated& o : oFailed.aStranded) cMsg += cFile + " " + o.cFound + " -> " + o.cNowAt + "\r\n";
  if (!oFailed.aStranded.empty()) cMsg += "\r\n";
  cMsg += config::LOADMESS(39);
  showNotice(cMsg);
}

// Files left out of a job are told even while another notice is on screen: each is told once (a
// link or a pipe is not found again; a name without room for a marker is remembered).
void leftOutNotice(const std::vector<LeftOut>& aLeft) {
  std::string cMsg;
  for (const LeftOut& o : aLeft) cMsg += config::plainMess(53) + " " + o.cFile + "\r\n" + o.cReason + "\r\n\r\n";
  showNotice(cMsg + config::LOADMESS(39));
}

// The record is written before any file is touched: the job must not go ahead without it.
void outboxNotice(const std::string& cFile, const std::string& cError) {
  if (lLockNotice) return;
  showNotice(config::plainMess(53) + " " + cFile + "\r\n\r\n" + cError + "\r\n\r\n" + config::LOADMESS(39));
}

// ---- the outbox record ----

// The attachments as they will be once the files are moved or marked, each with the identity it
// is planned to have (a ZIP's is known once it is made).
std::vector<mail::AttachPair> plannedFiles(const Job& oJob) {
  std::vector<mail::AttachPair> a;
  switch (oJob.eWay) {
    case Way::Move:
      // Offered under the name it was found with, even when archived as report2.txt.
      for (size_t i = 0; i < oJob.aFound.size(); ++i)
        a.push_back({oJob.aTargets[i], sys::QVRFILENAME(oJob.aFound[i].cName), oJob.aFound[i].cIdentity});
      break;
    case Way::Mark:
      for (const sys::DirEntry& o : oJob.aFound) a.push_back({o.cName, sys::QVRFILENAME(o.cName), o.cIdentity});
      break;
    case Way::Zip:
    case Way::MarkZip:
      a.push_back({oJob.cArchive, sys::QVRFILENAME(oJob.cArchive), ""});
      break;
  }
  return a;
}

void fillRecord(OutboxRecord& oRec, const Job& oJob) {
  oRec.cRow = oJob.oRow.cPath;
  oRec.aFiles = plannedFiles(oJob);
  oRec.cSubject = CBODYTOMAIL(oJob.oRow.cSubj, oJob.aFound, oRec.aFiles);
  oRec.cBody = CBODYTOMAIL(oJob.oRow.cBody, oJob.aFound, oRec.aFiles);
  std::vector<mail::AddrPair> aTo = mail::CADDRTOAADDR(oJob.oRow.cAddr);
  for (mail::AddrPair& o : aTo) {
    o.cName = text::trim(o.cName);
    o.cEmail = text::trim(o.cEmail);
  }
  if (aTo.front().cName.empty()) aTo.clear();  // no recipient: the mail waits for the user
  oRec.aTo = std::move(aTo);
  oRec.lShow = oJob.oRow.lShow;
  oRec.nMode = oJob.eWay == Way::Mark || oJob.eWay == Way::MarkZip ? 1 : 0;
  oRec.lZip = oJob.eWay == Way::Zip || oJob.eWay == Way::MarkZip;
  oRec.cZip = oRec.lZip ? oJob.cArchive : "";
  for (size_t i = 0; i < oJob.aFound.size(); ++i) {
    const std::string& cFile = oJob.aFound[i].cName;
    oRec.aFound.push_back(cFile);
    oRec.aPlaced.push_back(oJob.eWay == Way::Move ? oJob.aTargets[i]
                           : oRec.nMode == 1      ? cFile + std::string(kMarkerSuffix)
                                                  : std::string());
  }
}

}  // namespace

void removeFlatFolder(const std::string& cDir) {
  if (DIR* oDir = ::opendir(cDir.c_str())) {
    while (const dirent* e = ::readdir(oDir)) {
      const std::string cName = e->d_name;
      if (cName == "." || cName == "..") continue;
      // A ZIP's private folder left by a job that was killed while it wrote the archive.
      if (::unlink((cDir + cName).c_str()) != 0 && errno == EISDIR && text::startsWith(cName, ".pw-zip-"))
        removeFlatFolder(cDir + cName + "/");
    }
    ::closedir(oDir);
  }
  ::rmdir(cDir.c_str());
}

TFileOps& systemFileOps() {
  static TSystemFileOps o;
  return o;
}

TFileOps& fileOps() {
  return currentOps() ? *currentOps() : systemFileOps();
}

void setFileOps(TFileOps* oOps) {
  currentOps() = oOps;
}

std::string markerText(const std::string& cFile, const config::WatchRow& oRow, const std::string& cDate,
                       const std::string& cTime, const std::string& cIdentity) {
  const auto yesNo = [](bool l) { return std::string(l ? "Yes" : "No"); };
  std::string c =
      cFile + " has been processed by Postwarden " + app::cVersion + " on " + cDate + " at " + cTime + "\r\n";
  c += "to be sent to: " + oRow.cAddr + "\r\n";
  c += "Show   : " + yesNo(oRow.lShow) + "\r\n";
  c += "ZIP    : " + yesNo(oRow.lZip) + "\r\n";
  c += "Subject: " + oRow.cSubj + "\r\n";
  c += "Body   : " + oRow.cBody + "\r\n";
  if (!cIdentity.empty()) c += std::string(kMarkerIdentity) + cIdentity + "\r\n";
  c += '\x1A';
  return c;
}

std::string markerIdentity(std::string_view cText) {
  // The last line that starts so: a body line of the row cannot pose as it.
  const size_t nAt = cText.rfind(std::string("\r\n") + std::string(kMarkerIdentity));
  if (nAt == std::string_view::npos) return "";
  const std::string_view c = cText.substr(nAt + 2 + kMarkerIdentity.size());
  return std::string(c.substr(0, c.find("\r\n")));
}

void SENDFILES(const std::vector<sys::DirEntry>& aListed, const config::WatchRow& oRow) {
  if (aListed.empty()) return;
  const bool lMark = config::nMode == 1;
  std::vector<LeftOut> aLeft;
  const std::vector<sys::DirEntry> aFound = screen(aListed, lMark, aLeft);
  if (!aLeft.empty()) leftOutNotice(aLeft);
  if (aFound.empty()) return;
  TOutbox& oBox = outbox();
  OutboxRecord oRec = oBox.NewRecord();
  // A mode-1 ZIP is named in its job's folder, which must exist for a free name to be found there.
  const Job oJob = planJob(aFound, oRow, oBox.JobFolder(oRec, lMark && oRow.lZip));
  if (!checkArchive(oJob)) return;
  fillRecord(oRec, oJob);
  std::string cError;
  if (!oBox.Prepare(oRec, &cError)) {
    oBox.Drop(oRec);
    outboxNotice(aFound.front().cName, cError);
    return;
  }
  const Prepared oDone = prepare(oJob);
  if (!oDone.ok()) {
    oBox.Drop(oRec);
    failureNotice(oDone);
    return;
  }
  // What the mail may attach: the files as they are now (a ZIP made, a copy on another device).
  for (size_t i = 0; i < oRec.aFiles.size() && i < oDone.aIds.size(); ++i) oRec.aFiles[i].cIdentity = oDone.aIds[i];
  std::string cFiles;
  for (const sys::DirEntry& o : aFound) cFiles += (cFiles.empty() ? "" : ", ") + o.cName;
  journal::info("file found: " + cFiles + " (row " + oRow.cPath + "): mail " + oRec.cMessageId);
  oBox.Commit(oRec);
}

}  // namespace pw::watch

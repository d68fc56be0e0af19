#include "watch/Send.h"

#include "config/Msg.h"
#include "diag/App.h"
#include "diag/Prompt.h"
#include "diag/Text.h"
#include "mail/Dispatch.h"
#include "mail/Notice.h"
#include "watch/Naming.h"
#include "watch/Templates.h"

#include <QDate>
#include <QTime>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace pw::watch {

namespace {

// ---- the system file operations ----

bool writeAll(int nFd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t nDone = ::write(nFd, p, n);
    if (nDone < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

// A hidden temporary name in the folder of cPath: the listing never shows it to a scan.
int makeTempBeside(const std::string& cPath, std::string& cTemp) {
  std::string cTemplate = sys::ESTRAIPATH(cPath) + ".pw-XXXXXX";
  const int nFd = ::mkstemp(cTemplate.data());
  if (nFd >= 0) cTemp = cTemplate;
  return nFd;
}

// rename(2) that never replaces an existing target. Falls back to a test before a plain rename on
// file systems that do not know RENAME_NOREPLACE.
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

void syncFolderOf(const std::string& cPath) {
  const std::string cDir = sys::ESTRAIPATH(cPath);
  const int nFd = ::open(cDir.empty() ? "." : cDir.c_str(), O_RDONLY | O_DIRECTORY);
  if (nFd < 0) return;
  ::fsync(nFd);
  ::close(nFd);
}

// Copies cFrom to a temporary name beside cTo, flushes it and renames it to cTo.
bool copyInto(const std::string& cFrom, const std::string& cTo) {
  const int nIn = ::open(cFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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
      if (!writeAll(nOut, buf, static_cast<size_t>(n))) {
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

class TSystemFileOps : public TFileOps {
 public:
  bool Move(const std::string& cFrom, const std::string& cTo) override {
    if (renameNoReplace(cFrom, cTo) == 0) return true;
    if (errno != EXDEV) return false;
    if (!copyInto(cFrom, cTo)) return false;
    if (::unlink(cFrom.c_str()) == 0) return true;
    // Two copies must never remain: the source stays, the copy goes.
    ::unlink(cTo.c_str());
    return false;
  }

  bool Remove(const std::string& cPath) override { return ::unlink(cPath.c_str()) == 0; }

  bool WriteMarker(const std::string& cPath, const std::string& cContent) override {
    // Written beside and renamed over: a link planted under the marker's name is replaced, never
    // followed, and a full disk leaves no half marker.
    std::string cTemp;
    const int nFd = makeTempBeside(cPath, cTemp);
    if (nFd < 0) return false;
    bool lOk = writeAll(nFd, cContent.data(), cContent.size());
    ::fchmod(nFd, 0644);
    if (::close(nFd) != 0) lOk = false;
    lOk = lOk && ::rename(cTemp.c_str(), cPath.c_str()) == 0;
    if (!lOk) ::unlink(cTemp.c_str());
    return lOk;
  }
};

TFileOps*& currentOps() {
  static TFileOps* p = nullptr;
  return p;
}

std::function<void()>& confDiagHook() {
  static std::function<void()> b;
  return b;
}

// ---- ZIP archives ----

// Creates cArchive (replacing a file of that name) from the files, each under its bare name,
// deflated. True only when the archive has been written completely and closed.
bool zipCreate(const std::string& cArchive, const std::vector<sys::DirEntry>& aFound) {
  if (cArchive.empty()) return false;
  int nError = 0;
  zip_t* oZip = ::zip_open(cArchive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &nError);
  if (!oZip) return false;
  for (const sys::DirEntry& o : aFound) {
    zip_source_t* oSrc = ::zip_source_file(oZip, o.cName.c_str(), 0, -1);
    if (!oSrc) {
      ::zip_discard(oZip);
      return false;
    }
    const zip_int64_t nIndex = ::zip_file_add(oZip, QVRFILENAME(o.cName).c_str(), oSrc, ZIP_FL_OVERWRITE);
    if (nIndex < 0) {
      ::zip_source_free(oSrc);
      ::zip_discard(oZip);
      return false;
    }
    ::zip_set_file_compression(oZip, static_cast<zip_uint64_t>(nIndex), ZIP_CM_DEFLATE, 0);
  }
  // The data is read and written here; a file that cannot be read fails the whole archive. The
  // library writes to a temporary file and renames it only on success: nothing to clean up.
  if (::zip_close(oZip) != 0) {
    ::zip_discard(oZip);
    return false;
  }
  // On disk before any source is deleted: after a crash the archive must still hold the files.
  const int nFd = ::open(cArchive.c_str(), O_RDONLY | O_CLOEXEC);
  const bool lSynced = nFd >= 0 && ::fsync(nFd) == 0;
  if (nFd >= 0) ::close(nFd);
  if (!lSynced) {
    ::unlink(cArchive.c_str());
    return false;
  }
  syncFolderOf(cArchive);
  return true;
}

// Writes the named entries of cArchive into cFolder under their names; never replaces a file.
// Files are created private; the caller gives them back their own permissions.
bool zipExtract(const std::string& cArchive, const std::vector<std::string>& aNames, const std::string& cFolder) {
  int nError = 0;
  zip_t* oZip = ::zip_open(cArchive.c_str(), ZIP_RDONLY, &nError);
  if (!oZip) return false;
  bool lOk = true;
  for (const std::string& cName : aNames) {
    zip_file_t* oFile = ::zip_fopen(oZip, cName.c_str(), 0);
    const std::string cTarget = cFolder + cName;
    const int nFd = oFile ? ::open(cTarget.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    bool lThis = nFd >= 0;
    if (lThis) {
      char buf[65536];
      zip_int64_t n;
      while ((n = ::zip_fread(oFile, buf, sizeof buf)) > 0)
        if (!writeAll(nFd, buf, static_cast<size_t>(n))) break;
      lThis = n == 0 && ::fsync(nFd) == 0;
      if (::close(nFd) != 0) lThis = false;
      if (!lThis) ::unlink(cTarget.c_str());
    }
    if (oFile) ::zip_fclose(oFile);
    lOk = lOk && lThis;
  }
  ::zip_close(oZip);
  return lOk;
}

// ---- steps of the job ----

std::string archiveAlertText() {
  using config::LOADMESS;
  return LOADMESS(100) + " " + LOADMESS(127) + " " + config::cArchiveRoot + "\r\n" + LOADMESS(3) + " -> " +
         LOADMESS(113) + " -> " + LOADMESS(125) + " -> " + LOADMESS(126) + " -> " + LOADMESS(127);
}

bool isFolderPrefix(const std::string& cFolder, const std::string& cOf) {
  return !cFolder.empty() && text::startsWith(cOf, cFolder);
}

// The archive must not be the watched folder or a folder above it: a file archived there would be
// found again and mailed at every tick.
bool archiveUsable(const std::string& cArchive, const std::string& cFirst) {
  if (config::cArchiveRoot.empty() || cArchive.empty()) return false;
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

// Writes the marker of every file in order. On a failure the markers written so far go again
// (the job then sends nothing) and cFailing names the file.
bool writeMarkers(const std::vector<sys::DirEntry>& aFound, const config::WatchRow& oRow, const std::string& cDate,
                  const std::string& cTime, std::string& cFailing) {
  for (size_t i = 0; i < aFound.size(); ++i) {
    const std::string& cFile = aFound[i].cName;
    if (fileOps().WriteMarker(cFile + std::string(kMarkerSuffix), markerText(cFile, oRow, cDate, cTime))) continue;
    cFailing = cFile;
    for (size_t j = 0; j < i; ++j) fileOps().Remove(aFound[j].cName + std::string(kMarkerSuffix));
    return false;
  }
  return true;
}

void failureNotice(const std::string& cFailing) {
  if (lLockNotice) return;
  lLockNotice = true;
  const std::string cMsg =
      config::plainMess(53) + " " + cFailing + "\r\n\r\n" + config::LOADMESS(169) + "\r\n\r\n" + config::LOADMESS(39);
  mail::MSGTRAY(
      cMsg, [] { lLockNotice = false; },
      [] {
        lLockNotice = false;
        return true;
      });
}

}  // namespace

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

void setConfDiag(std::function<void()> bConfDiag) {
  confDiagHook() = std::move(bConfDiag);
}

std::string markerText(const std::string& cFile, const config::WatchRow& oRow, const std::string& cDate,
                       const std::string& cTime) {
  const auto yesNo = [](bool l) { return std::string(l ? "Yes" : "No"); };
  std::string c =
      cFile + " has been processed by Postwarden " + app::cVersion + " on " + cDate + " at " + cTime + "\r\n";
  c += "to be sent to: " + oRow.cAddr + "\r\n";
  c += "Show   : " + yesNo(oRow.lShow) + "\r\n";
  c += "ZIP    : " + yesNo(oRow.lZip) + "\r\n";
  c += "Subject: " + oRow.cSubj + "\r\n";
  c += "Body   : " + oRow.cBody + "\r\n";
  c += '\x1A';
  return c;
}

void SENDFILES(const std::vector<sys::DirEntry>& aFound, const config::WatchRow& oRow) {
  if (aFound.empty()) return;
  // Only 1 means markers; any other value (a fraction passes the loader) archives, so that a sent
  // file can never stay findable.
  const bool lMark = config::nMode == 1;
  const std::string cDate = standardDate(QDate::currentDate());
  const std::string cTime = timeText(QTime::currentTime());
  const std::string& cFirst = aFound.front().cName;
  std::string cFailing = cFirst;

  std::string cArchive;
  if (lMark && oRow.lZip) {
    cArchive = QVRNEWFILENAME(sys::QVRTEMPDIR() + "/", cFirst, "zip");
    app::aTempFiles.push_back(cArchive);
  } else if (!lMark) {
    cArchive = QVRNEWFILENAME(config::cArchiveRoot, cFirst, oRow.lZip ? "zip" : "");
  }

  if (!lMark && !archiveUsable(cArchive, cFirst)) {
    prompt::MSGALERT(archiveAlertText(), config::LOADMESS(8));
    if (confDiagHook()) confDiagHook()();
    return;
  }

  std::vector<mail::AttachPair> aFiles;
  bool lOk = true;
  if (oRow.lZip) {
    lOk = zipCreate(cArchive, aFound);
    if (lOk && lMark) {
      lOk = writeMarkers(aFound, oRow, cDate, cTime, cFailing);
      if (!lOk) ::unlink(cArchive.c_str());
    } else if (lOk) {
      // What a rollback needs to put a deleted file back as it was: its permissions and times.
      std::vector<struct stat> aStats(aFound.size());
      for (size_t i = 0; i < aFound.size(); ++i) ::stat(aFound[i].cName.c_str(), &aStats[i]);
      for (size_t i = 0; i < aFound.size() && lOk; ++i) {
        if (fileOps().Remove(aFound[i].cName)) continue;
        lOk = false;
        cFailing = aFound[i].cName;
        std::vector<std::string> aBack;
        for (size_t j = 0; j < i; ++j) aBack.push_back(QVRFILENAME(aFound[j].cName));
        // The archive is the only copy of the files already deleted: it goes only when every one
        // of them is back in place.
        if (zipExtract(cArchive, aBack, sys::ESTRAIPATH(cFirst))) {
          for (size_t j = 0; j < i; ++j) {
            ::chmod(aFound[j].cName.c_str(), aStats[j].st_mode & 07777);
            const struct timespec aTimes[2] = {aStats[j].st_atim, aStats[j].st_mtim};
            ::utimensat(AT_FDCWD, aFound[j].cName.c_str(), aTimes, 0);
          }
          ::unlink(cArchive.c_str());
        }
      }
    }
    if (lOk) aFiles.push_back({cArchive, QVRFILENAME(cArchive)});
  } else if (lMark) {
    lOk = writeMarkers(aFound, oRow, cDate, cTime, cFailing);
    if (lOk)
      for (const sys::DirEntry& o : aFound) aFiles.push_back({o.cName, QVRFILENAME(o.cName)});
  } else {
    for (size_t i = 0; i < aFound.size(); ++i) {
      const std::string& cFile = aFound[i].cName;
      const std::string cTarget = i == 0 ? cArchive : QVRNEWFILENAME(config::cArchiveRoot, cFile);
      if (!cTarget.empty() && fileOps().Move(cFile, cTarget)) {
        aFiles.push_back({cTarget, QVRFILENAME(cFile)});
        continue;
      }
      lOk = false;
      cFailing = cFile;
      for (size_t j = 0; j < aFiles.size(); ++j) fileOps().Move(aFiles[j].cFile, aFound[j].cName);
      aFiles.clear();
      break;
    }
  }
  if (!lOk) {
    failureNotice(cFailing);
    return;
  }

  app::SLEEP(config::nDelayMsg * 1000);

  std::vector<mail::AddrPair> aTo = mail::CADDRTOAADDR(oRow.cAddr);
  for (mail::AddrPair& o : aTo) {
    o.cName = text::trim(o.cName);
    o.cEmail = text::trim(o.cEmail);
  }
  if (aTo.front().cName.empty()) aTo.clear();  // no recipient: the dispatch shows the mail
  const std::string cSubject = CBODYTOMAIL(oRow.cSubj, aFound, aFiles);
  const std::string cBody = CBODYTOMAIL(oRow.cBody, aFound, aFiles);
  mail::QVRSENDMAIL(cSubject, cBody, std::move(aTo), aFiles, oRow.lShow, config::cMailMethod,
                    "Postwarden " + app::cVersion, [] {
                      lLockNotice = false;
                      return true;
                    });
}

}  // namespace pw::watch

#include "watch/Send.h"

#include "config/Msg.h"
#include "diag/App.h"
#include "diag/Clock.h"
#include "diag/File.h"
#include "diag/Prompt.h"
#include "diag/Text.h"
#include "mail/Dispatch.h"
#include "mail/Notice.h"
#include "watch/Naming.h"
#include "watch/Outbox.h"
#include "watch/Templates.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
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
    ::unlink(cTo.c_str());
    return false;
  }

  bool Remove(const std::string& cPath) override { return ::unlink(cPath.c_str()) == 0; }

  bool WriteMarker(const std::string& cPath, const std::string& cContent) override {
    // Markers are read by people with ordinary rights, hence 0644 rather than the private default.
    return file::writeFileAtomic(cPath, cContent, nullptr, 0644);
  }
};

TFileOps*& currentOps() {
  static TFileOps* p = nullptr;
  return p;
}

// ---- ZIP archives ----

// Creates cArchive (replacing a file of that name) from the files, each under its bare name,
// deflated. True only when the archive has been written completely, closed and flushed.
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
    const zip_int64_t nIndex = ::zip_file_add(oZip, sys::QVRFILENAME(o.cName).c_str(), oSrc, ZIP_FL_OVERWRITE);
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
  file::syncFolderOf(cArchive);
  return true;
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
  MarkZip,  // mode 1 with ZIP: a marker beside each file, the archive in the temporary folder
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

// What a preparation did when it failed: the file it failed on, and what its own undo could not
// put back (it has undone the rest).
struct Prepared {
  std::string cFailing;
  std::vector<Relocated> aStranded;

  bool ok() const { return cFailing.empty(); }
};

Prepared failed(const std::string& cFailing, std::vector<Relocated> aStranded = {}) {
  return {cFailing, std::move(aStranded)};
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
    cArchive = cJobFolder + sys::QVRFILENAME(CAMBIAEXT(cFirst, "zip"));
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

// ---- check ----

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

// Markers need no archive folder. When the archive folder is unusable the user is told how to fix
// it and the configuration dialog opens; the files stay where they are.
bool checkArchive(const Job& oJob) {
  if (oJob.eWay == Way::Mark || oJob.eWay == Way::MarkZip) return true;
  if (archiveUsable(oJob.cArchive, oJob.aFound.front().cName)) return true;
  prompt::MSGALERT(archiveAlertText(), config::LOADMESS(8));
  if (bConfDiag) bConfDiag();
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
  for (size_t i = 0; i < oJob.aFound.size(); ++i) {
    const std::string& cFile = oJob.aFound[i].cName;
    const std::string& cTarget = i < oJob.aTargets.size() ? oJob.aTargets[i] : std::string();
    if (cTarget.empty() || !fileOps().Move(cFile, cTarget)) return failed(cFile, moveBack(aMoved));
    aMoved.push_back({cFile, cTarget});
  }
  return {};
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
  if (!zipCreate(oJob.cArchive, oJob.aFound)) return failed(oJob.aFound.front().cName);
  std::vector<Removed> aRemoved;
  for (const sys::DirEntry& o : oJob.aFound) {
    Removed oThis{o.cName, {}};
    ::stat(o.cName.c_str(), &oThis.st);
    if (!fileOps().Remove(o.cName)) return failed(o.cName, restoreFromZip(oJob.cArchive, aRemoved));
    aRemoved.push_back(std::move(oThis));
  }
  return {};
}

void removeMarkers(const std::vector<std::string>& aMarkers) {
  for (const std::string& c : aMarkers) fileOps().Remove(c);
}

// Writes the marker of every file in list order. On a failure the markers written so far go
// again and cFailing names the file.
bool writeMarkers(const Job& oJob, std::vector<std::string>& aMarkers, std::string& cFailing) {
  for (const sys::DirEntry& o : oJob.aFound) {
    const std::string cMarker = o.cName + std::string(kMarkerSuffix);
    if (!fileOps().WriteMarker(cMarker, markerText(o.cName, oJob.oRow, oJob.cDate, oJob.cTime))) {
      cFailing = o.cName;
      removeMarkers(aMarkers);
      return false;
    }
    aMarkers.push_back(cMarker);
  }
  return true;
}

Prepared mark(const Job& oJob) {
  std::vector<std::string> aMarkers;
  std::string cFailing;
  if (!writeMarkers(oJob, aMarkers, cFailing)) return failed(cFailing);
  return {};
}

// The archive lives in the job's outbox folder and goes with the job's record once the mail is
// out: it is the attachment, and the files stay where they are.
Prepared markWithZip(const Job& oJob) {
  ::mkdir(sys::ESTRAIPATH(oJob.cArchive).c_str(), 0700);
  if (!zipCreate(oJob.cArchive, oJob.aFound)) return failed(oJob.aFound.front().cName);
  std::vector<std::string> aMarkers;
  std::string cFailing;
  if (!writeMarkers(oJob, aMarkers, cFailing)) {
    ::unlink(oJob.cArchive.c_str());
    return failed(cFailing);
  }
  return {};
}

Prepared prepare(const Job& oJob) {
  switch (oJob.eWay) {
    case Way::Move:
      return archiveByMoving(oJob);
    case Way::Zip:
      return archiveAsZip(oJob);
    case Way::Mark:
      return mark(oJob);
    case Way::MarkZip:
      return markWithZip(oJob);
  }
  return failed(oJob.aFound.front().cName);
}

// The notice about a file that could not be processed; one at a time. Files the undo could not
// put back are named with where they lie now, and that notice shows even while another is on
// screen: they are no longer where the user left them and no later tick will find them.
void failureNotice(const Prepared& oFailed) {
  if (lLockNotice && oFailed.aStranded.empty()) return;
  lLockNotice = true;
  const std::string cFile = config::plainMess(53);
  std::string cMsg = cFile + " " + oFailed.cFailing + "\r\n\r\n" + config::LOADMESS(169) + "\r\n\r\n";
  for (const Relocated& o : oFailed.aStranded) cMsg += cFile + " " + o.cFound + " -> " + o.cNowAt + "\r\n";
  if (!oFailed.aStranded.empty()) cMsg += "\r\n";
  cMsg += config::LOADMESS(39);
  mail::MSGTRAY(
      cMsg, [] { lLockNotice = false; },
      [] {
        lLockNotice = false;
        return true;
      });
}

// The record is written before any file is touched: the job must not go ahead without it.
void outboxNotice(const std::string& cFile, const std::string& cError) {
  if (lLockNotice) return;
  lLockNotice = true;
  mail::MSGTRAY(
      config::plainMess(53) + " " + cFile + "\r\n\r\n" + cError + "\r\n\r\n" + config::LOADMESS(39),
      [] { lLockNotice = false; },
      [] {
        lLockNotice = false;
        return true;
      });
}

// ---- the outbox record ----

// The attachments as they will be once the files are moved or marked.
std::vector<mail::AttachPair> plannedFiles(const Job& oJob) {
  std::vector<mail::AttachPair> a;
  switch (oJob.eWay) {
    case Way::Move:
      // Offered under the name it was found with, even when archived as report2.txt.
      for (size_t i = 0; i < oJob.aFound.size(); ++i)
        a.push_back({oJob.aTargets[i], sys::QVRFILENAME(oJob.aFound[i].cName)});
      break;
    case Way::Mark:
      for (const sys::DirEntry& o : oJob.aFound) a.push_back({o.cName, sys::QVRFILENAME(o.cName)});
      break;
    case Way::Zip:
    case Way::MarkZip:
      a.push_back({oJob.cArchive, sys::QVRFILENAME(oJob.cArchive)});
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
  TOutbox& oBox = outbox();
  OutboxRecord oRec = oBox.NewRecord();
  const Job oJob = planJob(aFound, oRow, oBox.JobFolder(oRec, false));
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
  oBox.Commit(oRec);
}

}  // namespace pw::watch

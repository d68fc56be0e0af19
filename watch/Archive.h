#pragma once
// Archive maintenance: the clean-up of old archived files (offered at start-up and from the
// configuration dialog, never deleting anything without one confirmation) and the test of the
// archive folder setting.

#include "base/Sys.h"

#include <QDate>

#include <string>
#include <vector>

namespace pw::watch {

// Collects the plain files of the archive folder cRoot last written nDays days ago or earlier
// and, when there are any, offers them for deletion in the clean-up window. Does nothing for a
// blank cRoot, nDays of 0 or less, or in marker mode (the saved mode, not a dialog's).
void DELARCHIVE(const std::string& cRoot, int nDays);
// The title of the clean-up: message 128 with its number, cut before its first "(".
std::string DELARCHIVETITLE(int nDays);
// Offers aList in the desktop's clean-up window and returns at once; where none can be shown the
// offer goes to standard error and nothing is deleted.
void BRWDELARCHIVE(const std::vector<sys::DirEntry>& aList, int nDays);
// Asks once; on yes deletes the listed files (those that cannot be deleted are skipped) and
// returns true; on no deletes nothing and returns false.
bool DELFILEARCHIVE(const std::vector<sys::DirEntry>& aList, const std::string& cTitle);
// True when cPath can serve as archive folder; otherwise tells the user and returns false.
bool CHECKARCHIVE(const std::string& cPath);

// ---- the rules behind them ----

// CHECKARCHIVE without telling: cPath is not blank and its folder part (environment references
// replaced) is an existing folder. Only the folder part counts: "/srv/Sent" tests "/srv/".
bool archiveFolderUsable(const std::string& cPath);
// The alert text of an unusable archive folder: "Fix Path: " and cPath as written.
std::string archiveAlertText(const std::string& cPath);

// The files DELARCHIVE offers on dToday: plain files matching the archive pattern, oldest first,
// those last written on or before dToday - nDays. No mode or blank test here.
std::vector<sys::DirEntry> oldArchiveFiles(const std::string& cRoot, int nDays, const QDate& dToday);
// The last day whose files are old enough: dToday - nDays.
QDate archiveCutOff(int nDays, const QDate& dToday);
// The question DELFILEARCHIVE asks: cTitle + " ( --> " + count + " ) ?".
std::string deleteQuestion(const std::string& cTitle, size_t nFiles);
// Deletes one listed file: only the file the listing saw (same device and inode), never through a
// link and never a folder. False when it was not deleted.
bool deleteListedFile(const sys::DirEntry& oEntry);

// Removes the private folders (".pw-zip-" + 6 characters) a send job killed while writing a ZIP
// left in cFolder: only folders of ours (owner, mode 0700), untouched for nMinAgeSec seconds,
// holding only plain files; links are never followed. Returns how many went.
int removeStaleZipFolders(const std::string& cFolder, long long nMinAgeSec = 24 * 3600);

}  // namespace pw::watch

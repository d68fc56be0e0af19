#pragma once
// Archive maintenance: the clean-up of old archived files (offered at start-up and from the
// configuration dialog, never deleting anything without one confirmation) and the test of the
// archive folder setting.

#include "base/Sys.h"

#include <QDate>

#include <string>
#include <vector>

namespace pw::watch {

// Collects the plain files of the archive folder root last written days days ago or earlier
// and, when there are any, offers them for deletion in the clean-up window. Does nothing for a
// blank root, days of 0 or less, or in marker mode (the saved mode, not a dialog's).
void cleanUpArchive(const std::string& root, int days);
// The title of the clean-up: message 128 with its number, cut before its first "(".
std::string cleanupTitle(int days);
// Offers list in the desktop's clean-up window and returns at once; where none can be shown the
// offer goes to standard error and nothing is deleted.
void offerArchiveCleanup(const std::vector<sys::DirEntry>& list, int days);
// Asks once; on yes deletes the listed files (those that cannot be deleted are skipped) and
// returns true; on no deletes nothing and returns false.
bool deleteArchiveFiles(const std::vector<sys::DirEntry>& list, const std::string& title);
// True when path can serve as archive folder; otherwise tells the user and returns false.
bool checkArchiveFolder(const std::string& path);

// ---- the rules behind them ----

// checkArchiveFolder without telling: path is not blank and its folder part (environment references
// replaced) is an existing folder. Only the folder part counts: "/srv/Sent" tests "/srv/".
bool archiveFolderUsable(const std::string& path);
// The alert text of an unusable archive folder: "Fix Path: " and path as written.
std::string archiveAlertText(const std::string& path);

// The files cleanUpArchive offers on today: plain files matching the archive pattern, oldest first,
// those last written on or before today - days. No mode or blank test here.
std::vector<sys::DirEntry> oldArchiveFiles(const std::string& root, int days, const QDate& today);
// The last day whose files are old enough: today - days.
QDate archiveCutOff(int days, const QDate& today);
// The question deleteArchiveFiles asks: title + " ( --> " + count + " ) ?".
std::string deleteQuestion(const std::string& title, size_t files);
// Deletes one listed file: only the file the listing saw (same device and inode), never through a
// link and never a folder. False when it was not deleted.
bool deleteListedFile(const sys::DirEntry& entry);

// Removes the private folders (".pw-zip-" + 6 characters) a send job killed while writing a ZIP
// left in folder: only folders of ours (owner, mode 0700), untouched for minAgeSec seconds,
// holding only plain files; links are never followed. Returns how many went.
int removeStaleZipFolders(const std::string& folder, long long minAgeSec = 24 * 3600);

}  // namespace pw::watch

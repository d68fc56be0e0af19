#pragma once
// The send job: makes the files found for one watch row unfindable (moved into the archive
// folder, or marked with a ".Postwarden" file beside them), zipping them first when the row asks
// for it, undoes a half-done step when a file cannot be processed, and leaves one mail in the
// outbox, which hands it over. Its steps: plan every name, check the archive folder, write the
// outbox record, prepare the files (one way per mode, each undoing its own half-done work), commit
// the record.

#include "config/Cfg.h"
#include "base/Sys.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pw::watch {

inline constexpr std::string_view kMarkerSuffix = ".Postwarden";

// True while the notice about a file that cannot be processed is on screen: no second one.
inline bool lockNotice = false;

// Why a found file, or an attachment, is refused: its name no longer leads to the regular file the
// scan listed (or the job made).
inline constexpr char kReplacedText[] = "not the file that was found (a link, a pipe or another file has its name)";

// One send job for a non-empty list of files of the same folder and the row they were found for.
void sendFiles(const std::vector<sys::DirEntry>& found, const config::WatchRow& row);

// The marker text of a file (six lines, CR LF, a final byte 26), date MM/DD/YYYY, time HH:MM:SS.
// With identity (file::identityOf) a seventh line names the file it marks: another file put under
// the name later is not covered by it.
std::string markerText(const std::string& file, const config::WatchRow& row, const std::string& date,
                       const std::string& time, const std::string& identity = "");
inline constexpr std::string_view kMarkerIdentity = "File id: ";
// The identity a marker's text names; "" for a marker without one (written before they had it).
std::string markerIdentity(std::string_view text);

// Writes the named entries of archive into folder under their names; never replaces a file.
// Files are created private; the caller gives them back their own permissions. Returns the names
// that could not be written (all of them when the archive cannot be opened).
std::vector<std::string> zipExtract(const std::string& archive, const std::vector<std::string>& names,
                                    const std::string& folder);

// Removes a folder ending with "/" and the files in it (a folder of plain files: a job's outbox
// folder, the private folder a ZIP is written in).
void removeFlatFolder(const std::string& dir);

// The file operations of a send job, behind a seam so that a test can make one of them fail. A
// call that fails leaves errno saying why: the notice tells a lock (EBUSY, ETXTBSY, EAGAIN) from a
// full disk, a read-only folder or a missing permission.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Moves a file to a name that must not exist yet (never replaces one). Across file systems the
  // file is copied under a temporary name beside the target, flushed, renamed, and only then is
  // the source removed; when the source cannot be removed the copy goes again. Either way exactly
  // one copy exists afterwards.
  virtual bool move(const std::string& from, const std::string& to) = 0;
  virtual bool remove(const std::string& path) = 0;
  // Writes content as path whole and durably, replacing a file (or link) of that name; a link
  // is replaced, never followed.
  virtual bool writeMarker(const std::string& path, const std::string& content) = 0;
};

// The file operations in force (the system ones until another is installed; not owned).
FileOps& fileOps();
void setFileOps(FileOps* ops);  // nullptr restores the system ones
FileOps& systemFileOps();

}  // namespace pw::watch

#pragma once
// File operations every subsystem shares, with one durability rule: what the program writes whole
// (configuration, catalogues, markers, archive copies) reaches the disk through a temporary file
// in the same folder that is written, fsynced and renamed into place, and the folder is fsynced
// after the rename. A reader sees the old file or the new one, never a mix; after a crash or on a
// full disk the old file is still whole.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pw::file {

// write(2) until everything is out; retries on EINTR. A write that makes no progress fails with
// errno ENOSPC.
bool writeAll(int nFd, std::string_view cBytes);

// Reads a regular file whole (links followed). False when it is missing, not a regular file or
// unreadable.
bool readWholeFile(const std::string& cPath, std::string& cBytes);

// Creates a hidden temporary file beside cPath (same folder, so a rename never crosses file
// systems; a scan never lists it) and returns its descriptor, -1 on failure. cTemp gets its name.
int makeTempBeside(const std::string& cPath, std::string& cTemp);

// Removes the temporaries that makeTempBeside made in cFolder for a process that died before it
// renamed them (kill -9 in the middle of a marker or record write): regular files of ours named
// ".pw-" and six characters, last changed before nBeforeNs (wall clock), so that a write still
// under way in another copy keeps its file. Returns how many went.
int removeLeftoverTemps(const std::string& cFolder, int64_t nBeforeNs);

// fsync of the folder that holds cPath, so that a rename or unlink in it is durable.
void syncFolderOf(const std::string& cPath);

// Replaces cPath with cBytes the durable way described above. A new file gets nNewMode; an
// existing regular file keeps its mode and, where we may set it, its owner. A link under the name
// is replaced, never followed. False with cError ("path: reason") on failure; cPath is then
// untouched.
bool writeFileAtomic(const std::string& cPath, std::string_view cBytes, std::string* cError = nullptr,
                     mode_t nNewMode = 0600);

// rename(2) that never replaces an existing target (RENAME_NOREPLACE, with a test before a plain
// rename on file systems that do not know it).
int renameNoReplace(const std::string& cFrom, const std::string& cTo);

// Copies cFrom (a regular file, never through a link) to cTo, which must not exist yet: written
// beside cTo, with cFrom's permissions and times, fsynced, then renamed into place.
bool copyInto(const std::string& cFrom, const std::string& cTo);

// "device:inode" of a stat result: what tells that a file read later is still the one a listing
// saw, whatever was renamed or swapped in under its name meanwhile.
std::string identityOf(const struct stat& st);

}  // namespace pw::file

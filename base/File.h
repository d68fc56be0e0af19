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
bool writeAll(int fd, std::string_view bytes);

// Reads a regular file whole (links followed). False when it is missing, not a regular file or
// unreadable.
bool readWholeFile(const std::string& path, std::string& bytes);

// Creates a hidden temporary file beside path (same folder, so a rename never crosses file
// systems; a scan never lists it) and returns its descriptor, -1 on failure. temp gets its name.
int makeTempBeside(const std::string& path, std::string& temp);

// Removes the temporaries that makeTempBeside made in folder for a process that died before it
// renamed them (kill -9 in the middle of a marker or record write): regular files of ours named
// ".pw-" and six characters, last changed before beforeNs (wall clock), so that a write still
// under way in another copy keeps its file. Returns how many went.
int removeLeftoverTemps(const std::string& folder, int64_t beforeNs);

// fsync of the folder that holds path, so that a rename or unlink in it is durable.
void syncFolderOf(const std::string& path);

// Replaces path with bytes the durable way described above. A new file gets newMode; an
// existing regular file keeps its mode and, where we may set it, its owner. A link under the name
// is replaced, never followed. False with error ("path: reason") on failure; path is then
// untouched.
bool writeFileAtomic(const std::string& path, std::string_view bytes, std::string* error = nullptr,
                     mode_t newMode = 0600);

// rename(2) that never replaces an existing target (RENAME_NOREPLACE, with a test before a plain
// rename on file systems that do not know it).
int renameNoReplace(const std::string& from, const std::string& to);

// Copies from (a regular file, never through a link) to to, which must not exist yet: written
// beside to, with from's permissions and times, fsynced, then renamed into place.
bool copyInto(const std::string& from, const std::string& to);

// "device:inode" of a stat result: what tells that a file read later is still the one a listing
// saw, whatever was renamed or swapped in under its name meanwhile.
std::string identityOf(const struct stat& st);

}  // namespace pw::file

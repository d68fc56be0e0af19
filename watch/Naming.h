#pragma once
// The names files get: the free name under which a sent file is archived or zipped, temporary
// names, the mail date text, file parts and extensions, and environment references in folders.
// Nothing here changes the disk. Folders end with "/".

#include <QDate>
#include <QTime>

#include <string>
#include <vector>

namespace pw::watch {

// A path under folder (used as a prefix: without a trailing "/" the base is glued onto its last
// part) that no existing file has: stem.ext, stem2.ext, stem3.ext ... ext replaces the source's
// extension when given. "" when the folder part of folder names no existing folder. Names in
// reserved count as taken too (a job that names all its targets before moving any). A name too
// long for the folder is shortened: the base is cut on a UTF-8 character boundary, the counter
// and the extension stay (a file with a 250-byte name must still find an archive name).
std::string freeFileName(const std::string& folder, const std::string& source, const std::string& ext = "",
                         const std::vector<std::string>& reserved = {});

// DD-MM-YYYY; MM/DD/YYYY when the user's locale writes the day of the month differently.
std::string dateText(const QDate& date);

// name with the text after its last "." replaced by ext (a "." is appended when there is none).
std::string replaceExtension(const std::string& name, const std::string& ext);

// The text after the last "/" (the whole text when there is none): sys::fileNameOf by the name
// the templates know it by.
std::string nameWithoutPath(const std::string& path);

// A new private file (empty, 0600) named "PWhhmmss.ext" in folder (the temporary folder when
// ""); when that name is taken "PWhhmmss_2.ext" and on, at most kMaxTempNames names. Returns its
// path, or "" (said on standard error) when no name is free or the folder cannot take a file.
inline constexpr int kMaxTempNames = 100;
std::string tempFileName(const std::string& ext = "tmp", const std::string& folder = "");

// Replaces every "[e:NAME]" (any case of the "e") by the value of the environment variable NAME.
std::string expandEnvironment(const std::string& text);

// The longest file name (bytes) the folder takes; 255 when the system does not say.
size_t nameMax(const std::string& folder);
// text cut to at most bytes without splitting a UTF-8 character (bytes that are not UTF-8 are
// cut anywhere).
std::string cutUtf8(const std::string& text, size_t bytes);

// The standard date text MM/DD/YYYY and the time text HH:MM:SS.
std::string standardDate(const QDate& date);
std::string timeText(const QTime& tTime);

}  // namespace pw::watch

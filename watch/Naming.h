#pragma once
// The names files get: the free name under which a sent file is archived or zipped, temporary
// names, the mail date text, file parts and extensions, and environment references in folders.
// Nothing here changes the disk. Folders end with "/".

#include <QDate>
#include <QTime>

#include <string>
#include <vector>

namespace pw::watch {

// A path under cFolder (used as a prefix: without a trailing "/" the base is glued onto its last
// part) that no existing file has: stem.ext, stem2.ext, stem3.ext ... cExt replaces the source's
// extension when given. "" when the folder part of cFolder names no existing folder. Names in
// aReserved count as taken too (a job that names all its targets before moving any). A name too
// long for the folder is shortened: the base is cut on a UTF-8 character boundary, the counter
// and the extension stay (a file with a 250-byte name must still find an archive name).
std::string QVRNEWFILENAME(const std::string& cFolder, const std::string& cSource, const std::string& cExt = "",
                           const std::vector<std::string>& aReserved = {});

// DD-MM-YYYY; MM/DD/YYYY when the user's locale writes the day of the month differently.
std::string QVRCEXTDATE(const QDate& dDate);

// cName with the text after its last "." replaced by cExt (a "." is appended when there is none).
std::string CAMBIAEXT(const std::string& cName, const std::string& cExt);

// The text after the last "/" (the whole text when there is none): sys::QVRFILENAME by the name
// the templates know it by.
std::string QVRFILENOPATH(const std::string& cPath);

// A new private file (empty, 0600) named "PWhhmmss.ext" in cFolder (the temporary folder when
// ""); when that name is taken "PWhhmmss_2.ext" and on, at most kMaxTempNames names. Returns its
// path, or "" (said on standard error) when no name is free or the folder cannot take a file.
inline constexpr int kMaxTempNames = 100;
std::string QVRTEMPFILE(const std::string& cExt = "tmp", const std::string& cFolder = "");

// Replaces every "[e:NAME]" (any case of the "e") by the value of the environment variable NAME.
std::string QVRTRANWILD(const std::string& cText);

// The longest file name (bytes) the folder takes; 255 when the system does not say.
size_t nameMax(const std::string& cFolder);
// cText cut to at most nBytes without splitting a UTF-8 character (bytes that are not UTF-8 are
// cut anywhere).
std::string cutUtf8(const std::string& cText, size_t nBytes);

// The standard date text MM/DD/YYYY and the time text HH:MM:SS.
std::string standardDate(const QDate& dDate);
std::string timeText(const QTime& tTime);

}  // namespace pw::watch

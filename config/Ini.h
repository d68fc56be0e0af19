#pragma once
// INI files with the rules of the Windows profile functions: section and key names compare
// without case, blanks around a value and one pair of enclosing quotes are dropped, values are
// cut at 1022 characters. Unlike the Windows functions, changes are kept in memory and Save()
// writes the whole file once, atomically (temporary file in the same folder, flush, rename), so a
// crash or a full disk never leaves half a configuration. Lines the program does not know
// (comments, other sections, other keys, broken lines) survive a save.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

namespace pw::config {

// The one reading of INI text, shared by TIniFile and by whatever must find a key in a file's text
// (the password taken out of the support report and the error mail): what one sees the other sees.

// One line: CR LF, LF and a lone CR all end a line; a UTF-8 BOM before the first is skipped.
struct TIniLine {
  size_t nStart = 0;  // the line in the text, without its line end
  size_t nLen = 0;
  std::string cSection;  // for a section header: its name; for any other line: the section it is in
  std::string cKey;      // key name for a key line (not a comment, holds "="), "" otherwise
  size_t nRawValue = 0;  // key line: where the text after "=" starts (up to the line end)
  size_t nValue = 0;     // key line: the value as read, in the text: blanks and one pair of
  size_t nValueLen = 0;  // enclosing quotes dropped, before the length limit of the reads
  bool lHeader = false;
};
std::vector<TIniLine> iniLines(std::string_view cText);

// Where the value of raw value text lies once blanks around it and one pair of matching enclosing
// quotes (single or double) are dropped: (offset, length).
std::pair<size_t, size_t> unquotedValue(std::string_view cRaw);

class TIniFile {
 public:
  TIniFile() = default;
  // Reads cFile when it exists; a missing or unreadable file gives an empty profile.
  explicit TIniFile(std::string cFile);

  const std::string& FileName() const { return cFile; }
  bool Exists() const { return lExisted; }

  // Text read. A missing key gives cDefault (or "" without one). With a default, when the value
  // read equals it (a missing key included) the default is written back, as the Windows reads do.
  std::string ReadString(const std::string& cSection, const std::string& cKey,
                         const std::optional<std::string>& cDefault = std::nullopt);
  // Whole-number read: the leading decimal digits of the value, 0 when missing or not numeric.
  long ReadInt(const std::string& cSection, const std::string& cKey) const;
  // Flag read: true exactly when the upper-cased value is ".T.".
  bool ReadFlag(const std::string& cSection, const std::string& cKey) const;
  // Text read that never writes anything back; nullopt when the key is missing.
  std::optional<std::string> Peek(const std::string& cSection, const std::string& cKey) const;

  void WriteString(const std::string& cSection, const std::string& cKey, const std::string& cValue);
  void WriteFlag(const std::string& cSection, const std::string& cKey, bool lValue);
  void DeleteSection(const std::string& cSection);
  void DeleteKey(const std::string& cSection, const std::string& cKey);

  bool Dirty() const { return lDirty; }
  // Writes the file when something changed, with file::writeFileAtomic. A new file gets mode 0600
  // (it may hold the mail password); an existing file keeps its mode, unless KeepPrivate asked
  // for 0600. False with cError set when it cannot be written; the file on disk is then unchanged
  // (its mode may already be narrowed).
  bool Save(std::string* cError = nullptr);
  // The file holds a secret: Save, even with nothing to write, takes group's and others' rights
  // from an existing file (a hand-written file is often 0644, which becomes 0600) and says so on
  // standard error when it had to, so once per file; when it cannot (not ours, a read-only file
  // system) it says so once and goes on.
  void KeepPrivate(bool lOn = true) { lPrivate = lOn; }

  // The whole text as it would be saved (tests, export).
  std::string Text() const;

 private:
  struct Line {
    std::string cRaw;      // the line as read (or as built), without its line end
    std::string cSection;  // for a section header: its name; for a key line: the section it is in
    std::string cKey;      // key name for a key line, "" otherwise
    std::string cValue;    // raw value text after "=" for a key line
    bool lHeader = false;
  };
  std::vector<Line> aLines;
  std::string cFile;
  std::string cEol = "\r\n";
  bool lExisted = false;
  bool lDirty = false;
  bool lPrivate = false;

  void Parse(const std::string& cText);
  int FindKey(const std::string& cSection, const std::string& cKey) const;
  int FindSection(const std::string& cSection) const;

  // First line of each "section\0key" (case-folded), built on demand: the scan reads every key of
  // the dynamic file at each tick, and a linear search per key grows with the square of the rows.
  mutable std::unordered_map<std::string, size_t> oKeyIndex;
  mutable bool lIndexed = false;
  void KeyAdded(size_t nLine);  // keeps the index right after a line was inserted at nLine
};

}  // namespace pw::config

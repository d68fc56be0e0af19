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

// The one reading of INI text, shared by IniFile and by whatever must find a key in a file's text
// (the password taken out of the support report and the error mail): what one sees the other sees.

// One line: CR LF, LF and a lone CR all end a line; a UTF-8 BOM before the first is skipped.
struct IniLine {
  size_t start = 0;  // the line in the text, without its line end
  size_t len = 0;
  std::string section;  // for a section header: its name; for any other line: the section it is in
  std::string key;      // key name for a key line (not a comment, holds "="), "" otherwise
  size_t rawValue = 0;  // key line: where the text after "=" starts (up to the line end)
  size_t value = 0;     // key line: the value as read, in the text: blanks and one pair of
  size_t valueLen = 0;  // enclosing quotes dropped, before the length limit of the reads
  bool header = false;
};
std::vector<IniLine> iniLines(std::string_view text);

// Where the value of raw value text lies once blanks around it and one pair of matching enclosing
// quotes (single or double) are dropped: (offset, length).
std::pair<size_t, size_t> unquotedValue(std::string_view raw);

class IniFile {
 public:
  IniFile() = default;
  // Reads cFile when it exists; a missing or unreadable file gives an empty profile.
  explicit IniFile(std::string file);

  const std::string& fileName() const { return m_file; }
  bool exists() const { return m_existed; }

  // Text read. A missing key gives fallback (or "" without one). With a default, when the value
  // read equals it (a missing key included) the default is written back, as the Windows reads do.
  std::string readString(const std::string& section, const std::string& key,
                         const std::optional<std::string>& fallback = std::nullopt);
  // Whole-number read: the leading decimal digits of the value, 0 when missing or not numeric.
  long readInt(const std::string& section, const std::string& key) const;
  // Flag read: true exactly when the upper-cased value is ".T.".
  bool readFlag(const std::string& section, const std::string& key) const;
  // Text read that never writes anything back; nullopt when the key is missing.
  std::optional<std::string> peek(const std::string& section, const std::string& key) const;

  void writeString(const std::string& section, const std::string& key, const std::string& value);
  void writeFlag(const std::string& section, const std::string& key, bool value);
  void deleteSection(const std::string& section);
  void deleteKey(const std::string& section, const std::string& key);

  bool dirty() const { return m_dirty; }
  // Writes the file when something changed, with file::writeFileAtomic. A new file gets mode 0600
  // (it may hold the mail password); an existing file keeps its mode, unless KeepPrivate asked
  // for 0600. False with error set when it cannot be written; the file on disk is then unchanged
  // (its mode may already be narrowed).
  bool save(std::string* error = nullptr);
  // The file holds a secret: Save, even with nothing to write, takes group's and others' rights
  // from an existing file (a hand-written file is often 0644, which becomes 0600) and says so on
  // standard error when it had to, so once per file; when it cannot (not ours, a read-only file
  // system) it says so once and goes on.
  void keepPrivate(bool on = true) { m_private = on; }

  // The whole text as it would be saved (tests, export).
  std::string text() const;

 private:
  struct Line {
    std::string raw;      // the line as read (or as built), without its line end
    std::string section;  // for a section header: its name; for a key line: the section it is in
    std::string key;      // key name for a key line, "" otherwise
    std::string value;    // raw value text after "=" for a key line
    bool header = false;
  };
  std::vector<Line> m_lines;
  std::string m_file;
  std::string m_eol = "\r\n";
  bool m_existed = false;
  bool m_dirty = false;
  bool m_private = false;

  void parse(const std::string& text);
  int findKey(const std::string& section, const std::string& key) const;
  int findSection(const std::string& section) const;

  // First line of each "section\0key" (case-folded), built on demand: the scan reads every key of
  // the dynamic file at each tick, and a linear search per key grows with the square of the rows.
  mutable std::unordered_map<std::string, size_t> m_keyIndex;
  mutable bool m_indexed = false;
  void keyAdded(size_t line);  // keeps the index right after a line was inserted at line
};

}  // namespace pw::config

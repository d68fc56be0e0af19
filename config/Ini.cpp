#include "config/Ini.h"
#include "base/Journal.h"

#include "base/File.h"
#include "base/Text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::config {

namespace {

// GetPrivateProfileStringA fills a buffer of 1023 bytes plus the terminating zero.
constexpr size_t maxValue = 1022;

bool isComment(const std::string& trimmed) {
  return !trimmed.empty() && (trimmed[0] == ';' || trimmed[0] == '#');
}

// Cuts at maxValue bytes, stepping back so a UTF-8 sequence is never split in half (the
// Windows functions count ANSI characters, one byte each; a torn UTF-8 character would only
// turn into garbage further on).
std::string cutValue(std::string c) {
  if (c.size() <= maxValue) return c;
  size_t n = maxValue;
  // c[n] is the first byte dropped: while it is a continuation byte, the character started
  // before the cut and must go too.
  while (n > 0 && (static_cast<unsigned char>(c[n]) & 0xC0) == 0x80) --n;
  c.resize(n);
  return c;
}

// The value as the profile functions return it: unquotedValue, then the length limit.
std::string profileValue(const std::string& raw) {
  const auto [nAt, nLen] = unquotedValue(raw);
  return cutValue(raw.substr(nAt, nLen));
}

// The text to store so that profileValue() gives value back: line breaks cannot live in a line
// and become blanks; a value whose blanks or quotes would be eaten on reading is wrapped in one
// pair of double quotes, which the read drops again.
std::string storedValue(const std::string& value) {
  std::string c = value;
  for (char& ch : c)
    if (ch == '\r' || ch == '\n') ch = ' ';
  if (c.empty()) return c;
  const bool blankEdge = c.front() == ' ' || c.front() == '\t' || c.back() == ' ' || c.back() == '\t';
  const bool quoted = c.size() >= 2 && (c[0] == '"' || c[0] == '\'') && c.back() == c[0];
  if (blankEdge || quoted) c = "\"" + c + "\"";
  return c;
}

// The key of m_keyIndex: both names case-folded, so lookups ignore case like the reads.
std::string indexName(std::string_view section, std::string_view key) {
  return text::lower(section) + '\0' + text::lower(key);
}

// A file mode as ls and chmod write it: "0644".
std::string octal(unsigned mode) {
  char c[8];
  std::snprintf(c, sizeof c, "%04o", mode);
  return c;
}

// Takes group's and others' rights from an existing file before it is rewritten (0644 becomes
// 0600), so writeFileAtomic, which keeps the mode it finds, gives the new file that mode too. The
// owner's rights are kept: a file made read-only on purpose does not become writable. Says so
// when it changed something, and once per file when it could not (another user's file, a
// read-only file system); the program goes on either way.
void narrowMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
    ::close(fd);
    return;
  }
  const unsigned old = st.st_mode & 07777;
  const unsigned newValue = st.st_mode & 0700;
  std::string why;
  if (st.st_uid != ::getuid())
    why = "it belongs to user " + std::to_string(st.st_uid);
  else if (::fchmod(fd, newValue) != 0)
    why = std::strerror(errno);
  ::close(fd);
  if (why.empty()) {
    journal::info(path + " holds a password: mode " + octal(old) + " changed to " + octal(newValue) +
                  " (readable by its owner alone)");
    return;
  }
  static std::set<std::string> told;
  if (told.insert(path).second)
    journal::warning(path + " holds a password but stays mode " + octal(old) + ", readable by others: " + why);
}

}  // namespace

std::pair<size_t, size_t> unquotedValue(std::string_view raw) {
  const std::string trimmed = text::trim(raw);
  // The trimmed text starts at the first byte that is no blank, so its first occurrence is it.
  size_t at = trimmed.empty() ? 0 : raw.find(trimmed);
  size_t len = trimmed.size();
  if (len >= 2 && (trimmed[0] == '"' || trimmed[0] == '\'') && trimmed.back() == trimmed[0]) {
    ++at;
    len -= 2;
  }
  return {at, len};
}

std::vector<IniLine> iniLines(std::string_view text) {
  std::vector<IniLine> out;
  std::string current;
  size_t pos = 0;
  const size_t len = text.size();
  while (pos < len) {
    // CR LF, LF and a lone CR all end a line.
    size_t end = pos;
    while (end < len && text[end] != '\r' && text[end] != '\n') ++end;
    IniLine o;
    o.start = pos;
    o.len = end - pos;
    if (end < len && text[end] == '\r' && end + 1 < len && text[end + 1] == '\n')
      pos = end + 2;
    else
      pos = end + 1;

    const std::string_view raw = text.substr(o.start, o.len);
    std::string_view seen = raw;
    if (out.empty() && seen.substr(0, 3) == "\xEF\xBB\xBF") seen.remove_prefix(3);  // UTF-8 BOM
    const std::string trimmed = text::trim(seen);
    if (!trimmed.empty() && trimmed[0] == '[') {
      const size_t close = trimmed.find(']');
      current = text::trim(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      o.header = true;
      o.section = current;
    } else {
      o.section = current;
      const size_t eq = trimmed.find('=');
      if (!isComment(trimmed) && eq != std::string::npos) {
        o.key = text::trim(trimmed.substr(0, eq));
        // The value keeps its trailing blanks as written; the reads trim.
        o.rawValue = o.start + raw.find('=') + 1;
        const auto [nAt, nValueLen] = unquotedValue(text.substr(o.rawValue, o.start + o.len - o.rawValue));
        o.value = o.rawValue + nAt;
        o.valueLen = nValueLen;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

IniFile::IniFile(std::string fileName) : m_file(std::move(fileName)) {
  std::string text;
  if (!m_file.empty() && file::readWholeFile(m_file, text)) {
    m_existed = true;
    parse(text);
  }
}

void IniFile::parse(const std::string& text) {
  m_lines.clear();
  m_indexed = false;
  for (IniLine& o : iniLines(text)) {
    Line line;
    line.raw = text.substr(o.start, o.len);
    line.section = std::move(o.section);
    line.key = std::move(o.key);
    line.header = o.header;
    if (!line.key.empty()) line.value = text.substr(o.rawValue, o.start + o.len - o.rawValue);
    m_lines.push_back(std::move(line));
  }
}

int IniFile::findSection(const std::string& section) const {
  const std::string name = text::trim(section);
  for (size_t i = 0; i < m_lines.size(); ++i)
    if (m_lines[i].header && text::equalsNoCase(m_lines[i].section, name)) return static_cast<int>(i);
  return -1;
}

int IniFile::findKey(const std::string& section, const std::string& key) const {
  const std::string name = text::trim(section);
  const std::string keyName = text::trim(key);
  if (keyName.empty() || name.empty()) return -1;  // keys before the first header are never found
  if (!m_indexed) {
    m_keyIndex.clear();
    for (size_t i = 0; i < m_lines.size(); ++i) {
      const Line& o = m_lines[i];
      if (!o.header && !o.key.empty() && !o.section.empty())
        m_keyIndex.emplace(indexName(o.section, o.key), i);  // the first one wins
    }
    m_indexed = true;
  }
  const auto it = m_keyIndex.find(indexName(name, keyName));
  return it == m_keyIndex.end() ? -1 : static_cast<int>(it->second);
}

void IniFile::keyAdded(size_t line) {
  // Appending at the end moves no other line; any other insertion renumbers, so start afresh.
  if (m_indexed && line + 1 == m_lines.size())
    m_keyIndex.emplace(indexName(m_lines[line].section, m_lines[line].key), line);
  else
    m_indexed = false;
}

std::optional<std::string> IniFile::peek(const std::string& section, const std::string& key) const {
  const int i = findKey(section, key);
  if (i < 0) return std::nullopt;
  return profileValue(m_lines[static_cast<size_t>(i)].value);
}

std::string IniFile::readString(const std::string& section, const std::string& key,
                                const std::optional<std::string>& fallback) {
  const std::optional<std::string> value = peek(section, key);
  if (value) return *value;  // a present value equal to the default: writing it back changes nothing
  if (!fallback) return "";
  // Like GetPrivateProfileStringA followed by WritePrivateProfileStringA of the default: the
  // default lands in the file (in memory until Save).
  writeString(section, key, *fallback);
  return cutValue(text::trim(*fallback));
}

long IniFile::readInt(const std::string& section, const std::string& key) const {
  const std::optional<std::string> value = peek(section, key);
  if (!value) return 0;
  const std::string& c = *value;
  size_t i = 0;
  bool neg = false;
  if (i < c.size() && (c[i] == '-' || c[i] == '+')) neg = c[i++] == '-';
  long n = 0;
  for (; i < c.size() && c[i] >= '0' && c[i] <= '9'; ++i) {
    const int digit = c[i] - '0';
    if (n > (LONG_MAX - digit) / 10) {  // saturate instead of overflowing
      n = LONG_MAX;
      break;
    }
    n = n * 10 + digit;
  }
  return neg ? -n : n;
}

bool IniFile::readFlag(const std::string& section, const std::string& key) const {
  const std::optional<std::string> value = peek(section, key);
  return value && text::equalsNoCase(*value, ".T.");
}

void IniFile::writeString(const std::string& section, const std::string& key, const std::string& value) {
  const std::string name = text::trim(section);
  const std::string keyName = text::trim(key);
  if (name.empty() || keyName.empty()) return;
  const std::string stored = storedValue(value);

  const int keyIndex = findKey(name, keyName);
  if (keyIndex >= 0) {
    Line& o = m_lines[static_cast<size_t>(keyIndex)];
    if (o.value == stored) return;
    o.value = stored;
    o.raw = o.key + "=" + stored;  // the key keeps the spelling it had in the file
    m_dirty = true;
    return;
  }

  Line newValue;
  newValue.section = name;
  newValue.key = keyName;
  newValue.value = stored;
  newValue.raw = keyName + "=" + stored;

  const int headerIndex = findSection(name);
  if (headerIndex < 0) {
    // A new section goes at the end, after one empty line when the file has text.
    if (!m_lines.empty() && !text::trim(m_lines.back().raw).empty()) m_lines.push_back(Line{});
    Line headerLine;
    headerLine.raw = "[" + name + "]";
    headerLine.section = name;
    headerLine.header = true;
    m_lines.push_back(std::move(headerLine));
    m_lines.push_back(std::move(newValue));
    keyAdded(m_lines.size() - 1);
    m_dirty = true;
    return;
  }
  // After the last key of the section, so comments and empty lines that lead into the next
  // section stay with it.
  size_t after = static_cast<size_t>(headerIndex);
  for (size_t i = after + 1; i < m_lines.size() && !m_lines[i].header; ++i)
    if (!m_lines[i].key.empty()) after = i;
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(after + 1), std::move(newValue));
  keyAdded(after + 1);
  m_dirty = true;
}

void IniFile::writeFlag(const std::string& section, const std::string& key, bool value) {
  writeString(section, key, value ? ".T." : ".F.");
}

void IniFile::deleteSection(const std::string& section) {
  // Every copy of the section goes, so a duplicate further down cannot surface later. Comment and
  // empty lines after the section's last key stay: they introduce whatever follows.
  int header;
  while ((header = findSection(section)) >= 0) {
    size_t end = static_cast<size_t>(header) + 1;  // one past the last line that goes
    size_t i = end;
    for (; i < m_lines.size() && !m_lines[i].header; ++i)
      if (!m_lines[i].key.empty()) end = i + 1;
    m_lines.erase(m_lines.begin() + header, m_lines.begin() + static_cast<std::ptrdiff_t>(end));
    m_indexed = false;
    m_dirty = true;
  }
}

void IniFile::deleteKey(const std::string& section, const std::string& key) {
  int i;
  while ((i = findKey(section, key)) >= 0) {
    m_lines.erase(m_lines.begin() + i);
    m_indexed = false;
    m_dirty = true;
  }
}

std::string IniFile::text() const {
  std::string c;
  for (const Line& o : m_lines) {
    c += o.raw;
    c += m_eol;
  }
  return c;
}

bool IniFile::save(std::string* error) {
  if (m_file.empty()) {
    if (error) *error = "no file name";
    return false;
  }
  if (!m_dirty) {
    // Unchanged is not a reason to leave a hand-written password readable by everyone.
    if (m_private && m_existed) narrowMode(m_file);
    return true;
  }

  // Through a symbolic link the file it names is replaced, not the link.
  std::string target = m_file;
  struct stat st;
  if (::lstat(m_file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(m_file.c_str(), buf)) target = buf;
  }

  const std::string content = text();
  std::string onDisk;
  const bool readable = file::readWholeFile(target, onDisk);
  if (!m_existed && ::stat(target.c_str(), &st) == 0) {
    // Something is there that was not loaded (unreadable, not a plain file, or created since):
    // replacing it would throw away what we never saw.
    if (error) *error = target + ": exists but was not read; not replaced";
    return false;
  }
  if (m_private && readable) narrowMode(target);
  if (readable && onDisk == content) {
    m_dirty = false;
    return true;
  }
  if (!file::writeFileAtomic(target, content, error)) return false;  // a new file gets 0600
  m_existed = true;
  m_dirty = false;
  return true;
}

}  // namespace pw::config

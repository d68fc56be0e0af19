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
constexpr size_t nMaxValue = 1022;

bool isComment(const std::string& cTrimmed) {
  return !cTrimmed.empty() && (cTrimmed[0] == ';' || cTrimmed[0] == '#');
}

// Cuts at nMaxValue bytes, stepping back so a UTF-8 sequence is never split in half (the
// Windows functions count ANSI characters, one byte each; a torn UTF-8 character would only
// turn into garbage further on).
std::string cutValue(std::string c) {
  if (c.size() <= nMaxValue) return c;
  size_t n = nMaxValue;
  // c[n] is the first byte dropped: while it is a continuation byte, the character started
  // before the cut and must go too.
  while (n > 0 && (static_cast<unsigned char>(c[n]) & 0xC0) == 0x80) --n;
  c.resize(n);
  return c;
}

// The value as the profile functions return it: unquotedValue, then the length limit.
std::string profileValue(const std::string& cRaw) {
  const auto [nAt, nLen] = unquotedValue(cRaw);
  return cutValue(cRaw.substr(nAt, nLen));
}

// The text to store so that profileValue() gives cValue back: line breaks cannot live in a line
// and become blanks; a value whose blanks or quotes would be eaten on reading is wrapped in one
// pair of double quotes, which the read drops again.
std::string storedValue(const std::string& cValue) {
  std::string c = cValue;
  for (char& ch : c)
    if (ch == '\r' || ch == '\n') ch = ' ';
  if (c.empty()) return c;
  const bool lBlankEdge = c.front() == ' ' || c.front() == '\t' || c.back() == ' ' || c.back() == '\t';
  const bool lQuoted = c.size() >= 2 && (c[0] == '"' || c[0] == '\'') && c.back() == c[0];
  if (lBlankEdge || lQuoted) c = "\"" + c + "\"";
  return c;
}

// The key of oKeyIndex: both names case-folded, so lookups ignore case like the reads.
std::string indexName(std::string_view cSection, std::string_view cKey) {
  return text::lower(cSection) + '\0' + text::lower(cKey);
}

// A file mode as ls and chmod write it: "0644".
std::string octal(unsigned nMode) {
  char c[8];
  std::snprintf(c, sizeof c, "%04o", nMode);
  return c;
}

// Takes group's and others' rights from an existing file before it is rewritten (0644 becomes
// 0600), so writeFileAtomic, which keeps the mode it finds, gives the new file that mode too. The
// owner's rights are kept: a file made read-only on purpose does not become writable. Says so
// when it changed something, and once per file when it could not (another user's file, a
// read-only file system); the program goes on either way.
void narrowMode(const std::string& cPath) {
  const int nFd = ::open(cPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) return;
  struct stat st;
  if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) {
    ::close(nFd);
    return;
  }
  const unsigned nOld = st.st_mode & 07777;
  const unsigned nNew = st.st_mode & 0700;
  std::string cWhy;
  if (st.st_uid != ::getuid())
    cWhy = "it belongs to user " + std::to_string(st.st_uid);
  else if (::fchmod(nFd, nNew) != 0)
    cWhy = std::strerror(errno);
  ::close(nFd);
  if (cWhy.empty()) {
    journal::info(cPath + " holds a password: mode " + octal(nOld) + " changed to " + octal(nNew) +
                  " (readable by its owner alone)");
    return;
  }
  static std::set<std::string> aTold;
  if (aTold.insert(cPath).second)
    journal::warning(cPath + " holds a password but stays mode " + octal(nOld) + ", readable by others: " + cWhy);
}

}  // namespace

std::pair<size_t, size_t> unquotedValue(std::string_view cRaw) {
  const std::string cTrimmed = text::trim(cRaw);
  // The trimmed text starts at the first byte that is no blank, so its first occurrence is it.
  size_t nAt = cTrimmed.empty() ? 0 : cRaw.find(cTrimmed);
  size_t nLen = cTrimmed.size();
  if (nLen >= 2 && (cTrimmed[0] == '"' || cTrimmed[0] == '\'') && cTrimmed.back() == cTrimmed[0]) {
    ++nAt;
    nLen -= 2;
  }
  return {nAt, nLen};
}

std::vector<TIniLine> iniLines(std::string_view cText) {
  std::vector<TIniLine> aOut;
  std::string cCurrent;
  size_t nPos = 0;
  const size_t nLen = cText.size();
  while (nPos < nLen) {
    // CR LF, LF and a lone CR all end a line.
    size_t nEnd = nPos;
    while (nEnd < nLen && cText[nEnd] != '\r' && cText[nEnd] != '\n') ++nEnd;
    TIniLine o;
    o.nStart = nPos;
    o.nLen = nEnd - nPos;
    if (nEnd < nLen && cText[nEnd] == '\r' && nEnd + 1 < nLen && cText[nEnd + 1] == '\n')
      nPos = nEnd + 2;
    else
      nPos = nEnd + 1;

    const std::string_view cRaw = cText.substr(o.nStart, o.nLen);
    std::string_view cSeen = cRaw;
    if (aOut.empty() && cSeen.substr(0, 3) == "\xEF\xBB\xBF") cSeen.remove_prefix(3);  // UTF-8 BOM
    const std::string cTrimmed = text::trim(cSeen);
    if (!cTrimmed.empty() && cTrimmed[0] == '[') {
      const size_t nClose = cTrimmed.find(']');
      cCurrent = text::trim(cTrimmed.substr(1, nClose == std::string::npos ? std::string::npos : nClose - 1));
      o.lHeader = true;
      o.cSection = cCurrent;
    } else {
      o.cSection = cCurrent;
      const size_t nEq = cTrimmed.find('=');
      if (!isComment(cTrimmed) && nEq != std::string::npos) {
        o.cKey = text::trim(cTrimmed.substr(0, nEq));
        // The value keeps its trailing blanks as written; the reads trim.
        o.nRawValue = o.nStart + cRaw.find('=') + 1;
        const auto [nAt, nValueLen] = unquotedValue(cText.substr(o.nRawValue, o.nStart + o.nLen - o.nRawValue));
        o.nValue = o.nRawValue + nAt;
        o.nValueLen = nValueLen;
      }
    }
    aOut.push_back(std::move(o));
  }
  return aOut;
}

TIniFile::TIniFile(std::string cFileName) : cFile(std::move(cFileName)) {
  std::string cText;
  if (!cFile.empty() && file::readWholeFile(cFile, cText)) {
    lExisted = true;
    Parse(cText);
  }
}

void TIniFile::Parse(const std::string& cText) {
  aLines.clear();
  lIndexed = false;
  for (TIniLine& o : iniLines(cText)) {
    Line oLine;
    oLine.cRaw = cText.substr(o.nStart, o.nLen);
    oLine.cSection = std::move(o.cSection);
    oLine.cKey = std::move(o.cKey);
    oLine.lHeader = o.lHeader;
    if (!oLine.cKey.empty()) oLine.cValue = cText.substr(o.nRawValue, o.nStart + o.nLen - o.nRawValue);
    aLines.push_back(std::move(oLine));
  }
}

int TIniFile::FindSection(const std::string& cSection) const {
  const std::string cName = text::trim(cSection);
  for (size_t i = 0; i < aLines.size(); ++i)
    if (aLines[i].lHeader && text::equalsNoCase(aLines[i].cSection, cName)) return static_cast<int>(i);
  return -1;
}

int TIniFile::FindKey(const std::string& cSection, const std::string& cKey) const {
  const std::string cName = text::trim(cSection);
  const std::string cKeyName = text::trim(cKey);
  if (cKeyName.empty() || cName.empty()) return -1;  // keys before the first header are never found
  if (!lIndexed) {
    oKeyIndex.clear();
    for (size_t i = 0; i < aLines.size(); ++i) {
      const Line& o = aLines[i];
      if (!o.lHeader && !o.cKey.empty() && !o.cSection.empty())
        oKeyIndex.emplace(indexName(o.cSection, o.cKey), i);  // the first one wins
    }
    lIndexed = true;
  }
  const auto it = oKeyIndex.find(indexName(cName, cKeyName));
  return it == oKeyIndex.end() ? -1 : static_cast<int>(it->second);
}

void TIniFile::KeyAdded(size_t nLine) {
  // Appending at the end moves no other line; any other insertion renumbers, so start afresh.
  if (lIndexed && nLine + 1 == aLines.size())
    oKeyIndex.emplace(indexName(aLines[nLine].cSection, aLines[nLine].cKey), nLine);
  else
    lIndexed = false;
}

std::optional<std::string> TIniFile::Peek(const std::string& cSection, const std::string& cKey) const {
  const int i = FindKey(cSection, cKey);
  if (i < 0) return std::nullopt;
  return profileValue(aLines[static_cast<size_t>(i)].cValue);
}

std::string TIniFile::ReadString(const std::string& cSection, const std::string& cKey,
                                 const std::optional<std::string>& cDefault) {
  const std::optional<std::string> cValue = Peek(cSection, cKey);
  if (cValue) return *cValue;  // a present value equal to the default: writing it back changes nothing
  if (!cDefault) return "";
  // Like GetPrivateProfileStringA followed by WritePrivateProfileStringA of the default: the
  // default lands in the file (in memory until Save).
  WriteString(cSection, cKey, *cDefault);
  return cutValue(text::trim(*cDefault));
}

long TIniFile::ReadInt(const std::string& cSection, const std::string& cKey) const {
  const std::optional<std::string> cValue = Peek(cSection, cKey);
  if (!cValue) return 0;
  const std::string& c = *cValue;
  size_t i = 0;
  bool lNeg = false;
  if (i < c.size() && (c[i] == '-' || c[i] == '+')) lNeg = c[i++] == '-';
  long n = 0;
  for (; i < c.size() && c[i] >= '0' && c[i] <= '9'; ++i) {
    const int nDigit = c[i] - '0';
    if (n > (LONG_MAX - nDigit) / 10) {  // saturate instead of overflowing
      n = LONG_MAX;
      break;
    }
    n = n * 10 + nDigit;
  }
  return lNeg ? -n : n;
}

bool TIniFile::ReadFlag(const std::string& cSection, const std::string& cKey) const {
  const std::optional<std::string> cValue = Peek(cSection, cKey);
  return cValue && text::equalsNoCase(*cValue, ".T.");
}

void TIniFile::WriteString(const std::string& cSection, const std::string& cKey, const std::string& cValue) {
  const std::string cName = text::trim(cSection);
  const std::string cKeyName = text::trim(cKey);
  if (cName.empty() || cKeyName.empty()) return;
  const std::string cStored = storedValue(cValue);

  const int nKey = FindKey(cName, cKeyName);
  if (nKey >= 0) {
    Line& o = aLines[static_cast<size_t>(nKey)];
    if (o.cValue == cStored) return;
    o.cValue = cStored;
    o.cRaw = o.cKey + "=" + cStored;  // the key keeps the spelling it had in the file
    lDirty = true;
    return;
  }

  Line oNew;
  oNew.cSection = cName;
  oNew.cKey = cKeyName;
  oNew.cValue = cStored;
  oNew.cRaw = cKeyName + "=" + cStored;

  const int nHeader = FindSection(cName);
  if (nHeader < 0) {
    // A new section goes at the end, after one empty line when the file has text.
    if (!aLines.empty() && !text::trim(aLines.back().cRaw).empty()) aLines.push_back(Line{});
    Line oHeader;
    oHeader.cRaw = "[" + cName + "]";
    oHeader.cSection = cName;
    oHeader.lHeader = true;
    aLines.push_back(std::move(oHeader));
    aLines.push_back(std::move(oNew));
    KeyAdded(aLines.size() - 1);
    lDirty = true;
    return;
  }
  // After the last key of the section, so comments and empty lines that lead into the next
  // section stay with it.
  size_t nAfter = static_cast<size_t>(nHeader);
  for (size_t i = nAfter + 1; i < aLines.size() && !aLines[i].lHeader; ++i)
    if (!aLines[i].cKey.empty()) nAfter = i;
  aLines.insert(aLines.begin() + static_cast<std::ptrdiff_t>(nAfter + 1), std::move(oNew));
  KeyAdded(nAfter + 1);
  lDirty = true;
}

void TIniFile::WriteFlag(const std::string& cSection, const std::string& cKey, bool lValue) {
  WriteString(cSection, cKey, lValue ? ".T." : ".F.");
}

void TIniFile::DeleteSection(const std::string& cSection) {
  // Every copy of the section goes, so a duplicate further down cannot surface later. Comment and
  // empty lines after the section's last key stay: they introduce whatever follows.
  int nHeader;
  while ((nHeader = FindSection(cSection)) >= 0) {
    size_t nEnd = static_cast<size_t>(nHeader) + 1;  // one past the last line that goes
    size_t i = nEnd;
    for (; i < aLines.size() && !aLines[i].lHeader; ++i)
      if (!aLines[i].cKey.empty()) nEnd = i + 1;
    aLines.erase(aLines.begin() + nHeader, aLines.begin() + static_cast<std::ptrdiff_t>(nEnd));
    lIndexed = false;
    lDirty = true;
  }
}

void TIniFile::DeleteKey(const std::string& cSection, const std::string& cKey) {
  int i;
  while ((i = FindKey(cSection, cKey)) >= 0) {
    aLines.erase(aLines.begin() + i);
    lIndexed = false;
    lDirty = true;
  }
}

std::string TIniFile::Text() const {
  std::string c;
  for (const Line& o : aLines) {
    c += o.cRaw;
    c += cEol;
  }
  return c;
}

bool TIniFile::Save(std::string* cError) {
  if (cFile.empty()) {
    if (cError) *cError = "no file name";
    return false;
  }
  if (!lDirty) {
    // Unchanged is not a reason to leave a hand-written password readable by everyone.
    if (lPrivate && lExisted) narrowMode(cFile);
    return true;
  }

  // Through a symbolic link the file it names is replaced, not the link.
  std::string cTarget = cFile;
  struct stat st;
  if (::lstat(cFile.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(cFile.c_str(), buf)) cTarget = buf;
  }

  const std::string cText = Text();
  std::string cOnDisk;
  const bool lOnDisk = file::readWholeFile(cTarget, cOnDisk);
  if (!lExisted && ::stat(cTarget.c_str(), &st) == 0) {
    // Something is there that was not loaded (unreadable, not a plain file, or created since):
    // replacing it would throw away what we never saw.
    if (cError) *cError = cTarget + ": exists but was not read; not replaced";
    return false;
  }
  if (lPrivate && lOnDisk) narrowMode(cTarget);
  if (lOnDisk && cOnDisk == cText) {
    lDirty = false;
    return true;
  }
  if (!file::writeFileAtomic(cTarget, cText, cError)) return false;  // a new file gets 0600
  lExisted = true;
  lDirty = false;
  return true;
}

}  // namespace pw::config

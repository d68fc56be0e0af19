// MIME composition of one message for the built-in SMTP client.
// RFC 5322 (message format), RFC 2045/2046 (MIME, Base64, quoted-printable, multipart/mixed),
// RFC 2047 (encoded words), RFC 2231 (parameter values), RFC 6152 (8BITMIME),
// RFC 5321 4.5.2 (transparency) and 2.3.8 (CR and LF only as CR LF).

#include "mail/Mime.h"

#include "base/File.h"
#include "base/Sys.h"
#include "base/Text.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::mail {

namespace {

constexpr const char* kCrLf = "\r\n";
// 57 input bytes make one 76-character Base64 line (RFC 2045 6.8); 2048 lines per piece keep a
// piece near 160 KiB.
constexpr qint64 kLineBytes = 57;
constexpr qint64 kBlockBytes = kLineBytes * 2048;
// Largest piece of the header block and text part handed out at once.
constexpr size_t kPieceMax = 256 * 1024;
// UTF-8 bytes per encoded word: "=?utf-8?B?" + 56 Base64 characters + "?=" is 68, under the 75
// an encoded word may have (RFC 2047 2), and "Subject: " plus one word stays within 78.
constexpr size_t kWordBytes = 42;
// Longest line a message may hold, without its CR LF (RFC 5322 2.1.1, RFC 5321 4.5.3.1.6); relays
// refuse longer ones or break them.
constexpr size_t kMaxLine = 998;
// Where header lines are folded when they can be (RFC 5322 2.1.1).
constexpr size_t kFoldAt = 78;

std::atomic<unsigned> messageCounter{0};

// A boundary of its own for every message (RFC 2046 5.1.1): twelve hyphens and 24 random characters
// of the Base64url alphabet, which a text cannot hold by accident and a sender cannot guess. Base64
// lines never hold a "-", so only the text part can meet it, and that is checked.
std::string newBoundary() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string r(12, '-');
  for (int i = 0; i < 24; ++i) r += kAlphabet[QRandomGenerator::system()->bounded(64)];
  return r;
}

bool hasHighBytes(std::string_view c) {
  for (unsigned char ch : c)
    if (ch > 127) return true;
  return false;
}

// Text whose line breaks are CR LF: true when a line is longer than kMaxLine.
bool hasLongLine(std::string_view c) {
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(c.find("\r\n", start), c.size());
    if (end - start > kMaxLine) return true;
    if (end == c.size()) return false;
    start = end + 2;
  }
}

// A CR or LF inside a header value would end the header and start one of the sender's choosing.
std::string headerText(std::string_view c) {
  std::string r(c);
  for (char& ch : r)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return r;
}

// Length of the valid UTF-8 sequence (RFC 3629 4) at pos; 0 when the byte there starts none.
size_t utf8Sequence(std::string_view c, size_t pos) {
  const auto at = [&](size_t n) { return static_cast<unsigned char>(c[n]); };
  const unsigned char ch = at(pos);
  if (ch < 0x80) return 1;
  size_t len = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (ch >= 0xC2 && ch <= 0xDF) {
    len = 2;
  } else if (ch >= 0xE0 && ch <= 0xEF) {
    len = 3;
    if (ch == 0xE0) low = 0xA0;   // no overlong forms
    if (ch == 0xED) high = 0x9F;  // no surrogates
  } else if (ch >= 0xF0 && ch <= 0xF4) {
    len = 4;
    if (ch == 0xF0) low = 0x90;
    if (ch == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (pos + len > c.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char chNext = at(pos + i);
    if (chNext < (i == 1 ? low : 0x80) || chNext > (i == 1 ? high : 0xBF)) return 0;
  }
  return len;
}

// Text as valid UTF-8, the charset every header and text part is labelled with. File names and
// texts on Linux are bytes: a byte that is not part of a valid UTF-8 sequence is taken as
// ISO-8859-1 (the usual encoding of such names) and written as the UTF-8 of that character, so
// "caf\xe9" arrives as "café"; valid sequences are kept as they are.
std::string utf8Text(std::string_view c) {
  std::string r;
  r.reserve(c.size() + 8);
  for (size_t i = 0; i < c.size();) {
    const size_t len = utf8Sequence(c, i);
    if (len) {
      r.append(c.substr(i, len));
      i += len;
    } else {
      const unsigned char ch = static_cast<unsigned char>(c[i++]);
      r += static_cast<char>(0xC0 | (ch >> 6));
      r += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return r;
}

// RFC 2047 encoded words in UTF-8 and B encoding, each word cut at a character boundary.
std::vector<std::string> encodedWords(std::string_view text) {
  const std::string c = utf8Text(text);
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < c.size()) {
    size_t len = std::min(kWordBytes, c.size() - pos);
    // Never split a multi-byte character (RFC 2047 5): back off over continuation bytes.
    while (len > 1 && pos + len < c.size() && (static_cast<unsigned char>(c[pos + len]) & 0xC0) == 0x80) --len;
    words.push_back("=?utf-8?B?" + text::base64(std::string_view(c).substr(pos, len)) + "?=");
    pos += len;
  }
  return words;
}

// A word that cannot be written as it is: bytes above 127, control bytes, or text a reader would
// decode as an encoded word ("=?...?=", RFC 2047 6.1), which would let a name pose as another.
bool needsEncoding(std::string_view c) {
  for (unsigned char ch : c)
    if (ch > 126 || (ch < 32 && ch != '\t')) return true;
  return c.find("=?") != std::string_view::npos;
}

// One header field folded at white space (RFC 5322 2.2.3): a line break goes in before a blank when
// the word after it would pass kFoldAt. No line is made of white space only unless a run of blanks
// longer than a line leaves no other way, and no line passes kMaxLine as long as each word fits
// (callers turn longer words into encoded words).
class HeaderLine {
 public:
  explicit HeaderLine(std::string_view name) : r(std::string(name) + ": "), m_col(r.size()) {}

  // White space, each character of it a place to fold, then a word that is never broken.
  void add(std::string_view space, std::string_view word) {
    for (size_t i = 0; i < space.size(); ++i) {
      const size_t next = 1 + (i + 1 == space.size() ? word.size() : 0);
      if ((m_text && m_col + next > kFoldAt) || m_col + next > kMaxLine) {
        r += kCrLf;
        m_col = 0;
        m_text = false;
      }
      r += space[i];
      ++m_col;
    }
    r += word;
    m_col += word.size();
    if (!word.empty()) m_text = true;
  }

  std::string done() const { return r + kCrLf; }

 private:
  std::string r;
  size_t m_col;
  bool m_text = false;  // the current line holds more than white space
};

// Subject and other unstructured header text. Words go as they are; a run of words that cannot
// (needsEncoding, or longer than a line may be) becomes encoded words together with the blanks
// inside the run, since blanks between two encoded words are dropped when decoding (RFC 2047 6.2).
std::string unstructuredField(std::string_view name, std::string_view text) {
  const std::string c = headerText(text);
  const size_t longest = kMaxLine - name.size() - 2;
  struct Word {
    std::string_view space, word;
    bool encode;
  };
  std::vector<Word> words;
  for (size_t pos = 0; pos < c.size();) {
    const size_t wordStart = std::min(c.find_first_not_of(" \t", pos), c.size());
    const size_t end = std::min(c.find_first_of(" \t", wordStart), c.size());
    const std::string_view word = std::string_view(c).substr(wordStart, end - wordStart);
    words.push_back({std::string_view(c).substr(pos, wordStart - pos), word,
                     !word.empty() && (needsEncoding(word) || word.size() > longest)});
    pos = end;
  }
  HeaderLine line(name);
  for (size_t i = 0; i < words.size(); ++i) {
    if (!words[i].encode) {
      line.add(words[i].space, words[i].word);
      continue;
    }
    std::string run(words[i].word);
    const std::string_view space = words[i].space;
    while (i + 1 < words.size() && words[i + 1].encode) {
      ++i;
      run += words[i].space;
      run += words[i].word;
    }
    const std::vector<std::string> encoded = encodedWords(run);
    for (size_t k = 0; k < encoded.size(); ++k) line.add(k ? " " : space, encoded[k]);
  }
  return line.done();
}

// One address text for From, To or CC, as the words it is folded between. An ASCII entry whose
// display name needs no quoting stays as written; a display name that needsEncoding, or is too long
// for a line, becomes encoded words (RFC 2047 5(3)); one holding specials (RFC 5322 3.2.3) becomes a
// quoted string (RFC 5322 3.2.4): unquoted, "(...)" is a comment readers drop, "," or ">" cut the
// address list, and "." is obsolete phrase syntax (RFC 5322 4.1).
std::vector<std::string> addressWords(std::string_view text) {
  // "To: " and one blank leave this much of a line for one word.
  constexpr size_t longest = kMaxLine - 8;
  const std::string entry = text::trim(headerText(text));
  const size_t lt = entry.find('<');
  if (lt == std::string::npos || lt == 0) return {entry};
  std::string name = text::trim(std::string_view(entry).substr(0, lt));
  const std::string rest = entry.substr(lt);
  if (name.empty()) return {entry};
  const bool alreadyQuoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
  std::string plain = name;  // the name as the reader is to see it
  if (alreadyQuoted) {
    plain.clear();
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      plain += name[i];
    }
  }
  std::string quoted = "\"";
  for (char ch : plain) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  std::vector<std::string> words;
  if (needsEncoding(plain) || quoted.size() > longest) {
    // An encoded word inside quotes is not decoded: the words go unquoted.
    words = encodedWords(plain);
  } else if (alreadyQuoted) {
    words = {name};
  } else if (name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    words = {quoted};
  } else {
    for (size_t pos = 0; pos < name.size();) {
      const size_t word = name.find_first_not_of(" \t", pos);
      if (word == std::string::npos) break;
      const size_t end = std::min(name.find_first_of(" \t", word), name.size());
      words.push_back(name.substr(word, end - word));
      pos = end;
    }
  }
  words.push_back(rest);
  return words;
}

// An address header: the entries trimmed and joined by ", ". An entry that fits on a line is moved
// whole to the next line when it does not fit on this one; a longer one is folded between its words.
std::string addressField(std::string_view name, const std::vector<std::string>& list) {
  HeaderLine line(name);
  for (size_t i = 0; i < list.size(); ++i) {
    std::vector<std::string> words = addressWords(list[i]);
    if (i + 1 < list.size()) words.back() += ",";
    std::string whole;
    for (const std::string& word : words) whole += (whole.empty() ? "" : " ") + word;
    const std::string_view space = i ? " " : "";
    if (whole.size() + 1 <= kFoldAt) {
      line.add(space, whole);
    } else {
      for (size_t k = 0; k < words.size(); ++k) line.add(k ? " " : space, words[k]);
    }
  }
  return line.done();
}

// A quoted-string parameter value (RFC 2045 5.1 via RFC 822): quote marks and backslashes escaped.
std::string quotedValue(std::string_view c) {
  std::string r = "\"";
  for (char ch : c) {
    if (ch == '"' || ch == '\\') r += '\\';
    r += ch;
  }
  return r + "\"";
}

// RFC 2231 4: charset, empty language, then the bytes outside attribute-char as %XX; in sections of
// at most section characters (the first with the charset), each cut between characters, since a
// reader may decode each section on its own.
std::vector<std::string> extendedSections(std::string_view text, size_t section) {
  static const char* kHex = "0123456789ABCDEF";
  const std::string c = utf8Text(text);
  std::vector<std::string> sections{"utf-8''"};
  for (size_t i = 0; i < c.size();) {
    const size_t len = std::max<size_t>(1, utf8Sequence(c, i));
    std::string character;
    for (size_t k = i; k < i + len; ++k) {
      const unsigned char ch = static_cast<unsigned char>(c[k]);
      const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
      if (plain) {
        character += static_cast<char>(ch);
      } else {
        character += '%';
        character += kHex[ch >> 4];
        character += kHex[ch & 15];
      }
    }
    if (sections.back().size() + character.size() > section) sections.emplace_back();
    sections.back() += character;
    i += len;
  }
  return sections;
}

// Every line break as CR LF: a bare LF or CR in the body is one line break (RFC 5321 2.3.8).
std::string crlfLines(std::string_view c) {
  std::string r;
  r.reserve(c.size() + c.size() / 32);
  for (size_t i = 0; i < c.size(); ++i) {
    if (c[i] == '\r') {
      if (i + 1 < c.size() && c[i + 1] == '\n') ++i;
      r += kCrLf;
    } else if (c[i] == '\n') {
      r += kCrLf;
    } else {
      r += c[i];
    }
  }
  return r;
}

// Transparency (RFC 5321 4.5.2): a line beginning with "." gets one more in front.
std::string dotStuffed(std::string_view c) {
  std::string r;
  r.reserve(c.size() + 8);
  bool lineStart = true;
  for (size_t i = 0; i < c.size(); ++i) {
    if (lineStart && c[i] == '.') r += '.';
    r += c[i];
    lineStart = c[i] == '\n' && i > 0 && c[i - 1] == '\r';
  }
  return r;
}

// Quoted-printable (RFC 2045 6.7) of text whose line breaks are CR LF: encoded lines of at most
// 76 characters, soft breaks "=" CR LF, blanks before a line break encoded.
std::string quotedPrintable(std::string_view c) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  size_t col = 0;
  auto put = [&](std::string_view tok) {
    if (col + tok.size() > 75) {
      r += "=\r\n";
      col = 0;
    }
    r += tok;
    col += tok.size();
  };
  for (size_t i = 0; i < c.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(c[i]);
    if (ch == '\r' && i + 1 < c.size() && c[i + 1] == '\n') {
      r += kCrLf;
      col = 0;
      ++i;
      continue;
    }
    const bool lineEnd = i + 1 == c.size() || c[i + 1] == '\r';
    const bool literal = (ch >= 33 && ch <= 126 && ch != '=') || ((ch == ' ' || ch == '\t') && !lineEnd);
    if (literal) {
      put(std::string_view(reinterpret_cast<const char*>(&c[i]), 1));
    } else {
      const char tok[3] = {'=', kHex[ch >> 4], kHex[ch & 15]};
      put(std::string_view(tok, 3));
    }
  }
  return r;
}

// The extension of a path: the text after the last "." of the file name; empty when none.
std::string extensionOf(const std::string& path) {
  const std::string name = sys::fileNameOf(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

std::string messageId(const QDateTime& now, const std::string& client) {
  // The date and time alone repeat when two messages go out in the same second: a per-process
  // counter and a random part make the id unique (RFC 5322 3.6.4).
  const QDate date = now.date();
  const QTime time = now.time();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", date.year(), date.month(), date.day(), time.hour(),
                time.minute(), time.second());
  char unique[40];
  std::snprintf(unique, sizeof unique, ".%u.%08x", ++messageCounter, QRandomGenerator::global()->generate());
  return std::string("Message-Id: <") + stamp + unique + "@" + text::lower(headerText(client)) + ">" + kCrLf;
}

// An id kept by the caller for every attempt of one mail: "<left@right>" of printable ASCII only,
// so that it can never break the header block.
bool givenIdUsable(const std::string& c) {
  if (c.size() < 5 || c.size() > 250 || c.front() != '<' || c.back() != '>' || c.find('@') == std::string::npos)
    return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return ch > ' ' && ch < 127; });
}

}  // namespace

std::string contentType(const std::string& ext) {
  struct Row {
    std::array<const char*, 32> names;
    bool exact;
    const char* type;
  };
  // Looked up in order; a listed name matches an extension it begins with, except in exact rows.
  static const Row rows[] = {
      {{"EXE", "COM", "OBJ", "LIB", "DLL", "VBX", "OCX", "HLP", "CHM"}, false, "application/octet-stream; "},
      {{"ZIP", "ARC", "ZOO", "TAR"}, false, "application/x-zip-compressed; "},
      {{"HTM", "HTML", "SHT", "SHTML", "MHT", "MHTML"}, false, "text/html; "},
      {{"CSS"}, true, "text/css; "},
      {{"XML", "XSL"}, false, "text/xml; "},
      {{"TXT", "TEXT", "LOG", "BAT"}, false, "text/plain; "},
      {{"PDF"}, true, "application/pdf; "},
      {{"BMP", "DIB"}, false, "application/bmp; "},
      {{"GIF"}, true, "image/gif; "},
      {{"JPG", "JPE", "JPEG", "JFI", "JFIF", "PJP"}, false, "image/jpeg; "},
      {{"XLS", "XLT", "XLA", "XLB", "XLC", "XLL", "XLM", "XLW"}, false, "application/x-msexcel; "},
      {{"PPT", "PPS", "POT", "PWZ"}, false, "application/x-mspowerpoint; "},
      {{"MPG", "MPE", "MPEG", "M1S", "M1A", "MP2", "MPM", "MPA"}, false, "video/mpeg; "},
      {{"PIC", "PICT", "PCT"}, false, "image/pict; "},
      {{"PNG"}, true, "image/png; "},
      {{"MOV", "QT", "QTL", "QTS", "QTX", "QTIF", "QDA", "QDAT", "QPX", "QTP"}, false, "video/quicktime; "},
      {{"TIF", "TIFF"}, false, "image/tiff; "},
      {{"AVI", "VFW"}, false, "video/avi; "},
      {{"DOC", "RTF", "WBK", "DOT", "WIZ"}, false, "application/msword; "},
      {{"RMI", "MID", "WAV", "CDA", "MIDI", "MP2", "MP3", "WMA", "MJF", "MP1", "VOC", "IT",  "XM",   "S3M",
        "STM", "MOD", "ULT", "MTM", "HMI",  "XMI", "CMF", "MUS", "MIZ", "HMZ", "MSS", "GMD", "MIDS", "HMP"},
       false,
       "audio/mid; "},
  };
  const std::string up = text::upper(ext);
  for (const Row& row : rows) {
    for (const char* name : row.names) {
      if (!name) break;
      if (row.exact ? up == name : text::startsWith(name, up)) return row.type;
    }
  }
  return "application/octet-stream; ";
}

std::string mailDate(const QDateTime& date, int gmtMinutes) {
  static const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDate d = date.date();
  const QTime t = date.time();
  char dateBuffer[64];
  std::snprintf(dateBuffer, sizeof dateBuffer, "%s, %d %s %04d %02d:%02d:%02d", days[(d.dayOfWeek() + 6) % 7], d.day(),
                months[(d.month() + 11) % 12], d.year(), t.hour(), t.minute(), t.second());
  std::string r = dateBuffer;
  if (gmtMinutes == 0) return r + " -0000";
  // Hours and minutes (RFC 5322 3.3): India's +0530 is not +0600.
  const int abs = gmtMinutes < 0 ? -gmtMinutes : gmtMinutes;
  r += gmtMinutes > 0 ? " +" : " -";
  return r + text::twoDigits(abs / 60 % 100) + text::twoDigits(abs % 60);
}

struct MimeWriter::Impl {
  enum class Stage { Head, NextFile, FileData, End, Done, Failed };

  MimeInput in;
  Stage stage = Stage::Head;
  std::string head;  // header block and text part, handed out in slices
  bool headMade = false;
  size_t headPos = 0;
  size_t file = 0;   // index of the attachment being written or next to look at
  int fd = -1;       // the open attachment; file names are bytes, so no QFile
  QByteArray block;  // the next block of the open attachment, read ahead to see its end
  std::string error;
  Piece piece = Piece::Head;  // kind of the piece last handed out
  std::string pieceFile;      // its attachment
  std::string boundary = newBoundary();

  // The text part: its header lines, the empty line and the transparent body.
  std::string textPart() const {
    const std::string lines = crlfLines(utf8Text(in.msg));
    // A line over the limit goes quoted-printable, whose soft breaks keep lines short (RFC 2045 6.7).
    const bool isLong = hasLongLine(lines);
    std::string r, body;
    if (!hasHighBytes(lines)) {
      r += std::string("Content-Type: text/plain; charset=iso-8859-1") + kCrLf;
      if (!isLong) {
        r += std::string("Content-Transfer-Encoding: 7bit") + kCrLf;
        body = lines;
      } else {
        r += std::string("Content-Transfer-Encoding: quoted-printable") + kCrLf;
        body = quotedPrintable(lines);
      }
    } else {
      // UTF-8 text: raw only to a server that takes 8bit data (RFC 6152), else quoted-printable.
      r += std::string("Content-Type: text/plain; charset=utf-8") + kCrLf;
      if (in.l8BitMime && !isLong) {
        r += std::string("Content-Transfer-Encoding: 8bit") + kCrLf;
        body = lines;
      } else {
        r += std::string("Content-Transfer-Encoding: quoted-printable") + kCrLf;
        body = quotedPrintable(lines);
      }
    }
    return r + kCrLf + (in.dotStuff ? dotStuffed(body) : body) + kCrLf;
  }

  std::string headBlock() {
    const MimeInput& o = in;
    const QDateTime now = o.now.isValid() ? o.now : QDateTime::currentDateTime();
    const std::string text = o.msg.empty() ? std::string() : textPart();
    while (text.find(boundary) != std::string::npos) boundary = newBoundary();
    std::string r = o.from.empty() ? std::string() : addressField("From", {o.from});
    if (!o.to.empty()) r += addressField("To", o.to);
    if (!o.cc.empty()) r += addressField("CC", o.cc);
    r += unstructuredField("Subject", o.subject);
    r += givenIdUsable(o.messageId) ? "Message-Id: " + o.messageId + kCrLf : messageId(now, o.client);
    r += "Date: " + mailDate(now, o.gmtMinutes) + kCrLf;
    r += std::string("MIME-Version: 1.0") + kCrLf;
    r += std::string("X-MSMail-Priority: Normal") + kCrLf;
    r += unstructuredField("X-MimeOLE", "Produced By " + o.mailer);
    r += std::string("X-Priority: 3") + kCrLf;
    r += unstructuredField("X-Mailer", o.mailer);
    if (!o.files.empty()) {
      r += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + kCrLf + kCrLf;
      r += std::string("This is a multi-part message in MIME format.") + kCrLf + kCrLf;
      r += "--" + boundary + kCrLf;
    }
    return r + text;
  }

  ~Impl() { closeFile(); }

  // Once: Size and Next must see the same block (its date, boundary and message id).
  void makeHead() {
    if (headMade) return;
    headMade = true;
    head = headBlock();
  }

  // The closing lines of the End stage.
  std::string closing() const {
    std::string r = kCrLf;
    if (!in.files.empty()) r += "--" + boundary + "--" + kCrLf + kCrLf;
    return r;
  }

  uint64_t size() {
    makeHead();
    uint64_t n = head.size() - headPos;
    // Only body lines can begin with a dot (header lines never do, continuation lines begin with a
    // blank, Base64 has no dot); each such line had its dot doubled.
    if (in.dotStuff)
      for (size_t at = head.find("\r\n."); at != std::string::npos; at = head.find("\r\n.", at + 3)) --n;
    for (size_t i = file; i < in.files.size(); ++i) {
      struct stat stat {};
      // As Next opens them: no link followed; a file gone is left out, one that is no regular
      // file fails the message there.
      if (::lstat(in.files[i].c_str(), &stat) != 0 || !S_ISREG(stat.st_mode)) continue;
      const uint64_t bytes = static_cast<uint64_t>(stat.st_size);
      const uint64_t line = static_cast<uint64_t>(kLineBytes);
      // 4 characters for every 3 bytes begun, CR LF after every 57 bytes begun (RFC 2045 6.8).
      n += partHeader(in.files[i]).size() + 4 * ((bytes + 2) / 3) + 2 * ((bytes + line - 1) / line);
    }
    return n + closing().size();
  }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  bool fail(const std::string& path, const std::string& why) {
    error = "Attachment could not be read: " + path + " (" + why + ")";
    stage = Stage::Failed;
    closeFile();
    return false;
  }

  // Reads up to one block; false on a read error.
  bool readBlock() {
    block.resize(kBlockBytes);
    qint64 got = 0;
    while (got < kBlockBytes) {
      const ssize_t n = ::read(fd, block.data() + got, static_cast<size_t>(kBlockBytes - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += n;
    }
    block.resize(got);
    return true;
  }

  std::string partHeader(const std::string& path) const {
    const std::string name = headerText(sys::fileNameOf(path));
    const std::string type = contentType(extensionOf(path));
    HeaderLine typeHeader("Content-Type"), disposition("Content-Disposition");
    typeHeader.add("", std::string_view(type).substr(0, type.size() - 1));  // "text/plain;"
    disposition.add("", "attachment;");
    const std::string quoted = quotedValue(name);
    if (!needsEncoding(name) && 1 + std::strlen("filename=") + quoted.size() <= kFoldAt) {
      typeHeader.add(" ", "name=" + quoted);
      disposition.add(" ", "filename=" + quoted);
    } else {
      // The exact name as RFC 2231 gives it (filename*, in sections when long), and for readers that
      // know only name= encoded words there, as most mail programs write them. A name that looks
      // like an encoded word is encoded too, so that it arrives as it is and not decoded.
      const std::vector<std::string> words = encodedWords(name);
      for (size_t k = 0; k < words.size(); ++k)
        typeHeader.add(" ", (k ? "" : "name=\"") + words[k] + (k + 1 < words.size() ? "" : "\""));
      // " filename*=" plus the value within a line, else sections " filename*NN*=" of 60.
      std::vector<std::string> sections = extendedSections(name, kFoldAt - 11);
      if (sections.size() > 1) sections = extendedSections(name, 60);
      for (size_t k = 0; k < sections.size(); ++k) {
        const std::string attr = sections.size() == 1 ? "filename*=" : "filename*" + std::to_string(k) + "*=";
        disposition.add(" ", attr + sections[k] + (k + 1 < sections.size() ? ";" : ""));
      }
    }
    return std::string(kCrLf) + "--" + boundary + kCrLf + typeHeader.done() + "Content-Transfer-Encoding: base64" +
           kCrLf + disposition.done() + kCrLf;
  }

  // Base64 lines of 76 characters (RFC 2045 6.8); a block is whole lines except at the file's end.
  // Encoded straight into out, which is sized once: no intermediate copy of the block.
  static void appendBase64Lines(const QByteArray& data, std::string& out) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const size_t len = static_cast<size_t>(data.size());
    const size_t lines = (len + kLineBytes - 1) / kLineBytes;
    const size_t start = out.size();
    out.resize(start + 4 * ((len + 2) / 3) + 2 * lines);
    char* q = out.data() + start;
    for (size_t at = 0; at < len; at += kLineBytes) {
      const size_t end = std::min(len, at + static_cast<size_t>(kLineBytes));
      size_t i = at;
      for (; i + 3 <= end; i += 3) {
        const uint32_t n = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        *q++ = kAlphabet[n >> 18];
        *q++ = kAlphabet[(n >> 12) & 63];
        *q++ = kAlphabet[(n >> 6) & 63];
        *q++ = kAlphabet[n & 63];
      }
      if (i < end) {  // one or two bytes left: the file's end, padded
        const uint32_t n = (uint32_t{p[i]} << 16) | (i + 1 < end ? uint32_t{p[i + 1]} << 8 : 0);
        *q++ = kAlphabet[n >> 18];
        *q++ = kAlphabet[(n >> 12) & 63];
        *q++ = i + 1 < end ? kAlphabet[(n >> 6) & 63] : '=';
        *q++ = '=';
      }
      *q++ = '\r';
      *q++ = '\n';
    }
  }

  bool next(std::string& chunk) {
    chunk.clear();
    for (;;) {
      switch (stage) {
        case Stage::Head: {
          makeHead();
          const size_t n = std::min(kPieceMax, head.size() - headPos);
          chunk.assign(head, headPos, n);
          headPos += n;
          piece = Piece::Head;
          if (headPos >= head.size()) {
            std::string().swap(head);
            stage = Stage::NextFile;
          }
          return true;
        }
        case Stage::NextFile: {
          if (file >= in.files.size()) {
            stage = Stage::End;
            break;
          }
          const std::string& path = in.files[file];
          // No link is followed and a FIFO or device does not block the open; from here on only this
          // descriptor is read, so what goes out is the file that was found even if the name is
          // swapped later.
          fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
          if (fd < 0) {
            const int err = errno;
            if (err == ENOENT) {
              ++file;  // a file gone since the job was made is left out, as it always was
              break;
            }
            return fail(path, err == ELOOP ? "is a link" : std::strerror(err));
          }
          struct stat stat {};
          if (::fstat(fd, &stat) != 0) return fail(path, std::strerror(errno));
          if (!S_ISREG(stat.st_mode)) return fail(path, "is not a regular file");
          if (file < in.fileIds.size() && !in.fileIds[file].empty() && file::identityOf(stat) != in.fileIds[file])
            return fail(path, "was replaced since it was found");
          // A regular file never blocks; clear the flag all the same.
          const int flags = ::fcntl(fd, F_GETFL);
          if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
          // Read before the part header goes out, so that an unreadable file fails the message
          // rather than producing an empty part.
          if (!readBlock()) return fail(path, std::strerror(errno));
          chunk = partHeader(path);
          piece = Piece::PartHeader;
          pieceFile = path;
          if (block.isEmpty()) {
            closeFile();
            ++file;
          } else {
            stage = Stage::FileData;
          }
          return true;
        }
        case Stage::FileData: {
          const std::string& path = in.files[file];
          appendBase64Lines(block, chunk);
          piece = Piece::PartData;
          if (!readBlock()) {
            chunk.clear();
            return fail(path, std::strerror(errno));
          }
          if (block.isEmpty()) {
            closeFile();
            ++file;
            stage = Stage::NextFile;
          }
          return true;
        }
        case Stage::End:
          // The session's CR LF "." CR LF follows: after the body two empty lines, after the final
          // delimiter one more.
          chunk = closing();
          piece = Piece::End;
          pieceFile.clear();
          stage = Stage::Done;
          return true;
        case Stage::Done:
        case Stage::Failed:
          return false;
      }
    }
  }
};

MimeWriter::MimeWriter(MimeInput input) : d(std::make_unique<Impl>()) {
  d->in = std::move(input);
}

MimeWriter::~MimeWriter() = default;

bool MimeWriter::next(std::string& chunk) {
  return d->next(chunk);
}

bool MimeWriter::failed() const {
  return d->stage == Impl::Stage::Failed;
}

const std::string& MimeWriter::error() const {
  return d->error;
}

uint64_t MimeWriter::size() {
  return d->size();
}

MimeWriter::Piece MimeWriter::lastPiece() const {
  return d->piece;
}

const std::string& MimeWriter::pieceFile() const {
  return d->pieceFile;
}

}  // namespace pw::mail

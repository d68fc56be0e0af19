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

std::atomic<unsigned> nMessageCounter{0};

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
  size_t nStart = 0;
  for (;;) {
    const size_t nEnd = std::min(c.find("\r\n", nStart), c.size());
    if (nEnd - nStart > kMaxLine) return true;
    if (nEnd == c.size()) return false;
    nStart = nEnd + 2;
  }
}

// A CR or LF inside a header value would end the header and start one of the sender's choosing.
std::string headerText(std::string_view c) {
  std::string r(c);
  for (char& ch : r)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return r;
}

// Length of the valid UTF-8 sequence (RFC 3629 4) at nPos; 0 when the byte there starts none.
size_t utf8Sequence(std::string_view c, size_t nPos) {
  const auto at = [&](size_t n) { return static_cast<unsigned char>(c[n]); };
  const unsigned char ch = at(nPos);
  if (ch < 0x80) return 1;
  size_t nLen = 0;
  unsigned char nLow = 0x80, nHigh = 0xBF;  // allowed range of the second byte
  if (ch >= 0xC2 && ch <= 0xDF) {
    nLen = 2;
  } else if (ch >= 0xE0 && ch <= 0xEF) {
    nLen = 3;
    if (ch == 0xE0) nLow = 0xA0;   // no overlong forms
    if (ch == 0xED) nHigh = 0x9F;  // no surrogates
  } else if (ch >= 0xF0 && ch <= 0xF4) {
    nLen = 4;
    if (ch == 0xF0) nLow = 0x90;
    if (ch == 0xF4) nHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (nPos + nLen > c.size()) return 0;
  for (size_t i = 1; i < nLen; ++i) {
    const unsigned char chNext = at(nPos + i);
    if (chNext < (i == 1 ? nLow : 0x80) || chNext > (i == 1 ? nHigh : 0xBF)) return 0;
  }
  return nLen;
}

// Text as valid UTF-8, the charset every header and text part is labelled with. File names and
// texts on Linux are bytes: a byte that is not part of a valid UTF-8 sequence is taken as
// ISO-8859-1 (the usual encoding of such names) and written as the UTF-8 of that character, so
// "caf\xe9" arrives as "café"; valid sequences are kept as they are.
std::string utf8Text(std::string_view c) {
  std::string r;
  r.reserve(c.size() + 8);
  for (size_t i = 0; i < c.size();) {
    const size_t nLen = utf8Sequence(c, i);
    if (nLen) {
      r.append(c.substr(i, nLen));
      i += nLen;
    } else {
      const unsigned char ch = static_cast<unsigned char>(c[i++]);
      r += static_cast<char>(0xC0 | (ch >> 6));
      r += static_cast<char>(0x80 | (ch & 0x3F));
    }
  }
  return r;
}

// RFC 2047 encoded words in UTF-8 and B encoding, each word cut at a character boundary.
std::vector<std::string> encodedWords(std::string_view cText) {
  const std::string c = utf8Text(cText);
  std::vector<std::string> aWords;
  size_t nPos = 0;
  while (nPos < c.size()) {
    size_t nLen = std::min(kWordBytes, c.size() - nPos);
    // Never split a multi-byte character (RFC 2047 5): back off over continuation bytes.
    while (nLen > 1 && nPos + nLen < c.size() && (static_cast<unsigned char>(c[nPos + nLen]) & 0xC0) == 0x80) --nLen;
    aWords.push_back("=?utf-8?B?" + text::base64(std::string_view(c).substr(nPos, nLen)) + "?=");
    nPos += nLen;
  }
  return aWords;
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
class THeaderLine {
 public:
  explicit THeaderLine(std::string_view cName) : r(std::string(cName) + ": "), nCol(r.size()) {}

  // White space, each character of it a place to fold, then a word that is never broken.
  void add(std::string_view cSpace, std::string_view cWord) {
    for (size_t i = 0; i < cSpace.size(); ++i) {
      const size_t nNext = 1 + (i + 1 == cSpace.size() ? cWord.size() : 0);
      if ((lText && nCol + nNext > kFoldAt) || nCol + nNext > kMaxLine) {
        r += kCrLf;
        nCol = 0;
        lText = false;
      }
      r += cSpace[i];
      ++nCol;
    }
    r += cWord;
    nCol += cWord.size();
    if (!cWord.empty()) lText = true;
  }

  std::string done() const { return r + kCrLf; }

 private:
  std::string r;
  size_t nCol;
  bool lText = false;  // the current line holds more than white space
};

// Subject and other unstructured header text. Words go as they are; a run of words that cannot
// (needsEncoding, or longer than a line may be) becomes encoded words together with the blanks
// inside the run, since blanks between two encoded words are dropped when decoding (RFC 2047 6.2).
std::string unstructuredField(std::string_view cName, std::string_view cText) {
  const std::string c = headerText(cText);
  const size_t nLongest = kMaxLine - cName.size() - 2;
  struct Word {
    std::string_view cSpace, cWord;
    bool lEncode;
  };
  std::vector<Word> aWords;
  for (size_t nPos = 0; nPos < c.size();) {
    const size_t nWord = std::min(c.find_first_not_of(" \t", nPos), c.size());
    const size_t nEnd = std::min(c.find_first_of(" \t", nWord), c.size());
    const std::string_view cWord = std::string_view(c).substr(nWord, nEnd - nWord);
    aWords.push_back({std::string_view(c).substr(nPos, nWord - nPos), cWord,
                      !cWord.empty() && (needsEncoding(cWord) || cWord.size() > nLongest)});
    nPos = nEnd;
  }
  THeaderLine oLine(cName);
  for (size_t i = 0; i < aWords.size(); ++i) {
    if (!aWords[i].lEncode) {
      oLine.add(aWords[i].cSpace, aWords[i].cWord);
      continue;
    }
    std::string cRun(aWords[i].cWord);
    const std::string_view cSpace = aWords[i].cSpace;
    while (i + 1 < aWords.size() && aWords[i + 1].lEncode) {
      ++i;
      cRun += aWords[i].cSpace;
      cRun += aWords[i].cWord;
    }
    const std::vector<std::string> aEncoded = encodedWords(cRun);
    for (size_t k = 0; k < aEncoded.size(); ++k) oLine.add(k ? " " : cSpace, aEncoded[k]);
  }
  return oLine.done();
}

// One address text for From, To or CC, as the words it is folded between. An ASCII entry whose
// display name needs no quoting stays as written; a display name that needsEncoding, or is too long
// for a line, becomes encoded words (RFC 2047 5(3)); one holding specials (RFC 5322 3.2.3) becomes a
// quoted string (RFC 5322 3.2.4): unquoted, "(...)" is a comment readers drop, "," or ">" cut the
// address list, and "." is obsolete phrase syntax (RFC 5322 4.1).
std::vector<std::string> addressWords(std::string_view cText) {
  // "To: " and one blank leave this much of a line for one word.
  constexpr size_t nLongest = kMaxLine - 8;
  const std::string cEntry = text::trim(headerText(cText));
  const size_t nLt = cEntry.find('<');
  if (nLt == std::string::npos || nLt == 0) return {cEntry};
  std::string cName = text::trim(std::string_view(cEntry).substr(0, nLt));
  const std::string cRest = cEntry.substr(nLt);
  if (cName.empty()) return {cEntry};
  const bool lQuoted = cName.size() >= 2 && cName.front() == '"' && cName.back() == '"';
  std::string cPlain = cName;  // the name as the reader is to see it
  if (lQuoted) {
    cPlain.clear();
    for (size_t i = 1; i + 1 < cName.size(); ++i) {
      if (cName[i] == '\\' && i + 2 < cName.size()) ++i;
      cPlain += cName[i];
    }
  }
  std::string cQuoted = "\"";
  for (char ch : cPlain) {
    if (ch == '"' || ch == '\\') cQuoted += '\\';
    cQuoted += ch;
  }
  cQuoted += '"';
  std::vector<std::string> aWords;
  if (needsEncoding(cPlain) || cQuoted.size() > nLongest) {
    // An encoded word inside quotes is not decoded: the words go unquoted.
    aWords = encodedWords(cPlain);
  } else if (lQuoted) {
    aWords = {cName};
  } else if (cName.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
    aWords = {cQuoted};
  } else {
    for (size_t nPos = 0; nPos < cName.size();) {
      const size_t nWord = cName.find_first_not_of(" \t", nPos);
      if (nWord == std::string::npos) break;
      const size_t nEnd = std::min(cName.find_first_of(" \t", nWord), cName.size());
      aWords.push_back(cName.substr(nWord, nEnd - nWord));
      nPos = nEnd;
    }
  }
  aWords.push_back(cRest);
  return aWords;
}

// An address header: the entries trimmed and joined by ", ". An entry that fits on a line is moved
// whole to the next line when it does not fit on this one; a longer one is folded between its words.
std::string addressField(std::string_view cName, const std::vector<std::string>& aList) {
  THeaderLine oLine(cName);
  for (size_t i = 0; i < aList.size(); ++i) {
    std::vector<std::string> aWords = addressWords(aList[i]);
    if (i + 1 < aList.size()) aWords.back() += ",";
    std::string cWhole;
    for (const std::string& cWord : aWords) cWhole += (cWhole.empty() ? "" : " ") + cWord;
    const std::string_view cSpace = i ? " " : "";
    if (cWhole.size() + 1 <= kFoldAt) {
      oLine.add(cSpace, cWhole);
    } else {
      for (size_t k = 0; k < aWords.size(); ++k) oLine.add(k ? " " : cSpace, aWords[k]);
    }
  }
  return oLine.done();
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
// at most nSection characters (the first with the charset), each cut between characters, since a
// reader may decode each section on its own.
std::vector<std::string> extendedSections(std::string_view cText, size_t nSection) {
  static const char* kHex = "0123456789ABCDEF";
  const std::string c = utf8Text(cText);
  std::vector<std::string> aSections{"utf-8''"};
  for (size_t i = 0; i < c.size();) {
    const size_t nLen = std::max<size_t>(1, utf8Sequence(c, i));
    std::string cChar;
    for (size_t k = i; k < i + nLen; ++k) {
      const unsigned char ch = static_cast<unsigned char>(c[k]);
      const bool lPlain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                          std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
      if (lPlain) {
        cChar += static_cast<char>(ch);
      } else {
        cChar += '%';
        cChar += kHex[ch >> 4];
        cChar += kHex[ch & 15];
      }
    }
    if (aSections.back().size() + cChar.size() > nSection) aSections.emplace_back();
    aSections.back() += cChar;
    i += nLen;
  }
  return aSections;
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
  bool lLineStart = true;
  for (size_t i = 0; i < c.size(); ++i) {
    if (lLineStart && c[i] == '.') r += '.';
    r += c[i];
    lLineStart = c[i] == '\n' && i > 0 && c[i - 1] == '\r';
  }
  return r;
}

// Quoted-printable (RFC 2045 6.7) of text whose line breaks are CR LF: encoded lines of at most
// 76 characters, soft breaks "=" CR LF, blanks before a line break encoded.
std::string quotedPrintable(std::string_view c) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r;
  size_t nCol = 0;
  auto put = [&](std::string_view cTok) {
    if (nCol + cTok.size() > 75) {
      r += "=\r\n";
      nCol = 0;
    }
    r += cTok;
    nCol += cTok.size();
  };
  for (size_t i = 0; i < c.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(c[i]);
    if (ch == '\r' && i + 1 < c.size() && c[i + 1] == '\n') {
      r += kCrLf;
      nCol = 0;
      ++i;
      continue;
    }
    const bool lLineEnd = i + 1 == c.size() || c[i + 1] == '\r';
    const bool lLiteral = (ch >= 33 && ch <= 126 && ch != '=') || ((ch == ' ' || ch == '\t') && !lLineEnd);
    if (lLiteral) {
      put(std::string_view(reinterpret_cast<const char*>(&c[i]), 1));
    } else {
      const char aTok[3] = {'=', kHex[ch >> 4], kHex[ch & 15]};
      put(std::string_view(aTok, 3));
    }
  }
  return r;
}

// The extension of a path: the text after the last "." of the file name; empty when none.
std::string extensionOf(const std::string& cPath) {
  const std::string cName = sys::QVRFILENAME(cPath);
  const size_t nDot = cName.rfind('.');
  if (nDot == std::string::npos) return {};
  return cName.substr(nDot + 1);
}

std::string messageId(const QDateTime& dNow, const std::string& cClient) {
  // The date and time alone repeat when two messages go out in the same second: a per-process
  // counter and a random part make the id unique (RFC 5322 3.6.4).
  const QDate dDate = dNow.date();
  const QTime dTime = dNow.time();
  char aStamp[32];
  std::snprintf(aStamp, sizeof aStamp, "%04d%02d%02d%02d%02d%02d", dDate.year(), dDate.month(), dDate.day(),
                dTime.hour(), dTime.minute(), dTime.second());
  char aUnique[40];
  std::snprintf(aUnique, sizeof aUnique, ".%u.%08x", ++nMessageCounter, QRandomGenerator::global()->generate());
  return std::string("Message-Id: <") + aStamp + aUnique + "@" + text::lower(headerText(cClient)) + ">" + kCrLf;
}

// An id kept by the caller for every attempt of one mail: "<left@right>" of printable ASCII only,
// so that it can never break the header block.
bool givenIdUsable(const std::string& c) {
  if (c.size() < 5 || c.size() > 250 || c.front() != '<' || c.back() != '>' || c.find('@') == std::string::npos)
    return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return ch > ' ' && ch < 127; });
}

}  // namespace

std::string DOCTYPE(const std::string& cExt) {
  struct Row {
    std::array<const char*, 32> aNames;
    bool lExact;
    const char* cType;
  };
  // Looked up in order; a listed name matches an extension it begins with, except in exact rows.
  static const Row aRows[] = {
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
  const std::string cUp = text::upper(cExt);
  for (const Row& oRow : aRows) {
    for (const char* cName : oRow.aNames) {
      if (!cName) break;
      if (oRow.lExact ? cUp == cName : text::startsWith(cName, cUp)) return oRow.cType;
    }
  }
  return "application/octet-stream; ";
}

std::string DTTOEDT(const QDateTime& dDate, int nGmtMinutes) {
  static const char* aDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* aMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const QDate d = dDate.date();
  const QTime t = dDate.time();
  char aDate[64];
  std::snprintf(aDate, sizeof aDate, "%s, %d %s %04d %02d:%02d:%02d", aDays[(d.dayOfWeek() + 6) % 7], d.day(),
                aMonths[(d.month() + 11) % 12], d.year(), t.hour(), t.minute(), t.second());
  std::string r = aDate;
  if (nGmtMinutes == 0) return r + " -0000";
  // Hours and minutes (RFC 5322 3.3): India's +0530 is not +0600.
  const int nAbs = nGmtMinutes < 0 ? -nGmtMinutes : nGmtMinutes;
  r += nGmtMinutes > 0 ? " +" : " -";
  return r + text::twoDigits(nAbs / 60 % 100) + text::twoDigits(nAbs % 60);
}

struct TMimeWriter::Impl {
  enum class Stage { Head, NextFile, FileData, End, Done, Failed };

  MimeInput oIn;
  Stage eStage = Stage::Head;
  std::string cHead;  // header block and text part, handed out in slices
  bool lHeadMade = false;
  size_t nHeadPos = 0;
  size_t nFile = 0;   // index of the attachment being written or next to look at
  int nFd = -1;       // the open attachment; file names are bytes, so no QFile
  QByteArray oBlock;  // the next block of the open attachment, read ahead to see its end
  std::string cError;
  Piece ePiece = Piece::Head;  // kind of the piece last handed out
  std::string cPieceFile;      // its attachment
  std::string cBoundary = newBoundary();

  // The text part: its header lines, the empty line and the transparent body.
  std::string textPart() const {
    const std::string cLines = crlfLines(utf8Text(oIn.cMsg));
    // A line over the limit goes quoted-printable, whose soft breaks keep lines short (RFC 2045 6.7).
    const bool lLong = hasLongLine(cLines);
    std::string r, cBody;
    if (!hasHighBytes(cLines)) {
      r += std::string("Content-Type: text/plain; charset=iso-8859-1") + kCrLf;
      if (!lLong) {
        r += std::string("Content-Transfer-Encoding: 7bit") + kCrLf;
        cBody = cLines;
      } else {
        r += std::string("Content-Transfer-Encoding: quoted-printable") + kCrLf;
        cBody = quotedPrintable(cLines);
      }
    } else {
      // UTF-8 text: raw only to a server that takes 8bit data (RFC 6152), else quoted-printable.
      r += std::string("Content-Type: text/plain; charset=utf-8") + kCrLf;
      if (oIn.l8BitMime && !lLong) {
        r += std::string("Content-Transfer-Encoding: 8bit") + kCrLf;
        cBody = cLines;
      } else {
        r += std::string("Content-Transfer-Encoding: quoted-printable") + kCrLf;
        cBody = quotedPrintable(cLines);
      }
    }
    return r + kCrLf + (oIn.lDotStuff ? dotStuffed(cBody) : cBody) + kCrLf;
  }

  std::string headBlock() {
    const MimeInput& o = oIn;
    const QDateTime dNow = o.dNow.isValid() ? o.dNow : QDateTime::currentDateTime();
    const std::string cText = o.cMsg.empty() ? std::string() : textPart();
    while (cText.find(cBoundary) != std::string::npos) cBoundary = newBoundary();
    std::string r = o.cFrom.empty() ? std::string() : addressField("From", {o.cFrom});
    if (!o.aTo.empty()) r += addressField("To", o.aTo);
    if (!o.aCC.empty()) r += addressField("CC", o.aCC);
    r += unstructuredField("Subject", o.cSubject);
    r += givenIdUsable(o.cMessageId) ? "Message-Id: " + o.cMessageId + kCrLf : messageId(dNow, o.cClient);
    r += "Date: " + DTTOEDT(dNow, o.nGmtMinutes) + kCrLf;
    r += std::string("MIME-Version: 1.0") + kCrLf;
    r += std::string("X-MSMail-Priority: Normal") + kCrLf;
    r += unstructuredField("X-MimeOLE", "Produced By " + o.cMailer);
    r += std::string("X-Priority: 3") + kCrLf;
    r += unstructuredField("X-Mailer", o.cMailer);
    if (!o.aFiles.empty()) {
      r += "Content-Type: multipart/mixed; boundary=\"" + cBoundary + "\"" + kCrLf + kCrLf;
      r += std::string("This is a multi-part message in MIME format.") + kCrLf + kCrLf;
      r += "--" + cBoundary + kCrLf;
    }
    return r + cText;
  }

  ~Impl() { closeFile(); }

  // Once: Size and Next must see the same block (its date, boundary and message id).
  void makeHead() {
    if (lHeadMade) return;
    lHeadMade = true;
    cHead = headBlock();
  }

  // The closing lines of the End stage.
  std::string closing() const {
    std::string r = kCrLf;
    if (!oIn.aFiles.empty()) r += "--" + cBoundary + "--" + kCrLf + kCrLf;
    return r;
  }

  uint64_t size() {
    makeHead();
    uint64_t n = cHead.size() - nHeadPos;
    // Only body lines can begin with a dot (header lines never do, continuation lines begin with a
    // blank, Base64 has no dot); each such line had its dot doubled.
    if (oIn.lDotStuff)
      for (size_t nAt = cHead.find("\r\n."); nAt != std::string::npos; nAt = cHead.find("\r\n.", nAt + 3)) --n;
    for (size_t i = nFile; i < oIn.aFiles.size(); ++i) {
      struct stat oStat {};
      // As Next opens them: no link followed; a file gone is left out, one that is no regular
      // file fails the message there.
      if (::lstat(oIn.aFiles[i].c_str(), &oStat) != 0 || !S_ISREG(oStat.st_mode)) continue;
      const uint64_t nBytes = static_cast<uint64_t>(oStat.st_size);
      const uint64_t nLine = static_cast<uint64_t>(kLineBytes);
      // 4 characters for every 3 bytes begun, CR LF after every 57 bytes begun (RFC 2045 6.8).
      n += partHeader(oIn.aFiles[i]).size() + 4 * ((nBytes + 2) / 3) + 2 * ((nBytes + nLine - 1) / nLine);
    }
    return n + closing().size();
  }

  void closeFile() {
    if (nFd >= 0) ::close(nFd);
    nFd = -1;
  }

  bool fail(const std::string& cPath, const std::string& cWhy) {
    cError = "Attachment could not be read: " + cPath + " (" + cWhy + ")";
    eStage = Stage::Failed;
    closeFile();
    return false;
  }

  // Reads up to one block; false on a read error.
  bool readBlock() {
    oBlock.resize(kBlockBytes);
    qint64 nGot = 0;
    while (nGot < kBlockBytes) {
      const ssize_t n = ::read(nFd, oBlock.data() + nGot, static_cast<size_t>(kBlockBytes - nGot));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      nGot += n;
    }
    oBlock.resize(nGot);
    return true;
  }

  std::string partHeader(const std::string& cPath) const {
    const std::string cName = headerText(sys::QVRFILENAME(cPath));
    const std::string cType = DOCTYPE(extensionOf(cPath));
    THeaderLine oType("Content-Type"), oDisposition("Content-Disposition");
    oType.add("", std::string_view(cType).substr(0, cType.size() - 1));  // "text/plain;"
    oDisposition.add("", "attachment;");
    const std::string cQuoted = quotedValue(cName);
    if (!needsEncoding(cName) && 1 + std::strlen("filename=") + cQuoted.size() <= kFoldAt) {
      oType.add(" ", "name=" + cQuoted);
      oDisposition.add(" ", "filename=" + cQuoted);
    } else {
      // The exact name as RFC 2231 gives it (filename*, in sections when long), and for readers that
      // know only name= encoded words there, as most mail programs write them. A name that looks
      // like an encoded word is encoded too, so that it arrives as it is and not decoded.
      const std::vector<std::string> aWords = encodedWords(cName);
      for (size_t k = 0; k < aWords.size(); ++k)
        oType.add(" ", (k ? "" : "name=\"") + aWords[k] + (k + 1 < aWords.size() ? "" : "\""));
      // " filename*=" plus the value within a line, else sections " filename*NN*=" of 60.
      std::vector<std::string> aSections = extendedSections(cName, kFoldAt - 11);
      if (aSections.size() > 1) aSections = extendedSections(cName, 60);
      for (size_t k = 0; k < aSections.size(); ++k) {
        const std::string cAttr = aSections.size() == 1 ? "filename*=" : "filename*" + std::to_string(k) + "*=";
        oDisposition.add(" ", cAttr + aSections[k] + (k + 1 < aSections.size() ? ";" : ""));
      }
    }
    return std::string(kCrLf) + "--" + cBoundary + kCrLf + oType.done() + "Content-Transfer-Encoding: base64" + kCrLf +
           oDisposition.done() + kCrLf;
  }

  // Base64 lines of 76 characters (RFC 2045 6.8); a block is whole lines except at the file's end.
  // Encoded straight into cOut, which is sized once: no intermediate copy of the block.
  static void appendBase64Lines(const QByteArray& oData, std::string& cOut) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = reinterpret_cast<const unsigned char*>(oData.constData());
    const size_t nLen = static_cast<size_t>(oData.size());
    const size_t nLines = (nLen + kLineBytes - 1) / kLineBytes;
    const size_t nStart = cOut.size();
    cOut.resize(nStart + 4 * ((nLen + 2) / 3) + 2 * nLines);
    char* q = cOut.data() + nStart;
    for (size_t nAt = 0; nAt < nLen; nAt += kLineBytes) {
      const size_t nEnd = std::min(nLen, nAt + static_cast<size_t>(kLineBytes));
      size_t i = nAt;
      for (; i + 3 <= nEnd; i += 3) {
        const uint32_t n = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
        *q++ = kAlphabet[n >> 18];
        *q++ = kAlphabet[(n >> 12) & 63];
        *q++ = kAlphabet[(n >> 6) & 63];
        *q++ = kAlphabet[n & 63];
      }
      if (i < nEnd) {  // one or two bytes left: the file's end, padded
        const uint32_t n = (uint32_t{p[i]} << 16) | (i + 1 < nEnd ? uint32_t{p[i + 1]} << 8 : 0);
        *q++ = kAlphabet[n >> 18];
        *q++ = kAlphabet[(n >> 12) & 63];
        *q++ = i + 1 < nEnd ? kAlphabet[(n >> 6) & 63] : '=';
        *q++ = '=';
      }
      *q++ = '\r';
      *q++ = '\n';
    }
  }

  bool next(std::string& cChunk) {
    cChunk.clear();
    for (;;) {
      switch (eStage) {
        case Stage::Head: {
          makeHead();
          const size_t n = std::min(kPieceMax, cHead.size() - nHeadPos);
          cChunk.assign(cHead, nHeadPos, n);
          nHeadPos += n;
          ePiece = Piece::Head;
          if (nHeadPos >= cHead.size()) {
            std::string().swap(cHead);
            eStage = Stage::NextFile;
          }
          return true;
        }
        case Stage::NextFile: {
          if (nFile >= oIn.aFiles.size()) {
            eStage = Stage::End;
            break;
          }
          const std::string& cPath = oIn.aFiles[nFile];
          // No link is followed and a FIFO or device does not block the open; from here on only this
          // descriptor is read, so what goes out is the file that was found even if the name is
          // swapped later.
          nFd = ::open(cPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
          if (nFd < 0) {
            const int nErr = errno;
            if (nErr == ENOENT) {
              ++nFile;  // a file gone since the job was made is left out, as it always was
              break;
            }
            return fail(cPath, nErr == ELOOP ? "is a link" : std::strerror(nErr));
          }
          struct stat oStat {};
          if (::fstat(nFd, &oStat) != 0) return fail(cPath, std::strerror(errno));
          if (!S_ISREG(oStat.st_mode)) return fail(cPath, "is not a regular file");
          if (nFile < oIn.aFileIds.size() && !oIn.aFileIds[nFile].empty() &&
              file::identityOf(oStat) != oIn.aFileIds[nFile])
            return fail(cPath, "was replaced since it was found");
          // A regular file never blocks; clear the flag all the same.
          const int nFlags = ::fcntl(nFd, F_GETFL);
          if (nFlags >= 0) ::fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK);
          // Read before the part header goes out, so that an unreadable file fails the message
          // rather than producing an empty part.
          if (!readBlock()) return fail(cPath, std::strerror(errno));
          cChunk = partHeader(cPath);
          ePiece = Piece::PartHeader;
          cPieceFile = cPath;
          if (oBlock.isEmpty()) {
            closeFile();
            ++nFile;
          } else {
            eStage = Stage::FileData;
          }
          return true;
        }
        case Stage::FileData: {
          const std::string& cPath = oIn.aFiles[nFile];
          appendBase64Lines(oBlock, cChunk);
          ePiece = Piece::PartData;
          if (!readBlock()) {
            cChunk.clear();
            return fail(cPath, std::strerror(errno));
          }
          if (oBlock.isEmpty()) {
            closeFile();
            ++nFile;
            eStage = Stage::NextFile;
          }
          return true;
        }
        case Stage::End:
          // The session's CR LF "." CR LF follows: after the body two empty lines, after the final
          // delimiter one more.
          cChunk = closing();
          ePiece = Piece::End;
          cPieceFile.clear();
          eStage = Stage::Done;
          return true;
        case Stage::Done:
        case Stage::Failed:
          return false;
      }
    }
  }
};

TMimeWriter::TMimeWriter(MimeInput oInput) : d(std::make_unique<Impl>()) {
  d->oIn = std::move(oInput);
}

TMimeWriter::~TMimeWriter() = default;

bool TMimeWriter::Next(std::string& cChunk) {
  return d->next(cChunk);
}

bool TMimeWriter::Failed() const {
  return d->eStage == Impl::Stage::Failed;
}

const std::string& TMimeWriter::Error() const {
  return d->cError;
}

uint64_t TMimeWriter::Size() {
  return d->size();
}

TMimeWriter::Piece TMimeWriter::LastPiece() const {
  return d->ePiece;
}

const std::string& TMimeWriter::PieceFile() const {
  return d->cPieceFile;
}

}  // namespace pw::mail

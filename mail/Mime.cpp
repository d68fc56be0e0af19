// MIME composition of one message for the built-in SMTP client.
// RFC 5322 (message format), RFC 2045/2046 (MIME, Base64, quoted-printable, multipart/mixed),
// RFC 2047 (encoded words), RFC 2231 (parameter values), RFC 6152 (8BITMIME),
// RFC 5321 4.5.2 (transparency) and 2.3.8 (CR and LF only as CR LF).

#include "mail/Mime.h"

#include "diag/Sys.h"
#include "diag/Text.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace pw::mail {

namespace {

constexpr const char* kCrLf = "\r\n";
// The same boundary in every message; the Base64 alphabet and our fixed texts never contain it.
constexpr const char* kBoundary = "------------050000060800070301070609";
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

std::atomic<unsigned> nMessageCounter{0};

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

// RFC 2047 encoded words in UTF-8 and B encoding, each word cut at a character boundary.
std::vector<std::string> encodedWords(std::string_view c) {
  std::vector<std::string> aWords;
  size_t nPos = 0;
  while (nPos < c.size()) {
    size_t nLen = std::min(kWordBytes, c.size() - nPos);
    // Never split a multi-byte character (RFC 2047 5): back off over continuation bytes.
    while (nLen > 1 && nPos + nLen < c.size() && (static_cast<unsigned char>(c[nPos + nLen]) & 0xC0) == 0x80) --nLen;
    aWords.push_back("=?utf-8?B?" + text::base64(c.substr(nPos, nLen)) + "?=");
    nPos += nLen;
  }
  return aWords;
}

std::string joinWords(const std::vector<std::string>& aWords, std::string_view cSep) {
  std::string r;
  for (size_t i = 0; i < aWords.size(); ++i) {
    if (i) r += cSep;
    r += aWords[i];
  }
  return r;
}

// Subject and other unstructured header text: as it is when ASCII, else folded encoded words.
std::string unstructured(std::string_view c) {
  const std::string cSafe = headerText(c);
  if (!hasHighBytes(cSafe)) return cSafe;
  return joinWords(encodedWords(cSafe), "\r\n ");
}

// One address text for From, To or CC. An ASCII entry whose display name needs no quoting stays as
// written; a display name with bytes above 127 becomes encoded words (RFC 2047 5(3)), one holding
// specials (RFC 5322 3.2.3) becomes a quoted string (RFC 5322 3.2.4): unquoted, "(...)" is a comment
// readers drop, "," or ">" cut the address list, and "." is obsolete phrase syntax (RFC 5322 4.1).
std::string addressEntry(std::string_view cText) {
  const std::string cEntry = text::trim(headerText(cText));
  const size_t nLt = cEntry.find('<');
  if (nLt == std::string::npos || nLt == 0) return cEntry;
  std::string cName = text::trim(std::string_view(cEntry).substr(0, nLt));
  const std::string cRest = cEntry.substr(nLt);
  if (cName.empty()) return cEntry;
  const bool lQuoted = cName.size() >= 2 && cName.front() == '"' && cName.back() == '"';
  if (hasHighBytes(cName)) {
    if (lQuoted) {  // an encoded word inside quotes is not decoded: unquote first
      std::string cPlain;
      for (size_t i = 1; i + 1 < cName.size(); ++i) {
        if (cName[i] == '\\' && i + 2 < cName.size()) ++i;
        cPlain += cName[i];
      }
      cName = cPlain;
    }
    return joinWords(encodedWords(cName), " ") + " " + cRest;
  }
  if (lQuoted || cName.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return cEntry;
  std::string cQuoted = "\"";
  for (char ch : cName) {
    if (ch == '"' || ch == '\\') cQuoted += '\\';
    cQuoted += ch;
  }
  return cQuoted + "\" " + cRest;
}

std::string ATOSTR(const std::vector<std::string>& aList, std::string_view cLabel) {
  if (aList.empty()) return {};
  std::string r(cLabel);
  size_t nLine = r.size();
  for (size_t i = 0; i < aList.size(); ++i) {
    const std::string cEntry = addressEntry(aList[i]);
    if (i && nLine + 2 + cEntry.size() > kMaxLine) {
      // A long list is folded after a comma (RFC 5322 3.2.2) rather than overrun the line limit.
      r += ",\r\n ";
      nLine = 1;
    } else if (i) {
      r += ", ";
      nLine += 2;
    }
    r += cEntry;
    nLine += cEntry.size();
  }
  return r + kCrLf;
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

// RFC 2231 4: charset, empty language, then the bytes outside attribute-char as %XX.
std::string extendedValue(std::string_view c) {
  static const char* kHex = "0123456789ABCDEF";
  std::string r = "utf-8''";
  for (unsigned char ch : c) {
    const bool lPlain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
    if (lPlain) {
      r += static_cast<char>(ch);
    } else {
      r += '%';
      r += kHex[ch >> 4];
      r += kHex[ch & 15];
    }
  }
  return r;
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
  size_t nHeadPos = 0;
  size_t nFile = 0;   // index of the attachment being written or next to look at
  int nFd = -1;       // the open attachment; file names are bytes, so no QFile
  QByteArray oBlock;  // the next block of the open attachment, read ahead to see its end
  std::string cError;
  Piece ePiece = Piece::Head;  // kind of the piece last handed out
  std::string cPieceFile;      // its attachment

  std::string headBlock() const {
    const MimeInput& o = oIn;
    const QDateTime dNow = o.dNow.isValid() ? o.dNow : QDateTime::currentDateTime();
    std::string r = "From: " + addressEntry(o.cFrom) + kCrLf;
    r += ATOSTR(o.aTo, "To: ");
    r += ATOSTR(o.aCC, "CC: ");
    r += "Subject: " + unstructured(o.cSubject) + kCrLf;
    r += givenIdUsable(o.cMessageId) ? "Message-Id: " + o.cMessageId + kCrLf : messageId(dNow, o.cClient);
    r += "Date: " + DTTOEDT(dNow, o.nGmtMinutes) + kCrLf;
    r += std::string("MIME-Version: 1.0") + kCrLf;
    r += std::string("X-MSMail-Priority: Normal") + kCrLf;
    r += "X-MimeOLE: Produced By " + headerText(o.cMailer) + kCrLf;
    r += std::string("X-Priority: 3") + kCrLf;
    r += "X-Mailer: " + headerText(o.cMailer) + kCrLf;
    if (!o.aFiles.empty()) {
      r += std::string("Content-Type: multipart/mixed; boundary=\"") + kBoundary + "\"" + kCrLf + kCrLf;
      r += std::string("This is a multi-part message in MIME format.") + kCrLf + kCrLf;
      r += std::string("--") + kBoundary + kCrLf;
    }
    if (!o.cMsg.empty()) {
      const std::string cLines = crlfLines(o.cMsg);
      // A line over the limit goes quoted-printable, whose soft breaks keep lines short (RFC 2045 6.7).
      const bool lLong = hasLongLine(cLines);
      std::string cBody;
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
        if (o.l8BitMime && !lLong) {
          r += std::string("Content-Transfer-Encoding: 8bit") + kCrLf;
          cBody = cLines;
        } else {
          r += std::string("Content-Transfer-Encoding: quoted-printable") + kCrLf;
          cBody = quotedPrintable(cLines);
        }
      }
      r += kCrLf + dotStuffed(cBody) + kCrLf;
    }
    return r;
  }

  ~Impl() { closeFile(); }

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
    std::string r = std::string(kCrLf) + "--" + kBoundary + kCrLf;
    if (!hasHighBytes(cName)) {
      r += "Content-Type: " + DOCTYPE(extensionOf(cPath)) + "name=" + quotedValue(cName) + kCrLf;
      r += std::string("Content-Transfer-Encoding: base64") + kCrLf;
      r += "Content-Disposition: attachment; filename=" + quotedValue(cName) + kCrLf;
    } else {
      // RFC 2231 for the disposition; encoded words in name= for readers that know no other way.
      r += "Content-Type: " + DOCTYPE(extensionOf(cPath)) + "name=\"" + joinWords(encodedWords(cName), " ") + "\"" +
           kCrLf;
      r += std::string("Content-Transfer-Encoding: base64") + kCrLf;
      r += "Content-Disposition: attachment; filename*=" + extendedValue(cName) + kCrLf;
    }
    return r + kCrLf;
  }

  // Base64 lines of 76 characters (RFC 2045 6.8); a block is whole lines except at the file's end.
  static void appendBase64Lines(const QByteArray& oData, std::string& cOut) {
    const QByteArray o64 = oData.toBase64(QByteArray::Base64Encoding);
    cOut.reserve(static_cast<size_t>(o64.size() + o64.size() / 38 + 2));
    for (qsizetype i = 0; i < o64.size(); i += 76) {
      cOut.append(o64.constData() + i, static_cast<size_t>(std::min<qsizetype>(76, o64.size() - i)));
      cOut += kCrLf;
    }
  }

  bool next(std::string& cChunk) {
    cChunk.clear();
    for (;;) {
      switch (eStage) {
        case Stage::Head: {
          if (nHeadPos == 0) cHead = headBlock();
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
          std::error_code oErr;
          const auto oStatus = std::filesystem::status(cPath, oErr);
          if (oStatus.type() == std::filesystem::file_type::not_found) {
            ++nFile;  // a file gone since the job was made is left out, as it always was
            break;
          }
          if (oErr) return fail(cPath, oErr.message());
          if (oStatus.type() != std::filesystem::file_type::regular) {
            ++nFile;  // not a file at all
            break;
          }
          nFd = ::open(cPath.c_str(), O_RDONLY | O_CLOEXEC);
          if (nFd < 0) return fail(cPath, std::strerror(errno));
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
          cChunk = kCrLf;
          ePiece = Piece::End;
          cPieceFile.clear();
          if (!oIn.aFiles.empty()) cChunk += std::string("--") + kBoundary + "--" + kCrLf + kCrLf;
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

TMimeWriter::Piece TMimeWriter::LastPiece() const {
  return d->ePiece;
}

const std::string& TMimeWriter::PieceFile() const {
  return d->cPieceFile;
}

}  // namespace pw::mail

#include "base/File.h"
#include "base/Text.h"
#include "base/Version.h"
#include "mail/Mime.h"

#include "tests/support/Support.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace pw::mail;

namespace {

// The boundary stands for itself in expected texts: "--B" is a delimiter line.
const std::string kB = "B";
const std::regex kBoundaryParam("boundary=\"(-{12}[A-Za-z0-9_-]{24})\"");
const std::string kMailer = std::string("Postwarden ") + pw::app::kVersion;
const std::regex kIdLine("Message-Id: <(\\d{14})\\.\\d+\\.[0-9a-f]{8}@([^>]*)>\r\n");

struct Composed {
  std::string cText;
  std::vector<size_t> aPieces;
  bool lFailed = false;
  std::string cError;
};

std::string boundaryOf(const std::string& cText) {
  std::smatch m;
  return std::regex_search(cText, m, kBoundaryParam) ? m[1].str() : std::string();
}

// The message with its random boundary replaced by kB.
Composed compose(const MimeInput& oIn) {
  Composed r;
  TMimeWriter oWriter(oIn);
  std::string cChunk;
  while (oWriter.Next(cChunk)) {
    r.cText += cChunk;
    r.aPieces.push_back(cChunk.size());
  }
  r.lFailed = oWriter.Failed();
  r.cError = oWriter.Error();
  const std::string cBoundary = boundaryOf(r.cText);
  if (!cBoundary.empty()) r.cText = pw::text::replaceAll(r.cText, cBoundary, kB);
  return r;
}

MimeInput baseInput() {
  MimeInput o;
  o.cFrom = "Postwarden Robot <robot@example.com>";
  o.aTo = {"Anna Bianchi <anna@example.com>"};
  o.cSubject = "Scan";
  o.cClient = "PC-Office";
  o.cMailer = kMailer;
  o.dNow = QDateTime(QDate(2014, 3, 5), QTime(9, 7, 3));
  o.nGmtMinutes = 60;
  return o;
}

// The message with its one Message-Id line (whose unique part varies) replaced by "<ID>".
std::string withFixedId(const std::string& cText, const std::string& cStamp, const std::string& cHost) {
  std::smatch m;
  if (!std::regex_search(cText, m, kIdLine)) return cText;
  EXPECT_EQ(m[1].str(), cStamp);
  EXPECT_EQ(m[2].str(), cHost);
  return m.prefix().str() + "Message-Id: <ID>\r\n" + m.suffix().str();
}

std::string between(const std::string& c, const std::string& cFrom, const std::string& cTo) {
  const size_t a = c.find(cFrom);
  if (a == std::string::npos) return "<missing " + cFrom + ">";
  const size_t b = c.find(cTo, a + cFrom.size());
  if (b == std::string::npos) return "<missing " + cTo + ">";
  return c.substr(a + cFrom.size(), b - a - cFrom.size());
}

}  // namespace

TEST(Mime, AsciiMessageWithOneAttachmentIsExact) {
  pw::test::TTempDir oDir;
  const std::string cFile = oDir.write("report.txt", "hello world\n");
  MimeInput o = baseInput();
  o.aTo = {"Anna Bianchi <anna@example.com>", " bob@example.com "};
  o.aCC = {"Carla <carla@example.com>"};
  o.aBCC = {"Hidden <hidden@example.com>"};
  o.cSubject = "Scan report.txt";
  o.cMsg = "Hello,\r\n.\r\nsee the file.";
  o.aFiles = {cFile};

  const Composed r = compose(o);
  ASSERT_FALSE(r.lFailed);
  const std::string cExpected =
      "From: Postwarden Robot <robot@example.com>\r\n"
      "To: Anna Bianchi <anna@example.com>, bob@example.com\r\n"
      "CC: Carla <carla@example.com>\r\n"
      "Subject: Scan report.txt\r\n"
      "Message-Id: <ID>\r\n"
      "Date: Wed, 5 Mar 2014 09:07:03 +0100\r\n"
      "MIME-Version: 1.0\r\n"
      "X-MSMail-Priority: Normal\r\n"
      "X-MimeOLE: Produced By " +
      kMailer +
      "\r\n"
      "X-Priority: 3\r\n"
      "X-Mailer: " +
      kMailer +
      "\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n"
      "\r\n"
      "This is a multi-part message in MIME format.\r\n"
      "\r\n"
      "--B\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "Hello,\r\n"
      "..\r\n"
      "see the file.\r\n"
      "\r\n"
      "--B\r\n"
      "Content-Type: text/plain; name=\"report.txt\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"report.txt\"\r\n"
      "\r\n"
      "aGVsbG8gd29ybGQK\r\n"
      "\r\n"
      "--B--\r\n"
      "\r\n"
      "\r\n"
      ".\r\n";
  // The session ends the data with CR LF "." CR LF.
  EXPECT_EQ(withFixedId(r.cText, "20140305090703", "pc-office") + "\r\n.\r\n", cExpected);
  EXPECT_EQ(r.cText.find("hidden"), std::string::npos);
}

TEST(Mime, MessageWithoutAttachmentsHasNoFrame) {
  MimeInput o = baseInput();
  o.cMsg = "Hi";
  o.nGmtMinutes = 0;
  const std::string cExpected =
      "From: Postwarden Robot <robot@example.com>\r\n"
      "To: Anna Bianchi <anna@example.com>\r\n"
      "Subject: Scan\r\n"
      "Message-Id: <ID>\r\n"
      "Date: Wed, 5 Mar 2014 09:07:03 -0000\r\n"
      "MIME-Version: 1.0\r\n"
      "X-MSMail-Priority: Normal\r\n"
      "X-MimeOLE: Produced By " +
      kMailer +
      "\r\n"
      "X-Priority: 3\r\n"
      "X-Mailer: " +
      kMailer +
      "\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "Hi\r\n"
      "\r\n"
      "\r\n"
      ".\r\n";
  EXPECT_EQ(withFixedId(compose(o).cText, "20140305090703", "pc-office") + "\r\n.\r\n", cExpected);
}

TEST(Mime, MissingFileIsLeftOutAndEmptyBodyGivesEmptyFirstPart) {
  pw::test::TTempDir oDir;
  MimeInput o = baseInput();
  o.aFiles = {oDir.path() + "gone.pdf", oDir.write("Report.PDF", "%PDF")};
  const Composed r = compose(o);
  ASSERT_FALSE(r.lFailed);
  EXPECT_NE(r.cText.find("MIME format.\r\n\r\n--" + kB + "\r\n\r\n--" + kB +
                         "\r\nContent-Type: application/pdf; name=\"Report.PDF\"\r\n"),
            std::string::npos)
      << r.cText;
  EXPECT_EQ(r.cText.find("gone.pdf"), std::string::npos);
}

TEST(Mime, DoctypeTable) {
  const std::vector<std::pair<std::string, std::string>> aCases = {
      {"PDF", "application/pdf; "},
      {"pdf", "application/pdf; "},
      {"PD", "application/octet-stream; "},  // exact rows take no prefix
      {"CS", "application/octet-stream; "},
      {"css", "text/css; "},
      {"tiff", "image/tiff; "},
      {"", "application/octet-stream; "},  // prefix of every name: row 1
      {"MP", "video/mpeg; "},
      {"P", "image/jpeg; "},  // PJP of the JPEG row comes before PPT
      {"PP", "application/x-mspowerpoint; "},
      {"MP2", "video/mpeg; "},  // also in the audio row; the earlier row wins
      {"MP3", "audio/mid; "},
      {"T", "application/x-zip-compressed; "},
      {"HT", "text/html; "},
      {"Jpeg", "image/jpeg; "},
      {"QT", "video/quicktime; "},
      {"DOCX", "application/octet-stream; "},  // longer than any listed name
      {"xlsx", "application/octet-stream; "},
      {"TXT", "text/plain; "},
      {"png", "image/png; "},
  };
  for (const auto& [cExt, cType] : aCases) EXPECT_EQ(DOCTYPE(cExt), cType) << cExt;
}

TEST(Mime, DttoedtWritesHoursAndMinutes) {
  const QDateTime d(QDate(2014, 3, 5), QTime(9, 7, 3));
  EXPECT_EQ(DTTOEDT(d, 60), "Wed, 5 Mar 2014 09:07:03 +0100");
  EXPECT_EQ(DTTOEDT(d, -300), "Wed, 5 Mar 2014 09:07:03 -0500");
  EXPECT_EQ(DTTOEDT(d, 330), "Wed, 5 Mar 2014 09:07:03 +0530");
  EXPECT_EQ(DTTOEDT(d, -210), "Wed, 5 Mar 2014 09:07:03 -0330");
  EXPECT_EQ(DTTOEDT(d, 0), "Wed, 5 Mar 2014 09:07:03 -0000");
  EXPECT_EQ(DTTOEDT(QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59)), 345), "Sun, 31 Dec 2023 23:59:59 +0545");
}

TEST(Mime, Base64LinesMatchTheWholeFile) {
  pw::test::TTempDir oDir;
  for (qsizetype nSize : {0, 1, 56, 57, 58, 1024 * 1024}) {
    SCOPED_TRACE(nSize);
    QByteArray oData(nSize, Qt::Uninitialized);
    QRandomGenerator oRand(static_cast<quint32>(nSize) + 7);
    for (char& ch : oData) ch = static_cast<char>(oRand.bounded(256));
    const std::string cFile = oDir.write("data.bin", oData.toStdString());
    MimeInput o = baseInput();
    o.aFiles = {cFile};
    const Composed r = compose(o);
    ASSERT_FALSE(r.lFailed);
    for (size_t n : r.aPieces) EXPECT_LE(n, 256u * 1024u);
    const std::string c64 = between(r.cText, "filename=\"data.bin\"\r\n\r\n", "\r\n--" + kB + "--\r\n");
    std::string cJoined;
    size_t nPos = 0;
    while (nPos < c64.size()) {
      const size_t nEnd = c64.find("\r\n", nPos);
      ASSERT_NE(nEnd, std::string::npos);
      const size_t nLen = nEnd - nPos;
      const bool lLast = nEnd + 2 == c64.size();
      if (lLast) {
        EXPECT_GT(nLen, 0u);
        EXPECT_LE(nLen, 76u);
      } else {
        ASSERT_EQ(nLen, 76u);
      }
      cJoined.append(c64, nPos, nLen);
      nPos = nEnd + 2;
    }
    EXPECT_EQ(cJoined, oData.toBase64().toStdString());
  }
}

TEST(Mime, MessagesInTheSameSecondGetDifferentIds) {
  const MimeInput o = baseInput();
  std::smatch m1, m2;
  const std::string c1 = compose(o).cText, c2 = compose(o).cText;
  ASSERT_TRUE(std::regex_search(c1, m1, kIdLine));
  ASSERT_TRUE(std::regex_search(c2, m2, kIdLine));
  EXPECT_EQ(m1[1].str(), "20140305090703");
  EXPECT_NE(m1.str(), m2.str());
}

TEST(Mime, NonAsciiTextIsEncoded) {
  pw::test::TTempDir oDir;
  MimeInput o = baseInput();
  o.cSubject = "Résumé";
  o.aTo = {"José Ñúñez <jose@example.com>", "\"Zoë\" <zoe@example.com>"};
  o.cMsg = "Caffè\r\n.ok";
  o.aFiles = {oDir.write("été 1.txt", "x")};

  std::string c = compose(o).cText;
  EXPECT_NE(c.find("\r\nSubject: =?utf-8?B?UsOpc3Vtw6k=?=\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\r\nTo: =?utf-8?B?Sm9zw6kgw5HDusOxZXo=?= <jose@example.com>,\r\n =?utf-8?B?Wm/Dqw==?= "
                   "<zoe@example.com>\r\n"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                   "\r\nCaff=C3=A8\r\n..ok\r\n"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("Content-Type: text/plain; name=\"=?utf-8?B?w6l0w6kgMS50eHQ=?=\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n"
                   "Content-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9%201.txt\r\n"),
            std::string::npos)
      << c;

  o.l8BitMime = true;
  c = compose(o).cText;
  EXPECT_NE(c.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
                   "\r\nCaffè\r\n..ok\r\n"),
            std::string::npos)
      << c;
}

TEST(Mime, LongNonAsciiSubjectSplitsAtCharacters) {
  MimeInput o = baseInput();
  std::string cSubject;
  for (int i = 0; i < 40; ++i) cSubject += "è€";  // 2 + 3 bytes each
  o.cSubject = cSubject;
  const std::string cField = between(compose(o).cText, "\r\nSubject: ", "\r\nMessage-Id: ");
  const std::regex kWord("=\\?utf-8\\?B\\?([A-Za-z0-9+/=]+)\\?=");
  std::string cDecoded;
  size_t nWords = 0;
  for (auto it = std::sregex_iterator(cField.begin(), cField.end(), kWord); it != std::sregex_iterator(); ++it) {
    EXPECT_LE(it->length(), 75);
    const QByteArray oPart = QByteArray::fromBase64(QByteArray::fromStdString((*it)[1].str()));
    EXPECT_TRUE(QString::fromUtf8(oPart).toUtf8() == oPart) << "word splits a character";
    cDecoded += oPart.toStdString();
    ++nWords;
  }
  EXPECT_GT(nWords, 1u);
  EXPECT_EQ(cDecoded, cSubject);
  // Nothing but the words, each on its own folded line.
  std::string cShape = "W";
  for (size_t i = 1; i < nWords; ++i) cShape += "\r\n W";
  EXPECT_EQ(std::regex_replace(cField, kWord, "W"), cShape);
}

TEST(Mime, HeaderInjectionAndBareLineBreaks) {
  pw::test::TTempDir oDir;
  MimeInput o = baseInput();
  o.cSubject = "Hi\r\nBcc: evil@example.com";
  o.aTo = {"Eve\nX-Evil: 1 <eve@example.com>", "Rossi, Mario <mario@example.com>"};
  o.cMsg = "a\n.\nb\rc\r\n.\r\n";
  o.aFiles = {oDir.write("a\nb \"c\".txt", "x")};
  const std::string c = compose(o).cText;
  EXPECT_NE(c.find("\r\nSubject: Hi  Bcc: evil@example.com\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\r\nTo: \"Eve X-Evil: 1\" <eve@example.com>, \"Rossi, Mario\" <mario@example.com>\r\n"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("name=\"a b \\\"c\\\".txt\"\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("filename=\"a b \\\"c\\\".txt\"\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\r\n\r\na\r\n..\r\nb\r\nc\r\n..\r\n\r\n\r\n--"), std::string::npos) << c;
  for (size_t n = c.find('\n'); n != std::string::npos; n = c.find('\n', n + 1)) ASSERT_EQ(c[n - 1], '\r') << n;
  EXPECT_EQ(c.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(c.find("\r\nX-Evil"), std::string::npos);
}

TEST(Mime, DisplayNamesWithSpecialsAreQuoted) {
  const std::vector<std::pair<std::string, std::string>> aCases = {
      {"Anna Bianchi <anna@example.com>", "Anna Bianchi <anna@example.com>"},
      {"Anna (Office) <anna@example.com>", "\"Anna (Office)\" <anna@example.com>"},  // else a comment
      {"Mario R. Rossi <mario@example.com>", "\"Mario R. Rossi\" <mario@example.com>"},
      {"a>b <b@example.com>", "\"a>b\" <b@example.com>"},
      {"Rossi; Mario <mario@example.com>", "\"Rossi; Mario\" <mario@example.com>"},
      {"\"Already, quoted\" <q@example.com>", "\"Already, quoted\" <q@example.com>"},
      {"plain@example.com", "plain@example.com"},
  };
  for (const auto& [cEntry, cWritten] : aCases) {
    MimeInput o = baseInput();
    o.aTo = {cEntry};
    EXPECT_EQ(between(compose(o).cText, "\r\nTo: ", "\r\n"), cWritten) << cEntry;
  }
}

TEST(Mime, NoLineOverTheLimit) {
  MimeInput o = baseInput();
  o.aTo.clear();
  for (int i = 0; i < 60; ++i)
    o.aTo.push_back("Recipient " + std::to_string(i) + " <r" + std::to_string(i) + "@example.com>");
  const std::string cLong(1500, 'x');
  for (const std::string& cMsg : {"short\r\n" + cLong + "\r\n.end", "caff\xc3\xa8 " + cLong}) {
    for (bool l8Bit : {false, true}) {
      SCOPED_TRACE(cMsg.substr(0, 8) + (l8Bit ? " 8bit" : ""));
      o.cMsg = cMsg;
      o.l8BitMime = l8Bit;
      const std::string c = compose(o).cText;
      for (size_t nPos = 0, nEnd; (nEnd = c.find("\r\n", nPos)) != std::string::npos; nPos = nEnd + 2)
        ASSERT_LE(nEnd - nPos, 998u) << c.substr(nPos, 40);
      EXPECT_NE(c.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
      // The list goes on after a folding comma, every recipient kept.
      const std::string cTo = between(c, "\r\nTo: ", "\r\nSubject: ");
      EXPECT_NE(cTo.find(">,\r\n Recipient "), std::string::npos);
      EXPECT_NE(cTo.find("Recipient 59 <r59@example.com>"), std::string::npos);
      // Soft breaks undone, the long line is back whole; a line starting with "." is still stuffed.
      std::string cBody = c.substr(c.find("\r\n\r\n") + 4);
      for (size_t n; (n = cBody.find("=\r\n")) != std::string::npos;) cBody.erase(n, 3);
      EXPECT_NE(cBody.find(cLong), std::string::npos);
      if (cMsg.find(".end") != std::string::npos) {
        EXPECT_NE(cBody.find("\r\n..end\r\n"), std::string::npos);
      }
    }
  }
}

TEST(Mime, UnreadableAttachmentFailsTheMessage) {
  pw::test::TTempDir oDir;
  // A symbolic link loop cannot be opened, whoever runs the test; /proc/self/mem opens but its first
  // page cannot be read.
  ASSERT_EQ(::symlink("loop2.txt", (oDir.path() + "loop1.txt").c_str()), 0);
  ASSERT_EQ(::symlink("loop1.txt", (oDir.path() + "loop2.txt").c_str()), 0);
  for (const std::string& cBad : {oDir.path() + "loop1.txt", std::string("/proc/self/mem")}) {
    SCOPED_TRACE(cBad);
    MimeInput o = baseInput();
    o.cMsg = "body";
    o.aFiles = {oDir.write("good.txt", "fine"), cBad};
    const Composed r = compose(o);
    EXPECT_TRUE(r.lFailed);
    EXPECT_NE(r.cError.find(cBad), std::string::npos) << r.cError;
    EXPECT_NE(r.cText.find("ZmluZ"), std::string::npos);    // the good file went out before
    EXPECT_EQ(r.cText.find(kB + "--"), std::string::npos);  // but the message was not completed
  }
}

TEST(Mime, BoundaryIsRandomPerMessage) {
  pw::test::TTempDir oDir;
  MimeInput o = baseInput();
  o.cMsg = "body";
  o.aFiles = {oDir.write("a.txt", "x")};
  std::string cFirst;
  for (int i = 0; i < 2; ++i) {
    TMimeWriter oWriter(o);
    std::string cChunk, cText;
    while (oWriter.Next(cChunk)) cText += cChunk;
    const std::string cBoundary = boundaryOf(cText);
    ASSERT_EQ(cBoundary.size(), 36u) << cText;
    // Opening, the attachment's delimiter and the closing one.
    EXPECT_NE(cText.find("\r\n--" + cBoundary + "\r\nContent-Type: text/plain; charset"), std::string::npos);
    EXPECT_NE(cText.find("\r\n--" + cBoundary + "\r\nContent-Type: text/plain; name="), std::string::npos);
    EXPECT_NE(cText.find("\r\n--" + cBoundary + "--\r\n"), std::string::npos);
    EXPECT_NE(cBoundary, cFirst);
    cFirst = cBoundary;
  }
}

// The attachment that goes out is the regular file the scan found, read through the one
// descriptor: not a link, FIFO or device put under its name, nor another file renamed over it.
TEST(Mime, AttachmentMustBeTheFileThatWasFound) {
  pw::test::TTempDir oDir;
  const std::string cSecret = oDir.write("secret.txt", "private");
  const std::string cFound = oDir.write("found.txt", "scanned");
  struct stat oStat {};
  ASSERT_EQ(::stat(cFound.c_str(), &oStat), 0);
  const std::string cFoundId = pw::file::identityOf(oStat);
  ASSERT_EQ(::symlink(cSecret.c_str(), (oDir.path() + "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((oDir.path() + "fifo.txt").c_str(), 0600), 0);  // nobody writes: an open that waits hangs
  const std::string cSwapped = oDir.write("swapped.txt", "other");   // checked against found.txt's identity

  struct Case {
    std::string cPath, cId, cWhy;
  };
  const std::vector<Case> aCases = {
      {oDir.path() + "link.txt", "", "is a link"},
      {oDir.path() + "fifo.txt", "", "is not a regular file"},
      {"/dev/null", "", "is not a regular file"},
      {oDir.path(), "", "is not a regular file"},
      {cSwapped, cFoundId, "was replaced since it was found"},
  };
  for (const Case& oCase : aCases) {
    SCOPED_TRACE(oCase.cPath);
    MimeInput o = baseInput();
    o.aFiles = {cFound, oCase.cPath};
    o.aFileIds = {cFoundId, oCase.cId};
    const Composed r = compose(o);
    EXPECT_TRUE(r.lFailed);
    EXPECT_EQ(r.cError, "Attachment could not be read: " + oCase.cPath + " (" + oCase.cWhy + ")");
    EXPECT_EQ(r.cText.find("cHJpdmF0ZQ"), std::string::npos);  // "private" never goes out
    EXPECT_EQ(r.cText.find(kB + "--"), std::string::npos);
  }

  // The right identity, or none given, sends the file; one gone since the scan is left out.
  MimeInput o = baseInput();
  o.aFiles = {cFound, cSwapped, oDir.path() + "gone.txt"};
  o.aFileIds = {cFoundId, "", "1:1"};
  const Composed r = compose(o);
  ASSERT_FALSE(r.lFailed) << r.cError;
  EXPECT_NE(r.cText.find("c2Nhbm5lZA=="), std::string::npos);  // "scanned"
  EXPECT_NE(r.cText.find("b3RoZXI="), std::string::npos);      // "other"
  EXPECT_EQ(r.cText.find("gone.txt"), std::string::npos);
}

TEST(Mime, RenameOverTheOpenAttachmentChangesNothing) {
  pw::test::TTempDir oDir;
  // More than one block, so that reading goes on after the swap.
  const std::string cOriginal(400 * 1024, 'o');
  const std::string cFile = oDir.write("big.bin", cOriginal);
  const std::string cOther = oDir.write("other.bin", std::string(400 * 1024, 'X'));
  MimeInput o = baseInput();
  o.aFiles = {cFile};
  TMimeWriter oWriter(o);
  std::string cChunk, cText;
  bool lSwapped = false;
  while (oWriter.Next(cChunk)) {
    cText += cChunk;
    if (oWriter.LastPiece() == TMimeWriter::Piece::PartHeader && !lSwapped) {
      ASSERT_EQ(::rename(cOther.c_str(), cFile.c_str()), 0);
      lSwapped = true;
    }
  }
  ASSERT_FALSE(oWriter.Failed()) << oWriter.Error();
  ASSERT_TRUE(lSwapped);
  const std::string cData = between(cText, "filename=\"big.bin\"\r\n\r\n", "\r\n--");
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(cData)).toStdString(), cOriginal);
}

// Every header line within 998 bytes and, wherever white space allows, within 78; the text is
// back unchanged once the line breaks of the folding are taken out.
TEST(Mime, LongHeadersAreFolded) {
  std::string cNames;
  for (int i = 0; i < 60; ++i) cNames += (i ? ", " : "") + std::string("scan_") + std::to_string(1000 + i) + ".pdf";
  MimeInput o = baseInput();
  o.cSubject = "Files [" + cNames + "] from  the\tinbox ";
  o.aTo.clear();
  for (int i = 0; i < 40; ++i)
    o.aTo.push_back("\"Office, Room " + std::to_string(i) + "\" <r" + std::to_string(i) + "@example.com>");
  o.aCC = {std::string(120, 'n') + " Long <long@example.com>"};
  const std::string c = compose(o).cText;
  const std::string cHead = c.substr(0, c.find("\r\n\r\n") + 2);
  for (size_t nPos = 0, nEnd; (nEnd = cHead.find("\r\n", nPos)) != std::string::npos; nPos = nEnd + 2) {
    const std::string cLine = cHead.substr(nPos, nEnd - nPos);
    if (cLine.find(std::string(120, 'n')) == std::string::npos) {
      EXPECT_LE(cLine.size(), 78u) << cLine;
    }
  }
  // A word longer than 78 but within the limit stays as it is, on a line of its own.
  EXPECT_NE(cHead.find("\r\nCC: " + std::string(120, 'n') + "\r\n Long <long@example.com>\r\n"), std::string::npos)
      << cHead;
  const std::string cSubject = between(cHead, "\r\nSubject: ", "\r\nMessage-Id: ");
  EXPECT_NE(cSubject.find("\r\n "), std::string::npos);
  EXPECT_EQ(pw::text::replaceAll(cSubject, "\r\n", ""), o.cSubject);
  EXPECT_NE(cHead.find("\"Office, Room 39\" <r39@example.com>\r\n"), std::string::npos);
  // An entry that fits on a line is never cut.
  EXPECT_EQ(cHead.find("Room\r\n"), std::string::npos);

  // A word too long for any line becomes encoded words of at most 75 characters.
  o.cSubject = "Big " + std::string(1500, 'w') + " end";
  const std::string cLong = between(compose(o).cText, "\r\nSubject: ", "\r\nMessage-Id: ");
  EXPECT_EQ(cLong.substr(0, 16), "Big\r\n =?utf-8?B?");
  EXPECT_EQ(cLong.substr(cLong.size() - 6), "?= end");
  const std::regex kWord("=\\?utf-8\\?B\\?([A-Za-z0-9+/=]+)\\?=");
  std::string cDecoded;
  for (auto it = std::sregex_iterator(cLong.begin(), cLong.end(), kWord); it != std::sregex_iterator(); ++it)
    cDecoded += QByteArray::fromBase64(QByteArray::fromStdString((*it)[1].str())).toStdString();
  EXPECT_EQ(cDecoded, std::string(1500, 'w'));
  for (size_t nPos = 0, nEnd = 0; nEnd != std::string::npos; nPos = nEnd + 2) {
    nEnd = cLong.find("\r\n", nPos);
    EXPECT_LE(cLong.substr(nPos, nEnd - nPos).size(), 78u);
  }
}

// A name that reads like an encoded word is encoded itself, so that it is not decoded into another
// name; bytes that are not UTF-8 are taken as ISO-8859-1.
TEST(Mime, FileNamesArriveAsTheyAre) {
  pw::test::TTempDir oDir;
  const std::vector<std::pair<std::string, std::string>> aCases = {
      {"=?utf-8?B?SW52b2ljZQ==?=.txt",
       "Content-Type: text/plain;\r\n name=\"=?utf-8?B?PT91dGYtOD9CP1NXNTJiMmxqWlE9PT89LnR4dA==?=\"\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment;\r\n filename*=utf-8''%3D%3Futf-8%3FB%3FSW52b2ljZQ%3D%3D%3F%3D.txt\r\n"},
      {"caf\xe9 \xff.txt",
       "Content-Type: text/plain; name=\"=?utf-8?B?Y2Fmw6kgw78udHh0?=\"\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename*=utf-8''caf%C3%A9%20%C3%BF.txt\r\n"},
      {"ok\xc3\xa9\xe2\x82.txt",  // a valid "é", then a cut-off sequence
       "Content-Type: text/plain; name=\"=?utf-8?B?b2vDqcOiwoIudHh0?=\"\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "Content-Disposition: attachment; filename*=utf-8''ok%C3%A9%C3%A2%C2%82.txt\r\n"},
  };
  for (const auto& [cName, cHeader] : aCases) {
    SCOPED_TRACE(cName);
    MimeInput o = baseInput();
    o.aFiles = {oDir.write(cName, "x")};
    const Composed r = compose(o);
    ::unlink(o.aFiles[0].c_str());  // QTemporaryDir cannot remove a name that is not UTF-8
    ASSERT_FALSE(r.lFailed) << r.cError;
    EXPECT_NE(r.cText.find("\r\n--B\r\n" + cHeader + "\r\n"), std::string::npos) << r.cText;
  }
}

// The size a session declares (SIZE=) is the stream Next hands out without the doubled dots, for
// bodies that need stuffing or quoted-printable, attachments around the 57-byte line and the
// read-block edges, and a file gone since the job was made (left out by both).
TEST(Mime, SizeIsTheStreamWithoutTheDoubledDots) {
  pw::test::TTempDir oDir;
  std::vector<std::string> aFiles;
  for (size_t nSize : {0, 1, 2, 3, 56, 57, 58, 57 * 2048, 57 * 2048 + 1, 300'001}) {
    std::string cData(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) cData[i] = static_cast<char>((i * 131) % 251);
    aFiles.push_back(oDir.write("f" + std::to_string(nSize) + ".bin", cData));
  }
  struct Case {
    const char* cName;
    std::string cBody;
    std::vector<std::string> aFiles;
    bool l8Bit;
    bool lDots;  // the body has lines that begin with a dot
  };
  const std::vector<Case> aCases = {
      {"no attachment", "Hello", {}, false, false},
      {"dot lines", ".first\r\n..second\r\nmiddle\r\n.\r\n.last", {aFiles[0], aFiles[1]}, false, true},
      {"8bit text with dots", "\xC3\xA8 caff\xC3\xA8\r\n.dot", {aFiles[2], aFiles[3]}, true, true},
      {"quoted-printable with dots", ".\xC3\xA8" + std::string(1200, 'x') + "\r\n.dot", {aFiles[4]}, false, true},
      {"every size", "Files", aFiles, false, false},
      {"a file gone", "x", {oDir.path() + "gone.bin", aFiles[5]}, false, false},
      {"empty body", "", {aFiles[6]}, false, false},
  };
  for (const Case& oCase : aCases) {
    SCOPED_TRACE(oCase.cName);
    MimeInput o = baseInput();
    o.cMsg = oCase.cBody;
    o.aFiles = oCase.aFiles;
    o.l8BitMime = oCase.l8Bit;
    TMimeWriter oWriter(o);
    const uint64_t nSize = oWriter.Size();
    std::string cText, cChunk;
    while (oWriter.Next(cChunk)) cText += cChunk;
    ASSERT_FALSE(oWriter.Failed()) << oWriter.Error();
    // Base64 lines and header lines never begin with a dot: only stuffed body lines do.
    const std::string cUnstuffed = pw::text::replaceAll(cText, "\r\n..", "\r\n.");
    EXPECT_EQ(cUnstuffed.size() < cText.size(), oCase.lDots);
    EXPECT_EQ(nSize, cUnstuffed.size());
  }
}

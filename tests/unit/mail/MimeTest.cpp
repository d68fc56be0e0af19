/*
 * Checks, byte for byte where possible, the message text that a MimeWriter makes from a MimeInput,
 * along with the contentType and mailDate helpers. Typically a test takes baseInput, changes a few
 * fields and hands it to compose, which pulls pieces with next until there are no more and then
 * shortens the random boundary to kB. The unique part of the Message-Id varies as well, so the
 * exact comparisons pass the text through withFixedId first. Tests that need the real boundary,
 * the declared size or a moment between two pieces drive a MimeWriter themselves. Attachments are
 * files in a temporary directory, because the writer gets paths and does the reading.
 */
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
// Twelve hyphens and 24 further characters, 36 in all, inside the quotes of the parameter. The
// group leaves the quotes out, so its text can be searched for in the delimiter lines as well.
const std::regex kBoundaryParam("boundary=\"(-{12}[A-Za-z0-9_-]{24})\"");
const std::string kMailer = std::string("Postwarden ") + pw::app::kVersion;
// Group 1 is the time stamp and group 2 the host. The number and the eight hex digits between them
// differ from message to message and are matched but not captured.
const std::regex kIdLine("Message-Id: <(\\d{14})\\.\\d+\\.[0-9a-f]{8}@([^>]*)>\r\n");

struct Composed {
  std::string text;
  // Sizes as next handed them out, before the boundary is shortened. With attachments their sum is
  // therefore larger than text.size().
  std::vector<size_t> pieces;
  bool failed = false;
  std::string error;
};

// Gives an empty string for a message without a multipart header, which compose takes as nothing
// to replace.
std::string boundaryOf(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, kBoundaryParam) ? m[1].str() : std::string();
}

// The message with its random boundary replaced by kB.
Composed compose(const MimeInput& in) {
  Composed r;
  MimeWriter writer(in);
  std::string chunk;
  // The loop ends both when the message is complete and when it fails, so failed and error are
  // read after it. Text handed out before a failure stays in r.text, where tests can look at it.
  while (writer.next(chunk)) {
    r.text += chunk;
    r.pieces.push_back(chunk.size());
  }
  r.failed = writer.failed();
  r.error = writer.error();
  const std::string boundary = boundaryOf(r.text);
  // Each 36-character boundary becomes one character, so a delimiter line reads "--B". The guard
  // keeps an empty search string away from replaceAll.
  if (!boundary.empty()) r.text = pw::text::replaceAll(r.text, boundary, kB);
  return r;
}

// The smallest input the tests share: no body, no attachments, one recipient. The time is fixed so
// that the Date line and the Message-Id stamp, 20140305090703, can be written down in advance.
MimeInput baseInput() {
  MimeInput o;
  o.from = "Postwarden Robot <robot@example.com>";
  o.to = {"Anna Bianchi <anna@example.com>"};
  o.subject = "Scan";
  o.client = "PC-Office";
  o.mailer = kMailer;
  o.now = QDateTime(QDate(2014, 3, 5), QTime(9, 7, 3));
  // Minutes ahead of UTC: 60 is written as +0100. The clock time in o.now is local and is not
  // shifted by it.
  o.gmtMinutes = 60;
  return o;
}

// The message with its one Message-Id line (whose unique part varies) replaced by "<ID>".
std::string withFixedId(const std::string& text, const std::string& stamp, const std::string& host) {
  std::smatch m;
  // Without a match the text comes back as it is, so the caller's comparison fails and shows the
  // whole message.
  if (!std::regex_search(text, m, kIdLine)) return text;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that returns a string.
  EXPECT_EQ(m[1].str(), stamp);
  EXPECT_EQ(m[2].str(), host);
  // Just the first such line is replaced. A second one would stay in the suffix and break the
  // comparison.
  return m.prefix().str() + "Message-Id: <ID>\r\n" + m.suffix().str();
}

// A missing mark gives a "<missing ...>" text instead of an exception or an empty string, so the
// failed comparison tells which mark was not found.
std::string between(const std::string& c, const std::string& from, const std::string& to) {
  const size_t a = c.find(from);
  if (a == std::string::npos) return "<missing " + from + ">";
  // The search starts behind from. With from "\r\nTo: " and to "\r\n", a search starting at a
  // would stop at from's own line break.
  const size_t b = c.find(to, a + from.size());
  if (b == std::string::npos) return "<missing " + to + ">";
  return c.substr(a + from.size(), b - a - from.size());
}

}  // namespace

TEST(Mime, AsciiMessageWithOneAttachmentIsExact) {
  pw::test::TempDir dir;
  const std::string file = dir.write("report.txt", "hello world\n");
  MimeInput o = baseInput();
  // The second entry has white space around it that must not reach the header.
  o.to = {"Anna Bianchi <anna@example.com>", " bob@example.com "};
  o.cc = {"Carla <carla@example.com>"};
  o.bcc = {"Hidden <hidden@example.com>"};
  o.subject = "Scan report.txt";
  // The middle line is a lone dot, which would end the data in SMTP. It has to come out as "..".
  o.msg = "Hello,\r\n.\r\nsee the file.";
  o.files = {file};

  const Composed r = compose(o);
  ASSERT_FALSE(r.failed);
  // The 12 bytes of the file divide evenly by three and give 16 base64 characters without padding.
  // The writer's own text stops after the blank line behind "--B--"; the final line break and dot
  // are added in the comparison.
  const std::string expected =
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
  EXPECT_EQ(withFixedId(r.text, "20140305090703", "pc-office") + "\r\n.\r\n", expected);
  // Blind recipients must not be readable in the message. The search is case-sensitive and so
  // looks for the address, not for the display name.
  EXPECT_EQ(r.text.find("hidden"), std::string::npos);
}

// With no files there is no multipart header, no preamble and no delimiter. The body's type and
// encoding stand directly among the message headers.
TEST(Mime, MessageWithoutAttachmentsHasNoFrame) {
  MimeInput o = baseInput();
  o.msg = "Hi";
  // A zero offset is written with a minus sign, as -0000.
  o.gmtMinutes = 0;
  const std::string expected =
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
  EXPECT_EQ(withFixedId(compose(o).text, "20140305090703", "pc-office") + "\r\n.\r\n", expected);
}

TEST(Mime, MissingFileIsLeftOutAndEmptyBodyGivesEmptyFirstPart) {
  pw::test::TempDir dir;
  MimeInput o = baseInput();
  // The first path does not exist and must not fail the message. The second has its extension in
  // capitals, which must still find the PDF type.
  o.files = {dir.path() + "gone.pdf", dir.write("Report.PDF", "%PDF")};
  const Composed r = compose(o);
  ASSERT_FALSE(r.failed);
  // baseInput sets no body, so the first part is just a delimiter and an empty line, without
  // headers of its own. The delimiter right after it belongs to Report.PDF, which shows that the
  // missing file left no empty part behind.
  EXPECT_NE(r.text.find("MIME format.\r\n\r\n--" + kB + "\r\n\r\n--" + kB +
                        "\r\nContent-Type: application/pdf; name=\"Report.PDF\"\r\n"),
            std::string::npos)
      << r.text;
  EXPECT_EQ(r.text.find("gone.pdf"), std::string::npos);
}

// Extensions are compared without regard to case, and the beginning of a listed name is enough
// unless its row is exact: "HT" finds HTML, while "PD" does not find PDF. Several rows can fit a
// short extension, so the order of the table decides, and reordering it changes these results.
TEST(Mime, DoctypeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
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
  for (const auto& [cExt, cType] : cases) EXPECT_EQ(contentType(cExt), cType) << cExt;
}

// The offset is split into hours and minutes by its size, with the sign kept apart: 330 is 5 hours
// and 30 minutes, giving +0530, and -210 is 3 hours and 30 minutes, giving -0330. Rounding -210 /
// 60 downwards would give four hours instead.
TEST(Mime, DttoedtWritesHoursAndMinutes) {
  const QDateTime d(QDate(2014, 3, 5), QTime(9, 7, 3));
  EXPECT_EQ(mailDate(d, 60), "Wed, 5 Mar 2014 09:07:03 +0100");
  EXPECT_EQ(mailDate(d, -300), "Wed, 5 Mar 2014 09:07:03 -0500");
  EXPECT_EQ(mailDate(d, 330), "Wed, 5 Mar 2014 09:07:03 +0530");
  EXPECT_EQ(mailDate(d, -210), "Wed, 5 Mar 2014 09:07:03 -0330");
  EXPECT_EQ(mailDate(d, 0), "Wed, 5 Mar 2014 09:07:03 -0000");
  // The last second of a year with a positive offset: day, month and year must stay as given,
  // since the offset is written but not applied.
  EXPECT_EQ(mailDate(QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59)), 345), "Sun, 31 Dec 2023 23:59:59 +0545");
}

TEST(Mime, Base64LinesMatchTheWholeFile) {
  pw::test::TempDir dir;
  // A full line of 76 characters holds 57 bytes. 56 bytes also fill one line, with one padding
  // character, 58 need a second line of four characters, and 0 gives no line at all. One mebibyte
  // makes the writer hand out its data in several pieces.
  for (qsizetype size : {0, 1, 56, 57, 58, 1024 * 1024}) {
    SCOPED_TRACE(size);
    QByteArray data(size, Qt::Uninitialized);
    // The seed depends on the size alone, so a failure comes back with the same bytes on the next
    // run.
    QRandomGenerator rand(static_cast<quint32>(size) + 7);
    for (char& ch : data) ch = static_cast<char>(rand.bounded(256));
    const std::string file = dir.write("data.bin", data.toStdString());
    MimeInput o = baseInput();
    o.files = {file};
    const Composed r = compose(o);
    ASSERT_FALSE(r.failed);
    // No single piece may exceed 256 KiB, whatever the size of the attachment.
    for (size_t n : r.pieces) EXPECT_LE(n, 256u * 1024u);
    // The end mark begins with the line break that belongs to the delimiter, so c64 keeps the
    // break of its own last line. For the empty file c64 is empty and the loop below does not run.
    const std::string c64 = between(r.text, "filename=\"data.bin\"\r\n\r\n", "\r\n--" + kB + "--\r\n");
    std::string joined;
    size_t pos = 0;
    while (pos < c64.size()) {
      const size_t end = c64.find("\r\n", pos);
      ASSERT_NE(end, std::string::npos);
      const size_t len = end - pos;
      // The last line is the one whose line break ends the data; it alone may be shorter than 76.
      // An empty last line would mean a stray line break and is refused.
      const bool last = end + 2 == c64.size();
      if (last) {
        EXPECT_GT(len, 0u);
        EXPECT_LE(len, 76u);
      } else {
        ASSERT_EQ(len, 76u);
      }
      joined.append(c64, pos, len);
      pos = end + 2;
    }
    // Compared with the whole file encoded in one go. If blocks were encoded one by one at lengths
    // not divisible by three, padding would turn up in the middle and the texts would differ.
    EXPECT_EQ(joined, data.toBase64().toStdString());
  }
}

TEST(Mime, MessagesInTheSameSecondGetDifferentIds) {
  const MimeInput o = baseInput();
  std::smatch m1, m2;
  // Both messages need variables of their own: m1 and m2 hold iterators into these strings and
  // would dangle if the searches ran on temporaries.
  const std::string c1 = compose(o).text, c2 = compose(o).text;
  ASSERT_TRUE(std::regex_search(c1, m1, kIdLine));
  ASSERT_TRUE(std::regex_search(c2, m2, kIdLine));
  EXPECT_EQ(m1[1].str(), "20140305090703");
  // Time and host are the same in both, so the difference must come from the part between them.
  EXPECT_NE(m1.str(), m2.str());
}

TEST(Mime, NonAsciiTextIsEncoded) {
  pw::test::TempDir dir;
  MimeInput o = baseInput();
  o.subject = "Résumé";
  // The quotes around the second name belong to the header syntax, not to the name. They are taken
  // off before encoding, so the encoded word holds Zoë alone.
  o.to = {"José Ñúñez <jose@example.com>", "\"Zoë\" <zoe@example.com>"};
  o.msg = "Caffè\r\n.ok";
  o.files = {dir.write("été 1.txt", "x")};

  std::string c = compose(o).text;
  EXPECT_NE(c.find("\r\nSubject: =?utf-8?B?UsOpc3Vtw6k=?=\r\n"), std::string::npos) << c;
  // The first entry with its comma fills 56 characters, and the second would bring the line to 95.
  // The list is therefore folded after the comma, with a space opening the next line.
  EXPECT_NE(c.find("\r\nTo: =?utf-8?B?Sm9zw6kgw5HDusOxZXo=?= <jose@example.com>,\r\n =?utf-8?B?Wm/Dqw==?= "
                   "<zoe@example.com>\r\n"),
            std::string::npos)
      << c;
  // In quoted-printable è becomes the two bytes =C3=A8, and the leading dot is doubled as in a
  // plain body.
  EXPECT_NE(c.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                   "\r\nCaff=C3=A8\r\n..ok\r\n"),
            std::string::npos)
      << c;
  // The same name is written in two ways: as an encoded word in name, and percent-encoded with its
  // character set in filename*, where the space becomes %20.
  EXPECT_NE(c.find("Content-Type: text/plain; name=\"=?utf-8?B?w6l0w6kgMS50eHQ=?=\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n"
                   "Content-Disposition: attachment; filename*=utf-8''%C3%A9t%C3%A9%201.txt\r\n"),
            std::string::npos)
      << c;

  // Once the server takes 8-bit text, the body goes out unencoded. Dots at the start of a line are
  // still doubled.
  o.l8BitMime = true;
  c = compose(o).text;
  EXPECT_NE(c.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
                   "\r\nCaffè\r\n..ok\r\n"),
            std::string::npos)
      << c;
}

TEST(Mime, LongNonAsciiSubjectSplitsAtCharacters) {
  MimeInput o = baseInput();
  std::string subject;
  // Forty rounds of five bytes make 200 bytes. A word of 75 characters has 63 left after its 12
  // characters of frame, enough for 60 base64 characters or 45 bytes, so at least five words are
  // needed.
  for (int i = 0; i < 40; ++i) subject += "è€";  // 2 + 3 bytes each
  o.subject = subject;
  const std::string field = between(compose(o).text, "\r\nSubject: ", "\r\nMessage-Id: ");
  const std::regex kWord("=\\?utf-8\\?B\\?([A-Za-z0-9+/=]+)\\?=");
  std::string decoded;
  size_t words = 0;
  for (auto it = std::sregex_iterator(field.begin(), field.end(), kWord); it != std::sregex_iterator(); ++it) {
    EXPECT_LE(it->length(), 75);
    const QByteArray part = QByteArray::fromBase64(QByteArray::fromStdString((*it)[1].str()));
    // A character cut in two would decode to replacement characters and no longer turn back into
    // the same bytes. Joining all words, as done below, would not reveal such a cut.
    EXPECT_TRUE(QString::fromUtf8(part).toUtf8() == part) << "word splits a character";
    decoded += part.toStdString();
    ++words;
  }
  EXPECT_GT(words, 1u);
  EXPECT_EQ(decoded, subject);
  // Nothing but the words, each on its own folded line.
  std::string shape = "W";
  for (size_t i = 1; i < words; ++i) shape += "\r\n W";
  // Replacing each word by W leaves the layout: for three words it is "W\r\n W\r\n W".
  EXPECT_EQ(std::regex_replace(field, kWord, "W"), shape);
}

TEST(Mime, HeaderInjectionAndBareLineBreaks) {
  pw::test::TempDir dir;
  MimeInput o = baseInput();
  // CR and LF each turn into a space, which is why the expected subject has two spaces before
  // "Bcc".
  o.subject = "Hi\r\nBcc: evil@example.com";
  // The line break in the first name becomes one space, and its colon then calls for quotes. The
  // comma in the second would split it into two recipients if it stayed unquoted.
  o.to = {"Eve\nX-Evil: 1 <eve@example.com>", "Rossi, Mario <mario@example.com>"};
  o.msg = "a\n.\nb\rc\r\n.\r\n";
  // Attachment names go into headers too: the line break must become a space and the inner quotes
  // must be escaped, or the parameter would end early.
  o.files = {dir.write("a\nb \"c\".txt", "x")};
  const std::string c = compose(o).text;
  EXPECT_NE(c.find("\r\nSubject: Hi  Bcc: evil@example.com\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\r\nTo: \"Eve X-Evil: 1\" <eve@example.com>, \"Rossi, Mario\" <mario@example.com>\r\n"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("name=\"a b \\\"c\\\".txt\"\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("filename=\"a b \\\"c\\\".txt\"\r\n"), std::string::npos) << c;
  // LF, CR and CR LF each count as one line end, and both lone dots are doubled. The body's own
  // final line break is kept, which gives one blank line more before the delimiter than a body
  // without it.
  EXPECT_NE(c.find("\r\n\r\na\r\n..\r\nb\r\nc\r\n..\r\n\r\n\r\n--"), std::string::npos) << c;
  // The text begins with a header name, so n is at least 1 and c[n - 1] exists.
  for (size_t n = c.find('\n'); n != std::string::npos; n = c.find('\n', n + 1)) ASSERT_EQ(c[n - 1], '\r') << n;
  // The words themselves remain in the subject. What must not happen is that they begin a line and
  // so become a header.
  EXPECT_EQ(c.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(c.find("\r\nX-Evil"), std::string::npos);
}

TEST(Mime, DisplayNamesWithSpecialsAreQuoted) {
  // A name is quoted as soon as it holds a special character such as a dot, semicolon or bracket.
  // One that comes quoted keeps its single pair of quotes, and a bare address gets none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Anna Bianchi <anna@example.com>", "Anna Bianchi <anna@example.com>"},
      {"Anna (Office) <anna@example.com>", "\"Anna (Office)\" <anna@example.com>"},  // else a comment
      {"Mario R. Rossi <mario@example.com>", "\"Mario R. Rossi\" <mario@example.com>"},
      {"a>b <b@example.com>", "\"a>b\" <b@example.com>"},
      {"Rossi; Mario <mario@example.com>", "\"Rossi; Mario\" <mario@example.com>"},
      {"\"Already, quoted\" <q@example.com>", "\"Already, quoted\" <q@example.com>"},
      {"plain@example.com", "plain@example.com"},
  };
  for (const auto& [cEntry, cWritten] : cases) {
    MimeInput o = baseInput();
    o.to = {cEntry};
    EXPECT_EQ(between(compose(o).text, "\r\nTo: ", "\r\n"), cWritten) << cEntry;
  }
}

TEST(Mime, NoLineOverTheLimit) {
  MimeInput o = baseInput();
  o.to.clear();
  for (int i = 0; i < 60; ++i)
    o.to.push_back("Recipient " + std::to_string(i) + " <r" + std::to_string(i) + "@example.com>");
  const std::string longText(1500, 'x');
  // One body is pure ASCII and the other is not, and both contain a line of 1500 characters, past
  // the limit of 998.
  for (const std::string& msg : {"short\r\n" + longText + "\r\n.end", "caff\xc3\xa8 " + longText}) {
    for (bool l8Bit : {false, true}) {
      SCOPED_TRACE(msg.substr(0, 8) + (l8Bit ? " 8bit" : ""));
      o.msg = msg;
      o.l8BitMime = l8Bit;
      const std::string c = compose(o).text;
      for (size_t pos = 0, end; (end = c.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        ASSERT_LE(end - pos, 998u) << c.substr(pos, 40);
      // This holds with l8Bit set as well: sending the text as 8bit would leave the long line
      // whole, so its length alone forces quoted-printable.
      EXPECT_NE(c.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
      // The list goes on after a folding comma, every recipient kept.
      const std::string to = between(c, "\r\nTo: ", "\r\nSubject: ");
      EXPECT_NE(to.find(">,\r\n Recipient "), std::string::npos);
      EXPECT_NE(to.find("Recipient 59 <r59@example.com>"), std::string::npos);
      // Soft breaks undone, the long line is back whole; a line starting with "." is still stuffed.
      std::string body = c.substr(c.find("\r\n\r\n") + 4);
      // A soft break is "=" with CR LF, three bytes that stand for nothing. Taking them out joins
      // the pieces of a line again.
      for (size_t n; (n = body.find("=\r\n")) != std::string::npos;) body.erase(n, 3);
      EXPECT_NE(body.find(longText), std::string::npos);
      if (msg.find(".end") != std::string::npos) {
        EXPECT_NE(body.find("\r\n..end\r\n"), std::string::npos);
      }
    }
  }
}

TEST(Mime, UnreadableAttachmentFailsTheMessage) {
  pw::test::TempDir dir;
  // A symbolic link loop cannot be opened, whoever runs the test; /proc/self/mem opens but its first
  // page cannot be read.
  ASSERT_EQ(::symlink("loop2.txt", (dir.path() + "loop1.txt").c_str()), 0);
  // Link targets are relative to the directory of the link, so the two point at each other.
  ASSERT_EQ(::symlink("loop1.txt", (dir.path() + "loop2.txt").c_str()), 0);
  for (const std::string& bad : {dir.path() + "loop1.txt", std::string("/proc/self/mem")}) {
    SCOPED_TRACE(bad);
    MimeInput o = baseInput();
    o.msg = "body";
    // The good file comes first, so the failure hits a message that is already partly handed out.
    o.files = {dir.write("good.txt", "fine"), bad};
    const Composed r = compose(o);
    EXPECT_TRUE(r.failed);
    // Unlike a missing file, which is left out, one that exists but cannot be read must stop the
    // message and be named in the error.
    EXPECT_NE(r.error.find(bad), std::string::npos) << r.error;
    EXPECT_NE(r.text.find("ZmluZ"), std::string::npos);    // the good file went out before
    EXPECT_EQ(r.text.find(kB + "--"), std::string::npos);  // but the message was not completed
  }
}

TEST(Mime, BoundaryIsRandomPerMessage) {
  pw::test::TempDir dir;
  MimeInput o = baseInput();
  o.msg = "body";
  o.files = {dir.write("a.txt", "x")};
  std::string first;
  for (int i = 0; i < 2; ++i) {
    // Uses the writer directly, since compose would replace the very boundary that is compared
    // here.
    MimeWriter writer(o);
    std::string chunk, text;
    while (writer.next(chunk)) text += chunk;
    const std::string boundary = boundaryOf(text);
    ASSERT_EQ(boundary.size(), 36u) << text;
    // Opening, the attachment's delimiter and the closing one.
    EXPECT_NE(text.find("\r\n--" + boundary + "\r\nContent-Type: text/plain; charset"), std::string::npos);
    // The name parameter tells the attachment's header from the body's, which has a charset at the
    // same place.
    EXPECT_NE(text.find("\r\n--" + boundary + "\r\nContent-Type: text/plain; name="), std::string::npos);
    EXPECT_NE(text.find("\r\n--" + boundary + "--\r\n"), std::string::npos);
    // In the first round first is still empty, so the comparison means something from the second
    // round on.
    EXPECT_NE(boundary, first);
    first = boundary;
  }
}

// The attachment that goes out is the regular file the scan found, read through the one
// descriptor: not a link, FIFO or device put under its name, nor another file renamed over it.
TEST(Mime, AttachmentMustBeTheFileThatWasFound) {
  pw::test::TempDir dir;
  const std::string secret = dir.write("secret.txt", "private");
  const std::string found = dir.write("found.txt", "scanned");
  struct stat stat {};
  // The variable hides both the type and the function of the same name, hence the leading colons.
  ASSERT_EQ(::stat(found.c_str(), &stat), 0);
  const std::string foundId = pw::file::identityOf(stat);
  ASSERT_EQ(::symlink(secret.c_str(), (dir.path() + "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "fifo.txt").c_str(), 0600), 0);  // nobody writes: an open that waits hangs
  const std::string swapped = dir.write("swapped.txt", "other");    // checked against found.txt's identity

  struct Case {
    std::string path, id, why;
  };
  // An empty id turns off the comparison of identities but not the checks on the kind of file. The
  // last case is a regular file that fails on its identity alone.
  const std::vector<Case> cases = {
      {dir.path() + "link.txt", "", "is a link"},
      {dir.path() + "fifo.txt", "", "is not a regular file"},
      {"/dev/null", "", "is not a regular file"},
      {dir.path(), "", "is not a regular file"},
      {swapped, foundId, "was replaced since it was found"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.path);
    MimeInput o = baseInput();
    o.files = {found, testCase.path};
    // Identities belong to the files by position, so both lists must keep the same order.
    o.fileIds = {foundId, testCase.id};
    const Composed r = compose(o);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "Attachment could not be read: " + testCase.path + " (" + testCase.why + ")");
    EXPECT_EQ(r.text.find("cHJpdmF0ZQ"), std::string::npos);  // "private" never goes out
    EXPECT_EQ(r.text.find(kB + "--"), std::string::npos);
  }

  // The right identity, or none given, sends the file; one gone since the scan is left out.
  MimeInput o = baseInput();
  o.files = {found, swapped, dir.path() + "gone.txt"};
  // The entry for gone.txt has an identity although the file does not exist. That counts as
  // missing, not as replaced, and does not fail the message.
  o.fileIds = {foundId, "", "1:1"};
  const Composed r = compose(o);
  ASSERT_FALSE(r.failed) << r.error;
  EXPECT_NE(r.text.find("c2Nhbm5lZA=="), std::string::npos);  // "scanned"
  EXPECT_NE(r.text.find("b3RoZXI="), std::string::npos);      // "other"
  EXPECT_EQ(r.text.find("gone.txt"), std::string::npos);
}

TEST(Mime, RenameOverTheOpenAttachmentChangesNothing) {
  pw::test::TempDir dir;
  // More than one block, so that reading goes on after the swap.
  const std::string original(400 * 1024, 'o');
  const std::string file = dir.write("big.bin", original);
  // Same length as the original, so a mix-up would show in the content and not in the size.
  const std::string other = dir.write("other.bin", std::string(400 * 1024, 'X'));
  MimeInput o = baseInput();
  o.files = {file};
  MimeWriter writer(o);
  std::string chunk, text;
  bool swapped = false;
  while (writer.next(chunk)) {
    text += chunk;
    // The swap happens between two calls of next, once a part header is out. A rename changes what
    // the name refers to, while a descriptor that is already open keeps reading the old file.
    if (writer.lastPiece() == MimeWriter::Piece::PartHeader && !swapped) {
      ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
      swapped = true;
    }
  }
  ASSERT_FALSE(writer.failed()) << writer.error();
  // Without this the test would pass even if no part header had been seen and nothing had been
  // renamed.
  ASSERT_TRUE(swapped);
  const std::string data = between(text, "filename=\"big.bin\"\r\n\r\n", "\r\n--");
  // Qt's decoder skips characters outside the alphabet by default, so the line breaks need not be
  // removed first.
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(data)).toStdString(), original);
}

// Every header line within 998 bytes and, wherever white space allows, within 78; the text is
// back unchanged once the line breaks of the folding are taken out.
TEST(Mime, LongHeadersAreFolded) {
  std::string names;
  for (int i = 0; i < 60; ++i) names += (i ? ", " : "") + std::string("scan_") + std::to_string(1000 + i) + ".pdf";
  MimeInput o = baseInput();
  // The double space, the tab and the space at the end are there to show that folding keeps white
  // space as it is.
  o.subject = "Files [" + names + "] from  the\tinbox ";
  o.to.clear();
  for (int i = 0; i < 40; ++i)
    o.to.push_back("\"Office, Room " + std::to_string(i) + "\" <r" + std::to_string(i) + "@example.com>");
  o.cc = {std::string(120, 'n') + " Long <long@example.com>"};
  const std::string c = compose(o).text;
  // Two bytes more than the position of the blank line, so that the last header keeps its CR LF
  // and the loop sees it too.
  const std::string head = c.substr(0, c.find("\r\n\r\n") + 2);
  for (size_t pos = 0, end; (end = head.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    const std::string line = head.substr(pos, end - pos);
    // The line with the 120-letter word is exempt: it offers no white space at which it could be
    // broken to fit 78.
    if (line.find(std::string(120, 'n')) == std::string::npos) {
      EXPECT_LE(line.size(), 78u) << line;
    }
  }
  // A word longer than 78 but within the limit stays as it is, on a line of its own.
  EXPECT_NE(head.find("\r\nCC: " + std::string(120, 'n') + "\r\n Long <long@example.com>\r\n"), std::string::npos)
      << head;
  const std::string subject = between(head, "\r\nSubject: ", "\r\nMessage-Id: ");
  EXPECT_NE(subject.find("\r\n "), std::string::npos);
  // Folding puts CR LF in front of white space that is already there. Removing just the breaks
  // must therefore give the subject back, with no space added or lost.
  EXPECT_EQ(pw::text::replaceAll(subject, "\r\n", ""), o.subject);
  EXPECT_NE(head.find("\"Office, Room 39\" <r39@example.com>\r\n"), std::string::npos);
  // An entry that fits on a line is never cut.
  EXPECT_EQ(head.find("Room\r\n"), std::string::npos);

  // A word too long for any line becomes encoded words of at most 75 characters.
  o.subject = "Big " + std::string(1500, 'w') + " end";
  const std::string longText = between(compose(o).text, "\r\nSubject: ", "\r\nMessage-Id: ");
  // The 16 characters are "Big", the line break, a space and the ten that open an encoded word.
  // The short words around the long one stay plain text.
  EXPECT_EQ(longText.substr(0, 16), "Big\r\n =?utf-8?B?");
  EXPECT_EQ(longText.substr(longText.size() - 6), "?= end");
  const std::regex kWord("=\\?utf-8\\?B\\?([A-Za-z0-9+/=]+)\\?=");
  std::string decoded;
  for (auto it = std::sregex_iterator(longText.begin(), longText.end(), kWord); it != std::sregex_iterator(); ++it)
    decoded += QByteArray::fromBase64(QByteArray::fromStdString((*it)[1].str())).toStdString();
  EXPECT_EQ(decoded, std::string(1500, 'w'));
  // The last line has no CR LF after it: end is then npos, substr takes the rest, and the loop
  // stops.
  for (size_t pos = 0, end = 0; end != std::string::npos; pos = end + 2) {
    end = longText.find("\r\n", pos);
    EXPECT_LE(longText.substr(pos, end - pos).size(), 78u);
  }
}

// A name that reads like an encoded word is encoded itself, so that it is not decoded into another
// name; bytes that are not UTF-8 are taken as ISO-8859-1.
TEST(Mime, FileNamesArriveAsTheyAre) {
  pw::test::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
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
  // In the third name just the two bytes of the cut-off sequence are read as ISO-8859-1: E2
  // becomes C3 A2 and 82 becomes C2 82, while the valid é before them stays C3 A9. Converting the
  // whole name would have changed the é as well.
  for (const auto& [cName, cHeader] : cases) {
    SCOPED_TRACE(cName);
    MimeInput o = baseInput();
    o.files = {dir.write(cName, "x")};
    const Composed r = compose(o);
    ::unlink(o.files[0].c_str());  // QTemporaryDir cannot remove a name that is not UTF-8
    // Checked after the unlink, so the file is removed even when the message failed.
    ASSERT_FALSE(r.failed) << r.error;
    // The delimiter in front and the empty line behind pin down the complete header of the part,
    // so an extra or missing field is noticed.
    EXPECT_NE(r.text.find("\r\n--B\r\n" + cHeader + "\r\n"), std::string::npos) << r.text;
  }
}

// The size a session declares (SIZE=) is the stream Next hands out without the doubled dots, for
// bodies that need stuffing or quoted-printable, attachments around the 57-byte line and the
// read-block edges, and a file gone since the job was made (left out by both).
TEST(Mime, SizeIsTheStreamWithoutTheDoubledDots) {
  pw::test::TempDir dir;
  std::vector<std::string> files;
  // 57 * 2048 is 116736 bytes, exactly 2048 full lines; one byte more starts another line. The
  // cases below pick files by position: files[4] has 56 bytes, files[5] has 57 and files[6] has
  // 58.
  for (size_t size : {0, 1, 2, 3, 56, 57, 58, 57 * 2048, 57 * 2048 + 1, 300'001}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) % 251);
    files.push_back(dir.write("f" + std::to_string(size) + ".bin", data));
  }
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> files;
    bool l8Bit;
    bool dots;  // the body has lines that begin with a dot
  };
  const std::vector<Case> cases = {
      {"no attachment", "Hello", {}, false, false},
      {"dot lines", ".first\r\n..second\r\nmiddle\r\n.\r\n.last", {files[0], files[1]}, false, true},
      {"8bit text with dots", "\xC3\xA8 caff\xC3\xA8\r\n.dot", {files[2], files[3]}, true, true},
      {"quoted-printable with dots", ".\xC3\xA8" + std::string(1200, 'x') + "\r\n.dot", {files[4]}, false, true},
      {"every size", "Files", files, false, false},
      {"a file gone", "x", {dir.path() + "gone.bin", files[5]}, false, false},
      {"empty body", "", {files[6]}, false, false},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    MimeInput o = baseInput();
    o.msg = testCase.body;
    o.files = testCase.files;
    o.l8BitMime = testCase.l8Bit;
    MimeWriter writer(o);
    // Asked before the first piece is taken, as a session must declare the size ahead of the data.
    // The call must not use up any of the stream that follows.
    const uint64_t size = writer.size();
    std::string text, chunk;
    while (writer.next(chunk)) text += chunk;
    ASSERT_FALSE(writer.failed()) << writer.error();
    // Base64 lines and header lines never begin with a dot: only stuffed body lines do.
    const std::string unstuffed = pw::text::replaceAll(text, "\r\n..", "\r\n.");
    // Checks the case itself: the text shrinks exactly when its body has lines to stuff. "dot
    // lines" has four, so the declared size there is four less than the bytes handed out.
    EXPECT_EQ(unstuffed.size() < text.size(), testCase.dots);
    EXPECT_EQ(size, unstuffed.size());
  }
}

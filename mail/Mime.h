#pragma once
// MIME composition of one message, streamed: the header block, the text part and one Base64 part
// per attachment, produced piece by piece so that an attachment is never held in memory whole.
// RFC 5322 (message format), RFC 2045/2046 (MIME, multipart/mixed), RFC 2047 (encoded words),
// RFC 2231 (parameter values), RFC 6152 (8BITMIME), RFC 5321 4.5.2 (transparency).

#include <QDateTime>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pw::mail {

struct MimeInput {
  std::string from;              // address text: "Name <address>" or a bare address; "" no From
                                 // line (a local mail program fills it in)
  std::vector<std::string> to;   // address texts
  std::vector<std::string> cc;   // address texts
  std::vector<std::string> bcc;  // blind copies: may be handed over with the rest, written nowhere
  std::string subject;
  std::string msg;                   // body
  std::vector<std::string> files;    // full paths
  std::vector<std::string> fileIds;  // beside files: "device:inode" (file::identityOf) the file must
                                     // still have when it is opened; "" or missing: any regular file
  std::string client;                // client name, used in the message id
  std::string mailer;                // X-Mailer identification
  std::string messageId;             // "<...@...>" to use (the same at every attempt); "" for a new one
  QDateTime now;                     // date and time of the message (local); invalid: the current time
  int gmtMinutes = 0;                // offset east of UTC in minutes
  bool l8BitMime = false;            // the server offered 8BITMIME
  bool dotStuff = true;              // false for a local mail program fed with -oi: lines as they are
};

// Yields the message text in pieces of at most a few hundred KiB; the SMTP session writes each piece
// onto the socket as it is, after the 354 reply to DATA. The text is already transparent (RFC 5321
// 4.5.2): body lines beginning with "." are doubled and every line break is CR LF. It ends with a
// line break; the session then ends the data with "." CR LF (so a CR LF "." CR LF of its own).
// A body with bytes above 127 goes as 8bit only when l8BitMime is set and no line is longer than 998
// bytes (else quoted-printable, as is an ASCII body with such a line); a session that sets it should
// then give MAIL FROM the BODY=8BITMIME parameter (RFC 6152), harmless for a 7bit message.
// When Next fails (Failed() true) the message is incomplete: the session must not end the data.
class MimeWriter {
 public:
  explicit MimeWriter(MimeInput input);
  ~MimeWriter();
  // Next piece into chunk (replacing its content). False when the message is complete; false with
  // Failed() true when an attachment could not be read or is not the file that was found: a link, a
  // FIFO, device or folder, or another file than fileIds names (Error() names the file and says
  // why). An attachment that no longer exists at all is left out.
  bool next(std::string& chunk);
  bool failed() const;
  const std::string& error() const;
  // The message's size as RFC 1870 counts it: every byte Next hands out, less the dots doubled for
  // transparency. Exact, without reading the attachments: it builds the header block that Next
  // then hands out (the same date, boundary and message id) and takes each attachment's size from
  // the file system, Base64 lines being a function of it. Call it before the first Next; a file
  // that changes in between makes the figure stale, and one that Next refuses counts nothing.
  uint64_t size();

  // What the last piece was, for the session log: the header block with the text part, the header
  // of an attachment's part, Base64 lines of an attachment, or the closing lines.
  enum class Piece { Head, PartHeader, PartData, End };
  Piece lastPiece() const;
  // The attachment of the last PartHeader or PartData piece.
  const std::string& pieceFile() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// Content type text of an attachment from its extension, any case (ends with "; ").
std::string contentType(const std::string& ext);
// "Wed, 5 Mar 2014 09:07:03 +0100"-style date text; the offset in hours and minutes, UTC " -0000".
std::string mailDate(const QDateTime& date, int gmtMinutes);

}  // namespace pw::mail

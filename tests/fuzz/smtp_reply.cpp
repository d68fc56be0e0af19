// The SMTP reply reader: the server's bytes in pieces of any size (the first byte of the input
// sets the piece size) give the same replies as all at once, and it stays within its bounds.

#include "mail/Smtp.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::vector<pw::mail::SmtpReply> readAll(std::string_view c, size_t piece, bool& failed) {
  pw::mail::SmtpReplyReader reader;
  std::vector<pw::mail::SmtpReply> a;
  for (size_t i = 0; i < c.size(); i += piece) {
    reader.feed(c.substr(i, piece));
    pw::mail::SmtpReply o;
    while (reader.next(o)) a.push_back(o);
  }
  for (const pw::mail::SmtpReply& o : a) {
    pw::fuzz::require(o.lines.size() <= pw::mail::SmtpReplyReader::kMaxLines, "reply within its line bound");
    for (const std::string& line : o.lines)
      pw::fuzz::require(line.size() <= pw::mail::SmtpReplyReader::kMaxLine, "line within its bound");
  }
  (void)reader.partial();
  failed = reader.failed();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace pw;
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  const std::string_view c = fuzz::input(data + 1, size - 1);
  bool failedWhole = false, failedPieces = false;
  const std::vector<mail::SmtpReply> whole = readAll(c, c.size() + 1, failedWhole);
  const std::vector<mail::SmtpReply> pieces = readAll(c, piece, failedPieces);
  fuzz::require(failedWhole == failedPieces, "the same failure whatever the pieces");
  // A stream that broke the bounds ends the session: what was taken before it no longer counts.
  if (failedWhole) return 0;
  fuzz::require(whole.size() == pieces.size(), "the same replies whatever the pieces");
  for (size_t i = 0; i < whole.size(); ++i)
    fuzz::require(whole[i].code == pieces[i].code && whole[i].lines == pieces[i].lines,
                  "the same reply whatever the pieces");
  return 0;
}

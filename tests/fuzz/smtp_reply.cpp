// The SMTP reply reader: the server's bytes in pieces of any size (the first byte of the input
// sets the piece size) give the same replies as all at once, and it stays within its bounds.

#include "mail/Smtp.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::vector<pw::mail::SmtpReply> readAll(std::string_view c, size_t nPiece, bool& lFailed) {
  pw::mail::SmtpReplyReader oReader;
  std::vector<pw::mail::SmtpReply> a;
  for (size_t i = 0; i < c.size(); i += nPiece) {
    oReader.Feed(c.substr(i, nPiece));
    pw::mail::SmtpReply o;
    while (oReader.Next(o)) a.push_back(o);
  }
  for (const pw::mail::SmtpReply& o : a) {
    pw::fuzz::require(o.acLines.size() <= pw::mail::SmtpReplyReader::kMaxLines, "reply within its line bound");
    for (const std::string& cLine : o.acLines)
      pw::fuzz::require(cLine.size() <= pw::mail::SmtpReplyReader::kMaxLine, "line within its bound");
  }
  (void)oReader.Partial();
  lFailed = oReader.Failed();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
  using namespace pw;
  if (nSize == 0) return 0;
  const size_t nPiece = pData[0] % 16 + 1;
  const std::string_view c = fuzz::input(pData + 1, nSize - 1);
  bool lFailedWhole = false, lFailedPieces = false;
  const std::vector<mail::SmtpReply> aWhole = readAll(c, c.size() + 1, lFailedWhole);
  const std::vector<mail::SmtpReply> aPieces = readAll(c, nPiece, lFailedPieces);
  fuzz::require(lFailedWhole == lFailedPieces, "the same failure whatever the pieces");
  // A stream that broke the bounds ends the session: what was taken before it no longer counts.
  if (lFailedWhole) return 0;
  fuzz::require(aWhole.size() == aPieces.size(), "the same replies whatever the pieces");
  for (size_t i = 0; i < aWhole.size(); ++i)
    fuzz::require(aWhole[i].cCode == aPieces[i].cCode && aWhole[i].acLines == aPieces[i].acLines,
                  "the same reply whatever the pieces");
  return 0;
}

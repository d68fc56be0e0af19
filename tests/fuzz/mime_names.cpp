// The MIME header of a message whose names, addresses and subject come from outside (a watch
// row, a file name): whatever they hold, the header block has CR LF line breaks only, so nothing
// in a name can start a header line of its own.

#include "mail/Mime.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
  using namespace pw;
  // Fields separated by NUL bytes: from, to, cc, subject, body.
  std::vector<std::string> aFields;
  std::string_view c = fuzz::input(pData, nSize);
  for (int i = 0; i < 5; ++i) {
    const auto [cField, cRest] = fuzz::splitAtNul(c);
    aFields.emplace_back(cField);
    c = cRest;
  }
  // An address is at most 254 bytes (RFC 5321 4.5.3.1.3; the address lists cut theirs there) and
  // cannot be folded: the part from "<" on (the whole entry without one) is cut to that, the
  // display name is left as it came.
  for (int i = 0; i < 3; ++i) {
    std::string& c = aFields[static_cast<size_t>(i)];
    const size_t nLt = c.find('<');
    const size_t nFrom = nLt == std::string::npos ? 0 : nLt;
    if (c.size() - nFrom > 254) c.resize(nFrom + 254);
  }
  mail::MimeInput o;
  o.cFrom = aFields[0];
  o.aTo = {aFields[1]};
  o.aCC = {aFields[2]};
  o.cSubject = aFields[3];
  o.cMsg = aFields[4];
  o.cClient = "fuzz";
  o.cMailer = "Postwarden fuzz";
  o.dNow = QDateTime::fromSecsSinceEpoch(1700000000);
  o.l8BitMime = nSize % 2 == 0;
  mail::TMimeWriter oWriter(o);
  const uint64_t nSize2 = oWriter.Size();
  std::string cMessage, cChunk;
  while (oWriter.Next(cChunk)) cMessage += cChunk;
  fuzz::require(!oWriter.Failed(), "a message without attachments is written whole");
  const size_t nHeadEnd = cMessage.find("\r\n\r\n");
  fuzz::require(nHeadEnd != std::string::npos, "a header block ends with an empty line");
  for (size_t i = 0; i < cMessage.size(); ++i) {
    if (cMessage[i] == '\r') fuzz::require(i + 1 < cMessage.size() && cMessage[i + 1] == '\n', "CR only in CR LF");
    if (cMessage[i] == '\n') fuzz::require(i > 0 && cMessage[i - 1] == '\r', "LF only in CR LF");
  }
  // Lines within the limit of RFC 5322 (998 characters) in the header block.
  size_t nLineStart = 0;
  for (size_t nAt; (nAt = cMessage.find("\r\n", nLineStart)) != std::string::npos && nAt <= nHeadEnd;
       nLineStart = nAt + 2)
    if (nAt - nLineStart > 998) {
      std::fprintf(stderr, "%s\n", cMessage.substr(nLineStart, nAt - nLineStart).c_str());
      fuzz::require(false, "header line within 998 characters");
    }
  (void)nSize2;
  return 0;
}

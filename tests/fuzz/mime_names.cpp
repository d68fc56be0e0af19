// The MIME header of a message whose names, addresses and subject come from outside (a watch
// row, a file name): whatever they hold, the header block has CR LF line breaks only, so nothing
// in a name can start a header line of its own.

#include "mail/Mime.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace pw;
  // Fields separated by NUL bytes: from, to, cc, subject, body.
  std::vector<std::string> fields;
  std::string_view c = fuzz::input(data, size);
  for (int i = 0; i < 5; ++i) {
    const auto [cField, cRest] = fuzz::splitAtNul(c);
    fields.emplace_back(cField);
    c = cRest;
  }
  // An address is at most 254 bytes (RFC 5321 4.5.3.1.3; the address lists cut theirs there) and
  // cannot be folded: the part from "<" on (the whole entry without one) is cut to that, the
  // display name is left as it came.
  for (int i = 0; i < 3; ++i) {
    std::string& c = fields[static_cast<size_t>(i)];
    const size_t lt = c.find('<');
    const size_t from = lt == std::string::npos ? 0 : lt;
    if (c.size() - from > 254) c.resize(from + 254);
  }
  mail::MimeInput o;
  o.from = fields[0];
  o.to = {fields[1]};
  o.cc = {fields[2]};
  o.subject = fields[3];
  o.msg = fields[4];
  o.client = "fuzz";
  o.mailer = "Postwarden fuzz";
  o.now = QDateTime::fromSecsSinceEpoch(1700000000);
  o.l8BitMime = size % 2 == 0;
  mail::MimeWriter writer(o);
  const uint64_t size2 = writer.size();
  std::string message, chunk;
  while (writer.next(chunk)) message += chunk;
  fuzz::require(!writer.failed(), "a message without attachments is written whole");
  const size_t headEnd = message.find("\r\n\r\n");
  fuzz::require(headEnd != std::string::npos, "a header block ends with an empty line");
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r') fuzz::require(i + 1 < message.size() && message[i + 1] == '\n', "CR only in CR LF");
    if (message[i] == '\n') fuzz::require(i > 0 && message[i - 1] == '\r', "LF only in CR LF");
  }
  // Lines within the limit of RFC 5322 (998 characters) in the header block.
  size_t lineStart = 0;
  for (size_t at; (at = message.find("\r\n", lineStart)) != std::string::npos && at <= headEnd; lineStart = at + 2)
    if (at - lineStart > 998) {
      std::fprintf(stderr, "%s\n", message.substr(lineStart, at - lineStart).c_str());
      fuzz::require(false, "header line within 998 characters");
    }
  (void)size2;
  return 0;
}

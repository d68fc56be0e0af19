// The address lists of a watch row: "Name <a>; Other <CC:b>" in any shape gives pairs within their
// bounds, and the copy markers are read from any entry.

#include "mail/Address.h"
#include "mail/AddressCheck.h"
#include "mail/Dispatch.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace pw;
  const std::string text(fuzz::input(data, size));
  const std::vector<mail::AddrPair> a = mail::parseAddressList(text);
  fuzz::require(!a.empty(), "never an empty list");
  for (const mail::AddrPair& o : a) {
    (void)mail::readRecipientEntry(o.name + " <" + o.email + ">");
    (void)mail::withoutCopyMarker(o.email);
  }
  (void)mail::splitList(text, ';');
  (void)mail::checkAddress(text);
  (void)mail::readRecipientEntry(text);
  return 0;
}

// The address lists of a watch row: "Name <a>; Other <CC:b>" in any shape gives pairs within their
// bounds, and the copy markers are read from any entry.

#include "mail/Address.h"
#include "mail/AddressCheck.h"
#include "mail/Dispatch.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
  using namespace pw;
  const std::string cText(fuzz::input(pData, nSize));
  const std::vector<mail::AddrPair> a = mail::CADDRTOAADDR(cText);
  fuzz::require(!a.empty(), "never an empty list");
  for (const mail::AddrPair& o : a) {
    (void)mail::readRecipientEntry(o.cName + " <" + o.cEmail + ">");
    (void)mail::withoutCopyMarker(o.cEmail);
  }
  (void)mail::LISTASARRAY(cText, ';');
  (void)mail::CHECKEMAIL(cText);
  (void)mail::readRecipientEntry(cText);
  return 0;
}

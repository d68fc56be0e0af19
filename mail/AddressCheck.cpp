/*
 * Trims an address and pads it with blanks.
 */
#include "mail/AddressCheck.h"

#include "diag/App.h"
#include "diag/Text.h"

namespace pw::mail {

std::string CHECKEMAIL(const std::string& cAddress) {
  app::notYet("address check");
  std::string c = text::trim(cAddress);
  // Without the size test, resize would cut a longer address.
  if (c.size() < 254) c.resize(254, ' ');
  return c;
}

}  // namespace pw::mail

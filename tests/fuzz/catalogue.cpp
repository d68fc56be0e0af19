// The message catalogue: any file as messages.dat is checked, or read message by message, without
// harm; the scrambler reads any text back.

#include "base/App.h"
#include "config/Codec.h"
#include "config/Msg.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
  using namespace pw;
  const std::string_view c = fuzz::input(pData, nSize);
  const std::string cFile = fuzz::writeInput("messages.dat", c);
  app::cMsgDir = fuzz::workFolder();
  std::string cWhy;
  const config::CatalogueState e = config::checkCatalogue(cFile, &cWhy);
  fuzz::require(e == config::CatalogueState::Good || !cWhy.empty(), "a damaged catalogue says why");
  config::lBuiltInTexts = false;
  for (const int n : {1, 2, 11, 39, 187, config::kLastMessage, config::kLastMessage + 1, 0, -1})
    (void)config::LOADMESS(n);
  (void)config::PWDDECRIPT(std::string(c), true);
  (void)config::decodeStoredPassword(std::string(c));
  (void)config::CHEX2STR(std::string(c));
  return 0;
}

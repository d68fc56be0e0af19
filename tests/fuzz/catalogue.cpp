// The message catalogue: any file as messages.dat is checked, or read message by message, without
// harm; the scrambler reads any text back.

#include "base/App.h"
#include "config/Codec.h"
#include "config/Msg.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace pw;
  const std::string_view c = fuzz::input(data, size);
  const std::string file = fuzz::writeInput("messages.dat", c);
  app::msgDir = fuzz::workFolder();
  std::string why;
  const config::CatalogueState e = config::checkCatalogue(file, &why);
  fuzz::require(e == config::CatalogueState::Good || !why.empty(), "a damaged catalogue says why");
  config::builtInTexts = false;
  for (const int n : {1, 2, 11, 39, 187, config::kLastMessage, config::kLastMessage + 1, 0, -1}) (void)config::msg(n);
  (void)config::unscramble(std::string(c), true);
  (void)config::decodeStoredPassword(std::string(c));
  (void)config::fromHex(std::string(c));
  return 0;
}

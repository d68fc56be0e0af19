// The update server's reply: finding the section, the line splitting, the download name, and the
// signature check with any key, signature and data.

#include "diag/Update.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace pw;
  const std::string_view c = fuzz::input(data, size);
  if (const auto o = diag::findSection(c, "2.6", "ENG")) {
    fuzz::require(o->body.size() <= c.size(), "a section's body lies within the reply");
    (void)diag::replaceLineBreaks(o->body, "|");
  }
  size_t breakPos = 0;
  const size_t pos = diag::findLineBreak(c, breakPos);
  fuzz::require(pos == 0 || pos - 1 + breakPos <= c.size(), "a line break lies within the text");
  (void)diag::downloadFileName(std::string(c));
  (void)diag::allowedAddress(QUrl(QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size()))));
  // Key, signature and data, separated by NUL bytes.
  const auto [cKey, cRest] = fuzz::splitAtNul(c);
  const auto [cSig, cData] = fuzz::splitAtNul(cRest);
  std::string why;
  const bool valid = diag::verifyEd25519(cData, cSig, std::string(cKey), &why);
  fuzz::require(valid == why.empty(), "a refusal says why, an acceptance says nothing");
  return 0;
}

// The update server's reply: finding the section, the line splitting, the download name, and the
// signature check with any key, signature and data.

#include "diag/Update.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
  using namespace pw;
  const std::string_view c = fuzz::input(pData, nSize);
  if (const auto o = diag::findSection(c, "2.6", "ENG")) {
    fuzz::require(o->cBody.size() <= c.size(), "a section's body lies within the reply");
    (void)diag::QVRSTRCRLF(o->cBody, "|");
  }
  size_t nBreak = 0;
  const size_t nPos = diag::QVRATCRLF(c, nBreak);
  fuzz::require(nPos == 0 || nPos - 1 + nBreak <= c.size(), "a line break lies within the text");
  (void)diag::downloadFileName(std::string(c));
  (void)diag::allowedAddress(QUrl(QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size()))));
  // Key, signature and data, separated by NUL bytes.
  const auto [cKey, cRest] = fuzz::splitAtNul(c);
  const auto [cSig, cData] = fuzz::splitAtNul(cRest);
  std::string cWhy;
  const bool lValid = diag::verifyEd25519(cData, cSig, std::string(cKey), &cWhy);
  fuzz::require(lValid == cWhy.empty(), "a refusal says why, an acceptance says nothing");
  return 0;
}

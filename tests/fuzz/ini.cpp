// The INI reader: every line of any text is found within the text, each key's value within its
// line, and the file reader built on it reads whatever lies on disk without failing.

#include "config/Ini.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* pData, size_t nSize) {
  using namespace pw;
  const std::string_view cText = fuzz::input(pData, nSize);
  for (const config::TIniLine& o : config::iniLines(cText)) {
    fuzz::require(o.nStart <= cText.size() && o.nLen <= cText.size() - o.nStart, "line within the text");
    if (o.cKey.empty()) continue;
    fuzz::require(o.nRawValue >= o.nStart && o.nRawValue <= o.nStart + o.nLen, "raw value within its line");
    fuzz::require(o.nValue >= o.nRawValue && o.nValue + o.nValueLen <= o.nStart + o.nLen, "value within its line");
  }
  const auto [nAt, nLen] = config::unquotedValue(cText);
  fuzz::require(nAt <= cText.size() && nLen <= cText.size() - nAt, "unquoted value within the text");

  config::TIniFile oIni(fuzz::writeInput("Postwarden.ini", cText));
  for (const config::TIniLine& o : config::iniLines(cText)) {
    if (o.cKey.empty()) continue;
    (void)oIni.Peek(o.cSection, o.cKey);
    (void)oIni.ReadInt(o.cSection, o.cKey);
    (void)oIni.ReadFlag(o.cSection, o.cKey);
  }
  oIni.WriteString("Options", "Timer", "30");
  (void)oIni.Text();
  return 0;
}

// The INI reader: every line of any text is found within the text, each key's value within its
// line, and the file reader built on it reads whatever lies on disk without failing.

#include "config/Ini.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace pw;
  const std::string_view text = fuzz::input(data, size);
  for (const config::IniLine& o : config::iniLines(text)) {
    fuzz::require(o.start <= text.size() && o.len <= text.size() - o.start, "line within the text");
    if (o.key.empty()) continue;
    fuzz::require(o.rawValue >= o.start && o.rawValue <= o.start + o.len, "raw value within its line");
    fuzz::require(o.value >= o.rawValue && o.value + o.valueLen <= o.start + o.len, "value within its line");
  }
  const auto [nAt, nLen] = config::unquotedValue(text);
  fuzz::require(nAt <= text.size() && nLen <= text.size() - nAt, "unquoted value within the text");

  config::IniFile ini(fuzz::writeInput("Postwarden.ini", text));
  for (const config::IniLine& o : config::iniLines(text)) {
    if (o.key.empty()) continue;
    (void)ini.peek(o.section, o.key);
    (void)ini.readInt(o.section, o.key);
    (void)ini.readFlag(o.section, o.key);
  }
  ini.writeString("Options", "Timer", "30");
  (void)ini.text();
  return 0;
}

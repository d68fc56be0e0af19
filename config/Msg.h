#pragma once
// The message catalogue: every user-visible text by number from app::msgDir + "messages.dat"
// (scrambled lines, one message per line), else from the built-in English table. No cache: each
// request reads the file, so a language switch takes effect at once.

#include "config/MsgId.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pw::config {

// While true, msg answers from the built-in English table only: set at start-up when the
// catalogue is damaged, cleared when a language switch brings a good one.
inline bool builtInTexts = false;

std::string msg(int id);
inline std::string msg(Msg id) {
  return msg(static_cast<int>(id));
}
bool catalogueIsGood(const std::string& fileName);
std::vector<std::string> availableLanguages();
void chooseLanguage(const std::string& language);
std::string builtInMessage(int id);
// The number of the last message of the catalogue (and of the built-in table).
inline constexpr int kLastMessage = 285;

// A message without its "&" accelerator marks.
std::string plainMess(int id);
inline std::string plainMess(Msg id) {
  return plainMess(static_cast<int>(id));
}

// The per-line checksums cannot see a line end that was lost or gained: one flipped byte in the
// CR LF of an empty line joins two lines, the joined line still passes (an empty text sums to 0),
// and every later message moves up by one. So each catalogue ends with a check line, made by
// pw_mkcatalog: the scrambled text "[catalogue check] lines=<n> crc32=<8 hex digits>", where n is
// the number of lines before it and the CRC-32 (IEEE) covers every byte before it.
enum class CatalogueState { Good, Missing, Damaged };
// catalogueIsGood with the reason: Missing when the file cannot be opened; Damaged (with why)
// when a line fails its checksum, no complete line is there, or the check line disagrees. A
// catalogue without a check line (made by an older tool) is checked line by line only.
CatalogueState checkCatalogue(const std::string& fileName, std::string* why = nullptr);
uint32_t crc32Of(std::string_view bytes, uint32_t crc = 0);
// The scrambled check line (without its CR LF) for a catalogue body of lines lines.
std::string catalogueCheckLine(std::string_view body, int lines);

}  // namespace pw::config

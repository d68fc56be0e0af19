#pragma once
// The message catalogue: every user-visible text by number from app::cMsgDir + "messages.dat"
// (scrambled lines, one message per line), else from the built-in English table. No cache: each
// request reads the file, so a language switch takes effect at once.

#include "config/MsgId.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pw::config {

// While true, LOADMESS answers from the built-in English table only: set at start-up when the
// catalogue is damaged, cleared when a language switch brings a good one.
inline bool lBuiltInTexts = false;

std::string LOADMESS(int nId);
inline std::string LOADMESS(Msg eId) {
  return LOADMESS(static_cast<int>(eId));
}
bool CHECKMESSAGES(const std::string& cFileName);
std::vector<std::string> LANGUAGES();
void CHOOSELANG(const std::string& cLanguage);
std::string DEFAULTMSG(int nId);
// The number of the last message of the catalogue (and of the built-in table).
inline constexpr int kLastMessage = 285;

// A message without its "&" accelerator marks.
std::string plainMess(int nId);
inline std::string plainMess(Msg eId) {
  return plainMess(static_cast<int>(eId));
}

// The per-line checksums cannot see a line end that was lost or gained: one flipped byte in the
// CR LF of an empty line joins two lines, the joined line still passes (an empty text sums to 0),
// and every later message moves up by one. So each catalogue ends with a check line, made by
// pw_mkcatalog: the scrambled text "[catalogue check] lines=<n> crc32=<8 hex digits>", where n is
// the number of lines before it and the CRC-32 (IEEE) covers every byte before it.
enum class CatalogueState { Good, Missing, Damaged };
// CHECKMESSAGES with the reason: Missing when the file cannot be opened; Damaged (with cWhy)
// when a line fails its checksum, no complete line is there, or the check line disagrees. A
// catalogue without a check line (made by an older tool) is checked line by line only.
CatalogueState checkCatalogue(const std::string& cFileName, std::string* cWhy = nullptr);
uint32_t crc32Of(std::string_view cBytes, uint32_t nCrc = 0);
// The scrambled check line (without its CR LF) for a catalogue body of nLines lines.
std::string catalogueCheckLine(std::string_view cBody, int nLines);

}  // namespace pw::config

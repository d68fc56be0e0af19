#pragma once
// The message catalogue: every user-visible text by number from app::cMsgDir + "messages.dat"
// (scrambled lines, one message per line), else from the built-in English table. No cache: each
// request reads the file, so a language switch takes effect at once.

#include <string>
#include <vector>

namespace pw::config {

std::string LOADMESS(int nId);
bool CHECKMESSAGES(const std::string& cFileName);
std::vector<std::string> LANGUAGES();
void CHOOSELANG(const std::string& cLanguage);
std::string DEFAULTMSG(int nId);

// A message without its "&" accelerator marks.
std::string plainMess(int nId);

}  // namespace pw::config

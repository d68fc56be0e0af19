#include "base/Prompt.h"

#include <cstdio>

namespace pw::prompt {

namespace {
THeadlessPrompter oHeadless;
TPrompter* oCurrent = &oHeadless;

void say(const char* cKind, const std::string& cTitle, const std::string& cText, const char* cAnswer) {
  std::fprintf(stderr, "%s: %s: %s%s\n", cKind, cTitle.c_str(), cText.c_str(), cAnswer);
  std::fflush(stderr);
}
}  // namespace

void THeadlessPrompter::Message(Kind eKind, const std::string& cTitle, const std::string& cText) {
  say(eKind == Kind::Stop ? "stop" : eKind == Kind::Alert ? "alert" : "information", cTitle, cText, "");
}
bool THeadlessPrompter::YesNo(const std::string& cTitle, const std::string& cText) {
  say("question", cTitle, cText, " [answered No: no display]");
  return false;
}
std::string THeadlessPrompter::OpenFile(const std::string& cTitle, const std::string&, const std::string& cProposed) {
  say("open file", cTitle, cProposed, " [cancelled: no display]");
  return "";
}
std::string THeadlessPrompter::SaveFile(const std::string& cTitle, const std::string&, const std::string& cProposed) {
  say("save file", cTitle, cProposed, " [cancelled: no display]");
  return "";
}
std::string THeadlessPrompter::Folder(const std::string& cTitle, const std::string& cStart) {
  say("folder", cTitle, cStart, " [cancelled: no display]");
  return "";
}
bool THeadlessPrompter::Input(const std::string& cTitle, const std::string& cLabel, std::string&) {
  say("input", cTitle, cLabel, " [cancelled: no display]");
  return false;
}

TPrompter& prompter() {
  return *oCurrent;
}
void setPrompter(TPrompter* oPrompter) {
  oCurrent = oPrompter ? oPrompter : &oHeadless;
}

void MSGSTOP(const std::string& cText, const std::string& cTitle) {
  oCurrent->Message(Kind::Stop, cTitle, cText);
}
void MSGALERT(const std::string& cText, const std::string& cTitle) {
  oCurrent->Message(Kind::Alert, cTitle, cText);
}
void MSGINFO(const std::string& cText, const std::string& cTitle) {
  oCurrent->Message(Kind::Info, cTitle, cText);
}
bool MSGYESNO(const std::string& cText, const std::string& cTitle) {
  return oCurrent->YesNo(cTitle, cText);
}

}  // namespace pw::prompt

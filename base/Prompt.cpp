#include "base/Prompt.h"

#include "base/Journal.h"
#include <cstdio>

namespace pw::prompt {

namespace {
THeadlessPrompter oHeadless;
TPrompter* oCurrent = &oHeadless;

void say(const char* cKind, const std::string& cTitle, const std::string& cText, const char* cAnswer,
         journal::Priority ePriority = journal::Priority::Info) {
  journal::sayRaw(ePriority, std::string(cKind) + ": " + cTitle + ": " + cText + cAnswer);
}
}  // namespace

void THeadlessPrompter::Message(Kind eKind, const std::string& cTitle, const std::string& cText) {
  if (eKind == Kind::Stop)
    say("stop", cTitle, cText, "", journal::Priority::Error);
  else if (eKind == Kind::Alert)
    say("alert", cTitle, cText, "", journal::Priority::Warning);
  else
    say("information", cTitle, cText, "");
}
bool THeadlessPrompter::YesNo(const std::string& cTitle, const std::string& cText) {
  say("question", cTitle, cText, " [answered No: no display]", journal::Priority::Warning);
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

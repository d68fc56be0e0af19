/*
 * Sends the program's prompts to the prompter in force. The free functions at the end pass their
 * arguments to current, which setPrompter exchanges; the headless prompter writes a line through
 * the journal and returns at once with the refusing or empty answer.
 */
#include "base/Prompt.h"

#include "base/Journal.h"
#include <cstdio>

namespace pw::prompt {

namespace {
HeadlessPrompter headless;
// Never null, since setPrompter turns nullptr into the headless one; the functions below use it
// without a test.
Prompter* current = &headless;

void say(const char* kind, const std::string& title, const std::string& text, const char* answer,
         journal::Priority priority = journal::Priority::Info) {
  journal::sayRaw(priority, std::string(kind) + ": " + title + ": " + text + answer);
}
}  // namespace

void HeadlessPrompter::message(Kind kind, const std::string& title, const std::string& text) {
  if (kind == Kind::Stop)
    say("stop", title, text, "", journal::Priority::Error);
  else if (kind == Kind::Alert)
    say("alert", title, text, "", journal::Priority::Warning);
  else
    say("information", title, text, "");
}
bool HeadlessPrompter::yesNo(const std::string& title, const std::string& text) {
  // A warning rather than information, as the program goes on with an answer that no user gave.
  say("question", title, text, " [answered No: no display]", journal::Priority::Warning);
  return false;
}
std::string HeadlessPrompter::openFile(const std::string& title, const std::string&, const std::string& proposed) {
  say("open file", title, proposed, " [cancelled: no display]");
  return "";
}
std::string HeadlessPrompter::saveFile(const std::string& title, const std::string&, const std::string& proposed) {
  say("save file", title, proposed, " [cancelled: no display]");
  return "";
}
std::string HeadlessPrompter::folder(const std::string& title, const std::string& start) {
  say("folder", title, start, " [cancelled: no display]");
  return "";
}
bool HeadlessPrompter::input(const std::string& title, const std::string& label, std::string&) {
  // The caller's value stays as it was, and its default is not written out, only the label.
  say("input", title, label, " [cancelled: no display]");
  return false;
}

Prompter& prompter() {
  return *current;
}
void setPrompter(Prompter* prompter) {
  current = prompter ? prompter : &headless;
}

void critical(const std::string& text, const std::string& title) {
  // The order turns round here: callers give the text first, Prompter takes the title first. Both
  // are strings, so the compiler won't notice a mix-up.
  current->message(Kind::Stop, title, text);
}
void warning(const std::string& text, const std::string& title) {
  current->message(Kind::Alert, title, text);
}
void information(const std::string& text, const std::string& title) {
  current->message(Kind::Info, title, text);
}
bool question(const std::string& text, const std::string& title) {
  return current->yesNo(title, text);
}

}  // namespace pw::prompt

#pragma once
// Lines on standard error, each with its priority when standard error is the systemd journal's
// stream. A service's standard error goes to the journal, which reads a leading "<3>", "<4>" or
// "<6>" as the line's priority; systemd names that stream in JOURNAL_STREAM ("device:inode"), so
// the prefix is written only when standard error is that very stream (a terminal or a file
// standard error was redirected to gets the plain line). Every line of a text of several lines
// gets the prefix, so that none of them lands in the journal under the wrong priority.

#include <string>
#include <string_view>

namespace pw::journal {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// Whether standard error is the journal's stream; looked at once, at the first use.
bool toJournal();
// "<3>", "<4>", "<6>" on the journal's stream, "" elsewhere. Safe after toJournal() has run once.
const char* prefix(Priority priority);
// The text as standard error gets it: "postwarden: " before the first line when program, the
// priority before every line when the stream is the journal's, a line end after the last.
std::string lineText(Priority priority, std::string_view text, bool program = true);

// "postwarden: " + the text, written in one piece and flushed.
void say(Priority priority, std::string_view text);
inline void error(std::string_view text) {
  say(Priority::Error, text);
}
inline void warning(std::string_view text) {
  say(Priority::Warning, text);
}
inline void info(std::string_view text) {
  say(Priority::Info, text);
}
// The text as it is (its own lead-in, a prompt's kind say), with the priority where it belongs.
void sayRaw(Priority priority, std::string_view text);

}  // namespace pw::journal

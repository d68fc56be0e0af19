/*
 * Builds each message as one string, with priority marks if standard error is the journal, and
 * writes it in one call. say and sayRaw differ only in the program name that lineText puts in
 * front; prefix decides about the mark through toJournal.
 */
#include "base/Journal.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace pw::journal {

namespace {

bool streamIsJournal() {
  const char* p = std::getenv("JOURNAL_STREAM");
  if (!p || !*p) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  // Both numbers are needed; a value of another form counts as no journal.
  if (std::sscanf(p, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st;
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void write(const std::string& c) {
  std::fwrite(c.data(), 1, c.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool toJournal() {
  // Kept for the whole run, so a later redirection of standard error goes unnoticed.
  static const bool l = streamIsJournal();
  return l;
}

const char* prefix(Priority e) {
  if (!toJournal()) return "";
  switch (e) {
    case Priority::Error:
      return "<3>";
    case Priority::Warning:
      return "<4>";
    case Priority::Info:
      break;
  }
  return "<6>";
}

std::string lineText(Priority e, std::string_view text, bool program) {
  // A line end at the very end is the caller's, not an empty line of its own.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const std::string priorityPrefix = prefix(e);
  std::string c = priorityPrefix + (program ? "postwarden: " : "");
  c.reserve(c.size() + text.size() + 1);
  for (const char ch : text) {
    if (ch == '\r') continue;
    c += ch;
    // On the journal, the warning "a\nb\n" becomes "<4>postwarden: a\n<4>b\n": the name comes
    // once, the mark on both lines.
    if (ch == '\n') c += priorityPrefix;
  }
  c += '\n';
  return c;
}

void say(Priority e, std::string_view text) {
  write(lineText(e, text, true));
}

void sayRaw(Priority e, std::string_view text) {
  write(lineText(e, text, false));
}

}  // namespace pw::journal

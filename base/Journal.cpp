#include "base/Journal.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace pw::journal {

namespace {

bool streamIsJournal() {
  const char* p = std::getenv("JOURNAL_STREAM");
  if (!p || !*p) return false;
  unsigned long long nDev = 0;
  unsigned long long nIno = 0;
  if (std::sscanf(p, "%llu:%llu", &nDev, &nIno) != 2) return false;
  struct stat st;
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == nDev && static_cast<unsigned long long>(st.st_ino) == nIno;
}

void write(const std::string& c) {
  std::fwrite(c.data(), 1, c.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool toJournal() {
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

std::string lineText(Priority e, std::string_view cText, bool lProgram) {
  // A line end at the very end is the caller's, not an empty line of its own.
  while (!cText.empty() && (cText.back() == '\n' || cText.back() == '\r')) cText.remove_suffix(1);
  const std::string cPrefix = prefix(e);
  std::string c = cPrefix + (lProgram ? "postwarden: " : "");
  c.reserve(c.size() + cText.size() + 1);
  for (const char ch : cText) {
    if (ch == '\r') continue;
    c += ch;
    if (ch == '\n') c += cPrefix;
  }
  c += '\n';
  return c;
}

void say(Priority e, std::string_view cText) {
  write(lineText(e, cText, true));
}

void sayRaw(Priority e, std::string_view cText) {
  write(lineText(e, cText, false));
}

}  // namespace pw::journal

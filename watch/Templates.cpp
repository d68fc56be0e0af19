/*
 * Builds the finished text of a mail from a template, and converts a body between its stored
 * one-line form and the text a user edits. mailBody and bodyToEditText turn "[CR]" into CR LF,
 * editTextToBody turns line breaks back. mailBody and editTextToBody share one trimming rule,
 * which also takes off the blanks bodyToEditText pads with. The help box lists the variables
 * mailBody fills in, except "[CR]", so both have to change together.
 */
#include "watch/Templates.h"

#include "config/Msg.h"
#include "base/App.h"
#include "base/Clock.h"
#include "base/Prompt.h"
#include "base/Text.h"
#include "watch/Naming.h"

#include <QDateTime>

namespace pw::watch {

namespace {

constexpr size_t kEditWidth = 1000;

// Leading blanks, tabs, carriage returns and line feeds; trailing blanks only (a final line break
// the user typed stays).
std::string trimTemplate(const std::string& c) {
  const size_t first = c.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // Cannot fail, since a character at first is no blank: " \r\nHi \r\n " gives "Hi \r\n".
  const size_t last = c.find_last_not_of(' ');
  return c.substr(first, last - first + 1);
}

template <typename T, typename F>
std::string joinNames(const std::vector<T>& a, F onName) {
  std::string c;
  for (const T& o : a) {
    if (!c.empty()) c += ", ";
    c += onName(o);
  }
  return c;
}

}  // namespace

std::string mailBody(const std::string& bodyTemplate, const std::vector<sys::DirEntry>& found,
                     const std::vector<mail::AttachPair>& files) {
  using text::replaceAll;
  std::string c = replaceAll(bodyTemplate, "[CR]", "\r\n");
  c = replaceAll(c, "[PROG]", "Postwarden " + app::version);
  // Read once for both variables, so that a mail made at midnight cannot pair the old date with
  // the new time.
  const QDateTime now = clk::now();
  c = replaceAll(c, "[DATE]", dateText(now.date()));
  c = replaceAll(c, "[TIME]", timeText(now.time()));
  c = replaceAll(c, "[FILE]", joinNames(found, [](const sys::DirEntry& o) { return o.name; }));
  c = replaceAll(c, "[FILENP]", joinNames(found, [](const sys::DirEntry& o) { return nameWithoutPath(o.name); }));
  c = replaceAll(c, "[AFILE]", joinNames(files, [](const mail::AttachPair& o) { return o.file; }));
  c = replaceAll(c, "[AFILENP]", joinNames(files, [](const mail::AttachPair& o) { return nameWithoutPath(o.file); }));
  return trimTemplate(c);
}

std::string bodyToEditText(const std::string& body) {
  std::string c = text::replaceAll(body, "[CR]", "\r\n");
  // A minimum, not a limit: "Hi[CR]" becomes 4 bytes plus 996 blanks, while a longer body is
  // passed on uncut.
  if (c.size() < kEditWidth) c.append(kEditWidth - c.size(), ' ');
  return c;
}

// CR LF has to be replaced before LF, or its CR would stay in front of the "[CR]". As trimming
// comes last, line breaks typed at the start are already "[CR]" and are stored; mailBody drops
// them.
std::string editTextToBody(const std::string& text) {
  // Text widgets hand back bare LF line breaks; they are line breaks all the same.
  return trimTemplate(text::replaceAll(text::replaceAll(text, "\r\n", "[CR]"), "\n", "[CR]"));
}

void showBodyHelp() {
  const std::string prog = "[PROG] = Postwarden " + app::version;
  std::vector<std::string> lines;
  if (text::startsWith(config::msg(config::Msg::LanguageCode), "ITA")) {
    lines = {"L'oggetto ed il testo della mail possono contenere le seguenti variabili:",
             "",
             prog,
             "[DATE] = Data odierna",
             "[TIME] = Ora attuale",
             "[FILE] = Nome del/i file allegati dalla cartella originale",
             "[FILENP] = Nome del/i file originali, senza il percorso",
             "[AFILE] = Nome del/i file copiati nella cartella di archiviazione",
             "[AFILENP] = Nome del/i file archiviati, senza il percorso"};
  } else {
    lines = {"The mail subject and body can contain the variables below:",
             "",
             prog,
             "[DATE] = Current date",
             "[TIME] = Current time",
             "[FILE] = Name of the file(s) attached from the source folder",
             "[FILENP] = Name of the original file(s), without path",
             "[AFILE] = Name of the file(s) copied in the archiving folder",
             "[AFILENP] = Name of the archived file(s), without path"};
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\r\n" : "") + lines[i];
  prompt::information(text, config::msg(config::Msg::Information));
}

}  // namespace pw::watch

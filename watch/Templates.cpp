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
  const size_t nFirst = c.find_first_not_of(" \t\r\n");
  if (nFirst == std::string::npos) return "";
  const size_t nLast = c.find_last_not_of(' ');
  return c.substr(nFirst, nLast - nFirst + 1);
}

template <typename T, typename F>
std::string joinNames(const std::vector<T>& a, F bName) {
  std::string c;
  for (const T& o : a) {
    if (!c.empty()) c += ", ";
    c += bName(o);
  }
  return c;
}

}  // namespace

std::string CBODYTOMAIL(const std::string& cTemplate, const std::vector<sys::DirEntry>& aFound,
                        const std::vector<mail::AttachPair>& aFiles) {
  using text::replaceAll;
  std::string c = replaceAll(cTemplate, "[CR]", "\r\n");
  c = replaceAll(c, "[PROG]", "Postwarden " + app::cVersion);
  const QDateTime dNow = clk::now();
  c = replaceAll(c, "[DATE]", QVRCEXTDATE(dNow.date()));
  c = replaceAll(c, "[TIME]", timeText(dNow.time()));
  c = replaceAll(c, "[FILE]", joinNames(aFound, [](const sys::DirEntry& o) { return o.cName; }));
  c = replaceAll(c, "[FILENP]", joinNames(aFound, [](const sys::DirEntry& o) { return QVRFILENOPATH(o.cName); }));
  c = replaceAll(c, "[AFILE]", joinNames(aFiles, [](const mail::AttachPair& o) { return o.cFile; }));
  c = replaceAll(c, "[AFILENP]", joinNames(aFiles, [](const mail::AttachPair& o) { return QVRFILENOPATH(o.cFile); }));
  return trimTemplate(c);
}

std::string CBODYTOCONF(const std::string& cBody) {
  std::string c = text::replaceAll(cBody, "[CR]", "\r\n");
  if (c.size() < kEditWidth) c.append(kEditWidth - c.size(), ' ');
  return c;
}

std::string CONFTOCBODY(const std::string& cText) {
  // Text widgets hand back bare LF line breaks; they are line breaks all the same.
  return trimTemplate(text::replaceAll(text::replaceAll(cText, "\r\n", "[CR]"), "\n", "[CR]"));
}

void MSGBODYHELP() {
  const std::string cProg = "[PROG] = Postwarden " + app::cVersion;
  std::vector<std::string> aLines;
  if (text::startsWith(config::LOADMESS(1), "ITA")) {
    aLines = {"L'oggetto ed il testo della mail possono contenere le seguenti variabili:",
              "",
              cProg,
              "[DATE] = Data odierna",
              "[TIME] = Ora attuale",
              "[FILE] = Nome del/i file allegati dalla cartella originale",
              "[FILENP] = Nome del/i file originali, senza il percorso",
              "[AFILE] = Nome del/i file copiati nella cartella di archiviazione",
              "[AFILENP] = Nome del/i file archiviati, senza il percorso"};
  } else {
    aLines = {"The mail subject and body can contain the variables below:",
              "",
              cProg,
              "[DATE] = Current date",
              "[TIME] = Current time",
              "[FILE] = Name of the file(s) attached from the source folder",
              "[FILENP] = Name of the original file(s), without path",
              "[AFILE] = Name of the file(s) copied in the archiving folder",
              "[AFILENP] = Name of the archived file(s), without path"};
  }
  std::string cText;
  for (size_t i = 0; i < aLines.size(); ++i) cText += (i ? "\r\n" : "") + aLines[i];
  prompt::MSGINFO(cText, config::LOADMESS(11));
}

}  // namespace pw::watch

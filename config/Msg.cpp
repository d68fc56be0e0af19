#include "config/Msg.h"

#include "config/Codec.h"
#include "base/App.h"
#include "base/File.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <utility>

namespace pw::config {

namespace {

constexpr int lastId = kLastMessage;
constexpr char catalogue[] = "messages.dat";
constexpr char token[] = "LOOMWARD";
constexpr char product[] = "Postwarden";
constexpr char checkTag[] = "[catalogue check] ";

// The English texts the program asks for. Ids not listed belong to features this program does
// not have and stay empty; the numbering matches line n of every catalogue file.
constexpr std::pair<int, const char*> defaults[] = {
    {1, "ENG"},
    {2, "File not found or corrupted"},
    {3, "Configuration"},
    {6, "About"},
    {7, "Close"},
    {8, "Alert"},
    {9, "Error"},
    {10, "Cancel"},
    {11, "Information"},
    {12, "Select an option"},
    {21, "Timer (seconds):"},
    {25, "The timer has changed."},
    {26, "Please restart LOOMWARD to apply the changes."},
    {29, "Error retrieving update info file"},
    {39, "Click here to close the window"},
    {42, "The file has been succesfully created."},
    {44, "&Previous"},
    {45, "&Next"},
    {51, "&Print"},
    {53, "&File"},
    {54, "&Page"},
    {79, "&To:"},
    {80, "Language"},
    {81, "Search for updates"},
    {82, "Suspend"},
    {84, "Help"},
    {85, "Contact Support"},
    {100, "Fix"},
    {101, "Do you want to show this information at next AutoUpdate check ?"},
    {113, "Standard"},
    {114, "Guided"},
    {125, "Options"},
    {126, "Archiving"},
    {127, "Path:"},
    {128, "Delete archived files older than [N] days ( 0=no ):"},
    {131, "Delay programs's startup (seconds)"},
    {138, "SMTP settings"},
    {139, "Sender"},
    {140, "Name"},
    {141, "E-mail address"},
    {142, "Server"},
    {143, "Port"},
    {144, "Authorization required"},
    {145, "User name"},
    {146, "Password"},
    {147, "SSL authentication is not supported in Windows 9x"},
    {148, "Subject:"},
    {149, "Body:"},
    {150, "Attachments"},
    {151, "Open"},
    {152, "Add a new row"},
    {153, "Delete the selected row"},
    {154, "Modify the selected row"},
    {155, "Send the e-mail message"},
    {156, "Connecting to"},
    {157, "Connected to"},
    {158, "Message sent successfully"},
    {159, "Error sending message"},
    {160, "Can not be resolved"},
    {161, "Can not find mail exchanger"},
    {162, "Can not verify"},
    {164, "Create Support Report"},
    {167, "Right click the trayed icon to access the menu"},
    {168, "Make sure you're connected to the internet and check the firewall settings if applicable"},
    {169, "Probably locked by an external program."},
    {178, "Show e-mail before sending it"},
    {179, "Please select the folder to monitor"},
    {180, "Please select the file type to monitor (PDF, DOC, ... * = all)"},
    {181, "Dynamic configuration:"},
    {182, "Import"},
    {183, "Export"},
    {184, "Next try at"},
    {185, "Given up: the mail waits in the outbox until it is sent again."},
    {186, "Waiting for you:"},
    {187, "Mail not sent:"},
    {188, "Mails in the outbox:"},
    {189, "Not the file that was found: a link, a pipe or another file has its name."},
    {190, "The name is too long for a marker file beside it: the file is left alone and not sent."},
    // 191-204: tray, notices, About, desktop entry points
    {191, "Postwarden runs without a tray icon"},
    {192, "This desktop shows no notification area. Reach Postwarden from its entry in the applications menu:"},
    {193,
     "Configure, Guided configuration, Test, About, Close; or type postwarden configure, wizard, mailtest, about or "
     "close."},
    {194, "No running copy of Postwarden was found: start it first."},
    {195, "The running copy was started with NOMENU: its configuration cannot be opened from outside."},
    // 206-214: mail window
    {206, "Click here to open the mail"},
    {207, "Show the mails waiting for you"},
    // 216-224: archive clean-up and mail test
    {216,
     "The first watch row names a folder, not the files to send from it; add a file pattern such as *.pdf after the "
     "folder:"},
    {217, "The first watch row names an existing file, which the test does not overwrite; use * or ? in the row:"},
    {218, "No free name for the test file matches the first watch row:"},
    {219, "The test file could not be written, so no mail will follow:"},
    // 226-239: configuration dialog and row editor
    {226, "Please enter a number in this field:"},
    {227, "Please enter a whole number in this field:"},
    {228, "The configuration could not be saved:"},
    {229, "The changes stay in force until the program ends."},
    {230, "&Modify"},
    {231, "&New"},
    {232, "&Delete"},
    {233, "Clean up now"},
    // 241-254: SMTP settings and guided configuration
    {241, "The test message was accepted by the server for"},
    {242, "The test message could not be sent:"},
    {243, "Sending..."},
    {244, "The scan interval must be a number of seconds greater than 0."},
    // 256-269: error handler, error log and support report
    {256, "&Stack List"},
    {257, "See Error"},
    {258, "&Retry"},
    {259, "&Quit"},
    {260, "&Default"},
    {261, "Check what the report holds before you save it. Nothing has been sent."},
    {262, "&Save as ZIP..."},
    {263, "&Close"},
    {264, "Report file:"},
    // 271-284: update check and manual
    {271, "Update checks are off: no update server is set (WebSite in Postwarden.ini)."},
    {272, "The update information is not signed by the publisher: its remote settings were not applied."},
    {273, "The downloaded program is not signed by the publisher: it was deleted and not started."},
    {274, "Require encryption"},
    {275,
     "Send only over an encrypted connection (SSL or STARTTLS). A password is never sent unencrypted: with "
     "authentication this stays on."},
};

// Reads the next line ended by CR LF into line (without the CR LF). A final piece without CR LF
// is returned too, with ended false. A lone LF is part of the line: scrambled text beyond its
// first 160 characters may hold one, but never a CR directly before it.
bool readLine(std::istream& f, std::string& line, bool& ended) {
  line.clear();
  ended = false;
  bool any = false;
  std::string part;
  while (std::getline(f, part, '\n')) {
    any = true;
    if (f.eof()) {
      line += part;
      return true;
    }
    if (!part.empty() && part.back() == '\r') {
      part.pop_back();
      line += part;
      ended = true;
      return true;
    }
    line += part;
    line += '\n';
  }
  return any;
}

bool isEmptyText(const std::string& c) {
  return c.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The text of a catalogue line (unscrambled, its checksum field dropped) and whether the field
// matches it.
bool lineText(const std::string& line, std::string& text) {
  const std::string decoded = unscramble(line, false);
  const size_t textSize = decoded.size() > 6 ? decoded.size() - 6 : 0;
  text = decoded.substr(0, textSize);
  return checksumMatches(text, decoded.substr(textSize));
}

std::string checkText(std::string_view body, int lines) {
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(crc32Of(body)));
  return std::string(checkTag) + "lines=" + std::to_string(lines) + " crc32=" + crc;
}

}  // namespace

std::string builtInMessage(int id) {
  static const std::array<const char*, lastId + 1> table = [] {
    std::array<const char*, lastId + 1> a{};
    for (const auto& [n, c] : defaults) a[n] = c;
    return a;
  }();
  if (id < 1 || id > lastId || table[id] == nullptr) return "";
  return table[id];
}

std::string msg(int id) {
  std::string line;
  if (id > 0 && !builtInTexts) {
    std::ifstream f(sys::findNoCase(app::msgDir, catalogue), std::ios::binary);
    bool ended = false;
    int read = 0;
    while (read < id && readLine(f, line, ended)) ++read;
    if (read < id) line.clear();  // past the end, or no catalogue at all
  }
  std::string text = unscramble(line, false);
  text.resize(text.size() > 6 ? text.size() - 6 : 0);  // the checksum field
  if (isEmptyText(text) || text::startsWith(text, checkTag)) text = builtInMessage(id);

  const size_t pos = text::findTextNoCase(text, token);
  if (pos != std::string::npos) text.replace(pos, sizeof token - 1, product);
  return text;
}

std::string plainMess(int id) {
  std::string c = msg(id);
  c.erase(std::remove(c.begin(), c.end(), '&'), c.end());
  return c;
}

uint32_t crc32Of(std::string_view bytes, uint32_t crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> a{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      a[n] = c;
    }
    return a;
  }();
  crc = ~crc;
  for (const char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string catalogueCheckLine(std::string_view body, int lines) {
  return scramble(checkText(body, lines));
}

CatalogueState checkCatalogue(const std::string& fileName, std::string* why) {
  std::ifstream f(sys::findNoCase(app::msgDir, fileName), std::ios::binary);
  if (!f.is_open()) {
    if (why) *why = "not found";
    return CatalogueState::Missing;
  }
  const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto damaged = [&](const std::string& c) {
    if (why) *why = c;
    return CatalogueState::Damaged;
  };
  // Lines end with CR LF; a lone LF belongs to the line (see readLine); a final piece without
  // CR LF is not checked.
  int count = 0;
  size_t pos = 0;
  for (size_t end; (end = all.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    std::string text;
    if (!lineText(all.substr(pos, end - pos), text))
      return damaged("line " + std::to_string(count + 1) + " fails its checksum");
    if (text::startsWith(text, checkTag)) {
      const std::string want = checkText(std::string_view(all).substr(0, pos), count);
      if (text != want)
        return damaged("its check line says \"" + text.substr(sizeof checkTag - 1) + "\", the " +
                       std::to_string(count) + " lines before it give \"" + want.substr(sizeof checkTag - 1) +
                       "\" (a byte was changed, or a line end lost or gained)");
      if (all.find("\r\n", end + 2) != std::string::npos) return damaged("lines follow its check line");
      return CatalogueState::Good;
    }
    ++count;
  }
  // pw_mkcatalog ends every catalogue with its check line: without it the file was cut short, and
  // whatever is missing would silently fall back to English.
  return damaged(count > 0 ? "its check line is missing (the file was cut short)" : "it holds no complete line");
}

bool catalogueIsGood(const std::string& fileName) {
  return checkCatalogue(fileName) == CatalogueState::Good;
}

std::vector<std::string> availableLanguages() {
  std::vector<std::string> names;
  for (const sys::DirEntry& entry : sys::listFiles(app::msgDir + "*.msg")) names.push_back(sys::fileNameOf(entry.name));
  // The uninstaller's own file is not a language.
  const auto it =
      std::find_if(names.begin(), names.end(), [](const std::string& c) { return text::startsWithNoCase(c, "UNINS"); });
  if (it != names.end()) names.erase(it);

  for (std::string& c : names) {
    c.resize(c.size() > 4 ? c.size() - 4 : 0);
    c = text::lower(c);
    if (!c.empty()) c[0] = text::upper(c.substr(0, 1))[0];
  }
  std::sort(names.begin(), names.end());
  // Names differing only in case would offer the same language twice.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void chooseLanguage(const std::string& language) {
  const std::string fileName = language + ".msg";
  std::string content;
  if (!catalogueIsGood(fileName) || !file::readWholeFile(sys::findNoCase(app::msgDir, fileName), content)) {
    prompt::warning(app::msgDir + fileName + ": " + msg(Msg::FileNotFoundOrCorrupted), msg(Msg::Alert));
    return;
  }
  if (!content.empty() && content.back() == '\x1A') content.pop_back();
  content += '\x1A';

  const std::string target = sys::findNoCase(app::msgDir, catalogue);
  // A catalogue holds no secret: a new one is readable by all, like the shipped files.
  if (!file::writeFileAtomic(target, content, nullptr, 0644)) {
    prompt::warning(target + ": " + msg(Msg::FileNotFoundOrCorrupted), msg(Msg::Alert));
    return;
  }
  builtInTexts = false;  // a good catalogue is in place again
  prompt::information(msg(Msg::Language) + " " + language + " :OK", msg(Msg::Information));
}

}  // namespace pw::config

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

constexpr int nLastId = kLastMessage;
constexpr char cCatalogue[] = "messages.dat";
constexpr char cToken[] = "LOOMWARD";
constexpr char cProduct[] = "Postwarden";
constexpr char cCheckTag[] = "[catalogue check] ";

// The English texts the program asks for. Ids not listed belong to features this program does
// not have and stay empty; the numbering matches line n of every catalogue file.
constexpr std::pair<int, const char*> aDefaults[] = {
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

// Reads the next line ended by CR LF into cLine (without the CR LF). A final piece without CR LF
// is returned too, with lEnded false. A lone LF is part of the line: scrambled text beyond its
// first 160 characters may hold one, but never a CR directly before it.
bool readLine(std::istream& f, std::string& cLine, bool& lEnded) {
  cLine.clear();
  lEnded = false;
  bool lAny = false;
  std::string cPart;
  while (std::getline(f, cPart, '\n')) {
    lAny = true;
    if (f.eof()) {
      cLine += cPart;
      return true;
    }
    if (!cPart.empty() && cPart.back() == '\r') {
      cPart.pop_back();
      cLine += cPart;
      lEnded = true;
      return true;
    }
    cLine += cPart;
    cLine += '\n';
  }
  return lAny;
}

bool isEmptyText(const std::string& c) {
  return c.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The text of a catalogue line (unscrambled, its checksum field dropped) and whether the field
// matches it.
bool lineText(const std::string& cLine, std::string& cText) {
  const std::string cDecoded = PWDDECRIPT(cLine, false);
  const size_t nText = cDecoded.size() > 6 ? cDecoded.size() - 6 : 0;
  cText = cDecoded.substr(0, nText);
  return checksumMatches(cText, cDecoded.substr(nText));
}

std::string checkText(std::string_view cBody, int nLines) {
  char cCrc[9];
  std::snprintf(cCrc, sizeof cCrc, "%08X", static_cast<unsigned>(crc32Of(cBody)));
  return std::string(cCheckTag) + "lines=" + std::to_string(nLines) + " crc32=" + cCrc;
}

}  // namespace

std::string DEFAULTMSG(int nId) {
  static const std::array<const char*, nLastId + 1> aTable = [] {
    std::array<const char*, nLastId + 1> a{};
    for (const auto& [n, c] : aDefaults) a[n] = c;
    return a;
  }();
  if (nId < 1 || nId > nLastId || aTable[nId] == nullptr) return "";
  return aTable[nId];
}

std::string LOADMESS(int nId) {
  std::string cLine;
  if (nId > 0 && !lBuiltInTexts) {
    std::ifstream f(sys::findNoCase(app::cMsgDir, cCatalogue), std::ios::binary);
    bool lEnded = false;
    int nRead = 0;
    while (nRead < nId && readLine(f, cLine, lEnded)) ++nRead;
    if (nRead < nId) cLine.clear();  // past the end, or no catalogue at all
  }
  std::string cText = PWDDECRIPT(cLine, false);
  cText.resize(cText.size() > 6 ? cText.size() - 6 : 0);  // the checksum field
  if (isEmptyText(cText) || text::startsWith(cText, cCheckTag)) cText = DEFAULTMSG(nId);

  const size_t nPos = text::findTextNoCase(cText, cToken);
  if (nPos != std::string::npos) cText.replace(nPos, sizeof cToken - 1, cProduct);
  return cText;
}

std::string plainMess(int nId) {
  std::string c = LOADMESS(nId);
  c.erase(std::remove(c.begin(), c.end(), '&'), c.end());
  return c;
}

uint32_t crc32Of(std::string_view cBytes, uint32_t nCrc) {
  static const std::array<uint32_t, 256> aTable = [] {
    std::array<uint32_t, 256> a{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      a[n] = c;
    }
    return a;
  }();
  nCrc = ~nCrc;
  for (const char ch : cBytes) nCrc = aTable[(nCrc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (nCrc >> 8);
  return ~nCrc;
}

std::string catalogueCheckLine(std::string_view cBody, int nLines) {
  return PWDCRIPT(checkText(cBody, nLines));
}

CatalogueState checkCatalogue(const std::string& cFileName, std::string* cWhy) {
  std::ifstream f(sys::findNoCase(app::cMsgDir, cFileName), std::ios::binary);
  if (!f.is_open()) {
    if (cWhy) *cWhy = "not found";
    return CatalogueState::Missing;
  }
  const std::string cAll((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto damaged = [&](const std::string& c) {
    if (cWhy) *cWhy = c;
    return CatalogueState::Damaged;
  };
  // Lines end with CR LF; a lone LF belongs to the line (see readLine); a final piece without
  // CR LF is not checked.
  int nCount = 0;
  size_t nPos = 0;
  for (size_t nEnd; (nEnd = cAll.find("\r\n", nPos)) != std::string::npos; nPos = nEnd + 2) {
    std::string cText;
    if (!lineText(cAll.substr(nPos, nEnd - nPos), cText))
      return damaged("line " + std::to_string(nCount + 1) + " fails its checksum");
    if (text::startsWith(cText, cCheckTag)) {
      const std::string cWant = checkText(std::string_view(cAll).substr(0, nPos), nCount);
      if (cText != cWant)
        return damaged("its check line says \"" + cText.substr(sizeof cCheckTag - 1) + "\", the " +
                       std::to_string(nCount) + " lines before it give \"" + cWant.substr(sizeof cCheckTag - 1) +
                       "\" (a byte was changed, or a line end lost or gained)");
      if (cAll.find("\r\n", nEnd + 2) != std::string::npos) return damaged("lines follow its check line");
      return CatalogueState::Good;
    }
    ++nCount;
  }
  // pw_mkcatalog ends every catalogue with its check line: without it the file was cut short, and
  // whatever is missing would silently fall back to English.
  return damaged(nCount > 0 ? "its check line is missing (the file was cut short)" : "it holds no complete line");
}

bool CHECKMESSAGES(const std::string& cFileName) {
  return checkCatalogue(cFileName) == CatalogueState::Good;
}

std::vector<std::string> LANGUAGES() {
  std::vector<std::string> aNames;
  for (const sys::DirEntry& oEntry : sys::QVRDIRECTORY(app::cMsgDir + "*.msg"))
    aNames.push_back(sys::QVRFILENAME(oEntry.cName));
  // The uninstaller's own file is not a language.
  const auto it = std::find_if(aNames.begin(), aNames.end(),
                               [](const std::string& c) { return text::startsWithNoCase(c, "UNINS"); });
  if (it != aNames.end()) aNames.erase(it);

  for (std::string& c : aNames) {
    c.resize(c.size() > 4 ? c.size() - 4 : 0);
    c = text::lower(c);
    if (!c.empty()) c[0] = text::upper(c.substr(0, 1))[0];
  }
  std::sort(aNames.begin(), aNames.end());
  // Names differing only in case would offer the same language twice.
  aNames.erase(std::unique(aNames.begin(), aNames.end()), aNames.end());
  return aNames;
}

void CHOOSELANG(const std::string& cLanguage) {
  const std::string cFileName = cLanguage + ".msg";
  std::string cContent;
  if (!CHECKMESSAGES(cFileName) || !file::readWholeFile(sys::findNoCase(app::cMsgDir, cFileName), cContent)) {
    prompt::MSGALERT(app::cMsgDir + cFileName + ": " + LOADMESS(2), LOADMESS(8));
    return;
  }
  if (!cContent.empty() && cContent.back() == '\x1A') cContent.pop_back();
  cContent += '\x1A';

  const std::string cTarget = sys::findNoCase(app::cMsgDir, cCatalogue);
  // A catalogue holds no secret: a new one is readable by all, like the shipped files.
  if (!file::writeFileAtomic(cTarget, cContent, nullptr, 0644)) {
    prompt::MSGALERT(cTarget + ": " + LOADMESS(2), LOADMESS(8));
    return;
  }
  lBuiltInTexts = false;  // a good catalogue is in place again
  prompt::MSGINFO(LOADMESS(80) + " " + cLanguage + " :OK", LOADMESS(11));
}

}  // namespace pw::config

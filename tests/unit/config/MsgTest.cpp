#include "config/Codec.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Text.h"
#include "tests/support/Support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace pw;
using namespace pw::config;

namespace {

const std::string cCrLf = "\r\n";

// A catalogue line whose checksum field reads cField instead of the text's own sum.
std::string lineWithField(const std::string& cText, const std::string& cField) {
  return PWDCRIPT(cText + cField).substr(0, 2 * (cText.size() + 6));
}

// Catalogue text: line n holds aTexts[n-1] scrambled, every line ended by CR LF.
std::string catalogue(const std::vector<std::string>& aTexts) {
  std::string c;
  for (const std::string& cText : aTexts) c += (cText.empty() ? "" : PWDCRIPT(cText)) + cCrLf;
  return c;
}

// A whole catalogue as pw_mkcatalog writes it: the lines, then the check line over them.
std::string checked(const std::string& cBody) {
  int nLines = 0;
  for (size_t n = cBody.find(cCrLf); n != std::string::npos; n = cBody.find(cCrLf, n + 2)) ++nLines;
  return cBody + catalogueCheckLine(cBody, nLines) + cCrLf;
}

std::vector<std::string> splitCrLf(const std::string& c) {
  std::vector<std::string> a;
  size_t nStart = 0, nEnd;
  while ((nEnd = c.find(cCrLf, nStart)) != std::string::npos) {
    a.push_back(c.substr(nStart, nEnd - nStart));
    nStart = nEnd + 2;
  }
  if (nStart < c.size()) a.push_back(c.substr(nStart));
  return a;
}

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    cSavedDir = app::cMsgDir;
    app::cMsgDir = oDir.path();
  }
  void TearDown() override { app::cMsgDir = cSavedDir; }

  void writeMessages(const std::string& cContent, const std::string& cName = "messages.dat") {
    oDir.write(cName, cContent);
  }

  test::TTempDir oDir;
  std::string cSavedDir;
};

}  // namespace

TEST(DefaultMsg, Table) {
  EXPECT_EQ(DEFAULTMSG(1), "ENG");
  EXPECT_EQ(DEFAULTMSG(42), "The file has been succesfully created.");
  EXPECT_EQ(DEFAULTMSG(26), "Please restart LOOMWARD to apply the changes.");
  EXPECT_EQ(DEFAULTMSG(131), "Delay programs's startup (seconds)");
  EXPECT_EQ(DEFAULTMSG(183), "Export");
  EXPECT_EQ(DEFAULTMSG(188), "Mails in the outbox:");
  for (int n : {-1, 0, 4, 5, 52, 163, kLastMessage + 1, 500}) EXPECT_EQ(DEFAULTMSG(n), "") << n;
}

TEST_F(Catalogue, WithoutCatalogueTheBuiltInTableAnswers) {
  EXPECT_EQ(LOADMESS(7), "Close");
  EXPECT_EQ(LOADMESS(26), "Please restart Postwarden to apply the changes.");
  EXPECT_EQ(plainMess(44), "Previous");
  EXPECT_EQ(LOADMESS(0), "");
  EXPECT_EQ(LOADMESS(500), "");
}

TEST_F(Catalogue, LinesAndFallback) {
  std::vector<std::string> aTexts;
  for (int n = 1; n <= 50; ++n) aTexts.push_back("Line " + std::to_string(n));
  aTexts[0] = "TST";
  aTexts[6] = "";      // line 7: no text
  aTexts[7] = " \t ";  // line 8: only blanks
  writeMessages(catalogue(aTexts));

  EXPECT_EQ(LOADMESS(1), "TST");
  EXPECT_EQ(LOADMESS(26), "Line 26");
  EXPECT_EQ(LOADMESS(50), "Line 50");
  EXPECT_EQ(LOADMESS(7), "Close");
  EXPECT_EQ(LOADMESS(8), "Alert");
  EXPECT_EQ(LOADMESS(51), "&Print");
  EXPECT_EQ(LOADMESS(101), "Do you want to show this information at next AutoUpdate check ?");
  EXPECT_EQ(LOADMESS(0), "");
  EXPECT_EQ(LOADMESS(-3), "");
  EXPECT_EQ(LOADMESS(500), "");
  EXPECT_EQ(LOADMESS(52), "");  // neither the catalogue nor the table
}

TEST_F(Catalogue, ProductTokenReplacedOnce) {
  writeMessages(catalogue({"TST", "Restart loomward now", "LoomWard and LOOMWARD", "no token here", "xLOOMWARDx"}));
  EXPECT_EQ(LOADMESS(2), "Restart Postwarden now");
  EXPECT_EQ(LOADMESS(3), "Postwarden and LOOMWARD");
  EXPECT_EQ(LOADMESS(4), "no token here");
  EXPECT_EQ(LOADMESS(5), "xPostwardenx");
}

TEST_F(Catalogue, FoundWithoutRegardToCase) {
  writeMessages(checked(catalogue({"TST", "Second"})), "Messages.DAT");
  EXPECT_EQ(LOADMESS(2), "Second");
  EXPECT_TRUE(CHECKMESSAGES("messages.dat"));
  EXPECT_TRUE(CHECKMESSAGES("MESSAGES.DAT"));
}

TEST_F(Catalogue, LastPieceWithoutCrLfIsReadButNotChecked) {
  // The final piece carries a wrong checksum: the check skips it, LOADMESS returns it anyway.
  writeMessages(catalogue({"TST", "Second"}) + lineWithField("Third", "    99"));
  EXPECT_EQ(LOADMESS(3), "Third");
  EXPECT_EQ(LOADMESS(4), "");

  // A damaged line is returned as it unscrambles.
  writeMessages(catalogue({"TST"}) + lineWithField("Damaged", "     1") + cCrLf);
  EXPECT_EQ(LOADMESS(2), "Damaged");
}

TEST_F(Catalogue, CheckMessages) {
  struct Case {
    const char* cWhat;
    std::string cContent;
    bool lPass;
  };
  const std::string cLong(200, 'L');  // beyond 160 pairs the line may hold LF bytes
  const Case aCases[] = {
      {"good", checked(catalogue({"ENG", "", "Third"})), true},
      {"good with end byte", checked(catalogue({"ENG", "x"})) + "\x1A", true},
      {"only an empty line", checked(cCrLf), true},
      {"long line with LF bytes", checked(catalogue({"ENG", cLong + "\n\n" + cLong})), true},
      {"lines without their check line (cut short)", catalogue({"ENG", "", "Third"}), false},
      {"no CR LF at all", PWDCRIPT("ENG"), false},
      {"LF only", PWDCRIPT("ENG") + "\n" + PWDCRIPT("Two") + "\n", false},
      {"empty file", "", false},
      {"left-aligned checksum field", checked(catalogue({"ENG"}) + lineWithField("Two", "314   ") + cCrLf), true},
      {"bad checksum on line 2", catalogue({"ENG"}) + lineWithField("Two", "   999") + cCrLf + catalogue({"x"}), false},
      {"asterisk field on a short text", catalogue({"ENG"}) + lineWithField("Two", "******") + cCrLf, false},
      {"plain text line", "Hello world, plain text\r\n", false},
  };
  for (const Case& o : aCases) {
    writeMessages(o.cContent);
    EXPECT_EQ(CHECKMESSAGES("messages.dat"), o.lPass) << o.cWhat;
  }
  EXPECT_FALSE(CHECKMESSAGES("missing.msg"));
}

// One flipped byte in a catalogue made by pw_mkcatalog. A lost line end joins two lines and moves
// every later message; the joined line still passes its own checksum, so only the check line
// over the whole file sees it.
TEST_F(Catalogue, OneFlippedByteIsFoundByTheCheckLine) {
  const std::string cBody = catalogue({"ENG", "", "", "Fourth", "Fifth"});
  const std::string cGood = cBody + catalogueCheckLine(cBody, 5) + cCrLf;
  const size_t nLine2 = PWDCRIPT("ENG").size() + 2;  // the empty line 2: its CR, then its LF
  const size_t nText4 = nLine2 + 4 + 3;              // a byte inside the text of line 4
  struct Case {
    const char* cWhat;
    std::string cContent;
    CatalogueState eState;
    const char* cWhy;  // part of the reason given
  };
  const auto flip = [&](size_t nPos) {
    std::string c = cGood;
    c[nPos] = static_cast<char>(c[nPos] ^ 0x01);
    return c;
  };
  const Case aCases[] = {
      {"intact", cGood, CatalogueState::Good, ""},
      {"intact, end byte of a language switch", cGood + "\x1A", CatalogueState::Good, ""},
      {"CR of an empty line", flip(nLine2), CatalogueState::Damaged, "lines=5"},
      {"LF of an empty line", flip(nLine2 + 1), CatalogueState::Damaged, "lines=5"},
      {"a byte of a text", flip(nText4), CatalogueState::Damaged, "line 4 fails its checksum"},
      {"a byte of the check line", flip(cBody.size() + 3), CatalogueState::Damaged, "line 6 fails its checksum"},
      {"a line after the check line", cGood + catalogue({"Sixth"}), CatalogueState::Damaged, "follow"},
      {"cut short before its check line", cBody, CatalogueState::Damaged, "check line is missing"},
      {"cut short inside its check line", cGood.substr(0, cGood.size() - 9), CatalogueState::Damaged,
       "check line is missing"},
  };
  for (const Case& o : aCases) {
    writeMessages(o.cContent);
    std::string cWhy;
    EXPECT_EQ(checkCatalogue("messages.dat", &cWhy), o.eState) << o.cWhat;
    EXPECT_NE(cWhy.find(o.cWhy), std::string::npos) << o.cWhat << ": " << cWhy;
    EXPECT_EQ(CHECKMESSAGES("messages.dat"), o.eState == CatalogueState::Good) << o.cWhat;
  }
  EXPECT_EQ(checkCatalogue("missing.dat"), CatalogueState::Missing);
}

TEST_F(Catalogue, BuiltInTextsOnlyUntilAGoodLanguageIsChosen) {
  test::TScriptedPrompter oPrompter;
  writeMessages(checked(catalogue({"ITA", "", "Configurazione"})));
  oDir.write("Italiano.msg", checked(catalogue({"ITA", "", "Configurazione"})));
  lBuiltInTexts = true;  // what the start-up does with a damaged catalogue
  EXPECT_EQ(LOADMESS(1), "ENG");
  EXPECT_EQ(LOADMESS(3), "Configuration");
  CHOOSELANG("Italiano");
  EXPECT_FALSE(lBuiltInTexts);
  EXPECT_EQ(LOADMESS(3), "Configurazione");
}

TEST_F(Catalogue, Languages) {
  for (const char* cName : {"English.msg", "ITALIANO.MSG", "unins000.msg", "messages.dat", "notes.txt"})
    oDir.write(cName, catalogue({"X"}));
  ASSERT_TRUE(QDir().mkpath(text::toQ(oDir.path() + "folder.msg")));
  EXPECT_EQ(LANGUAGES(), (std::vector<std::string>{"English", "Italiano"}));

  oDir.write("deutsch.Msg", catalogue({"X"}));
  oDir.write("ENGLISH.msg", catalogue({"X"}));
  EXPECT_EQ(LANGUAGES(), (std::vector<std::string>{"Deutsch", "English", "Italiano"}));
}

TEST_F(Catalogue, ChooseLanguageSwitchesTheCatalogue) {
  test::TScriptedPrompter oPrompter;
  const std::string cOld = checked(catalogue({"ENG", "File not found or corrupted"}));
  writeMessages(cOld);
  std::vector<std::string> aItalian(80);
  aItalian[0] = "ITA";
  aItalian[10] = "Informazione";
  aItalian[79] = "Lingua";
  const std::string cNew = checked(catalogue(aItalian));
  oDir.write("ITALIANO.MSG", cNew + "\x1A");  // a copy made by an earlier switch ends with byte 26

  CHOOSELANG("Italiano");

  EXPECT_EQ(oDir.read("messages.dat"), cNew + "\x1A");
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "info");
  EXPECT_EQ(oPrompter.aCalls[0].cText, "Lingua Italiano :OK");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Informazione");
  EXPECT_EQ(LOADMESS(1), "ITA");
  EXPECT_TRUE(CHECKMESSAGES("messages.dat"));
  EXPECT_EQ(LOADMESS(81), "Search for updates");  // past the end: the final byte 26 gives no text

  // Switching again does not pile up end bytes.
  oPrompter.aCalls.clear();
  oDir.write("English.msg", cOld);
  CHOOSELANG("English");
  EXPECT_EQ(oDir.read("messages.dat"), cOld + "\x1A");
}

TEST_F(Catalogue, ChooseLanguageGivesANewCatalogueMode0644AndKeepsAnOldOnesMode) {
  test::TScriptedPrompter oPrompter;
  oDir.write("English.msg", checked(catalogue({"ENG"})));
  const std::string cTarget = oDir.path() + "messages.dat";
  const mode_t nUmask = ::umask(077);
  CHOOSELANG("English");  // no catalogue yet
  ::umask(nUmask);
  EXPECT_EQ(test::fileMode(cTarget), 0644u);  // holds no secret
  ASSERT_EQ(::chmod(cTarget.c_str(), 0640), 0);
  CHOOSELANG("English");
  EXPECT_EQ(test::fileMode(cTarget), 0640u);
  EXPECT_EQ(oDir.read("messages.dat"), checked(catalogue({"ENG"})) + "\x1A");
}

TEST_F(Catalogue, ChooseLanguageRefusesABadFile) {
  test::TScriptedPrompter oPrompter;
  const std::string cOld = checked(catalogue({"ENG", "Not found here", "Third", "", "", "", "", "Beware"}));
  writeMessages(cOld);
  oDir.write("Broken.msg", checked(catalogue({"ITA", "Due"})) + lineWithField("Tre", "   123") + cCrLf);

  CHOOSELANG("Broken");
  CHOOSELANG("Missing");

  EXPECT_EQ(oDir.read("messages.dat"), cOld);
  ASSERT_EQ(oPrompter.aCalls.size(), 2u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompter.aCalls[0].cText, oDir.path() + "Broken.msg: Not found here");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Beware");
  EXPECT_EQ(oPrompter.aCalls[1].cWhat, "alert");
  EXPECT_EQ(oPrompter.aCalls[1].cText, oDir.path() + "Missing.msg: Not found here");
}

TEST_F(Catalogue, ChooseLanguageWriteFailureLeavesNoConfirmation) {
  test::TScriptedPrompter oPrompter;
  // A folder where the catalogue should be: it cannot be replaced by a file.
  ASSERT_TRUE(QDir().mkpath(text::toQ(oDir.path() + "messages.dat")));
  oDir.write("English.msg", checked(catalogue({"ENG"})));

  CHOOSELANG("English");

  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompter.aCalls[0].cText, oDir.path() + "messages.dat: File not found or corrupted");
  EXPECT_EQ(QDir(text::toQ(oDir.path())).entryList(QDir::Files | QDir::Hidden | QDir::System),
            QStringList{text::toQ("English.msg")})
      << "no temporary file is left behind";
}

// The catalogues the build produces from resources/lang.
TEST_F(Catalogue, BuiltEnglishCatalogueMatchesTheTable) {
  const std::string cBuilt = test::readFile(std::string(PW_BUILD_DIR) + "/English.msg");
  ASSERT_FALSE(cBuilt.empty()) << "build the pw_catalogues target first";
  writeMessages(cBuilt);
  EXPECT_TRUE(CHECKMESSAGES("messages.dat"));

  // The messages, then the check line over them.
  const std::vector<std::string> aLines = splitCrLf(cBuilt);
  ASSERT_EQ(aLines.size(), kLastMessage + 1u);
  ASSERT_EQ(cBuilt.substr(cBuilt.size() - 2), cCrLf);
  const std::string cBody = cBuilt.substr(0, cBuilt.size() - aLines[kLastMessage].size() - 2);
  EXPECT_EQ(aLines[kLastMessage], catalogueCheckLine(cBody, kLastMessage));
  EXPECT_EQ(LOADMESS(kLastMessage + 1), "") << "the check line is no message";
  for (int n = 1; n <= kLastMessage; ++n) {
    SCOPED_TRACE("message " + std::to_string(n));
    if (DEFAULTMSG(n).empty())
      EXPECT_EQ(aLines[n - 1], "");
    else
      EXPECT_EQ(PWDDECRIPT(aLines[n - 1], true), DEFAULTMSG(n));
  }
  EXPECT_EQ(LOADMESS(26), "Please restart Postwarden to apply the changes.");

  // Every message reads the same from the built catalogue as from the built-in table.
  std::vector<std::string> aLoaded;
  for (int n = 1; n <= kLastMessage; ++n) aLoaded.push_back(LOADMESS(n));
  ASSERT_TRUE(QFile::remove(text::toQ(oDir.path() + "messages.dat")));
  for (int n = 1; n <= kLastMessage; ++n) EXPECT_EQ(aLoaded[n - 1], LOADMESS(n)) << "message " << n;
}

TEST_F(Catalogue, BuiltItalianCatalogueCoversTheSameMessages) {
  const std::string cBuilt = test::readFile(std::string(PW_BUILD_DIR) + "/Italiano.msg");
  ASSERT_FALSE(cBuilt.empty()) << "build the pw_catalogues target first";
  writeMessages(cBuilt);
  EXPECT_TRUE(CHECKMESSAGES("messages.dat"));

  const std::vector<std::string> aLines = splitCrLf(cBuilt);
  ASSERT_EQ(aLines.size(), kLastMessage + 1u);  // with the check line
  EXPECT_EQ(LOADMESS(1), "ITA");
  for (int n = 1; n <= kLastMessage; ++n) {
    SCOPED_TRACE("message " + std::to_string(n));
    const std::string cEnglish = DEFAULTMSG(n);
    const std::string cItalian = PWDDECRIPT(aLines[n - 1], true);
    EXPECT_EQ(cItalian.empty(), cEnglish.empty());
    EXPECT_EQ(cItalian.find('&') != std::string::npos, cEnglish.find('&') != std::string::npos);
    EXPECT_EQ(cItalian.find("LOOMWARD") != std::string::npos, cEnglish.find("LOOMWARD") != std::string::npos);
  }
}

TEST(MkCatalog, BuildsCrLfLinesAndRefusesUnsafeTexts) {
  const QString cTool = text::toQ(std::string(PW_BUILD_DIR) + "/pw_mkcatalog");
  test::TTempDir oDir;

  // Either line end, a byte order mark and empty lines are accepted.
  const std::string cIn = oDir.write("in.txt", "\xEF\xBB\xBFONE\r\n\ntwo\n\n");
  const std::string cOut = oDir.path() + "out.msg";
  ASSERT_EQ(QProcess::execute(cTool, {text::toQ(cIn), text::toQ(cOut)}), 0);
  const std::string cBody = PWDCRIPT("ONE") + cCrLf + cCrLf + PWDCRIPT("two") + cCrLf + cCrLf;
  EXPECT_EQ(test::readFile(cOut), cBody + catalogueCheckLine(cBody, 4) + cCrLf);
  char cCrc[9];
  std::snprintf(cCrc, sizeof cCrc, "%08X", static_cast<unsigned>(crc32Of(cBody)));
  EXPECT_EQ(PWDDECRIPT(catalogueCheckLine(cBody, 4), true), std::string("[catalogue check] lines=4 crc32=") + cCrc);
  EXPECT_EQ(crc32Of("123456789"), 0xCBF43926u);  // the standard check value of CRC-32

  struct Case {
    const char* cWhat;
    std::string cText;
  };
  const Case aCases[] = {{"155 bytes", "ok\n" + std::string(155, 'x') + "\n"},
                         {"tab", "ok\na\tb\n"},
                         {"CR inside", "ok\na\rb\n"},
                         {"a text that reads as the check line", "ok\n[catalogue check] lines=1 crc32=00000000\n"}};
  for (const Case& o : aCases) {
    const std::string cBadIn = oDir.write("bad.txt", o.cText);
    const std::string cBadOut = oDir.path() + "bad.msg";
    EXPECT_NE(QProcess::execute(cTool, {text::toQ(cBadIn), text::toQ(cBadOut)}), 0) << o.cWhat;
    EXPECT_FALSE(oDir.exists("bad.msg")) << o.cWhat;
  }
  // 154 bytes is the longest text that fits.
  const std::string cMaxIn = oDir.write("max.txt", std::string(154, 'x') + "\n");
  EXPECT_EQ(QProcess::execute(cTool, {text::toQ(cMaxIn), text::toQ(oDir.path() + "max.msg")}), 0);
}

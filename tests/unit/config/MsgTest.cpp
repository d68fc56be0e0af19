/*
 * Checks how numbered message texts are looked up, first in a scrambled catalogue file and then in
 * a built-in table, and how a catalogue is verified, listed, switched and generated. The helpers
 * build catalogue text in memory: catalogue scrambles the lines, checked adds the closing check
 * line, and lineWithField forges a checksum. The Catalogue fixture points the global app::msgDir
 * at a temporary folder, so a file written there is what msg, checkCatalogue and chooseLanguage
 * see. The last tests read from the build folder, so the catalogues and pw_mkcatalog must be built
 * before they run.
 */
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

const std::string crLf = "\r\n";

// A catalogue line whose checksum field reads field instead of the text's own sum.
std::string lineWithField(const std::string& text, const std::string& field) {
  // A scrambled line takes two characters per byte and ends with a six-byte checksum field.
  // Scrambling text plus field puts the real sum after both, and the cut drops that sum again: for
  // "Two" and a six-byte field, 2 * (3 + 6) = 18 characters stay. The field must therefore be six
  // bytes long.
  return scramble(text + field).substr(0, 2 * (text.size() + 6));
}

// Catalogue text: line n holds texts[n-1] scrambled, every line ended by CR LF.
std::string catalogue(const std::vector<std::string>& texts) {
  std::string c;
  // An empty text becomes a bare CR LF with no checksum field, so later texts keep their line
  // numbers.
  for (const std::string& text : texts) c += (text.empty() ? "" : scramble(text)) + crLf;
  return c;
}

// A whole catalogue as pw_mkcatalog writes it: the lines, then the check line over them.
std::string checked(const std::string& body) {
  int lines = 0;
  // The search resumes two bytes on, behind the pair just found, so adjacent empty lines count one
  // each: "\r\n\r\n" gives 2.
  for (size_t n = body.find(crLf); n != std::string::npos; n = body.find(crLf, n + 2)) ++lines;
  return body + catalogueCheckLine(body, lines) + crLf;
}

// Splits at CR LF and keeps empty lines, so piece n-1 is line n. Text ending in CR LF gives no
// extra empty piece, while an unfinished last line is kept.
std::vector<std::string> splitCrLf(const std::string& c) {
  std::vector<std::string> a;
  size_t start = 0, end;
  while ((end = c.find(crLf, start)) != std::string::npos) {
    a.push_back(c.substr(start, end - start));
    start = end + 2;
  }
  if (start < c.size()) a.push_back(c.substr(start));
  return a;
}

// app::msgDir is shared by the whole test program, so each test saves it, uses its own folder and
// puts the old value back.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    m_savedDir = app::msgDir;
    app::msgDir = m_dir.path();
  }
  void TearDown() override { app::msgDir = m_savedDir; }

  void writeMessages(const std::string& content, const std::string& name = "messages.dat") {
    m_dir.write(name, content);
  }

  test::TempDir m_dir;
  std::string m_savedDir;
};

}  // namespace

TEST(DefaultMsg, Table) {
  EXPECT_EQ(builtInMessage(1), "ENG");
  EXPECT_EQ(builtInMessage(42), "The file has been succesfully created.");
  // The raw table keeps the token LOOMWARD. It is msg that turns it into Postwarden, as the next
  // test shows for the same message 26.
  EXPECT_EQ(builtInMessage(26), "Please restart LOOMWARD to apply the changes.");
  EXPECT_EQ(builtInMessage(131), "Delay programs's startup (seconds)");
  EXPECT_EQ(builtInMessage(183), "Export");
  EXPECT_EQ(builtInMessage(188), "Mails in the outbox:");
  // Numbers on both sides of the table and unused numbers inside it, such as 52, give an empty
  // text instead of failing.
  for (int n : {-1, 0, 4, 5, 52, 163, kLastMessage + 1, 500}) EXPECT_EQ(builtInMessage(n), "") << n;
}

TEST_F(Catalogue, WithoutCatalogueTheBuiltInTableAnswers) {
  EXPECT_EQ(msg(7), "Close");
  EXPECT_EQ(msg(26), "Please restart Postwarden to apply the changes.");
  EXPECT_EQ(plainMess(44), "Previous");
  EXPECT_EQ(msg(0), "");
  EXPECT_EQ(msg(500), "");
}

TEST_F(Catalogue, LinesAndFallback) {
  std::vector<std::string> texts;
  // The file has 50 lines, so message 51 and up must come from the built-in table.
  for (int n = 1; n <= 50; ++n) texts.push_back("Line " + std::to_string(n));
  texts[0] = "TST";
  texts[6] = "";      // line 7: no text
  texts[7] = " \t ";  // line 8: only blanks
  writeMessages(catalogue(texts));

  EXPECT_EQ(msg(1), "TST");
  EXPECT_EQ(msg(26), "Line 26");
  EXPECT_EQ(msg(50), "Line 50");
  // An empty line and a line of blanks both count as having no text, so messages 7 and 8 fall back
  // to the table.
  EXPECT_EQ(msg(7), "Close");
  EXPECT_EQ(msg(8), "Alert");
  EXPECT_EQ(msg(51), "&Print");
  EXPECT_EQ(msg(101), "Do you want to show this information at next AutoUpdate check ?");
  EXPECT_EQ(msg(0), "");
  EXPECT_EQ(msg(-3), "");
  EXPECT_EQ(msg(500), "");
  EXPECT_EQ(msg(52), "");  // neither the catalogue nor the table
}

TEST_F(Catalogue, ProductTokenReplacedOnce) {
  writeMessages(catalogue({"TST", "Restart loomward now", "LoomWard and LOOMWARD", "no token here", "xLOOMWARDx"}));
  EXPECT_EQ(msg(2), "Restart Postwarden now");
  EXPECT_EQ(msg(3), "Postwarden and LOOMWARD");
  EXPECT_EQ(msg(4), "no token here");
  EXPECT_EQ(msg(5), "xPostwardenx");
}

TEST_F(Catalogue, FoundWithoutRegardToCase) {
  // The file on disk is Messages.DAT, while the lookups ask for other spellings, so a plain open
  // on a case-sensitive file system would miss it.
  writeMessages(checked(catalogue({"TST", "Second"})), "Messages.DAT");
  EXPECT_EQ(msg(2), "Second");
  EXPECT_TRUE(catalogueIsGood("messages.dat"));
  EXPECT_TRUE(catalogueIsGood("MESSAGES.DAT"));
}

TEST_F(Catalogue, LastPieceWithoutCrLfIsReadButNotChecked) {
  // The final piece carries a wrong checksum: the check skips it, msg returns it anyway.
  writeMessages(catalogue({"TST", "Second"}) + lineWithField("Third", "    99"));
  // The bytes of "Third" add up to 507, so the field 99 is wrong, yet the text comes back. Lookup
  // and verification are separate steps, and msg does not refuse a damaged line.
  EXPECT_EQ(msg(3), "Third");
  EXPECT_EQ(msg(4), "");

  // A damaged line is returned as it unscrambles.
  writeMessages(catalogue({"TST"}) + lineWithField("Damaged", "     1") + crLf);
  // The same test rewrote the file without any reload call, so msg has to notice the new content.
  EXPECT_EQ(msg(2), "Damaged");
}

TEST_F(Catalogue, CheckMessages) {
  struct Case {
    const char* what;
    std::string content;
    bool pass;
  };
  // Two runs of 200 plus two LF bytes make a text of 402 bytes. Lines must therefore be split at
  // CR LF and not at a lone LF.
  const std::string longText(200, 'L');  // beyond 160 pairs the line may hold LF bytes
  // The checksum is the sum of the text's bytes: "Two" gives 84 + 119 + 111 = 314. The field "314
  // " therefore passes although its blanks stand on the right, while 999 and asterisks fail.
  const Case cases[] = {
      {"good", checked(catalogue({"ENG", "", "Third"})), true},
      {"good with end byte", checked(catalogue({"ENG", "x"})) + "\x1A", true},
      {"only an empty line", checked(crLf), true},
      {"long line with LF bytes", checked(catalogue({"ENG", longText + "\n\n" + longText})), true},
      {"lines without their check line (cut short)", catalogue({"ENG", "", "Third"}), false},
      {"no CR LF at all", scramble("ENG"), false},
      {"LF only", scramble("ENG") + "\n" + scramble("Two") + "\n", false},
      {"empty file", "", false},
      {"left-aligned checksum field", checked(catalogue({"ENG"}) + lineWithField("Two", "314   ") + crLf), true},
      {"bad checksum on line 2", catalogue({"ENG"}) + lineWithField("Two", "   999") + crLf + catalogue({"x"}), false},
      {"asterisk field on a short text", catalogue({"ENG"}) + lineWithField("Two", "******") + crLf, false},
      {"plain text line", "Hello world, plain text\r\n", false},
  };
  for (const Case& o : cases) {
    writeMessages(o.content);
    EXPECT_EQ(catalogueIsGood("messages.dat"), o.pass) << o.what;
  }
  EXPECT_FALSE(catalogueIsGood("missing.msg"));
}

// One flipped byte in a catalogue made by pw_mkcatalog. A lost line end joins two lines and moves
// every later message; the joined line still passes its own checksum, so only the check line
// over the whole file sees it.
TEST_F(Catalogue, OneFlippedByteIsFoundByTheCheckLine) {
  const std::string body = catalogue({"ENG", "", "", "Fourth", "Fifth"});
  const std::string good = body + catalogueCheckLine(body, 5) + crLf;
  const size_t line2 = scramble("ENG").size() + 2;  // the empty line 2: its CR, then its LF
  const size_t text4 = line2 + 4 + 3;               // a byte inside the text of line 4
  struct Case {
    const char* what;
    std::string content;
    CatalogueState state;
    const char* why;  // part of the reason given
  };
  // Flipping the lowest bit turns CR (0x0D) into 0x0C and LF (0x0A) into 0x0B. Either way the pair
  // is gone, and four line ends remain where the check line says lines=5.
  const auto flip = [&](size_t pos) {
    std::string c = good;
    c[pos] = static_cast<char>(c[pos] ^ 0x01);
    return c;
  };
  // Cutting 9 bytes takes the final CR LF and seven characters of the check line. What is left is
  // an unfinished last piece, which is reported as a missing check line and not as a bad checksum.
  const Case cases[] = {
      {"intact", good, CatalogueState::Good, ""},
      {"intact, end byte of a language switch", good + "\x1A", CatalogueState::Good, ""},
      {"CR of an empty line", flip(line2), CatalogueState::Damaged, "lines=5"},
      {"LF of an empty line", flip(line2 + 1), CatalogueState::Damaged, "lines=5"},
      {"a byte of a text", flip(text4), CatalogueState::Damaged, "line 4 fails its checksum"},
      {"a byte of the check line", flip(body.size() + 3), CatalogueState::Damaged, "line 6 fails its checksum"},
      {"a line after the check line", good + catalogue({"Sixth"}), CatalogueState::Damaged, "follow"},
      {"cut short before its check line", body, CatalogueState::Damaged, "check line is missing"},
      {"cut short inside its check line", good.substr(0, good.size() - 9), CatalogueState::Damaged,
       "check line is missing"},
  };
  for (const Case& o : cases) {
    writeMessages(o.content);
    std::string why;
    EXPECT_EQ(checkCatalogue("messages.dat", &why), o.state) << o.what;
    // The reason is searched for a fragment, so its remaining wording may change without breaking
    // the test.
    EXPECT_NE(why.find(o.why), std::string::npos) << o.what << ": " << why;
    EXPECT_EQ(catalogueIsGood("messages.dat"), o.state == CatalogueState::Good) << o.what;
  }
  // The second argument may be left out, and an absent file has a state of its own, apart from
  // Damaged.
  EXPECT_EQ(checkCatalogue("missing.dat"), CatalogueState::Missing);
}

TEST_F(Catalogue, BuiltInTextsOnlyUntilAGoodLanguageIsChosen) {
  test::ScriptedPrompter prompter;
  // messages.dat is a good Italian catalogue here, so the English answers below can come from
  // nothing but the builtInTexts flag.
  writeMessages(checked(catalogue({"ITA", "", "Configurazione"})));
  m_dir.write("Italiano.msg", checked(catalogue({"ITA", "", "Configurazione"})));
  builtInTexts = true;  // what the start-up does with a damaged catalogue
  EXPECT_EQ(msg(1), "ENG");
  EXPECT_EQ(msg(3), "Configuration");
  chooseLanguage("Italiano");
  // A successful switch must clear the flag, or the new language would be installed but not shown.
  EXPECT_FALSE(builtInTexts);
  EXPECT_EQ(msg(3), "Configurazione");
}

TEST_F(Catalogue, Languages) {
  // These files have no check line and still appear, so listing goes by name and does not verify
  // content. unins000.msg is left out although its extension fits.
  for (const char* name : {"English.msg", "ITALIANO.MSG", "unins000.msg", "messages.dat", "notes.txt"})
    m_dir.write(name, catalogue({"X"}));
  // A folder whose name ends in .msg must not be offered as a language.
  ASSERT_TRUE(QDir().mkpath(text::toQ(m_dir.path() + "folder.msg")));
  EXPECT_EQ(availableLanguages(), (std::vector<std::string>{"English", "Italiano"}));

  m_dir.write("deutsch.Msg", catalogue({"X"}));
  m_dir.write("ENGLISH.msg", catalogue({"X"}));
  // Names are shown with one capital and sorted, and English.msg and ENGLISH.msg give a single
  // entry.
  EXPECT_EQ(availableLanguages(), (std::vector<std::string>{"Deutsch", "English", "Italiano"}));
}

TEST_F(Catalogue, ChooseLanguageSwitchesTheCatalogue) {
  test::ScriptedPrompter prompter;
  const std::string old = checked(catalogue({"ENG", "File not found or corrupted"}));
  writeMessages(old);
  std::vector<std::string> italian(80);
  italian[0] = "ITA";
  italian[10] = "Informazione";
  italian[79] = "Lingua";
  const std::string newValue = checked(catalogue(italian));
  m_dir.write("ITALIANO.MSG", newValue + "\x1A");  // a copy made by an earlier switch ends with byte 26

  chooseLanguage("Italiano");

  EXPECT_EQ(m_dir.read("messages.dat"), newValue + "\x1A");
  ASSERT_EQ(prompter.m_calls.size(), 1u);
  EXPECT_EQ(prompter.m_calls[0].what, "info");
  // "Lingua" and the title come from messages 80 and 11 of the Italian file, so the confirmation
  // is worded after the new catalogue is in place.
  EXPECT_EQ(prompter.m_calls[0].text, "Lingua Italiano :OK");
  EXPECT_EQ(prompter.m_calls[0].title, "Informazione");
  EXPECT_EQ(msg(1), "ITA");
  EXPECT_TRUE(catalogueIsGood("messages.dat"));
  EXPECT_EQ(msg(81), "Search for updates");  // past the end: the final byte 26 gives no text

  // Switching again does not pile up end bytes.
  prompter.m_calls.clear();
  m_dir.write("English.msg", old);
  chooseLanguage("English");
  // The English source has no end byte and the copy gets one, while the Italian source had one and
  // got no second.
  EXPECT_EQ(m_dir.read("messages.dat"), old + "\x1A");
}

TEST_F(Catalogue, ChooseLanguageGivesANewCatalogueMode0644AndKeepsAnOldOnesMode) {
  test::ScriptedPrompter prompter;
  m_dir.write("English.msg", checked(catalogue({"ENG"})));
  const std::string target = m_dir.path() + "messages.dat";
  // Under this umask a plainly created file would lose its group and other bits and end as 0600,
  // so 0644 shows that the mode is set explicitly.
  const mode_t umask = ::umask(077);
  chooseLanguage("English");  // no catalogue yet
  ::umask(umask);
  EXPECT_EQ(test::fileMode(target), 0644u);  // holds no secret
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  chooseLanguage("English");
  // A replacement takes over the mode of the file it replaces, here 0640, and does not go back to
  // 0644.
  EXPECT_EQ(test::fileMode(target), 0640u);
  EXPECT_EQ(m_dir.read("messages.dat"), checked(catalogue({"ENG"})) + "\x1A");
}

TEST_F(Catalogue, ChooseLanguageRefusesABadFile) {
  test::ScriptedPrompter prompter;
  const std::string old = checked(catalogue({"ENG", "Not found here", "Third", "", "", "", "", "Beware"}));
  writeMessages(old);
  // The first part would pass by itself. The line added after its check line carries 123, while
  // the bytes of "Tre" add up to 299.
  m_dir.write("Broken.msg", checked(catalogue({"ITA", "Due"})) + lineWithField("Tre", "   123") + crLf);

  chooseLanguage("Broken");
  chooseLanguage("Missing");

  // Both refusals leave the current catalogue byte for byte as it was, and the alerts take their
  // text and title from its messages 2 and 8.
  EXPECT_EQ(m_dir.read("messages.dat"), old);
  ASSERT_EQ(prompter.m_calls.size(), 2u);
  EXPECT_EQ(prompter.m_calls[0].what, "alert");
  EXPECT_EQ(prompter.m_calls[0].text, m_dir.path() + "Broken.msg: Not found here");
  EXPECT_EQ(prompter.m_calls[0].title, "Beware");
  EXPECT_EQ(prompter.m_calls[1].what, "alert");
  EXPECT_EQ(prompter.m_calls[1].text, m_dir.path() + "Missing.msg: Not found here");
}

TEST_F(Catalogue, ChooseLanguageWriteFailureLeavesNoConfirmation) {
  test::ScriptedPrompter prompter;
  // A folder where the catalogue should be: it cannot be replaced by a file.
  ASSERT_TRUE(QDir().mkpath(text::toQ(m_dir.path() + "messages.dat")));
  m_dir.write("English.msg", checked(catalogue({"ENG"})));

  chooseLanguage("English");

  ASSERT_EQ(prompter.m_calls.size(), 1u);
  EXPECT_EQ(prompter.m_calls[0].what, "alert");
  // With a folder in place of the catalogue there is no file to read, so the alert uses the
  // built-in text of message 2.
  EXPECT_EQ(prompter.m_calls[0].text, m_dir.path() + "messages.dat: File not found or corrupted");
  // Hidden entries are listed too, so a temporary file with a leading dot would be noticed.
  EXPECT_EQ(QDir(text::toQ(m_dir.path())).entryList(QDir::Files | QDir::Hidden | QDir::System),
            QStringList{text::toQ("English.msg")})
      << "no temporary file is left behind";
}

// The catalogues the build produces from resources/lang.
TEST_F(Catalogue, BuiltEnglishCatalogueMatchesTheTable) {
  const std::string built = test::readFile(std::string(PW_BUILD_DIR) + "/English.msg");
  ASSERT_FALSE(built.empty()) << "build the pw_catalogues target first";
  writeMessages(built);
  EXPECT_TRUE(catalogueIsGood("messages.dat"));

  // The messages, then the check line over them.
  const std::vector<std::string> lines = splitCrLf(built);
  // Stops here on a wrong count, because the loop below indexes lines up to kLastMessage - 1 and
  // the check line sits at index kLastMessage.
  ASSERT_EQ(lines.size(), kLastMessage + 1u);
  ASSERT_EQ(built.substr(built.size() - 2), crLf);
  // Removes the check line and its CR LF, leaving the bytes that the count and the CRC were
  // computed over.
  const std::string body = built.substr(0, built.size() - lines[kLastMessage].size() - 2);
  EXPECT_EQ(lines[kLastMessage], catalogueCheckLine(body, kLastMessage));
  EXPECT_EQ(msg(kLastMessage + 1), "") << "the check line is no message";
  for (int n = 1; n <= kLastMessage; ++n) {
    SCOPED_TRACE("message " + std::to_string(n));
    if (builtInMessage(n).empty())
      EXPECT_EQ(lines[n - 1], "");
    else
      EXPECT_EQ(unscramble(lines[n - 1], true), builtInMessage(n));
  }
  EXPECT_EQ(msg(26), "Please restart Postwarden to apply the changes.");

  // Every message reads the same from the built catalogue as from the built-in table.
  std::vector<std::string> loaded;
  // All texts are fetched before the file is removed. After that msg answers from the table, so
  // both sources are compared through the same function, product name replacement included.
  for (int n = 1; n <= kLastMessage; ++n) loaded.push_back(msg(n));
  ASSERT_TRUE(QFile::remove(text::toQ(m_dir.path() + "messages.dat")));
  for (int n = 1; n <= kLastMessage; ++n) EXPECT_EQ(loaded[n - 1], msg(n)) << "message " << n;
}

TEST_F(Catalogue, BuiltItalianCatalogueCoversTheSameMessages) {
  const std::string built = test::readFile(std::string(PW_BUILD_DIR) + "/Italiano.msg");
  ASSERT_FALSE(built.empty()) << "build the pw_catalogues target first";
  writeMessages(built);
  EXPECT_TRUE(catalogueIsGood("messages.dat"));

  const std::vector<std::string> lines = splitCrLf(built);
  ASSERT_EQ(lines.size(), kLastMessage + 1u);  // with the check line
  EXPECT_EQ(msg(1), "ITA");
  for (int n = 1; n <= kLastMessage; ++n) {
    SCOPED_TRACE("message " + std::to_string(n));
    const std::string english = builtInMessage(n);
    const std::string italian = unscramble(lines[n - 1], true);
    // A translation must be empty where the English is, or msg would show an English text among
    // Italian ones. The '&' and the product token must be present in both or in neither, wherever
    // they stand.
    EXPECT_EQ(italian.empty(), english.empty());
    EXPECT_EQ(italian.find('&') != std::string::npos, english.find('&') != std::string::npos);
    EXPECT_EQ(italian.find("LOOMWARD") != std::string::npos, english.find("LOOMWARD") != std::string::npos);
  }
}

TEST(MkCatalog, BuildsCrLfLinesAndRefusesUnsafeTexts) {
  const QString tool = text::toQ(std::string(PW_BUILD_DIR) + "/pw_mkcatalog");
  test::TempDir dir;

  // Either line end, a byte order mark and empty lines are accepted.
  const std::string in = dir.write("in.txt", "\xEF\xBB\xBFONE\r\n\ntwo\n\n");
  const std::string out = dir.path() + "out.msg";
  // QProcess::execute returns a non-zero value also when the tool cannot be started, so this
  // success is needed for the refusals below to mean anything.
  ASSERT_EQ(QProcess::execute(tool, {text::toQ(in), text::toQ(out)}), 0);
  // The input is four lines: ONE, empty, two, empty. The byte order mark must not become part of
  // the first text.
  const std::string body = scramble("ONE") + crLf + crLf + scramble("two") + crLf + crLf;
  EXPECT_EQ(test::readFile(out), body + catalogueCheckLine(body, 4) + crLf);
  // Eight hex digits and the closing zero byte.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(crc32Of(body)));
  EXPECT_EQ(unscramble(catalogueCheckLine(body, 4), true), std::string("[catalogue check] lines=4 crc32=") + crc);
  EXPECT_EQ(crc32Of("123456789"), 0xCBF43926u);  // the standard check value of CRC-32

  struct Case {
    const char* what;
    std::string text;
  };
  // With its six-byte checksum a text of 154 bytes fills 160 pairs, and 155 would need 161. The
  // good first line "ok" shows that one bad line is enough to refuse the whole input.
  const Case cases[] = {{"155 bytes", "ok\n" + std::string(155, 'x') + "\n"},
                        {"tab", "ok\na\tb\n"},
                        {"CR inside", "ok\na\rb\n"},
                        {"a text that reads as the check line", "ok\n[catalogue check] lines=1 crc32=00000000\n"}};
  for (const Case& o : cases) {
    const std::string badIn = dir.write("bad.txt", o.text);
    const std::string badOut = dir.path() + "bad.msg";
    EXPECT_NE(QProcess::execute(tool, {text::toQ(badIn), text::toQ(badOut)}), 0) << o.what;
    // A refused input must leave no output file that a later build step could pick up.
    EXPECT_FALSE(dir.exists("bad.msg")) << o.what;
  }
  // 154 bytes is the longest text that fits.
  const std::string maxIn = dir.write("max.txt", std::string(154, 'x') + "\n");
  EXPECT_EQ(QProcess::execute(tool, {text::toQ(maxIn), text::toQ(dir.path() + "max.msg")}), 0);
}

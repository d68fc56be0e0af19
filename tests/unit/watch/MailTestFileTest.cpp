// The mail test: the name of its file, the text it writes and shows in both languages, the scan
// suspended while the box is open, and the cases where it refuses instead of destroying a file.

#include "config/Msg.h"
#include "base/Text.h"
#include "tests/unit/watch/WatchFixture.h"
#include "watch/TestFile.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pw::test {
namespace {

const std::string kEof = "\r\n\x1A";

std::string englishText(const std::string& cFile, const std::string& cSeconds, const std::string& cExt) {
  return "Postwarden " + app::cVersion + " has created a testing file in " + cFile +
         "\r\n\r\nAn e-mail message should start automatically about " + cSeconds +
         " seconds after closing this message.\r\n\r\nThe attachment may not be really a " + cExt +
         " file, so it's possible that it doesn't open by clicking it in the sent mail.";
}

TEST(MailTestName, WildcardsBecomeTestAndUnderscore) {
  struct Case {
    const char* cPattern;
    const char* cFile;
    const char* cExt;
  };
  for (const Case& o : {Case{"/out/*.pdf", "/out/Test.pdf", "pdf"}, Case{"/out/Inv??.pdf", "/out/Inv__.pdf", "pdf"},
                        Case{"/out/*.*", "/out/Test.Test", "Test"}, Case{"/out/*", "/out/Test", ""},
                        Case{"/out/a.b/*", "/out/a.b/Test", ""}, Case{"/out/*.", "/out/Test.", ""},
                        Case{"/out/*.tar.gz", "/out/Test.tar.gz", "gz"}}) {
    EXPECT_EQ(watch::testFileName(o.cPattern), o.cFile);
    EXPECT_EQ(watch::testFileExtension(o.cFile), o.cExt) << o.cFile;
  }
}

// Records whether the scan timer ran while each box was open.
class TTimerWatchingPrompter : public TScriptedPrompter {
 public:
  std::vector<bool> aTimerRan;
  void Message(prompt::Kind eKind, const std::string& cTitle, const std::string& cText) override {
    aTimerRan.push_back(app::oTimer && app::oTimer->isActive());
    TScriptedPrompter::Message(eKind, cTitle, cText);
  }
};

class MailTestTest : public WatchFixture {
 protected:
  QTimer oTimer;
  std::unique_ptr<TTimerWatchingPrompter> oBoxes;

  void SetUp() override {
    WatchFixture::SetUp();
    oBoxes = std::make_unique<TTimerWatchingPrompter>();  // installed after (over) the fixture's
    oTimer.setInterval(30000);
    oTimer.start();
    app::oTimer = &oTimer;
  }
  void TearDown() override {
    app::oTimer = nullptr;
    oBoxes.reset();
    WatchFixture::TearDown();
  }
  const PromptCall& onlyBox() const {
    EXPECT_EQ(oBoxes->aCalls.size(), 1u);
    static const PromptCall oNone;
    return oBoxes->aCalls.empty() ? oNone : oBoxes->aCalls.front();
  }
};

TEST_F(MailTestTest, WritesTheTestFileShowsTheTextAndResumesTheScan) {
  load({row(cIn + "*.txt")}, "Timer=45\r\n");
  watch::runMailTest();
  const std::string cFile = cIn + "Test.txt";
  const std::string cText = englishText(cFile, "45", "txt");
  EXPECT_EQ(readFile(cFile), cText + kEof);
  const PromptCall& o = onlyBox();
  EXPECT_EQ(o.cWhat, "info");
  EXPECT_EQ(o.cTitle, "Information");
  EXPECT_EQ(o.cText, cText);
  EXPECT_EQ(oBoxes->aTimerRan, std::vector<bool>{false}) << "the scan waits while the box is open";
  EXPECT_TRUE(oTimer.isActive());

  // Run again: the earlier test file is replaced, no second name is taken.
  watch::runMailTest();
  EXPECT_EQ(readFile(cFile), cText + kEof);
  EXPECT_FALSE(exists(cIn + "Test2.txt"));
}

TEST_F(MailTestTest, ScanSuspendedByTheUserStaysSuspended) {
  load({row(cIn + "*")});
  oTimer.stop();
  watch::runMailTest();
  EXPECT_EQ(readFile(cIn + "Test"), englishText(cIn + "Test", "30", "") + kEof);
  EXPECT_FALSE(oTimer.isActive());
}

TEST_F(MailTestTest, ItalianTextWhenTheCatalogueIsItalian) {
  const std::string cCatalogue = std::string(PW_BUILD_DIR) + "/Italiano.msg";
  ASSERT_TRUE(exists(cCatalogue));
  writeFile(cIniDir + "messages.dat", readFile(cCatalogue));
  load({row(cIn + "*.pdf")}, "Timer=30\r\n");
  watch::runMailTest();
  const std::string cFile = cIn + "Test.pdf";
  const std::string cText = "Postwarden " + app::cVersion + " ha creato un file di prova in " + cFile +
                            "\r\n\r\nUna mail dovrebbe partire automaticamente circa 30 secondi dopo aver chiuso "
                            "questo messaggio.\r\n\r\nL'allegato potrebbe non essere realmente un file pdf, quindi "
                            "è possibile che cliccandolo nella mail inviata, questo non si apra.";
  EXPECT_EQ(readFile(cFile), cText + kEof);
  EXPECT_EQ(onlyBox().cTitle, config::LOADMESS(11));
  EXPECT_EQ(onlyBox().cText, cText);

  // Without rows (the loader always gives one; the configuration dialog can delete it): the Italian
  // request to run the guided configuration.
  config::aRows.clear();
  oBoxes->aCalls.clear();
  watch::runMailTest();
  EXPECT_EQ(onlyBox().cText, "Per favore, lanciate la funzione '" + config::LOADMESS(3) + " -> " +
                                 config::LOADMESS(114) + "' prima di eseguire questo test.");
}

TEST_F(MailTestTest, MarkerModeDeletesTheMarkerSoTheTestFileIsSentAgain) {
  load({row(cIn + "*.txt")}, "Mode=1\r\n");
  writeFile(cIn + "Test.txt", englishText(cIn + "Test.txt", "30", "txt") + kEof);
  writeFile(cIn + "Test.txt.Postwarden", "marker");
  EXPECT_TRUE(watch::FINDFILES(cIn + "*.txt").empty());
  watch::runMailTest();
  EXPECT_FALSE(exists(cIn + "Test.txt.Postwarden"));
  age(cIn + "Test.txt", 60);
  const std::vector<sys::DirEntry> aFound = watch::FINDFILES(cIn + "*.txt");
  ASSERT_EQ(aFound.size(), 1u);
  EXPECT_EQ(aFound[0].cName, cIn + "Test.txt");
}

// Each case: the first row, what is in its folder beforehand, and what the test must do.
TEST_F(MailTestTest, NeverOverwritesAUserFileAndSaysWhyWhenItCannotRun) {
  struct Case {
    std::string cName;
    std::string cRow;                     // relative to the watched folder
    std::vector<std::string> aUserFiles;  // files that must come through untouched
    std::string cLink;                    // a link of this name to a user file outside
    std::string cWritten;                 // the test file expected, "" for none
    int nRefusal;                         // the message of the alert, 0 for none
  };
  const std::vector<Case> aCases = {
      {"user file under the test name", "*.pdf", {"Test.pdf"}, "", "Test2.pdf", 0},
      {"two taken", "*.pdf", {"Test.pdf", "Test2.pdf"}, "", "Test3.pdf", 0},
      {"question marks", "Inv??.pdf", {"Inv__.pdf"}, "", "Inv_2.pdf", 0},
      {"link under the test name", "*.txt", {}, "Test.txt", "Test2.txt", 0},
      {"row names an existing file", "report.pdf", {"report.pdf"}, "", "", 217},
      {"row names a folder", "sub", {}, "", "", 216},
      {"row ends with a slash", "sub/", {}, "", "", 216},
      {"folder missing", "missing/*.txt", {}, "", "", 219},
  };
  const std::string cOutside = oDir.path() + "outside.txt";
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cName);
    const std::string cFolder = oDir.path() + "case" + std::to_string(&o - aCases.data()) + "/";
    ::mkdir(cFolder.c_str(), 0755);
    ::mkdir((cFolder + "sub").c_str(), 0755);
    for (const std::string& c : o.aUserFiles) writeFile(cFolder + c, "user data " + c);
    writeFile(cOutside, "precious");
    if (!o.cLink.empty()) {
      ASSERT_EQ(::symlink(cOutside.c_str(), (cFolder + o.cLink).c_str()), 0);
    }
    load({row(cFolder + o.cRow)});
    oBoxes->aCalls.clear();
    watch::runMailTest();

    for (const std::string& c : o.aUserFiles) EXPECT_EQ(readFile(cFolder + c), "user data " + c);
    EXPECT_EQ(readFile(cOutside), "precious");
    const PromptCall& oBox = onlyBox();
    if (o.nRefusal == 0) {
      EXPECT_EQ(oBox.cWhat, "info");
      const std::string cExt = o.cWritten.substr(o.cWritten.rfind('.') + 1);
      EXPECT_EQ(readFile(cFolder + o.cWritten), englishText(cFolder + o.cWritten, "30", cExt) + kEof);
    } else {
      EXPECT_EQ(oBox.cWhat, "alert");
      EXPECT_EQ(oBox.cTitle, "Alert");
      EXPECT_TRUE(text::startsWith(oBox.cText, config::LOADMESS(o.nRefusal) + " ")) << oBox.cText;
      EXPECT_NE(oBox.cText.find(cFolder), std::string::npos) << "names the path";
    }
    EXPECT_TRUE(oTimer.isActive());
  }
}

TEST_F(MailTestTest, NoRowAsksForTheGuidedConfiguration) {
  load({row(cIn + "*.txt")});
  config::aRows.clear();  // as the configuration dialog leaves it when every row is deleted
  watch::runMailTest();
  EXPECT_EQ(onlyBox().cWhat, "alert");
  EXPECT_EQ(onlyBox().cText, "Please run the 'Configuration -> Guided' function before running this test.");
  EXPECT_TRUE(oTimer.isActive());
  EXPECT_FALSE(exists(cIn + "Test.txt"));
}

}  // namespace
}  // namespace pw::test

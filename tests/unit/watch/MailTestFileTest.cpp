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

// Runs watch::runMailTest() against real folders and compares the file it leaves, the box it shows
// and the state of the scan timer with expectations written out here. A test loads its rows and
// settings with load(), starts the run, then reads the file back and takes the box from the
// recording prompter. The file and the box carry the same text, except that the file ends with the
// extra bytes below. The timer is shared through the global app::timer, so the prompter can look
// at it while a box is open. Boxes pile up from run to run, so m_calls must be cleared before
// onlyBox() is used on a later run.
const std::string kEof = "\r\n\x1A";

// An empty ext is not treated specially: the text then reads "really a  file" with two spaces, and
// the test with the row "*" expects exactly that.
std::string englishText(const std::string& file, const std::string& seconds, const std::string& ext) {
  return "Postwarden " + app::version + " has created a testing file in " + file +
         "\r\n\r\nAn e-mail message should start automatically about " + seconds +
         " seconds after closing this message.\r\n\r\nThe attachment may not be really a " + ext +
         " file, so it's possible that it doesn't open by clicking it in the sent mail.";
}

// Each "*" becomes "Test" and each "?" one "_", so "*.*" gives "Test.Test". The extension is what
// follows the last dot of the file name alone: the dot in the folder "a.b" does not count, and
// "Test." has none.
TEST(MailTestName, WildcardsBecomeTestAndUnderscore) {
  struct Case {
    const char* pattern;
    const char* file;
    const char* ext;
  };
  for (const Case& o : {Case{"/out/*.pdf", "/out/Test.pdf", "pdf"}, Case{"/out/Inv??.pdf", "/out/Inv__.pdf", "pdf"},
                        Case{"/out/*.*", "/out/Test.Test", "Test"}, Case{"/out/*", "/out/Test", ""},
                        Case{"/out/a.b/*", "/out/a.b/Test", ""}, Case{"/out/*.", "/out/Test.", ""},
                        Case{"/out/*.tar.gz", "/out/Test.tar.gz", "gz"}}) {
    EXPECT_EQ(watch::testFileName(o.pattern), o.file);
    EXPECT_EQ(watch::testFileExtension(o.file), o.ext) << o.file;
  }
}

// Records whether the scan timer ran while each box was open.
class TimerWatchingPrompter : public ScriptedPrompter {
 public:
  std::vector<bool> m_timerRan;
  void message(prompt::Kind kind, const std::string& title, const std::string& text) override {
    // Read before the base class records the call, while the run is still waiting for the box to
    // return. A null timer counts as not running.
    m_timerRan.push_back(app::timer && app::timer->isActive());
    ScriptedPrompter::message(kind, title, text);
  }
};

class MailTestTest : public WatchFixture {
 protected:
  QTimer m_timer;
  std::unique_ptr<TimerWatchingPrompter> m_boxes;

  void SetUp() override {
    WatchFixture::SetUp();
    m_boxes = std::make_unique<TimerWatchingPrompter>();  // installed after (over) the fixture's
    m_timer.setInterval(30000);
    m_timer.start();
    app::timer = &m_timer;
  }
  void TearDown() override {
    // m_timer dies with this object, so the global pointer must not outlive it. The prompter goes
    // next, before the fixture underneath is taken down: the reverse of SetUp.
    app::timer = nullptr;
    m_boxes.reset();
    WatchFixture::TearDown();
  }
  // The reference points into m_calls and is good only until that list is cleared or grows. With
  // no box at all the check fails and an empty static call is returned, so the caller's own checks
  // can still run.
  const PromptCall& onlyBox() const {
    EXPECT_EQ(m_boxes->m_calls.size(), 1u);
    static const PromptCall none;
    return m_boxes->m_calls.empty() ? none : m_boxes->m_calls.front();
  }
};

TEST_F(MailTestTest, WritesTheTestFileShowsTheTextAndResumesTheScan) {
  // 45 differs from the 30000 ms of m_timer, which shows that the seconds in the text come from
  // the setting and not from the running timer.
  load({row(m_in + "*.txt")}, "Timer=45\r\n");
  watch::runMailTest();
  const std::string file = m_in + "Test.txt";
  const std::string text = englishText(file, "45", "txt");
  EXPECT_EQ(readFile(file), text + kEof);
  const PromptCall& o = onlyBox();
  EXPECT_EQ(o.what, "info");
  EXPECT_EQ(o.title, "Information");
  EXPECT_EQ(o.text, text);
  EXPECT_EQ(m_boxes->m_timerRan, std::vector<bool>{false}) << "the scan waits while the box is open";
  EXPECT_TRUE(m_timer.isActive());

  // Run again: the earlier test file is replaced, no second name is taken.
  watch::runMailTest();
  EXPECT_EQ(readFile(file), text + kEof);
  EXPECT_FALSE(exists(m_in + "Test2.txt"));
}

TEST_F(MailTestTest, ScanSuspendedByTheUserStaysSuspended) {
  load({row(m_in + "*")});
  // The run must restore the state it found, so a timer stopped beforehand may not be started at
  // the end.
  m_timer.stop();
  watch::runMailTest();
  EXPECT_EQ(readFile(m_in + "Test"), englishText(m_in + "Test", "30", "") + kEof);
  EXPECT_FALSE(m_timer.isActive());
}

TEST_F(MailTestTest, ItalianTextWhenTheCatalogueIsItalian) {
  const std::string catalogue = std::string(PW_BUILD_DIR) + "/Italiano.msg";
  ASSERT_TRUE(exists(catalogue));
  writeFile(m_iniDir + "messages.dat", readFile(catalogue));
  load({row(m_in + "*.pdf")}, "Timer=30\r\n");
  watch::runMailTest();
  const std::string file = m_in + "Test.pdf";
  // Spelled out rather than fetched through config::msg, so a change in the translation or in the
  // order of its parts shows up here.
  const std::string text = "Postwarden " + app::version + " ha creato un file di prova in " + file +
                           "\r\n\r\nUna mail dovrebbe partire automaticamente circa 30 secondi dopo aver chiuso "
                           "questo messaggio.\r\n\r\nL'allegato potrebbe non essere realmente un file pdf, quindi "
                           "è possibile che cliccandolo nella mail inviata, questo non si apra.";
  EXPECT_EQ(readFile(file), text + kEof);
  EXPECT_EQ(onlyBox().title, config::msg(config::Msg::Information));
  EXPECT_EQ(onlyBox().text, text);

  // Without rows (the loader always gives one; the configuration dialog can delete it): the Italian
  // request to run the guided configuration.
  config::rows.clear();
  m_boxes->m_calls.clear();
  watch::runMailTest();
  EXPECT_EQ(onlyBox().text, "Per favore, lanciate la funzione '" + config::msg(config::Msg::Configuration) + " -> " +
                                config::msg(config::Msg::Guided) + "' prima di eseguire questo test.");
}

TEST_F(MailTestTest, MarkerModeDeletesTheMarkerSoTheTestFileIsSentAgain) {
  load({row(m_in + "*.txt")}, "Mode=1\r\n");
  // The content is that of an earlier mail test, so the name counts as the test's own and is used
  // again. Other content would be a user's file and push the run on to Test2.txt.
  writeFile(m_in + "Test.txt", englishText(m_in + "Test.txt", "30", "txt") + kEof);
  writeFile(m_in + "Test.txt.Postwarden", "marker");
  EXPECT_TRUE(watch::findFiles(m_in + "*.txt").empty());
  watch::runMailTest();
  EXPECT_FALSE(exists(m_in + "Test.txt.Postwarden"));
  // The run has just written the file. Moving its last write back a minute keeps its freshness
  // from hiding it from findFiles.
  age(m_in + "Test.txt", 60);
  const std::vector<sys::DirEntry> found = watch::findFiles(m_in + "*.txt");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, m_in + "Test.txt");
}

// Each case: the first row, what is in its folder beforehand, and what the test must do.
TEST_F(MailTestTest, NeverOverwritesAUserFileAndSaysWhyWhenItCannotRun) {
  struct Case {
    std::string name;
    std::string row;                     // relative to the watched folder
    std::vector<std::string> userFiles;  // files that must come through untouched
    std::string link;                    // a link of this name to a user file outside
    std::string written;                 // the test file expected, "" for none
    int refusal;                         // the message of the alert, 0 for none
  };
  const std::vector<Case> cases = {
      {"user file under the test name", "*.pdf", {"Test.pdf"}, "", "Test2.pdf", 0},
      {"two taken", "*.pdf", {"Test.pdf", "Test2.pdf"}, "", "Test3.pdf", 0},
      {"question marks", "Inv??.pdf", {"Inv__.pdf"}, "", "Inv_2.pdf", 0},
      {"link under the test name", "*.txt", {}, "Test.txt", "Test2.txt", 0},
      {"row names an existing file", "report.pdf", {"report.pdf"}, "", "", 217},
      {"row names a folder", "sub", {}, "", "", 216},
      {"row ends with a slash", "sub/", {}, "", "", 216},
      {"folder missing", "missing/*.txt", {}, "", "", 219},
  };
  const std::string outside = m_dir.path() + "outside.txt";
  for (const Case& o : cases) {
    SCOPED_TRACE(o.name);
    // The index comes from the address of o, so o must stay a reference into cases; a copy would
    // give a meaningless number. A folder for each case keeps its files out of the next one.
    const std::string folder = m_dir.path() + "case" + std::to_string(&o - cases.data()) + "/";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "sub").c_str(), 0755);
    for (const std::string& c : o.userFiles) writeFile(folder + c, "user data " + c);
    // Written afresh for each case, so damage done through a link in one case is not reported
    // again in the next.
    writeFile(outside, "precious");
    if (!o.link.empty()) {
      ASSERT_EQ(::symlink(outside.c_str(), (folder + o.link).c_str()), 0);
    }
    load({row(folder + o.row)});
    m_boxes->m_calls.clear();
    watch::runMailTest();

    for (const std::string& c : o.userFiles) EXPECT_EQ(readFile(folder + c), "user data " + c);
    EXPECT_EQ(readFile(outside), "precious");
    const PromptCall& box = onlyBox();
    if (o.refusal == 0) {
      EXPECT_EQ(box.what, "info");
      // Takes what follows the last dot, "pdf" for "Test2.pdf". A written name without a dot would
      // yield the whole name, so a new case of that kind needs an empty ext instead.
      const std::string ext = o.written.substr(o.written.rfind('.') + 1);
      EXPECT_EQ(readFile(folder + o.written), englishText(folder + o.written, "30", ext) + kEof);
    } else {
      EXPECT_EQ(box.what, "alert");
      EXPECT_EQ(box.title, "Alert");
      EXPECT_TRUE(text::startsWith(box.text, config::msg(o.refusal) + " ")) << box.text;
      EXPECT_NE(box.text.find(folder), std::string::npos) << "names the path";
    }
    // Holds for refusals too: an early return must not leave the scan suspended.
    EXPECT_TRUE(m_timer.isActive());
  }
}

TEST_F(MailTestTest, NoRowAsksForTheGuidedConfiguration) {
  load({row(m_in + "*.txt")});
  config::rows.clear();  // as the configuration dialog leaves it when every row is deleted
  watch::runMailTest();
  EXPECT_EQ(onlyBox().what, "alert");
  EXPECT_EQ(onlyBox().text, "Please run the 'Configuration -> Guided' function before running this test.");
  EXPECT_TRUE(m_timer.isActive());
  EXPECT_FALSE(exists(m_in + "Test.txt"));
}

}  // namespace
}  // namespace pw::test

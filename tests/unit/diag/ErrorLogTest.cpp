// The error handler's decisions and message, the log's layout and size line, and the next-start
// check that mails a log of this build and drops any other.

#include "diag/ErrorLog.h"
#include "diag/Report.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/unit/diag/DiagnosticsFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pw::test {
namespace {

using diag::Answer;
using diag::ErrorRecord;

TEST(ErrorLogTest, ErrorMessage) {
  struct Case {
    ErrorRecord o;
    const char* want;
  };
  const Case cases[] = {
      {{.osCode = 32, .subSystem = "FILE", .subCode = 3, .description = "open", .fileName = "/a/b"},
       "(DOS Error 32) FILE/3  open: /a/b"},
      {{.severity = 2, .subSystem = "SMTP", .subCode = 7, .operation = "connect"}, "Error SMTP/7: connect"},
      {{.severity = 1, .subCode = 1, .description = "low"}, "Warning ?\?\?/1  low"},
      {{.subSystem = "X", .fileName = "f", .operation = "op"}, "Error X/0: f"},  // the file wins
  };
  for (const Case& c : cases) EXPECT_EQ(diag::errorMessage(c.o), c.want);
}

// Some errors are answered without asking the user. Code 5 gives Substitute, and codes 21 and 40
// give Default if the operation has one, with 21 also depending on the system code. The rest give
// Quit, which here means that no quiet answer exists.
TEST(ErrorLogTest, QuietAnswers) {
  struct Case {
    ErrorRecord o;
    Answer want;
    bool shared;
  };
  const Case cases[] = {
      {{.genCode = 5}, Answer::Substitute, false},
      {{.genCode = 21, .osCode = 32, .canDefault = true}, Answer::Default, true},
      {{.genCode = 21, .osCode = 5, .canDefault = true}, Answer::Default, true},
      {{.genCode = 21, .osCode = 32}, Answer::Quit, false},                     // no default to go on with
      {{.genCode = 21, .osCode = 2, .canDefault = true}, Answer::Quit, false},  // not a sharing failure
      {{.genCode = 40, .canDefault = true}, Answer::Default, true},
      {{.genCode = 1, .canRetry = true, .canDefault = true}, Answer::Quit, false},
  };
  for (const Case& c : cases) {
    // Reset for each case, so a true left by the previous case cannot hide a missing assignment.
    bool shared = false;
    EXPECT_EQ(diag::quietAnswer(c.o, &shared), c.want) << c.o.genCode << "/" << c.o.osCode;
    EXPECT_EQ(shared, c.shared) << c.o.genCode << "/" << c.o.osCode;
  }
}

// The size is right-aligned in nine characters: 999 gets six blanks in front, and 1,234,567 fills
// the field exactly.
TEST(ErrorLogTest, SizeLineWrittenAndReadBack) {
  EXPECT_EQ(diag::sizePicture(999), "      999");
  EXPECT_EQ(diag::sizePicture(1234567), "1,234,567");
  EXPECT_EQ(diag::sizePicture(12345678), "12,345,678");  // wider than the field: nothing cut
  for (long long n : {0LL, 7LL, 1000LL, 1234567LL, 12345678LL})
    EXPECT_EQ(diag::sizeInLog("   Size: " + diag::sizePicture(n) + " bytes\r\n"), n);
  // A text without a size line reads as 0, which the check at the next start treats differently
  // from a wrong size.
  EXPECT_EQ(diag::sizeInLog("Error 3800.11.0\r\n\r\nContact Support"), 0);
}

TEST(ErrorLogTest, LogSectionsInOrder) {
  diag::ErrorLogFacts o;
  o.description = "Error TEST/1  broken";
  o.args = {"first", "second"};
  o.calls = {"postwarden => f()(+0x10)", "postwarden => g()(+0x20)"};
  o.titles = {"Postwarden rel. 2.6 -2-"};
  // 11045 seconds, which the log must split back into 3 hours, 4 minutes and 5 seconds.
  o.secondsUp = 3 * 3600 + 4 * 60 + 5;
  o.when = "12/15/2026, 18:00:00";
  const std::string c = diag::errorLogText(o);
  const std::vector<std::string> inOrder = {
      "Application\r\n===========\r\n   Path and name: ",
      "   Size: ",
      "   Time from start: 3 hours 4 mins 5 secs \r\n",
      "   Error occurred at: 12/15/2026, 18:00:00\r\n",
      "   Error description: Error TEST/1  broken\r\n",
      "   Args:\r\n     [   1] = C   first\r\n     [   2] = C   second\r\n",
      "\r\nStack Calls\r\n===========\r\n   Called from: postwarden => f()(+0x10)\r\n   Called from: postwarden => g()",
      "\r\nSystem\r\n======\r\n   CPU type: ",
      "   Hardware memory: ",
      "   Free System resources: 90 %\r\n        GDI    resources: 90 %\r\n        User   resources: 90 %\r\n",
      "   System: ",
      "   Windows open: 1\r\n      1 Postwarden rel. 2.6 -2-\r\n",
      "\r\nVariables in use\r\n================\r\n   Procedure     Type   Value\r\n",
      "\r\nLinked RDDs\r\n===========\r\n",
      "\r\nDataBases in use\r\n================\r\n",
      "\r\nClasses in use:\r\n===============\r\n",
      "\r\nMemory Analysis\r\n===============\r\n   Dynamic memory consume:\r\n      Actual  Value: ",
      "      Highest Value: ",
  };
  size_t at = 0;
  for (const std::string& part : inOrder) {
    const size_t n = c.find(part, at);
    ASSERT_NE(n, std::string::npos) << "missing or out of order: " << part << "\n" << c;
    // The next search begins behind this match, so a section that is present but too early is
    // reported as missing.
    at = n + part.size();
  }
  EXPECT_EQ(c.find('\n'), c.find("\r\n") + 1);  // CR LF lines
  // The size line reads back as this executable's size.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  // The next start compares this number with its own executable to tell whether the log belongs to
  // the same build.
  EXPECT_EQ(diag::sizeInLog(c), st.st_size);
}

// Must stay a real stack frame, because the test looks for its name. noinline stops the compiler
// from merging it into the caller.
[[gnu::noinline]] std::vector<std::string> chainFromMarkedRoutine() {
  std::vector<std::string> a = diag::callChain(1);
  asm volatile("" ::: "memory");  // keeps this frame on the stack: no tail call
  return a;
}

TEST(ErrorLogTest, CallChainNamesTheProgramsOwnRoutines) {
  // The test program, like the real one, does not export its symbols: the names come from its own
  // symbol table.
  const std::vector<std::string> a = chainFromMarkedRoutine();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a[0].find("chainFromMarkedRoutine()"), std::string::npos) << a[0];
  EXPECT_EQ(a[0].rfind("test_diag => ", 0), 0u) << a[0];
  bool body = false;
  // The test body is searched for in the whole chain, since its distance from the first entry is
  // not fixed.
  for (const std::string& c : a) body |= c.find("CallChainNamesTheProgramsOwnRoutines") != std::string::npos;
  EXPECT_TRUE(body);
  // The chain is capped, so a deep recursion cannot fill the log.
  EXPECT_LE(a.size(), 72u);
}

// ---- the handler ----

class ErrorDialogTest : public DiagnosticsTest {
 protected:
  // Declared before the references below, which bind to its members: members are initialised in
  // the order of their declaration.
  RecordingDesktop m_desktop;
  std::vector<diag::ErrorDialogInfo>& m_shown = m_desktop.m_errors;
  std::vector<int>& m_quit = m_desktop.m_quit;  // the desktop's Quit ends nothing here
  Answer& m_choice = m_desktop.m_errorChoice;
  bool& m_loop = m_desktop.m_loop;
  std::string m_oldLog;

  void SetUp() override {
    DiagnosticsTest::SetUp();
    // The base SetUp must come first because it sets m_temp. setErrorFile returns the previous
    // path, which TearDown puts back.
    m_oldLog = diag::setErrorFile(m_temp + "/PWAError.Log");
    // Retry is honoured while an event loop runs, so tests start with one and switch it off where
    // needed.
    m_loop = true;
  }
  void TearDown() override { diag::setErrorFile(m_oldLog); }
  std::string log() const { return readFile(m_temp + "/PWAError.Log"); }
};

TEST_F(ErrorDialogTest, QuietErrorsLeaveNoLogAndNoDialog) {
  EXPECT_EQ(diag::showErrorDialog({.genCode = 5}), Answer::Substitute);
  EXPECT_EQ(diag::showErrorDialog({.genCode = 21, .osCode = 32, .canDefault = true}), Answer::Default);
  EXPECT_TRUE(m_shown.empty());
  EXPECT_TRUE(m_quit.empty());
  // tmp is the folder m_temp points to, so this is the log file that SetUp selected.
  EXPECT_FALSE(m_dir.exists("tmp/PWAError.Log"));
}

TEST_F(ErrorDialogTest, ChoicesThatTheOperationOffers) {
  struct Case {
    bool canRetry, canDefault, loop;
    Answer choice, want;
  };
  // A choice counts if the operation offers it, and Retry also needs the event loop. Any other
  // combination turns into Quit.
  const Case cases[] = {
      {true, false, true, Answer::Retry, Answer::Retry},   {true, true, true, Answer::Default, Answer::Default},
      {true, false, false, Answer::Retry, Answer::Quit},  // no event loop yet: Retry ends the program
      {false, false, true, Answer::Retry, Answer::Quit},  // not offered
      {false, false, true, Answer::Default, Answer::Quit}, {true, true, true, Answer::Quit, Answer::Quit},
  };
  for (const Case& c : cases) {
    m_shown.clear();
    // Both lists collect across calls, so they are emptied to make the counts below belong to this
    // case.
    m_quit.clear();
    m_choice = c.choice;
    m_loop = c.loop;
    ErrorRecord o{.subSystem = "TEST", .subCode = 9, .description = "it broke", .args = {"x"}};
    o.canRetry = c.canRetry;
    o.canDefault = c.canDefault;
    EXPECT_EQ(diag::showErrorDialog(o), c.want);
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].canRetry, c.canRetry);
    EXPECT_EQ(m_shown[0].canDefault, c.canDefault);
    EXPECT_EQ(m_shown[0].message, "Error TEST/9  it broke");
    ASSERT_FALSE(m_shown[0].calls.empty());
    // The chain starts at the caller of the handler.
    EXPECT_NE(m_shown[0].calls[0].find("ChoicesThatTheOperationOffers"), std::string::npos) << m_shown[0].calls[0];
    EXPECT_EQ(m_shown[0].logFile, m_temp + "/PWAError.Log");
    // Quit asks the desktop to end with code 1, while Retry and Default must not ask for an end at
    // all.
    EXPECT_EQ(m_quit, c.want == Answer::Quit ? std::vector<int>{1} : std::vector<int>{});
    // The log is written before the dialog, whatever is chosen, and ends with byte 26.
    const std::string logText = log();
    EXPECT_NE(logText.find("   Error description: Error TEST/9  it broke\r\n   Args:\r\n     [   1] = C   x\r\n"),
              std::string::npos);
    EXPECT_EQ(logText.back(), '\x1a');
  }
}

TEST_F(ErrorDialogTest, AnErrorInsideTheHandlerEndsAtOnceWithCode1) {
  struct FailingWindow : RecordingDesktop {
    // Raises a second error while the first is still being shown. Without a guard the handler
    // would call itself again and again.
    Answer errorWindow(const diag::ErrorDialogInfo&) override { return diag::showErrorDialog({.subSystem = "AGAIN"}); }
  } failing;
  // The statement runs in a child process, so the exit is observed without ending the test
  // program.
  EXPECT_EXIT(diag::showErrorDialog({.subSystem = "FIRST"}), ::testing::ExitedWithCode(1), "");
}

// ---- the next start ----

long long ownSize() {
  // Gives -1 if the executable cannot be examined, a size no real log can carry.
  struct stat st {};
  return ::stat("/proc/self/exe", &st) == 0 ? st.st_size : -1;
}

class CheckErrLogTest : public DiagnosticsTest {
 protected:
  std::string m_oldLog;
  void SetUp() override {
    DiagnosticsTest::SetUp();
    // Without an argument the default log path is chosen, the one the check at start reads.
    m_oldLog = diag::setErrorFile();
    // Removes the delay of the check so that the tests do not wait. TearDown sets it to 5000
    // again.
    diag::errLogWaitMs = 0;
  }
  void TearDown() override {
    diag::errLogWaitMs = 5000;
    diag::setErrorFile(m_oldLog);
  }
  std::string logPath() const { return diag::errorLogPath(); }
};

// The log lives in the user's private data folder; the same name planted in the shared temporary
// folder (a link, or a log that would be mailed) is neither read, mailed nor removed.
TEST_F(CheckErrLogTest, TheLogIsPrivateAndANamePlantedInTheTemporaryFolderIsIgnored) {
  loadConfig("MAPI");
  struct stat st;
  ASSERT_EQ(::stat(sys::folderOf(logPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(logPath().rfind(m_temp, 0), 0u) << logPath();

  const std::string planted = m_temp + "/PWAError.Log";
  // The planted log carries the right size, so it would qualify for mailing if the check looked in
  // the temporary folder.
  const std::string own = "Application\r\n   Size: " + diag::sizePicture(ownSize()) + " bytes\r\nplanted\x1a";
  writeFile(planted, own);
  EXPECT_TRUE(diag::checkErrorLog());
  EXPECT_TRUE(m_mail.m_mails.empty());
  EXPECT_EQ(readFile(planted), own);

  // The real one is mailed, with its copies in the private temporary folder.
  writeFile(logPath(), "Application\r\n   Size: " + diag::sizePicture(ownSize()) + " bytes\r\nreal\x1a");
  EXPECT_TRUE(diag::checkErrorLog());
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  // The configuration comes first and the log second, so index 1 below is the log.
  ASSERT_EQ(m_mail.m_mails[0].files.size(), 2u);
  for (const auto& [cFile, cName] : m_mail.m_mails[0].files) {
    EXPECT_EQ(sys::folderOf(cFile), diag::privateTempDir()) << cName;
    EXPECT_EQ(fileMode(cFile), 0600u) << cName;
  }
  EXPECT_NE(readFile(m_mail.m_mails[0].files[1].first).find("real"), std::string::npos);
}

TEST_F(CheckErrLogTest, MailsOnlyALogOfThisBuild) {
  struct Case {
    const char* name;
    std::string log;
    const char* support;
    bool mail;
    bool kept;
  };
  const std::string own = "Application\r\n   Size: " + diag::sizePicture(ownSize()) + " bytes\r\nrest\x1a";
  // A matching size or no size line at all is mailed, while a size off by one and an empty file
  // are dropped without mail. With ".f." as the support address nothing is sent and the log stays
  // for later.
  const Case cases[] = {
      {"same build", own, "help@example.org", true, false},
      {"other build", "   Size: " + diag::sizePicture(ownSize() + 1) + " bytes\r\n\x1a", "help@example.org", false,
       false},
      {"no size line", "Error 3800.11.0\r\n\r\nContact Support\x1a", "help@example.org", true, false},
      {"empty file", "", "help@example.org", false, false},
      {"notification off", own, ".f.", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loadConfig("MAPI", c.support);
    m_mail.m_mails.clear();
    writeFile(logPath(), c.log);
    EXPECT_TRUE(diag::checkErrorLog());
    // setErrorFile returns the path that was in use, so this shows that the check left the default
    // path selected.
    EXPECT_EQ(diag::setErrorFile(), logPath());
    EXPECT_EQ(::access(logPath().c_str(), F_OK) == 0, c.kept);
    ASSERT_EQ(m_mail.m_mails.size(), c.mail ? 1u : 0u);
    if (!c.mail) continue;
    const SentMail& o = m_mail.m_mails[0];
    EXPECT_EQ(o.subject, "Postwarden Error Notification");
    EXPECT_TRUE(o.show);
    ASSERT_EQ(o.to.size(), 1u);
    EXPECT_EQ(o.to[0], "Postwarden Support Team <help@example.org>");
    EXPECT_EQ(o.body.rfind(diag::kErrLogIntroEn, 0), 0u);
    EXPECT_NE(o.body.find("Error        : " + logPath() + "\r\n"), std::string::npos);
    ASSERT_EQ(o.files.size(), 2u);
    EXPECT_EQ(o.files[0].second, "Postwarden.ini");
    EXPECT_EQ(o.files[1].second, "PWAError.log");
    // The attached log is a copy that outlives the original, and goes when the program ends.
    std::string logText = c.log;
    // Both mailed cases expect the original to be gone by now, so this content can come from
    // nothing but the copy.
    EXPECT_EQ(readFile(o.files[1].first), logText);
    // Being listed in app::tempFiles is what gets the copy removed at the end of the program.
    EXPECT_NE(std::find(app::tempFiles.begin(), app::tempFiles.end(), o.files[1].first), app::tempFiles.end());
  }
}

TEST_F(CheckErrLogTest, AttachedConfigurationHasNoPassword) {
  loadConfig(smtpWithPassword());
  // A log without a size line still qualifies for mailing, so the attachments get built.
  writeFile(logPath(), "no size\x1a");
  diag::checkErrorLog();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  ASSERT_EQ(m_mail.m_mails[0].files.size(), 2u);
  const std::string ini = readFile(m_mail.m_mails[0].files[0].first);
  // The password slot between user and the last flag is empty, and the other fields stay readable
  // for support.
  EXPECT_NE(ini.find("EMailClient=SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|user||.F."), std::string::npos) << ini;
  // Looks for the plain, the stored and the scrambled form, since a copy of any of them would give
  // the password away.
  for (const std::string& secret : secretForms()) EXPECT_EQ(ini.find(secret), std::string::npos);
  EXPECT_EQ(fileMode(m_mail.m_mails[0].files[0].first), 0600u);
}

TEST_F(CheckErrLogTest, ALinkInPlaceOfTheLogIsNotFollowed) {
  loadConfig("MAPI");
  // The target holds a matching size line, so following the link would lead to a mail, and the
  // empty recorder below shows that none was sent.
  const std::string other = m_dir.write("private.txt", "   Size: " + diag::sizePicture(ownSize()) + " bytes");
  ASSERT_EQ(::symlink(other.c_str(), logPath().c_str()), 0);
  diag::checkErrorLog();
  EXPECT_TRUE(m_mail.m_mails.empty());
  EXPECT_TRUE(m_dir.exists("private.txt"));
  ::unlink(logPath().c_str());
}

}  // namespace
}  // namespace pw::test

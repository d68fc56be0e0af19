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
    const char* cWant;
  };
  const Case aCases[] = {
      {{.osCode = 32, .subSystem = "FILE", .subCode = 3, .description = "open", .fileName = "/a/b"},
       "(DOS Error 32) FILE/3  open: /a/b"},
      {{.severity = 2, .subSystem = "SMTP", .subCode = 7, .operation = "connect"}, "Error SMTP/7: connect"},
      {{.severity = 1, .subCode = 1, .description = "low"}, "Warning ?\?\?/1  low"},
      {{.subSystem = "X", .fileName = "f", .operation = "op"}, "Error X/0: f"},  // the file wins
  };
  for (const Case& c : aCases) EXPECT_EQ(diag::errorMessage(c.o), c.cWant);
}

TEST(ErrorLogTest, QuietAnswers) {
  struct Case {
    ErrorRecord o;
    Answer eWant;
    bool lShared;
  };
  const Case aCases[] = {
      {{.genCode = 5}, Answer::Substitute, false},
      {{.genCode = 21, .osCode = 32, .canDefault = true}, Answer::Default, true},
      {{.genCode = 21, .osCode = 5, .canDefault = true}, Answer::Default, true},
      {{.genCode = 21, .osCode = 32}, Answer::Quit, false},                     // no default to go on with
      {{.genCode = 21, .osCode = 2, .canDefault = true}, Answer::Quit, false},  // not a sharing failure
      {{.genCode = 40, .canDefault = true}, Answer::Default, true},
      {{.genCode = 1, .canRetry = true, .canDefault = true}, Answer::Quit, false},
  };
  for (const Case& c : aCases) {
    bool lShared = false;
    EXPECT_EQ(diag::quietAnswer(c.o, &lShared), c.eWant) << c.o.genCode << "/" << c.o.osCode;
    EXPECT_EQ(lShared, c.lShared) << c.o.genCode << "/" << c.o.osCode;
  }
}

TEST(ErrorLogTest, SizeLineWrittenAndReadBack) {
  EXPECT_EQ(diag::sizePicture(999), "      999");
  EXPECT_EQ(diag::sizePicture(1234567), "1,234,567");
  EXPECT_EQ(diag::sizePicture(12345678), "12,345,678");  // wider than the field: nothing cut
  for (long long n : {0LL, 7LL, 1000LL, 1234567LL, 12345678LL})
    EXPECT_EQ(diag::sizeInLog("   Size: " + diag::sizePicture(n) + " bytes\r\n"), n);
  EXPECT_EQ(diag::sizeInLog("Error 3800.11.0\r\n\r\nContact Support"), 0);
}

TEST(ErrorLogTest, LogSectionsInOrder) {
  diag::ErrorLogFacts o;
  o.cDescription = "Error TEST/1  broken";
  o.aArgs = {"first", "second"};
  o.aCalls = {"postwarden => f()(+0x10)", "postwarden => g()(+0x20)"};
  o.aTitles = {"Postwarden rel. 2.6 -2-"};
  o.nSecondsUp = 3 * 3600 + 4 * 60 + 5;
  o.cWhen = "12/15/2026, 18:00:00";
  const std::string c = diag::errorLogText(o);
  const std::vector<std::string> aInOrder = {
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
  size_t nAt = 0;
  for (const std::string& cPart : aInOrder) {
    const size_t n = c.find(cPart, nAt);
    ASSERT_NE(n, std::string::npos) << "missing or out of order: " << cPart << "\n" << c;
    nAt = n + cPart.size();
  }
  EXPECT_EQ(c.find('\n'), c.find("\r\n") + 1);  // CR LF lines
  // The size line reads back as this executable's size.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
  EXPECT_EQ(diag::sizeInLog(c), st.st_size);
}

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
  bool lBody = false;
  for (const std::string& c : a) lBody |= c.find("CallChainNamesTheProgramsOwnRoutines") != std::string::npos;
  EXPECT_TRUE(lBody);
  EXPECT_LE(a.size(), 72u);
}

// ---- the handler ----

class ErrorDialogTest : public DiagnosticsTest {
 protected:
  TRecordingDesktop oDesktop;
  std::vector<diag::ErrorDialogInfo>& aShown = oDesktop.aErrors;
  std::vector<int>& aQuit = oDesktop.aQuit;  // the desktop's Quit ends nothing here
  Answer& eChoice = oDesktop.eErrorChoice;
  bool& lLoop = oDesktop.lLoop;
  std::string cOldLog;

  void SetUp() override {
    DiagnosticsTest::SetUp();
    cOldLog = diag::SETERRORFILE(cTemp + "/PWAError.Log");
    lLoop = true;
  }
  void TearDown() override { diag::SETERRORFILE(cOldLog); }
  std::string log() const { return readFile(cTemp + "/PWAError.Log"); }
};

TEST_F(ErrorDialogTest, QuietErrorsLeaveNoLogAndNoDialog) {
  EXPECT_EQ(diag::ERRORDIALOG({.genCode = 5}), Answer::Substitute);
  EXPECT_EQ(diag::ERRORDIALOG({.genCode = 21, .osCode = 32, .canDefault = true}), Answer::Default);
  EXPECT_TRUE(aShown.empty());
  EXPECT_TRUE(aQuit.empty());
  EXPECT_FALSE(oDir.exists("tmp/PWAError.Log"));
}

TEST_F(ErrorDialogTest, ChoicesThatTheOperationOffers) {
  struct Case {
    bool canRetry, canDefault, lLoop;
    Answer eChoice, eWant;
  };
  const Case aCases[] = {
      {true, false, true, Answer::Retry, Answer::Retry},   {true, true, true, Answer::Default, Answer::Default},
      {true, false, false, Answer::Retry, Answer::Quit},  // no event loop yet: Retry ends the program
      {false, false, true, Answer::Retry, Answer::Quit},  // not offered
      {false, false, true, Answer::Default, Answer::Quit}, {true, true, true, Answer::Quit, Answer::Quit},
  };
  for (const Case& c : aCases) {
    aShown.clear();
    aQuit.clear();
    eChoice = c.eChoice;
    lLoop = c.lLoop;
    ErrorRecord o{.subSystem = "TEST", .subCode = 9, .description = "it broke", .args = {"x"}};
    o.canRetry = c.canRetry;
    o.canDefault = c.canDefault;
    EXPECT_EQ(diag::ERRORDIALOG(o), c.eWant);
    ASSERT_EQ(aShown.size(), 1u);
    EXPECT_EQ(aShown[0].canRetry, c.canRetry);
    EXPECT_EQ(aShown[0].canDefault, c.canDefault);
    EXPECT_EQ(aShown[0].cMessage, "Error TEST/9  it broke");
    ASSERT_FALSE(aShown[0].aCalls.empty());
    // The chain starts at the caller of the handler.
    EXPECT_NE(aShown[0].aCalls[0].find("ChoicesThatTheOperationOffers"), std::string::npos) << aShown[0].aCalls[0];
    EXPECT_EQ(aShown[0].cLogFile, cTemp + "/PWAError.Log");
    EXPECT_EQ(aQuit, c.eWant == Answer::Quit ? std::vector<int>{1} : std::vector<int>{});
    // The log is written before the dialog, whatever is chosen, and ends with byte 26.
    const std::string cLog = log();
    EXPECT_NE(cLog.find("   Error description: Error TEST/9  it broke\r\n   Args:\r\n     [   1] = C   x\r\n"),
              std::string::npos);
    EXPECT_EQ(cLog.back(), '\x1a');
  }
}

TEST_F(ErrorDialogTest, AnErrorInsideTheHandlerEndsAtOnceWithCode1) {
  struct TFailingWindow : TRecordingDesktop {
    Answer ErrorWindow(const diag::ErrorDialogInfo&) override { return diag::ERRORDIALOG({.subSystem = "AGAIN"}); }
  } oFailing;
  EXPECT_EXIT(diag::ERRORDIALOG({.subSystem = "FIRST"}), ::testing::ExitedWithCode(1), "");
}

// ---- the next start ----

long long ownSize() {
  struct stat st {};
  return ::stat("/proc/self/exe", &st) == 0 ? st.st_size : -1;
}

class CheckErrLogTest : public DiagnosticsTest {
 protected:
  std::string cOldLog;
  void SetUp() override {
    DiagnosticsTest::SetUp();
    cOldLog = diag::SETERRORFILE();
    diag::nErrLogWaitMs = 0;
  }
  void TearDown() override {
    diag::nErrLogWaitMs = 5000;
    diag::SETERRORFILE(cOldLog);
  }
  std::string logPath() const { return diag::errorLogPath(); }
};

// The log lives in the user's private data folder; the same name planted in the shared temporary
// folder (a link, or a log that would be mailed) is neither read, mailed nor removed.
TEST_F(CheckErrLogTest, TheLogIsPrivateAndANamePlantedInTheTemporaryFolderIsIgnored) {
  loadConfig("MAPI");
  struct stat st;
  ASSERT_EQ(::stat(sys::ESTRAIPATH(logPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(logPath().rfind(cTemp, 0), 0u) << logPath();

  const std::string cPlanted = cTemp + "/PWAError.Log";
  const std::string cOwn = "Application\r\n   Size: " + diag::sizePicture(ownSize()) + " bytes\r\nplanted\x1a";
  writeFile(cPlanted, cOwn);
  EXPECT_TRUE(diag::CHECKERRLOG());
  EXPECT_TRUE(oMail.aMails.empty());
  EXPECT_EQ(readFile(cPlanted), cOwn);

  // The real one is mailed, with its copies in the private temporary folder.
  writeFile(logPath(), "Application\r\n   Size: " + diag::sizePicture(ownSize()) + " bytes\r\nreal\x1a");
  EXPECT_TRUE(diag::CHECKERRLOG());
  ASSERT_EQ(oMail.aMails.size(), 1u);
  ASSERT_EQ(oMail.aMails[0].aFiles.size(), 2u);
  for (const auto& [cFile, cName] : oMail.aMails[0].aFiles) {
    EXPECT_EQ(sys::ESTRAIPATH(cFile), diag::privateTempDir()) << cName;
    EXPECT_EQ(fileMode(cFile), 0600u) << cName;
  }
  EXPECT_NE(readFile(oMail.aMails[0].aFiles[1].first).find("real"), std::string::npos);
}

TEST_F(CheckErrLogTest, MailsOnlyALogOfThisBuild) {
  struct Case {
    const char* cName;
    std::string cLog;
    const char* cSupport;
    bool lMail;
    bool lKept;
  };
  const std::string cOwn = "Application\r\n   Size: " + diag::sizePicture(ownSize()) + " bytes\r\nrest\x1a";
  const Case aCases[] = {
      {"same build", cOwn, "help@example.org", true, false},
      {"other build", "   Size: " + diag::sizePicture(ownSize() + 1) + " bytes\r\n\x1a", "help@example.org", false,
       false},
      {"no size line", "Error 3800.11.0\r\n\r\nContact Support\x1a", "help@example.org", true, false},
      {"empty file", "", "help@example.org", false, false},
      {"notification off", cOwn, ".f.", false, true},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.cName);
    loadConfig("MAPI", c.cSupport);
    oMail.aMails.clear();
    writeFile(logPath(), c.cLog);
    EXPECT_TRUE(diag::CHECKERRLOG());
    EXPECT_EQ(diag::SETERRORFILE(), logPath());
    EXPECT_EQ(::access(logPath().c_str(), F_OK) == 0, c.lKept);
    ASSERT_EQ(oMail.aMails.size(), c.lMail ? 1u : 0u);
    if (!c.lMail) continue;
    const SentMail& o = oMail.aMails[0];
    EXPECT_EQ(o.cSubject, "Postwarden Error Notification");
    EXPECT_TRUE(o.lShow);
    ASSERT_EQ(o.aTo.size(), 1u);
    EXPECT_EQ(o.aTo[0], "Postwarden Support Team <help@example.org>");
    EXPECT_EQ(o.cBody.rfind(diag::kErrLogIntroEn, 0), 0u);
    EXPECT_NE(o.cBody.find("Error        : " + logPath() + "\r\n"), std::string::npos);
    ASSERT_EQ(o.aFiles.size(), 2u);
    EXPECT_EQ(o.aFiles[0].second, "Postwarden.ini");
    EXPECT_EQ(o.aFiles[1].second, "PWAError.log");
    // The attached log is a copy that outlives the original, and goes when the program ends.
    std::string cLog = c.cLog;
    EXPECT_EQ(readFile(o.aFiles[1].first), cLog);
    EXPECT_NE(std::find(app::aTempFiles.begin(), app::aTempFiles.end(), o.aFiles[1].first), app::aTempFiles.end());
  }
}

TEST_F(CheckErrLogTest, AttachedConfigurationHasNoPassword) {
  loadConfig(smtpWithPassword());
  writeFile(logPath(), "no size\x1a");
  diag::CHECKERRLOG();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  ASSERT_EQ(oMail.aMails[0].aFiles.size(), 2u);
  const std::string cIni = readFile(oMail.aMails[0].aFiles[0].first);
  EXPECT_NE(cIni.find("EMailClient=SMTP|Me <me@example.org>|127.0.0.1|2525|.T.|user||.F."), std::string::npos) << cIni;
  for (const std::string& cSecret : secretForms()) EXPECT_EQ(cIni.find(cSecret), std::string::npos);
  EXPECT_EQ(fileMode(oMail.aMails[0].aFiles[0].first), 0600u);
}

TEST_F(CheckErrLogTest, ALinkInPlaceOfTheLogIsNotFollowed) {
  loadConfig("MAPI");
  const std::string cOther = oDir.write("private.txt", "   Size: " + diag::sizePicture(ownSize()) + " bytes");
  ASSERT_EQ(::symlink(cOther.c_str(), logPath().c_str()), 0);
  diag::CHECKERRLOG();
  EXPECT_TRUE(oMail.aMails.empty());
  EXPECT_TRUE(oDir.exists("private.txt"));
  ::unlink(logPath().c_str());
}

}  // namespace
}  // namespace pw::test

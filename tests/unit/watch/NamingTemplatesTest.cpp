// Naming helpers and mail templates: the texts users find in archive names and mails.

#include "WatchFixture.h"

#include "base/Clock.h"
#include "base/Text.h"
#include "watch/Naming.h"
#include "watch/Templates.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::test {
namespace {

using namespace pw::watch;

TEST(NamingTest, FilePartsAndExtensions) {
  EXPECT_EQ(sys::QVRFILENAME("/in/report.txt"), "report.txt");
  EXPECT_EQ(sys::QVRFILENAME("report.txt"), "report.txt");
  EXPECT_EQ(sys::QVRFILENAME("/in/"), "");
  EXPECT_EQ(QVRFILENOPATH("/a/b/c"), "c");
  EXPECT_EQ(CAMBIAEXT("/app/prog.exe", "LOG"), "/app/prog.LOG");
  EXPECT_EQ(CAMBIAEXT("/app/prog", "log"), "/app/prog.log");
  EXPECT_EQ(CAMBIAEXT("/my.dir/file", "log"), "/my.log");  // the last dot, even in a folder
}

TEST(NamingTest, EnvironmentReferences) {
  test::TEnvGuard oEnv;
  oEnv.Set("PW_TEST_DIR", "/srv/mail");
  oEnv.Set("PW_TEST_NESTED", "[e:PW_TEST_DIR]/sub");
  oEnv.Set("PW_TEST_SELF", "x[e:PW_TEST_SELF]");
  oEnv.Unset("PW_TEST_UNSET");
  struct Case {
    const char* cIn;
    const char* cOut;
  };
  for (const Case& o :
       {Case{"/plain/path/", "/plain/path/"}, Case{"[e:PW_TEST_DIR]/Sent/", "/srv/mail/Sent/"},
        Case{"[E:PW_TEST_DIR]/a[e:PW_TEST_DIR]", "/srv/mail/a/srv/mail"}, Case{"/x/[e:PW_TEST_UNSET]y/", "/x/y/"},
        Case{"[e:PW_TEST_NESTED]/", "/srv/mail/sub/"}, Case{"/a/[e:PW_TEST_DIR/rest", "/a/[e:PW_TEST_DIR/rest"},
        Case{"[e:PW_TEST_DIR]/[e:open", "/srv/mail/[e:open"}})
    EXPECT_EQ(QVRTRANWILD(o.cIn), o.cOut) << o.cIn;
  // A value that refers to itself ends instead of growing for ever.
  const std::string cSelf = QVRTRANWILD("[e:PW_TEST_SELF]");
  EXPECT_EQ(cSelf.substr(0, 3), "xxx");
  EXPECT_LT(cSelf.size(), 200u);
}

TEST(NamingTest, DatesAndTemporaryNames) {
  const QLocale oLocale;  // the default, put back at the end
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(QVRCEXTDATE(QDate(2023, 12, 31)), "31-12-2023");
  EXPECT_EQ(QVRCEXTDATE(QDate(2024, 3, 5)), "05-03-2024");
  EXPECT_EQ(standardDate(QDate(2024, 3, 5)), "03/05/2024");

  TTempDir oTemp;
  test::TEnvGuard oEnv;
  oEnv.Set("TEMP", oTemp.path());  // with its trailing "/"
  const std::string cFirst = QVRTEMPFILE("txt");
  EXPECT_TRUE(std::regex_match(cFirst, std::regex(oTemp.path() + R"(PW\d{6}\.txt)"))) << cFirst;
  writeFile(cFirst, "taken");
  const std::string cSecond = QVRTEMPFILE("txt");
  EXPECT_NE(cSecond, cFirst);
  EXPECT_EQ(QVRTEMPFILE().substr(cFirst.size() - 3), "tmp");
  QLocale::setDefault(oLocale);
}

// In a folder where someone else has taken every name the search ends, with "" and the reason,
// instead of waiting for a free name for ever; a name is made private at once, never through a link.
TEST(NamingTest, TemporaryNameSearchIsBoundedAndNeverFollowsALink) {
  TTempDir oTemp;
  const std::string cDir = oTemp.path() + "shared";
  ASSERT_EQ(::mkdir(cDir.c_str(), 0777), 0);
  const std::string cStem = cDir + "/PW" + text::replaceAll(timeText(clk::now().time()), ":", "");
  ASSERT_EQ(::symlink((oTemp.path() + "victim").c_str(), (cStem + ".txt").c_str()), 0);
  const std::string cFirst = QVRTEMPFILE("txt", cDir);
  EXPECT_EQ(cFirst.rfind(cDir + "/PW", 0), 0u) << cFirst;
  EXPECT_FALSE(oTemp.exists("victim"));  // the link was passed over, not written through
  struct stat st;
  ASSERT_EQ(::lstat(cFirst.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every name of this second and the next ones taken.
  for (int nSec = 0; nSec < 3; ++nSec) {
    const std::string cTime = text::replaceAll(timeText(clk::now().time().addSecs(nSec)), ":", "");
    for (int n = 1; n <= kMaxTempNames; ++n)
      writeFile(cDir + "/PW" + cTime + (n == 1 ? "" : "_" + std::to_string(n)) + ".txt", "taken");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(QVRTEMPFILE("txt", cDir), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("all taken"), std::string::npos);
}

TEST(NamingTest, NamesTooLongForTheFolderAreShortenedOnACharacterBoundary) {
  struct Cut {
    std::string cIn;
    size_t n;
    std::string cOut;
  };
  for (const Cut& o :
       {Cut{"abc", 5, "abc"}, Cut{"abc", 2, "ab"}, Cut{"a\xC3\xA9", 2, "a"}, Cut{"a\xE2\x82\xAC", 3, "a"},
        Cut{"\xF0\x9F\x98\x80x", 3, ""}, Cut{"ab\x80\x80\x80\x80", 4, "ab\x80\x80"}})  // not UTF-8: cut at the byte
    EXPECT_EQ(cutUtf8(o.cIn, o.n), o.cOut) << o.cIn;

  TTempDir oDir;
  const std::string cFolder = oDir.path();
  ASSERT_EQ(nameMax(cFolder), 255u);
  const std::string cEuro = "\xE2\x82\xAC";  // three bytes: cuts land inside one
  std::string cBase;
  while (cBase.size() < 252) cBase += cEuro;
  const std::string cLongExt(254, 'e');
  struct Case {
    std::string cSource, cExt, cExpected;
  };
  const std::vector<Case> aCases = {
      {cBase + ".txt", "", cFolder + cBase.substr(0, 249) + ".txt"},
      {cBase, "", cFolder + cBase},  // no extension: fits as it is
      {cBase, "zip", cFolder + cBase.substr(0, 249) + ".zip"},
      {"a." + cLongExt, "", cFolder + "." + cLongExt},  // the base gives way first
  };
  for (const Case& o : aCases) {
    const std::string cName = QVRNEWFILENAME(cFolder, o.cSource, o.cExt);
    EXPECT_EQ(cName, o.cExpected) << o.cSource.size();
    // Taken: the counter stays and the base gives way to it.
    writeFile(cName, "");
    const std::string cNext = QVRNEWFILENAME(cFolder, o.cSource, o.cExt);
    EXPECT_NE(cNext, cName);
    EXPECT_LE(sys::QVRFILENAME(cNext).size(), 255u) << cNext;
    EXPECT_NE(cNext.find('2'), std::string::npos) << cNext;
    writeFile(cNext, "");  // the name is one the folder takes
    EXPECT_EQ(::access(cNext.c_str(), F_OK), 0) << cNext;
  }
}

sys::DirEntry entry(const std::string& cName) {
  sys::DirEntry o;
  o.cName = cName;
  return o;
}

TEST(TemplatesTest, VariablesAreFilledInOnce) {
  const std::vector<sys::DirEntry> aTwo = {entry("/in/a.txt"), entry("/in/b.txt")};
  const std::vector<mail::AttachPair> aZip = {{"/sent/a.zip", "a.zip", ""}};
  const std::string cToday = QVRCEXTDATE(QDate::currentDate());
  struct Case {
    std::string cTemplate;
    std::vector<sys::DirEntry> aFound;
    std::string cExpected;
  };
  const std::vector<Case> aCases = {
      {"Report [FILENP] of [DATE]", {entry("/in/r1.pdf")}, "Report r1.pdf of " + cToday},
      {"[FILE]|[FILENP]|[AFILE]|[AFILENP]", aTwo, "/in/a.txt, /in/b.txt|a.txt, b.txt|/sent/a.zip|a.zip"},
      {"[file] [Date] [PROG]", aTwo, "[file] [Date] Postwarden " + app::cVersion},
      {"[CR][CR]  \tHello[CR]", aTwo, "Hello\r\n"},
      {"Hi   ", aTwo, "Hi"},
      // A name holding a variable handled before stays; one handled later is replaced.
      {"[FILENP]", {entry("/in/x[DATE].txt")}, "x[DATE].txt"},
      {"[FILENP]", {entry("/in/x[AFILENP].txt")}, "xa.zip.txt"},
  };
  for (const Case& o : aCases) EXPECT_EQ(CBODYTOMAIL(o.cTemplate, o.aFound, aZip), o.cExpected) << o.cTemplate;
  EXPECT_TRUE(std::regex_match(CBODYTOMAIL("[TIME]", aTwo, aZip), std::regex(R"(\d\d:\d\d:\d\d)")));
}

TEST(TemplatesTest, DateAndTimeComeFromTheProgramClock) {
  struct TReset {
    ~TReset() { clk::reset(); }
  } oReset;
  const QDateTime dBefore = QDateTime::currentDateTime().addDays(3).addSecs(5400);
  clk::advance((3LL * 24 * 3600 + 5400) * 1000);
  const std::string cMail = CBODYTOMAIL("[DATE] [TIME]", {entry("/in/a.txt")}, {});
  const QDateTime dAfter = QDateTime::currentDateTime().addDays(3).addSecs(5400);
  // The clock is read just before and just after the call: a second may turn over in between.
  const std::string cLow = QVRCEXTDATE(dBefore.date()) + " " + timeText(dBefore.time());
  const std::string cHigh = QVRCEXTDATE(dAfter.date()) + " " + timeText(dAfter.time());
  EXPECT_TRUE(cMail == cLow || cMail == cHigh) << cMail << " not " << cLow;
}

TEST(TemplatesTest, BodyEditFormRoundTrip) {
  const std::string cEdit = CBODYTOCONF("Hello[CR]World");
  EXPECT_EQ(cEdit.size(), 1000u);
  EXPECT_EQ(cEdit.substr(0, 12), "Hello\r\nWorld");
  EXPECT_EQ(CONFTOCBODY(cEdit), "Hello[CR]World");
  EXPECT_EQ(CONFTOCBODY("Hello\nWorld\r\n!"), "Hello[CR]World[CR]!");  // a text widget's bare LF
  std::string cLong;
  for (int i = 0; i < 150; ++i) cLong += "line " + std::to_string(i) + "[CR]";
  ASSERT_GT(cLong.size(), 1000u);
  EXPECT_EQ(CONFTOCBODY(CBODYTOCONF(cLong)), cLong);
}

TEST(TemplatesTest, HelpBoxListsTheVariables) {
  TTempDir oDir;
  app::cMsgDir = oDir.path();  // built-in English texts
  TScriptedPrompter oPrompter;
  MSGBODYHELP();
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "info");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Information");
  const std::string& c = oPrompter.aCalls[0].cText;
  EXPECT_TRUE(c.starts_with("The mail subject and body can contain the variables below:\r\n\r\n[PROG]")) << c;
  EXPECT_NE(c.find("\r\n[PROG] = Postwarden " + app::cVersion + "\r\n[DATE] = Current date\r\n"), std::string::npos);
  EXPECT_TRUE(c.ends_with("\r\n[AFILENP] = Name of the archived file(s), without path")) << c;
}

}  // namespace
}  // namespace pw::test

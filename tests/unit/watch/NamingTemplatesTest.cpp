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
  EXPECT_EQ(sys::fileNameOf("/in/report.txt"), "report.txt");
  EXPECT_EQ(sys::fileNameOf("report.txt"), "report.txt");
  EXPECT_EQ(sys::fileNameOf("/in/"), "");
  EXPECT_EQ(nameWithoutPath("/a/b/c"), "c");
  EXPECT_EQ(replaceExtension("/app/prog.exe", "LOG"), "/app/prog.LOG");
  EXPECT_EQ(replaceExtension("/app/prog", "log"), "/app/prog.log");
  EXPECT_EQ(replaceExtension("/my.dir/file", "log"), "/my.log");  // the last dot, even in a folder
}

TEST(NamingTest, EnvironmentReferences) {
  test::EnvGuard env;
  env.set("PW_TEST_DIR", "/srv/mail");
  env.set("PW_TEST_NESTED", "[e:PW_TEST_DIR]/sub");
  env.set("PW_TEST_SELF", "x[e:PW_TEST_SELF]");
  env.unset("PW_TEST_UNSET");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& o :
       {Case{"/plain/path/", "/plain/path/"}, Case{"[e:PW_TEST_DIR]/Sent/", "/srv/mail/Sent/"},
        Case{"[E:PW_TEST_DIR]/a[e:PW_TEST_DIR]", "/srv/mail/a/srv/mail"}, Case{"/x/[e:PW_TEST_UNSET]y/", "/x/y/"},
        Case{"[e:PW_TEST_NESTED]/", "/srv/mail/sub/"}, Case{"/a/[e:PW_TEST_DIR/rest", "/a/[e:PW_TEST_DIR/rest"},
        Case{"[e:PW_TEST_DIR]/[e:open", "/srv/mail/[e:open"}})
    EXPECT_EQ(expandEnvironment(o.in), o.out) << o.in;
  // A value that refers to itself ends instead of growing for ever.
  const std::string self = expandEnvironment("[e:PW_TEST_SELF]");
  EXPECT_EQ(self.substr(0, 3), "xxx");
  EXPECT_LT(self.size(), 200u);
}

TEST(NamingTest, DatesAndTemporaryNames) {
  const QLocale locale;  // the default, put back at the end
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(dateText(QDate(2023, 12, 31)), "31-12-2023");
  EXPECT_EQ(dateText(QDate(2024, 3, 5)), "05-03-2024");
  EXPECT_EQ(standardDate(QDate(2024, 3, 5)), "03/05/2024");

  TempDir temp;
  test::EnvGuard env;
  env.set("TEMP", temp.path());  // with its trailing "/"
  const std::string first = tempFileName("txt");
  EXPECT_TRUE(std::regex_match(first, std::regex(temp.path() + R"(PW\d{6}\.txt)"))) << first;
  writeFile(first, "taken");
  const std::string second = tempFileName("txt");
  EXPECT_NE(second, first);
  EXPECT_EQ(tempFileName().substr(first.size() - 3), "tmp");
  QLocale::setDefault(locale);
}

// In a folder where someone else has taken every name the search ends, with "" and the reason,
// instead of waiting for a free name for ever; a name is made private at once, never through a link.
TEST(NamingTest, TemporaryNameSearchIsBoundedAndNeverFollowsALink) {
  TempDir temp;
  const std::string dir = temp.path() + "shared";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  const std::string stem = dir + "/PW" + text::replaceAll(timeText(clk::now().time()), ":", "");
  ASSERT_EQ(::symlink((temp.path() + "victim").c_str(), (stem + ".txt").c_str()), 0);
  const std::string first = tempFileName("txt", dir);
  EXPECT_EQ(first.rfind(dir + "/PW", 0), 0u) << first;
  EXPECT_FALSE(temp.exists("victim"));  // the link was passed over, not written through
  struct stat st;
  ASSERT_EQ(::lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every name of this second and the next ones taken.
  for (int sec = 0; sec < 3; ++sec) {
    const std::string time = text::replaceAll(timeText(clk::now().time().addSecs(sec)), ":", "");
    for (int n = 1; n <= kMaxTempNames; ++n)
      writeFile(dir + "/PW" + time + (n == 1 ? "" : "_" + std::to_string(n)) + ".txt", "taken");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(tempFileName("txt", dir), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("all taken"), std::string::npos);
}

TEST(NamingTest, NamesTooLongForTheFolderAreShortenedOnACharacterBoundary) {
  struct Cut {
    std::string in;
    size_t n;
    std::string out;
  };
  for (const Cut& o :
       {Cut{"abc", 5, "abc"}, Cut{"abc", 2, "ab"}, Cut{"a\xC3\xA9", 2, "a"}, Cut{"a\xE2\x82\xAC", 3, "a"},
        Cut{"\xF0\x9F\x98\x80x", 3, ""}, Cut{"ab\x80\x80\x80\x80", 4, "ab\x80\x80"}})  // not UTF-8: cut at the byte
    EXPECT_EQ(cutUtf8(o.in, o.n), o.out) << o.in;

  TempDir dir;
  const std::string folder = dir.path();
  ASSERT_EQ(nameMax(folder), 255u);
  const std::string euro = "\xE2\x82\xAC";  // three bytes: cuts land inside one
  std::string base;
  while (base.size() < 252) base += euro;
  const std::string longExt(254, 'e');
  struct Case {
    std::string source, ext, expected;
  };
  const std::vector<Case> cases = {
      {base + ".txt", "", folder + base.substr(0, 249) + ".txt"},
      {base, "", folder + base},  // no extension: fits as it is
      {base, "zip", folder + base.substr(0, 249) + ".zip"},
      {"a." + longExt, "", folder + "." + longExt},  // the base gives way first
  };
  for (const Case& o : cases) {
    const std::string name = freeFileName(folder, o.source, o.ext);
    EXPECT_EQ(name, o.expected) << o.source.size();
    // Taken: the counter stays and the base gives way to it.
    writeFile(name, "");
    const std::string next = freeFileName(folder, o.source, o.ext);
    EXPECT_NE(next, name);
    EXPECT_LE(sys::fileNameOf(next).size(), 255u) << next;
    EXPECT_NE(next.find('2'), std::string::npos) << next;
    writeFile(next, "");  // the name is one the folder takes
    EXPECT_EQ(::access(next.c_str(), F_OK), 0) << next;
  }
}

sys::DirEntry entry(const std::string& name) {
  sys::DirEntry o;
  o.name = name;
  return o;
}

TEST(TemplatesTest, VariablesAreFilledInOnce) {
  const std::vector<sys::DirEntry> two = {entry("/in/a.txt"), entry("/in/b.txt")};
  const std::vector<mail::AttachPair> zip = {{"/sent/a.zip", "a.zip", ""}};
  const std::string today = dateText(QDate::currentDate());
  struct Case {
    std::string bodyTemplate;
    std::vector<sys::DirEntry> found;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Report [FILENP] of [DATE]", {entry("/in/r1.pdf")}, "Report r1.pdf of " + today},
      {"[FILE]|[FILENP]|[AFILE]|[AFILENP]", two, "/in/a.txt, /in/b.txt|a.txt, b.txt|/sent/a.zip|a.zip"},
      {"[file] [Date] [PROG]", two, "[file] [Date] Postwarden " + app::version},
      {"[CR][CR]  \tHello[CR]", two, "Hello\r\n"},
      {"Hi   ", two, "Hi"},
      // A name holding a variable handled before stays; one handled later is replaced.
      {"[FILENP]", {entry("/in/x[DATE].txt")}, "x[DATE].txt"},
      {"[FILENP]", {entry("/in/x[AFILENP].txt")}, "xa.zip.txt"},
  };
  for (const Case& o : cases) EXPECT_EQ(mailBody(o.bodyTemplate, o.found, zip), o.expected) << o.bodyTemplate;
  EXPECT_TRUE(std::regex_match(mailBody("[TIME]", two, zip), std::regex(R"(\d\d:\d\d:\d\d)")));
}

TEST(TemplatesTest, DateAndTimeComeFromTheProgramClock) {
  struct Reset {
    ~Reset() { clk::reset(); }
  } reset;
  const QDateTime before = QDateTime::currentDateTime().addDays(3).addSecs(5400);
  clk::advance((3LL * 24 * 3600 + 5400) * 1000);
  const std::string mail = mailBody("[DATE] [TIME]", {entry("/in/a.txt")}, {});
  const QDateTime after = QDateTime::currentDateTime().addDays(3).addSecs(5400);
  // The clock is read just before and just after the call: a second may turn over in between.
  const std::string low = dateText(before.date()) + " " + timeText(before.time());
  const std::string high = dateText(after.date()) + " " + timeText(after.time());
  EXPECT_TRUE(mail == low || mail == high) << mail << " not " << low;
}

TEST(TemplatesTest, BodyEditFormRoundTrip) {
  const std::string edit = bodyToEditText("Hello[CR]World");
  EXPECT_EQ(edit.size(), 1000u);
  EXPECT_EQ(edit.substr(0, 12), "Hello\r\nWorld");
  EXPECT_EQ(editTextToBody(edit), "Hello[CR]World");
  EXPECT_EQ(editTextToBody("Hello\nWorld\r\n!"), "Hello[CR]World[CR]!");  // a text widget's bare LF
  std::string longText;
  for (int i = 0; i < 150; ++i) longText += "line " + std::to_string(i) + "[CR]";
  ASSERT_GT(longText.size(), 1000u);
  EXPECT_EQ(editTextToBody(bodyToEditText(longText)), longText);
}

TEST(TemplatesTest, HelpBoxListsTheVariables) {
  TempDir dir;
  app::msgDir = dir.path();  // built-in English texts
  ScriptedPrompter prompter;
  showBodyHelp();
  ASSERT_EQ(prompter.m_calls.size(), 1u);
  EXPECT_EQ(prompter.m_calls[0].what, "info");
  EXPECT_EQ(prompter.m_calls[0].title, "Information");
  const std::string& c = prompter.m_calls[0].text;
  EXPECT_TRUE(c.starts_with("The mail subject and body can contain the variables below:\r\n\r\n[PROG]")) << c;
  EXPECT_NE(c.find("\r\n[PROG] = Postwarden " + app::version + "\r\n[DATE] = Current date\r\n"), std::string::npos);
  EXPECT_TRUE(c.ends_with("\r\n[AFILENP] = Name of the archived file(s), without path")) << c;
}

}  // namespace
}  // namespace pw::test

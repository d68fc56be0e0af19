// The configuration store: options with their clamps, watch rows, the default row,
// one write per load or save, and the export / import / dynamic-file commands.

#include "config/Cfg.h"
#include "config/Codec.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Sys.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tuple>
#include <vector>

namespace app = pw::app;
namespace sys = pw::sys;
using namespace pw::config;
using pw::test::fileInode;
using pw::test::fileMode;
using pw::test::readFile;
using pw::test::RecordingDesktop;
using pw::test::ScriptedPrompter;
using pw::test::TempDir;

namespace {

// The [FileMail] keys of row n.
std::string rowText(int n, const std::string& path, const std::string& show = ".T.") {
  const std::string c = std::to_string(n);
  // Path and show are the caller's; the other texts carry the row number, so a test can tell which
  // row a value came from. Row 2 gives Subj-2=S2 and Body-2=B2. Zip and Multi are false in the
  // text of every row.
  return "Path-" + c + "=" + path + "\r\nAddr-" + c + "=A <a@b.c>\r\nSubj-" + c + "=S" + c + "\r\nBody-" + c + "=B" +
         c + "\r\nShow-" + c + "=" + show + "\r\nZip-" + c + "=.F.\r\nMulti-" + c + "=.F.\r\n";
}

// One complete row, so a load of it finds a list and does not add the default row. Tests append an
// [Options] section to it or place one before it.
const std::string oneRow = "[FileMail]\r\n" + rowText(1, "/in/*.pdf");

// Counts the files renamed into a folder while it lives: every save of IniFile is one rename.
class RenameCounter {
 public:
  // IN_NONBLOCK lets count() read until nothing is left and then return instead of waiting for a
  // next event. Only renames after the construction are seen, so a test creates the counter after
  // its own preparation of the file.
  explicit RenameCounter(const std::string& dir) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO);
  }
  ~RenameCounter() { ::close(fd); }
  int count(const std::string& name) {
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event and not just that of char.
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    // One read may return many events. The loop ends when the non-blocking read finds the queue
    // empty and returns -1.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // The name is padded with NUL bytes up to len, so it is compared as a C string. Saving
        // through a temporary file counts by its final name only.
        if (e->len > 0 && name == e->name) ++m_count;
        // Records differ in length: the fixed part is followed by len bytes of name. Stepping by
        // sizeof(inotify_event) alone would land inside the name.
        p += sizeof(inotify_event) + e->len;
      }
    }
    // The total since construction, not since the last call: a test that expects no further write
    // checks that the number has stayed the same.
    return m_count;
  }

 private:
  int fd;
  int m_count = 0;
};

// Gives each test its own empty folders and points the program's global folder variables at them.
// The options and rows are globals too and are not reset here, so values of an earlier load stay
// until the next load replaces them.
class Cfg : public testing::Test {
 protected:
  TempDir m_iniDir;
  TempDir m_msgDir;  // empty: the built-in English messages

  void SetUp() override {
    app::iniDir = m_iniDir.path();
    app::msgDir = m_msgDir.path();
  }
  // A load with an AutoExec line leaves an installer waiting in global state. Taking it here drops
  // it, so it cannot show up in a later test.
  void TearDown() override { takePendingInstaller(); }
  std::string ini() const { return m_iniDir.path() + kIniName; }
  std::string iniText() const { return readFile(ini()); }
  // Replaces the whole file, including defaults that an earlier load wrote back, and then loads
  // without a file argument, as at program start.
  void load(const std::string& text) {
    m_iniDir.write(kIniName, text);
    loadConfig();
  }
  // The value of a key as the program would read it back.
  std::optional<std::string> onFile(const std::string& section, const std::string& key) const {
    // Opens the file anew on each call, so the answer comes from disk and not from the program's
    // variables. An absent key gives nullopt, which differs from a key with an empty value, and
    // peek adds no default of its own.
    return IniFile(ini()).peek(section, key);
  }
};

}  // namespace

// ---- watch rows ----

TEST_F(Cfg, RowsStopAtTheFirstGapAndSaveRenumbers) {
  // Row 3 is missing, so reading stops after row 2 and row 4 is not loaded although it is
  // complete.
  load("[FileMail]\r\n" + rowText(1, "/a/*") + rowText(2, "/b/*") + rowText(4, "/d/*"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "/a/*");
  EXPECT_EQ(rows[1].path, "/b/*");
  EXPECT_EQ(rows[1].addr, "A <a@b.c>");
  EXPECT_EQ(rows[1].subj, "S2");
  EXPECT_EQ(rows[1].body, "B2");
  EXPECT_TRUE(rows[1].show);

  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(onFile("FileMail", "Path-2"), "/b/*");
  // All seven keys of the unreachable row must be gone after the save. Path-3 is checked too: row
  // 4 must not come back under the next free number.
  for (const char* key : {"Path-4", "Addr-4", "Subj-4", "Body-4", "Show-4", "Zip-4", "Multi-4", "Path-3"})
    EXPECT_EQ(onFile("FileMail", key), std::nullopt) << key;
}

TEST_F(Cfg, BlankPathEndsTheList) {
  // A path of blanks counts as no path. Row 3 after it is complete, so a list of one row shows
  // that reading stopped and did not skip ahead.
  load("[FileMail]\r\n" + rowText(1, "/a/*") + "Path-2=   \r\n" + rowText(3, "/c/*"));
  EXPECT_EQ(rows.size(), 1u);
}

struct ShowCase {
  const char* value;
  bool expected;
};

class CfgShow : public Cfg, public testing::WithParamInterface<ShowCase> {};

TEST_P(CfgShow, OnlyDotTDotIsTrue) {
  // The value goes into Show-1 as it stands. Letter case does not matter, but the dots do: .t. is
  // true, while true, 1 and an empty value are false.
  load("[FileMail]\r\n" + rowText(1, "/a/*", GetParam().value));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].show, GetParam().expected) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Values, CfgShow,
                         testing::Values(ShowCase{".t.", true}, ShowCase{".T.", true}, ShowCase{"true", false},
                                         ShowCase{"1", false}, ShowCase{"", false}));

TEST_F(Cfg, AbsentFlagsAreFalse) {
  load("[FileMail]\r\nPath-1=/a/*\r\n");
  ASSERT_EQ(rows.size(), 1u);
  // The whole row is compared, so this covers the four texts as well as the flags: only the path
  // is set.
  EXPECT_EQ(rows[0], (WatchRow{"/a/*", "", "", "", false, false, false}));
}

TEST_F(Cfg, BodyLineBreaksAreStoredAsCr) {
  load(oneRow);
  // Mixes CR LF and a lone LF. Each becomes a single [CR], because a real line break would end the
  // Body-1 line and turn the rest of the text into stray lines.
  rows[0].body = "Line one\r\nLine two\nLine three";
  rows[0].zip = true;
  ASSERT_TRUE(saveConfig());
  // The line ends on both sides of the searched text make sure that the entry is one complete line
  // of the file.
  EXPECT_NE(iniText().find("\r\nBody-1=Line one[CR]Line two[CR]Line three\r\n"), std::string::npos) << iniText();
  loadConfig();
  // Loading does not turn the marker back into a line break; the body in memory now has the stored
  // form.
  EXPECT_EQ(rows[0].body, "Line one[CR]Line two[CR]Line three");
  EXPECT_TRUE(rows[0].zip);
}

TEST_F(Cfg, SaveSkipsBlankRowsAndLeavesTheListAlone) {
  load("[FileMail]\r\n" + rowText(1, "/a/*") + rowText(2, "/b/*") + rowText(3, "/c/*"));
  rows[1].path = "  ";
  // A copy taken after the edit, with the blank path still in the middle, so the comparison below
  // notices a save that drops or moves rows in memory.
  const std::vector<WatchRow> before = rows;
  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(rows, before);  // saving never edits the list
  EXPECT_EQ(onFile("FileMail", "Path-1"), "/a/*");
  EXPECT_EQ(onFile("FileMail", "Path-2"), "/c/*");  // numbered without a gap
  EXPECT_EQ(onFile("FileMail", "Subj-2"), "S3");    // the whole row moves up, not only its path
  EXPECT_EQ(onFile("FileMail", "Path-3"), std::nullopt);

  for (WatchRow& o : rows) o.path = "";  // every row deleted in the dialog
  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(onFile("FileMail", "Path-1"), std::nullopt);

  rows.clear();  // no blank row appears: the dialog adds the one it needs
  ASSERT_TRUE(saveConfig());
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(onFile("FileMail", "Path-1"), std::nullopt);

  loadConfig();  // next start: the default row again
  EXPECT_EQ(rows, std::vector<WatchRow>{defaultRow()});
  EXPECT_EQ(onFile("FileMail", "Path-1"), sys::programDataDir() + "Inbox/*.txt");
}

// ---- options and their clamps ----

struct TimerCase {
  // An absent key and an unreadable value differ: without the key the timer is 30 seconds, while
  // abc reads as 0 and is raised to the minimum of 100 ms.
  const char* value;  // nullptr: absent
  double ms;
  const char* saved;
};

class CfgTimer : public Cfg, public testing::WithParamInterface<TimerCase> {};

// Seconds on file become milliseconds in memory, with 100 ms as the least, and go back with two
// decimals. So 0.5 gives 500 and is saved as 0.50, -3 gives 100 and 0.10, and "12 s" uses its
// leading number and gives 12000.
TEST_P(CfgTimer, SecondsToMilliseconds) {
  std::string text = oneRow + "[Options]\r\n";
  // The line is left out altogether for nullptr. An empty Timer= line would be a different case
  // from a missing key.
  if (GetParam().value) text += std::string("Timer=") + GetParam().value + "\r\n";
  load(text);
  EXPECT_DOUBLE_EQ(timerMs, GetParam().ms);
  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(onFile("Options", "Timer"), GetParam().saved);
}

INSTANTIATE_TEST_SUITE_P(Values, CfgTimer,
                         testing::Values(TimerCase{"0", 100, "0.10"}, TimerCase{"abc", 100, "0.10"},
                                         TimerCase{"0.5", 500, "0.50"}, TimerCase{"45", 45000, "45.00"},
                                         TimerCase{"12 s", 12000, "12.00"}, TimerCase{"-3", 100, "0.10"},
                                         TimerCase{nullptr, 30000, "30.00"}));

// One option line, the number it must give in memory and the text it must have after a save. The
// name only labels the test case; the key also selects the variable to look at.
struct OptionCase {
  const char* name;
  const char* key;
  const char* value;
  double expected;
  const char* saved;
};

class CfgNumber : public Cfg, public testing::WithParamInterface<OptionCase> {};

TEST_P(CfgNumber, ClampAndSave) {
  load(oneRow + "[Options]\r\n" + GetParam().key + "=" + GetParam().value + "\r\n");
  const std::string key = GetParam().key;
  // The four options have different types and are brought to double for one comparison. The last
  // branch takes any other key as ArchiveDelDays, so a case for a further option needs a branch of
  // its own here.
  const double n = key == "Mode"           ? mode
                   : key == "DelayMsg"     ? delayMsg
                   : key == "DelayStartup" ? static_cast<double>(delayStartup)
                                           : static_cast<double>(archiveDelDays);
  EXPECT_DOUBLE_EQ(n, GetParam().expected);
  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(onFile("Options", key), GetParam().saved);
}

// An out-of-range Mode falls back to 0 and is not cut to the nearest limit: 2 gives 0, not 1. A
// fraction inside the range is kept, as 0.5 shows. DelayMsg=0 gives 1.5, and 12abc counts as 12.
INSTANTIATE_TEST_SUITE_P(
    Values, CfgNumber,
    testing::Values(OptionCase{"Mode2", "Mode", "2", 0, "0"}, OptionCase{"Mode1", "Mode", "1", 1, "1"},
                    OptionCase{"ModeNegative", "Mode", "-1", 0, "0"}, OptionCase{"ModeHalf", "Mode", "0.5", 0.5, "0.5"},
                    OptionCase{"ModeText", "Mode", "x", 0, "0"}, OptionCase{"DelayMsg0", "DelayMsg", "0", 1.5, "1.5"},
                    OptionCase{"DelayMsgFraction", "DelayMsg", "2.25", 2.25, "2.25"},
                    OptionCase{"DelayMsgWhole", "DelayMsg", "3", 3, "3"},
                    OptionCase{"DelayStartupDigits", "DelayStartup", "12abc", 12, "12"},
                    OptionCase{"ArchiveDelDays", "ArchiveDelDays", "30", 30, "30"}),
    [](const testing::TestParamInfo<OptionCase>& o) { return std::string(o.param.name); });

struct RootCase {
  const char* name;
  const char* line;      // the ArchiveRoot line, or "" for none
  // The default depends on sys::programDataDir(), so the table only marks it with an empty text
  // and the test body works out the path.
  std::string expected;  // "" = the default
};

class CfgArchiveRoot : public Cfg, public testing::WithParamInterface<RootCase> {};

TEST_P(CfgArchiveRoot, EmptyMeansDefault) {
  load(oneRow + "[Options]\r\n" + GetParam().line);
  const std::string fallback = sys::programDataDir() + "Sent/";
  EXPECT_EQ(archiveRoot, GetParam().expected.empty() ? fallback : GetParam().expected);
}

// Blanks are trimmed outside the quotes and also inside them: "\" /x/\"" ends as /x/. A reference
// such as [e:HOME] is kept as text by the load and is not replaced by its value.
INSTANTIATE_TEST_SUITE_P(Values, CfgArchiveRoot,
                         testing::Values(RootCase{"Empty", "ArchiveRoot=\r\n", ""},
                                         RootCase{"Blank", "ArchiveRoot=   \r\n", ""}, RootCase{"Absent", "", ""},
                                         RootCase{"Trimmed", "ArchiveRoot=  /srv/sent/  \r\n", "/srv/sent/"},
                                         RootCase{"Quoted", "ArchiveRoot=\" /x/\"\r\n", "/x/"},
                                         RootCase{"EnvRef", "ArchiveRoot=[e:HOME]/Sent/\r\n", "[e:HOME]/Sent/"}),
                         [](const testing::TestParamInfo<RootCase>& o) { return std::string(o.param.name); });

TEST_F(Cfg, DefaultArchiveRootEndsWithSlashUnderProgramData) {
  load(oneRow);
  EXPECT_EQ(archiveRoot, sys::programDataDir() + "Sent/");
  EXPECT_EQ(archiveRoot.back(), '/');
  // Unlike the text settings in the next test, this option is written into the file by the load
  // itself, without a saveConfig.
  EXPECT_EQ(onFile("Options", "ArchiveRoot"), archiveRoot);  // written back by the read
}

TEST_F(Cfg, TextOptions) {
  load(oneRow +
       "[Options]\r\nEMailClient=SMTP|me|a@b|smtp.x|25|.F.|u|p\r\nDynamicINI=  /d/dyn.ini  \r\n"
       "LogFile=.t.\r\nWebSite=https://pw.example/\r\nUpdateKey=KEY123\r\n");
  // The method line is kept whole with its separators; only DynamicINI has blanks around its value
  // here, and they are gone afterwards.
  EXPECT_EQ(mailMethod, "SMTP|me|a@b|smtp.x|25|.F.|u|p");
  EXPECT_EQ(dynamicIni, "/d/dyn.ini");
  EXPECT_TRUE(logFile);
  EXPECT_EQ(webSite, "https://pw.example/");
  EXPECT_EQ(updateKey, "KEY123");

  // The same globals are loaded again from a file without these keys. Empty results show that the
  // load resets them and does not keep the values of the first file.
  load(oneRow);
  EXPECT_EQ(mailMethod, "");  // absent: Outlook
  EXPECT_FALSE(logFile);
  EXPECT_EQ(webSite, "");
  EXPECT_EQ(updateKey, "");
  // Read-only settings get no default written back.
  for (const char* key : {"EMailClient", "WebSite", "UpdateKey", "SupportEmail", "AutoUpdate", "LogFile", "AutoExec"})
    EXPECT_EQ(onFile("Options", key), std::nullopt) << key;
}

TEST_F(Cfg, OutboxSettingsOutOfRangeAreBroughtIntoItAndSaidOnce) {
  struct Case {
    const char* ini;
    long sessions;
    std::vector<double> minutes;
    const char* said;  // part of what standard error says; "" for nothing
  };
  // Waits are in minutes, so the shortest one allowed, a second, is 1/60.
  const double second = 1.0 / 60;
  // MaxSessions is kept between 1 and kMaxSessionsLimit, but only the value above the limit is
  // reported; 0 becomes 1 without a word. A wait of 0.0001 minutes is 0.006 seconds, so it becomes
  // 1/60 while the 5 beside it stays. Without RetryMinutes the six default waits apply.
  const Case cases[] = {
      {"MaxSessions=3\r\nRetryMinutes=0.5,2\r\n", 3, {0.5, 2}, ""},
      {"MaxSessions=100000\r\n", kMaxSessionsLimit, {1, 2, 5, 15, 30, 60}, "MaxSessions=100000 is more than"},
      {"MaxSessions=0\r\n", 1, {1, 2, 5, 15, 30, 60}, ""},
      {"RetryMinutes=0.0001,5\r\n", 1, {second, 5}, "RetryMinutes=0.0001,5: a wait shorter than a second"},
  };
  for (const Case& o : cases) {
    SCOPED_TRACE(o.ini);
    // Captures both loads together, so a message repeated by the second one would be found.
    testing::internal::CaptureStderr();
    load(oneRow + "[Options]\r\n" + o.ini);
    load(oneRow + "[Options]\r\n" + o.ini);  // read again: said once
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(maxSessions, o.sessions);
    EXPECT_EQ(retryMinutes, o.minutes);
    if (*o.said) {
      const size_t at = err.find(o.said);
      EXPECT_NE(at, std::string::npos) << err;
      // Searches again from just behind the start of the first hit; a second hit means that the
      // repeated load reported the same value again.
      EXPECT_EQ(err.find(o.said, at + 1), std::string::npos) << err;
    } else {
      // Looks only for the two settings and does not ask for empty output, so other messages of a
      // load do not matter here.
      EXPECT_EQ(err.find("MaxSessions="), std::string::npos) << err;
      EXPECT_EQ(err.find("RetryMinutes="), std::string::npos) << err;
    }
  }
}

TEST_F(Cfg, SupportEmailReplacesOnlyWhenNotEmpty) {
  // The steps depend on their order, since supportMail keeps its value from one load to the next.
  // The empty value must leave the address of the first step in place, and .F. is taken as plain
  // text, not as a flag.
  load(oneRow + "[Options]\r\nSupportEmail=help@vendor.example\r\n");
  EXPECT_EQ(supportMail, "help@vendor.example");
  load(oneRow + "[Options]\r\nSupportEmail=\r\n");
  EXPECT_EQ(supportMail, "help@vendor.example");
  load(oneRow + "[Options]\r\nSupportEmail=.F.\r\n");
  EXPECT_EQ(supportMail, ".F.");
  // Leaves this address in the global, which outlives the test.
  load(oneRow + "[Options]\r\nSupportEmail=support@postwarden.invalid\r\n");
  EXPECT_EQ(supportMail, "support@postwarden.invalid");
}

TEST_F(Cfg, AutoUpdate) {
  // Each step starts from the value left by the one before, so the order matters. A value that
  // begins with "no" in any case, such as NOPE, gives -2; other text, such as maybe, gives -1. The
  // empty entries must repeat the result before them.
  struct {
    const char* line;
    long expected;
  } steps[] = {
      {"AutoUpdate=yes", -1},       {"", -1},  // absent or empty: unchanged
      {"AutoUpdate=no thanks", -2}, {"AutoUpdate=", -2},
      {"AutoUpdate=NOPE", -2},      {"AutoUpdate=maybe", -1},
      {"AutoUpdate=No", -2},
  };
  // With an update address: without one, checks are off whatever AutoUpdate says.
  for (const auto& o : steps) {
    // The address is in every step, because a load without one would give -2 and hide the effect
    // of AutoUpdate. An empty line in the table becomes a blank line in the file, which means that
    // the key is absent.
    load(oneRow + "[Options]\r\nWebSite=https://updates.example\r\n" + o.line + "\r\n");
    EXPECT_EQ(updateTick, o.expected) << o.line;
  }
}

// No update address turns checks off; a later load with one brings back what AutoUpdate said.
TEST_F(Cfg, UpdateChecksNeedAnAddress) {
  load(oneRow + "[Options]\r\nWebSite=https://updates.example\r\nAutoUpdate=yes\r\n");
  EXPECT_EQ(updateTick, -1);
  // This gives -2 although AutoUpdate last said yes. The choice itself must be remembered apart
  // from updateTick, or the next load, which has an address but no AutoUpdate, could not return to
  // -1.
  load(oneRow + "[Options]\r\nWebSite=\r\n");
  EXPECT_EQ(updateTick, -2);
  load(oneRow + "[Options]\r\nWebSite=https://updates.example\r\n");
  EXPECT_EQ(updateTick, -1);
  // The same path after a no: address with no, no address, address again. The last load must stay
  // at -2, which shows that the remembered choice followed the key and is not simply yes.
  load(oneRow + "[Options]\r\nWebSite=https://updates.example\r\nAutoUpdate=no\r\n");
  load(oneRow + "[Options]\r\nWebSite=\r\n");
  load(oneRow + "[Options]\r\nWebSite=https://updates.example\r\n");
  EXPECT_EQ(updateTick, -2) << "switched off by AutoUpdate, not only by the missing address";
}

// The first load of a fresh program without the key keeps the initial 0 (automatic checks on).
// Run in a new copy of this test program so no earlier test has touched updateTick.
TEST_F(Cfg, AutoUpdateAbsentKeepsInitialZero) {
  // The other style forks this process, and the child would inherit updateTick as earlier tests
  // left it. This one starts the program again and runs just this test up to the statement below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, so its finding has to travel in the exit code: 0 when
  // updateTick was still 0 after the load, 1 otherwise. WebSite is set because a missing address
  // alone would give -2.
  EXPECT_EXIT(
      {
        load(oneRow + "[Options]\r\nMode=0\r\nWebSite=https://updates.example\r\n");
        const bool zero = updateTick == 0;
        // _Exit skips the destructors that would remove this copy's temporary folders.
        std::filesystem::remove_all(m_iniDir.path());
        std::filesystem::remove_all(m_msgDir.path());
        std::_Exit(zero ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- the file ----

TEST_F(Cfg, FirstLoadCreatesTheFileWithDefaultRow) {
  // With 022 a file created in the ordinary way would be 0644. Fixing the mask makes sure that the
  // 0600 checked below comes from the program and not from a strict mask of the environment.
  const mode_t umask = ::umask(022);
  ASSERT_FALSE(m_iniDir.exists(kIniName));
  // Must exist before the load, since it counts only what happens from now on.
  RenameCounter renames(m_iniDir.path());
  loadConfig();
  ::umask(umask);

  ASSERT_TRUE(m_iniDir.exists(kIniName));
  EXPECT_EQ(renames.count(kIniName), 1);  // one write for reads and default row together
  EXPECT_EQ(fileMode(ini()), 0600u);
  EXPECT_EQ(onFile("Options", "Mode"), "0");
  // Two decimals are the saved form. A load that adds the default row leaves the options in this
  // form, while one that finds rows writes the default as plain 30 (see
  // LoadWithRowsWritesItsDefaultsOnce).
  EXPECT_EQ(onFile("Options", "Timer"), "30.00");
  EXPECT_EQ(onFile("Options", "DelayMsg"), "1.5");
  EXPECT_EQ(onFile("Options", "ArchiveRoot"), sys::programDataDir() + "Sent/");
  EXPECT_EQ(onFile("FileMail", "Path-1"), sys::programDataDir() + "Inbox/*.txt");
  EXPECT_EQ(onFile("FileMail", "Show-1"), ".T.");
  EXPECT_EQ(onFile("FileMail", "Zip-1"), ".F.");
  EXPECT_EQ(onFile("FileMail", "Subj-1"), "Mail Subject");
  EXPECT_EQ(rows, std::vector<WatchRow>{defaultRow()});
  EXPECT_EQ(iniText().find('\n', 0), iniText().find("\r\n") + 1);  // CR LF line ends

  // A second start changes nothing, so nothing is written.
  const ino_t inode = fileInode(ini());
  const std::string before = iniText();
  loadConfig();
  EXPECT_EQ(renames.count(kIniName), 1);
  EXPECT_EQ(fileInode(ini()), inode);
  EXPECT_EQ(iniText(), before);
}

TEST_F(Cfg, DefaultRowEnglishByMode) {
  // Without a [FileMail] section the load makes the default row, and the last sentence of its body
  // depends on Mode: 1 speaks of the additional file, 0 of the archived one.
  load("[Options]\r\nMode=1\r\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, sys::programDataDir() + "Inbox/*.txt");
  EXPECT_EQ(rows[0].addr, "");
  EXPECT_EQ(rows[0].subj, "Mail Subject");
  EXPECT_EQ(rows[0].body,
            "The attached file has been forwarded by [PROG] on [DATE] at [TIME][CR][CR]Originally it was in "
            "[FILE][CR]An additional [FILE].Postwarden has been created");
  EXPECT_TRUE(rows[0].show);
  EXPECT_FALSE(rows[0].zip);
  EXPECT_FALSE(rows[0].multi);

  // load() replaces the file, so the row that the first load wrote is gone and the default is
  // built again for the new mode.
  load("[Options]\r\nMode=0\r\n");
  EXPECT_EQ(rows[0].body,
            "The attached file has been forwarded by [PROG] on [DATE] at [TIME][CR][CR]Originally it was in "
            "[FILE][CR]Now it has been archived as [AFILE]");
}

TEST_F(Cfg, DefaultRowItalianWhenMessageOneIsIta) {
  const std::string line = scramble("ITA");  // the scrambler appends the checksum itself
  m_msgDir.write("messages.dat", line + "\r\n");
  // Checks the preparation: the message file was found and decoded. Otherwise the texts below
  // would be the English ones and the failures would point at the default row.
  ASSERT_EQ(msg(Msg::LanguageCode), "ITA");
  load("[Options]\r\nMode=0\r\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].subj, "Oggetto della mail");
  // The two escapes are the UTF-8 bytes of the accented e. The blank after them also ends the hex
  // escape, which would otherwise take in any hex digits that follow.
  EXPECT_EQ(rows[0].body,
            "Il file allegato \xC3\xA8 stato inoltrato da [PROG] il [DATE] alle ore [TIME][CR][CR]In origine si "
            "trovava in [FILE][CR]Ora \xC3\xA8 stato archiviato come [AFILE]");
  load("[Options]\r\nMode=1\r\n");
  EXPECT_EQ(rows[0].body,
            "Il file allegato \xC3\xA8 stato inoltrato da [PROG] il [DATE] alle ore [TIME][CR][CR]In origine si "
            "trovava in [FILE][CR]E' stato creato un [FILE].Postwarden aggiuntivo");
}

TEST_F(Cfg, ExistingFileKeepsItsMode) {
  m_iniDir.write(kIniName, oneRow);  // no options: the reads write their defaults back
  ::chmod(ini().c_str(), 0644);
  loadConfig();
  EXPECT_EQ(onFile("Options", "Mode"), "0");
  // A save puts a new file in place of the old one, so the mode survives only if it is carried
  // over. It is checked after the load's rewrite and again after an explicit save.
  EXPECT_EQ(fileMode(ini()), 0644u);
  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(fileMode(ini()), 0644u);
}

// A hand-written file that holds the SMTP password is made 0600 when the program rewrites it, and
// that is said once; a file without a password keeps its mode (above).
TEST_F(Cfg, RewriteOfAFileWithAPasswordMakesIt0600AndSaysSoOnce) {
  struct Case {
    const char* method;
    bool secret;
  };
  // A password counts when the first field is SMTP in any letter case and the seventh field is not
  // blank. Two blanks are no password, a line that ends at the server has none, and a MAPI line is
  // not looked at for one.
  const Case cases[] = {
      {"SMTP|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|secret|.F.", true},
      {"smtp|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|%D3%CE%A1%CE|.F.", true},  // scrambled, any case
      {"SMTP|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|x", true},                 // no ssl field after it
      {"SMTP|A <a@b.c>|smtp.b.c|25|.F.|||.F.", false},
      {"SMTP|A <a@b.c>|smtp.b.c|25|.F.|user|  |.F.", false},
      {"SMTP|A <a@b.c>|smtp.b.c", false},
      {"MAPI|||||secret|", false},
  };
  for (const Case& o : cases) {
    SCOPED_TRACE(o.method);
    m_iniDir.write(kIniName, std::string("[Options]\r\nEMailClient=") + o.method + "\r\n" + oneRow);
    // Sets the starting mode afresh in every round, since the round before may have left the file
    // at 0600.
    ASSERT_EQ(::chmod(ini().c_str(), 0644), 0);
    // Covers the load and the save, because both rewrite the file and the message may appear only
    // once over the two.
    testing::internal::CaptureStderr();
    loadConfig();  // writes the missing defaults back: a rewrite
    rows[0].subj = "changed";
    ASSERT_TRUE(saveConfig());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(onFile("Options", "Mode"), "0");
    EXPECT_EQ(fileMode(ini()), o.secret ? 0600u : 0644u);
    const std::string line = ini() + " holds a password: mode 0644 changed to 0600";
    const size_t first = said.find(line);
    EXPECT_EQ(first != std::string::npos, o.secret) << said;
    // For a secret the search goes on behind the first message, to find a second one; without a
    // secret it covers the whole output, because no message at all is allowed.
    EXPECT_EQ(said.find("holds a password", o.secret ? first + line.size() : 0), std::string::npos)
        << "said once: " << said;
  }
}

TEST_F(Cfg, LoadWithRowsWritesItsDefaultsOnce) {
  // Written directly and not through load(), so that the counter can be set up between the
  // preparation of the file and the load it has to watch.
  m_iniDir.write(kIniName, oneRow);
  RenameCounter renames(m_iniDir.path());
  loadConfig();
  EXPECT_EQ(renames.count(kIniName), 1);
  EXPECT_EQ(onFile("Options", "Timer"), "30");  // the default as read, not yet in the saved form
  EXPECT_EQ(onFile("Options", "DelayMsg"), "1.5");
  EXPECT_EQ(onFile("Options", "EMailClient"), std::nullopt);  // saved only by saveConfig
}

TEST_F(Cfg, SaveWritesOnce) {
  std::string rowsText = "[FileMail]\r\n";
  // Eight rows of seven keys are 56 entries. A single rename for them shows that they are gathered
  // in memory and not written one by one.
  for (int n = 1; n <= 8; ++n) rowsText += rowText(n, "/r" + std::to_string(n) + "/*");
  load(rowsText);
  rows[3].subj = "changed";
  RenameCounter renames(m_iniDir.path());
  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(renames.count(kIniName), 1);
  EXPECT_EQ(onFile("FileMail", "Subj-4"), "changed");
}

TEST_F(Cfg, SaveKeepsWhatItDoesNotKnow) {
  // Holds comments, an unknown key, a foreign section with blanks around its equals sign, and keys
  // that are read but not saved. Rewriting the file from the known options alone would lose them.
  load(
      "; written by hand\r\n[Options]\r\nMode=0\r\nAutoExec=/tmp/x.run|--quiet|1|Install?\r\n"
      "UpdChecked=2024\r\nSupportEmail=help@x.example\r\nServerKey=abc\r\n; end of options\r\n\r\n" +
      oneRow + "\r\n[Vendor]\r\nanything = goes\r\n");
  rows[0].subj = "new subject";
  ASSERT_TRUE(saveConfig());
  const std::string c = iniText();
  // Each text includes its line end, so a line that is kept but has something added at its end
  // fails too.
  for (const char* line : {"; written by hand\r\n", "AutoExec=/tmp/x.run|--quiet|1|Install?\r\n", "UpdChecked=2024\r\n",
                           "SupportEmail=help@x.example\r\n", "ServerKey=abc\r\n", "; end of options\r\n",
                           "[Vendor]\r\nanything = goes\r\n", "Subj-1=new subject\r\n"})
    EXPECT_NE(c.find(line), std::string::npos) << line << "\n" << c;
}

TEST_F(Cfg, OtherCaseOfTheFileNameIsFound) {
  // File names on Linux differ by letter case, so the program has to look for the other spelling
  // itself. The save must go to the file that was found: a second one under the usual name would
  // leave two configurations.
  m_iniDir.write("POSTWARDEN.INI", oneRow + "[Options]\r\nTimer=7\r\n");
  EXPECT_EQ(mainIniPath(), m_iniDir.path() + "POSTWARDEN.INI");
  loadConfig();
  EXPECT_DOUBLE_EQ(timerMs, 7000);
  ASSERT_TRUE(saveConfig());
  EXPECT_FALSE(m_iniDir.exists(kIniName));
  EXPECT_EQ(IniFile(m_iniDir.path() + "POSTWARDEN.INI").peek("Options", "Timer"), "7.00");
}

TEST_F(Cfg, BadLinesLoadWhatTheyCan) {
  // The first lines end in a lone CR, which must count as a line end; otherwise Timer=12 would be
  // part of the header line and the timer would keep its default.
  std::string text = "[Options]\rTimer=12\rgarbage without equals\r";
  // The length 6 is needed because the bytes begin with a NUL, where a string built from a plain
  // literal would end at once. The line after them is 1 MiB long.
  text += std::string("\0\x01\xFF==\xFE", 6) + "\n" + std::string(1 << 20, 'Q') + "\r\n";
  text += "[FileMail]\r\nPath-1=/ok/*\r\nShow-1=.T.\r\n\xFF\xFF\xFF\r\nBody-1=" + std::string(5000, 'b') + "\r\n";
  load(text);
  EXPECT_DOUBLE_EQ(timerMs, 12000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/ok/*");
  EXPECT_TRUE(rows[0].show);
  // A value is cut at 1022 characters: 5000 are on file, and the row still loads with its path and
  // flag.
  EXPECT_EQ(rows[0].body, std::string(1022, 'b'));
  ASSERT_TRUE(saveConfig());
  loadConfig();
  EXPECT_EQ(rows[0].path, "/ok/*");
  // The huge line means nothing to the program, yet the save carries it over at full length.
  EXPECT_NE(iniText().find(std::string(1 << 20, 'Q')), std::string::npos);
}

TEST_F(Cfg, SaveFailureKeepsOldFileAndValues) {
  // Holds every key that a load would otherwise write back, in its saved form. The file therefore
  // stays byte for byte as written, which the assertion after the load confirms before the failing
  // save is tried.
  const std::string old = oneRow +
                          "[Options]\r\nMode=0\r\nTimer=30.00\r\nDelayMsg=1.5\r\nEMailClient=\r\n"
                          "DelayStartup=0\r\nArchiveRoot=/a/\r\nArchiveDelDays=0\r\nDynamicINI=\r\n";
  load(old);
  ASSERT_EQ(iniText(), old);
  // 4000 characters make the new file larger than the 512 bytes allowed below, so the save cannot
  // fit.
  rows[0].body = std::string(4000, 'x');
  delayStartup = 9;

  // A full disk, as the kernel reports it to root too: writes beyond the file-size limit fail.
  std::string error;
  bool saved = true;
  {
    // The limit applies to the whole process, so it is kept to this block and to the one call
    // under test; the checks run after it.
    pw::test::FileSizeLimit full(512);
    ASSERT_TRUE(full.active());
    saved = saveConfig(&error);
  }

  EXPECT_FALSE(saved);
  EXPECT_FALSE(error.empty());
  // The old file must be complete, neither shortened nor half replaced. The edited values stay in
  // memory, so a later save can still write them.
  EXPECT_EQ(iniText(), old);
  EXPECT_EQ(rows[0].body, std::string(4000, 'x'));
  EXPECT_EQ(delayStartup, 9);
}

TEST_F(Cfg, SaveFailsWhenTheFileIsAFolder) {
  load(oneRow);
  ::unlink(ini().c_str());
  // A folder in place of the file makes the save fail for root as well, whom a read-only mode
  // would not stop.
  ASSERT_EQ(::mkdir(ini().c_str(), 0700), 0);
  ScriptedPrompter prompts;
  std::string error;
  EXPECT_FALSE(saveConfig(&error));
  EXPECT_NE(error.find(kIniName), std::string::npos) << error;
  EXPECT_TRUE(prompts.m_calls.empty());  // no box from saveConfig itself
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(Cfg, DynamicFileIsNeverModified) {
  // Uses LF line ends, a lower-case key and blanks around a path, so any rewriting would change
  // the bytes. The empty Path-3 ends the list after two rows.
  const std::string dyn = m_iniDir.write("dyn.ini",
                                         "[Options]\nMode=5\n[FileMail]\nPath-1= /x/*.pdf \nshow-1=.t.\n"
                                         "Path-2=/y/*\nPath-3=\n");
  const std::string before = readFile(dyn);
  const ino_t inode = fileInode(dyn);
  IniFile dynIni(dyn);
  const std::vector<WatchRow> a = loadRows(dynIni);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].path, "/x/*.pdf");
  EXPECT_TRUE(a[0].show);
  EXPECT_FALSE(a[1].show);
  // Row 2 has no Show key. Reading it as false must not add the missing key to the file object,
  // which would mark it as changed.
  EXPECT_FALSE(dynIni.dirty());
  // Saving an unchanged file succeeds without writing, as the same inode below shows.
  EXPECT_TRUE(dynIni.save());
  EXPECT_EQ(readFile(dyn), before);
  EXPECT_EQ(fileInode(dyn), inode);
}

// ---- pending installer ----

namespace {
// Shared by the tests that call handOver() and not reset by the fixture, so each of them clears it
// first.
std::vector<std::pair<std::string, std::string>> installerCalls;
// What the shell does after its load: takes the pending installer over (here: records it).
void handOver() {
  // Taking the installer also empties the global, so a second call without a new startup load
  // records nothing.
  if (const auto o = takePendingInstaller()) installerCalls.emplace_back(o->exe, o->rest);
}
}  // namespace

TEST_F(Cfg, PendingInstallerOnStartupLoadOnly) {
  installerCalls.clear();
  const std::string exe = m_iniDir.write("setup.run", std::string(1234, 'e'));
  load(oneRow + "[Options]\r\nAutoExec=" + exe + "|--quiet|1|Install now?\r\n");
  handOver();
  ASSERT_EQ(installerCalls.size(), 1u);
  // AutoExec is split at the first bar only: the program before it, everything after it as one
  // text with its further bars.
  EXPECT_EQ(installerCalls[0], std::make_pair(exe, std::string("--quiet|1|Install now?")));

  loadConfig(ini());  // a file given (import): no installer
  handOver();
  EXPECT_EQ(installerCalls.size(), 1u);

  // The load does not check that the program exists: the path is handed over as it stands. Without
  // a bar the rest is empty.
  load(oneRow + "[Options]\r\nAutoExec=/no/such/file\r\n");
  handOver();
  ASSERT_EQ(installerCalls.size(), 2u);
  EXPECT_EQ(installerCalls[1], std::make_pair(std::string("/no/such/file"), std::string()));

  load(oneRow + "[Options]\r\nAutoExec=\r\n");
  handOver();
  EXPECT_EQ(installerCalls.size(), 2u);
}

// ---- options record ----

TEST_F(Cfg, ConfArrayMirrorsTheOptions) {
  load(oneRow +
       "[Options]\r\nTimer=45.5\r\nDelayMsg=2.5\r\nEMailClient=MAPI\r\nDelayStartup=3\r\n"
       "ArchiveRoot=/arch/\r\nArchiveDelDays=7\r\nDynamicINI=/d.ini\r\nMode=1\r\n");
  const OptionsRecord a = currentOptions();
  EXPECT_DOUBLE_EQ(a.timerSec, 45.5);
  EXPECT_EQ(a.mailMethod, "MAPI");
  EXPECT_EQ(a.delayStartup, 3);
  // The path fields of the record have 50 blanks added at their end, so code that takes them back
  // has to trim them, as checkOptions does.
  EXPECT_EQ(a.archiveRoot, "/arch/" + std::string(50, ' '));
  EXPECT_EQ(a.archiveDelDays, 7);
  EXPECT_EQ(a.dynamicIni, "/d.ini" + std::string(50, ' '));
  // The choices count from 1: MAPI is the second mail method, and Mode=1 is the second mode.
  EXPECT_EQ(a.method, 2);
  EXPECT_DOUBLE_EQ(a.delayMsg, 2.5);
  EXPECT_EQ(a.modeChoice, 2);
}

struct MethodCase {
  const char* method;
  int choice;
};

class CfgMethod : public Cfg, public testing::WithParamInterface<MethodCase> {};

// MAPI and SMTP are recognised by how the text begins and by exact case: MAPI2 still gives 2,
// while mapi and smtp|x give 1, like an empty method.
TEST_P(CfgMethod, ChoiceFromMethodText) {
  load(oneRow + "[Options]\r\nEMailClient=" + GetParam().method + "\r\n");
  EXPECT_EQ(currentOptions().method, GetParam().choice) << GetParam().method;
}

INSTANTIATE_TEST_SUITE_P(Values, CfgMethod,
                         testing::Values(MethodCase{"", 1}, MethodCase{"MAPI", 2}, MethodCase{"MAPI2", 2},
                                         MethodCase{"SMTP|a|b|c|25|.F.|u|p", 3}, MethodCase{"mapi", 1},
                                         MethodCase{"smtp|x", 1}, MethodCase{"Outlook", 1}));

TEST_F(Cfg, ConfDiagOkAppliesAndSaves) {
  load(oneRow);
  ScriptedPrompter prompts;
  OptionsRecord a = currentOptions();
  // 4.3 seconds become 4300 ms in memory and 4.30 on file. It differs from the 30 seconds loaded,
  // and this difference is what brings up the restart box.
  a.timerSec = 4.3;
  a.method = 3;
  a.mailMethod = "SMTP|n|a@b|s|25|.F.|u|p";
  a.delayStartup = 5;
  // Blanks in front, behind and from the padding must all go, or they would become part of the
  // folder name.
  a.archiveRoot = "  /new/arch/   " + std::string(50, ' ');
  a.archiveDelDays = 14;
  a.dynamicIni = " /dyn.ini" + std::string(50, ' ');
  // The dialog path applies the same rule as a load: 0 is replaced by 1.5.
  a.delayMsg = 0;
  a.modeChoice = 2;
  checkOptions(a);

  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "info");
  EXPECT_EQ(prompts.m_calls[0].title, "Information");
  EXPECT_EQ(prompts.m_calls[0].text, "The timer has changed.\r\nPlease restart Postwarden to apply the changes.");
  EXPECT_DOUBLE_EQ(timerMs, 4300);
  EXPECT_EQ(mailMethod, "SMTP|n|a@b|s|25|.F.|u|p");
  EXPECT_EQ(delayStartup, 5);
  EXPECT_EQ(archiveRoot, "/new/arch/");
  EXPECT_EQ(archiveDelDays, 14);
  EXPECT_EQ(dynamicIni, "/dyn.ini");
  EXPECT_DOUBLE_EQ(delayMsg, 1.5);
  EXPECT_DOUBLE_EQ(mode, 1);

  EXPECT_EQ(onFile("Options", "Timer"), "4.30");
  EXPECT_EQ(onFile("Options", "EMailClient"), "SMTP|n|a@b|s|25|.F.|u|p");
  EXPECT_EQ(onFile("Options", "DelayStartup"), "5");
  EXPECT_EQ(onFile("Options", "ArchiveRoot"), "/new/arch/");
  EXPECT_EQ(onFile("Options", "ArchiveDelDays"), "14");
  EXPECT_EQ(onFile("Options", "DynamicINI"), "/dyn.ini");
  EXPECT_EQ(onFile("Options", "DelayMsg"), "1.5");
  EXPECT_EQ(onFile("Options", "Mode"), "1");
}

TEST_F(Cfg, ConfDiagOkQuietWhenTimerUnchanged) {
  load(oneRow + "[Options]\r\nTimer=30\r\nEMailClient=SMTP|x\r\n");
  ScriptedPrompter prompts;
  OptionsRecord a = currentOptions();
  // The choice decides and the record's text does not: mailMethod still says SMTP|x, yet choice 2
  // stores MAPI and choice 1 below stores an empty text.
  a.method = 2;
  checkOptions(a);
  EXPECT_TRUE(prompts.m_calls.empty());
  EXPECT_EQ(mailMethod, "MAPI");
  a.method = 1;
  checkOptions(a);
  EXPECT_EQ(mailMethod, "");
  a.timerSec = 0;  // no clamp here; the next load makes it 100 ms
  checkOptions(a);
  EXPECT_DOUBLE_EQ(timerMs, 0);
  loadConfig();
  EXPECT_DOUBLE_EQ(timerMs, 100);
}

// ---- export, import, dynamic file ----

TEST_F(Cfg, ExportCopiesByteForByte) {
  load(oneRow + "[Options]\nOdd=line ends\n");
  // Read after the load, which has already written its defaults back. The content mixes CR LF and
  // LF and has an unknown key, so only a plain copy gives the same bytes.
  const std::string bytes = iniText();
  TempDir out;
  const std::string target = out.write("exported.ini", "old content");
  ScriptedPrompter prompts;
  // The prompter answers file dialogs from this list in order; with none left, the dialog counts
  // as cancelled.
  prompts.m_paths.push_back(target);
  delayStartup = 77;  // in memory only: not saved by the export
  exportConfig();
  EXPECT_EQ(readFile(target), bytes);
  ASSERT_EQ(prompts.m_calls.size(), 2u);
  EXPECT_EQ(prompts.m_calls[0].what, "save");
  EXPECT_EQ(prompts.m_calls[0].title, "Configuration -> Export");
  EXPECT_EQ(prompts.m_calls[0].text, sys::desktopFolder() + "/Postwarden.ini");
  EXPECT_EQ(prompts.m_calls[1].what, "info");
  EXPECT_EQ(prompts.m_calls[1].title, "Information");
  EXPECT_EQ(prompts.m_calls[1].text, "Configuration -> Export -> " + target + ": OK!");
}

TEST_F(Cfg, ExportNewFileIsPrivate) {
  load(oneRow);
  TempDir out;
  ScriptedPrompter prompts;
  prompts.m_paths.push_back(out.path() + "copy.ini");
  exportConfig();
  EXPECT_EQ(fileMode(out.path() + "copy.ini"), 0600u);
}

TEST_F(Cfg, ExportCancelledOrFailed) {
  load(oneRow);
  ScriptedPrompter prompts;
  exportConfig();  // cancelled
  ASSERT_EQ(prompts.m_calls.size(), 1u);

  TempDir out;
  ASSERT_EQ(::mkdir((out.path() + "taken.ini").c_str(), 0700), 0);
  // With a file inside, the folder can neither be overwritten nor simply removed, so the copy has
  // to fail.
  out.write("taken.ini/keep", "x");
  prompts.m_paths.push_back(out.path() + "taken.ini");
  exportConfig();
  // One call from the cancelled export, then the file dialog and the alert of the failed one.
  ASSERT_EQ(prompts.m_calls.size(), 3u);
  EXPECT_EQ(prompts.m_calls[2].what, "alert");  // no OK box for a failed copy
  EXPECT_EQ(prompts.m_calls[2].text.find(": OK!"), std::string::npos);
}

TEST_F(Cfg, ImportReplacesTheConfigurationAndEnds) {
  load(oneRow + "[Options]\r\nSupportEmail=mine@x.example\r\nTimer=30\r\n");
  TempDir in;
  const std::string source = in.write("in.ini",
                                      "[Options]\r\nTimer=60\r\nEMailClient=MAPI\r\nSupportEmail=theirs@y.example\r\n"
                                      "AutoExec=/tmp/evil|x\r\n[FileMail]\r\n" +
                                          rowText(1, "/imp/1/*") + rowText(2, "/imp/2/*"));
  // Stands in for the desktop and records the request to end the program, so the test goes on
  // after the import.
  RecordingDesktop desktop;
  int& ended = desktop.m_ended;
  installerCalls.clear();
  ScriptedPrompter prompts;
  prompts.m_paths.push_back(source);
  importConfig();
  handOver();

  EXPECT_EQ(ended, 1);
  // The imported file names an AutoExec program. Nothing may be waiting after the import, as a
  // file from elsewhere must not start one.
  EXPECT_TRUE(installerCalls.empty());
  ASSERT_EQ(prompts.m_calls.size(), 2u);
  EXPECT_EQ(prompts.m_calls[0].what, "open");
  EXPECT_EQ(prompts.m_calls[0].title, "Configuration -> Import");
  EXPECT_EQ(prompts.m_calls[1].what, "info");
  EXPECT_EQ(prompts.m_calls[1].text,
            "Configuration -> Import -> " + source + ": OK!\r\n\r\nPlease restart Postwarden to apply the changes.");
  // The file said 60, so 60.00 shows that the import saved its values into the main file and did
  // not copy the file over it.
  EXPECT_EQ(onFile("Options", "Timer"), "60.00");
  EXPECT_EQ(onFile("Options", "EMailClient"), "MAPI");
  EXPECT_EQ(onFile("Options", "SupportEmail"), "mine@x.example");  // not taken from the import
  EXPECT_EQ(onFile("FileMail", "Path-2"), "/imp/2/*");

  loadConfig();  // the next start
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].path, "/imp/1/*");
  EXPECT_DOUBLE_EQ(timerMs, 60000);
}

TEST_F(Cfg, ImportOfAFileWithoutRowsGivesTheDefaultRow) {
  load(oneRow);
  TempDir in;
  const std::string source = in.write("norows.ini", "[Options]\r\nTimer=20\r\n");
  RecordingDesktop desktop;  // the import ends the program
  ScriptedPrompter prompts;
  prompts.m_paths.push_back(source);
  importConfig();
  EXPECT_EQ(onFile("FileMail", "Path-1"), defaultRow().path);
  EXPECT_EQ(onFile("FileMail", "Path-2"), std::nullopt);
  EXPECT_EQ(onFile("Options", "Timer"), "20.00");
  // The imported file gets only the defaults its reads wrote back, never the configuration.
  const IniFile sourceIni(source);
  EXPECT_EQ(sourceIni.peek("Options", "Mode"), "0");
  EXPECT_EQ(sourceIni.peek("Options", "Timer"), "20");
  EXPECT_EQ(sourceIni.peek("Options", "EMailClient"), std::nullopt);
  EXPECT_EQ(sourceIni.peek("FileMail", "Path-1"), std::nullopt);
}

TEST_F(Cfg, ImportDeclinesAMissingFile) {
  load(oneRow);
  const std::string before = iniText();
  RecordingDesktop desktop;
  int& ended = desktop.m_ended;
  ScriptedPrompter prompts;
  // Nothing may happen before the file is known to exist: the configuration keeps its bytes and
  // rows, the program does not end, and no empty file appears under the typed name.
  const std::string missing = m_iniDir.path() + "typed-name.ini";
  prompts.m_paths.push_back(missing);
  importConfig();
  ASSERT_EQ(prompts.m_calls.size(), 2u);
  EXPECT_EQ(prompts.m_calls[1].what, "alert");
  EXPECT_EQ(prompts.m_calls[1].title, "Alert");
  EXPECT_EQ(prompts.m_calls[1].text, missing + ": File not found or corrupted");
  EXPECT_EQ(iniText(), before);
  EXPECT_EQ(rows[0].path, "/in/*.pdf");
  EXPECT_EQ(ended, 0);
  EXPECT_FALSE(m_iniDir.exists("typed-name.ini"));

  importConfig();  // cancelled: nothing at all
  // Two calls from the refused import and the one dialog that was cancelled.
  EXPECT_EQ(prompts.m_calls.size(), 3u);
  EXPECT_EQ(ended, 0);
}

TEST_F(Cfg, DynamicFileChoice) {
  load(oneRow);
  ScriptedPrompter prompts;
  TempDir other;
  const std::string dyn = other.write("dyn.ini", "[FileMail]\r\n");

  // Four answers for the four calls below, in order; the empty one means cancelled. The last names
  // the main file through ./, so comparing the texts of the paths would not recognise it.
  prompts.m_paths = {"", dyn, ini(), m_iniDir.path() + "./" + kIniName};
  EXPECT_EQ(chooseDynamicIni("/old.ini"), "/old.ini");  // cancelled
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "open");
  EXPECT_EQ(prompts.m_calls[0].title, "Dynamic configuration:");
  EXPECT_EQ(prompts.m_calls[0].text, "/old.ini");
  EXPECT_EQ(chooseDynamicIni("/old.ini"), dyn);
  EXPECT_EQ(chooseDynamicIni("/old.ini"), "/old.ini");  // the main file
  EXPECT_EQ(chooseDynamicIni("/old.ini"), "/old.ini");  // the main file by another spelling

  const std::string link = other.path() + "link.ini";
  // A link has a different name and folder but leads to the main file, so the check has to follow
  // it.
  ASSERT_EQ(::symlink(ini().c_str(), link.c_str()), 0);
  prompts.m_paths = {link, other.path() + "new-name.ini"};
  EXPECT_EQ(chooseDynamicIni("/old.ini"), "/old.ini");                     // a link to the main file
  EXPECT_EQ(chooseDynamicIni("/old.ini"), other.path() + "new-name.ini");  // need not exist yet
}

TEST_F(Cfg, MainFileNotYetCreatedIsStillRefusedAsDynamic) {
  ScriptedPrompter prompts;
  prompts.m_paths = {m_iniDir.path() + kIniName};
  // The main file has to be recognised by its path here, since there is no file yet whose identity
  // could be compared.
  ASSERT_FALSE(m_iniDir.exists(kIniName));
  EXPECT_EQ(chooseDynamicIni(""), "");
}

// RequireTLS as read: the key when it says .T. or .F.; without it (or with nonsense) on, except
// for a configured relay without authentication, which keeps its plain sessions. saveConfig writes
// the value in force, so the first save settles it; a load never adds it.
TEST_F(Cfg, RequireTlsFromTheKeyOrFromTheRelayItWouldStop) {
  struct Case {
    const char* name;
    std::string options;
    bool require;
  };
  const std::string relay = "EMailClient=SMTP|A <a@b.c>|relay.b.c|25|.F.|||.F.\r\n";
  const std::string login = "EMailClient=SMTP|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|secret|.F.\r\n";
  const std::vector<Case> cases = {
      {"new configuration", "", true},
      {"MAPI", "EMailClient=MAPI\r\n", true},
      {"SMTP without a server", "EMailClient=SMTP|A <a@b.c>||25|.F.|||.F.\r\n", true},
      {"relay without authentication", relay, false},
      {"relay with a login", login, true},
      {"relay, key on", relay + "RequireTLS=.t.\r\n", true},
      {"login, key off", login + "RequireTLS=.F.\r\n", false},
      {"relay, nonsense", relay + "RequireTLS=yes\r\n", false},
      {"login, nonsense", login + "RequireTLS=\r\n", true},
  };
  for (const Case& o : cases) {
    SCOPED_TRACE(o.name);
    // Starts from the opposite value, so a load that leaves the variable untouched fails in every
    // case.
    requireTls = !o.require;
    load(oneRow + "[Options]\r\n" + o.options);
    EXPECT_EQ(requireTls, o.require);
    // Both sides must agree: the key is on file after the load exactly when the case put it there.
    EXPECT_EQ(onFile("Options", "RequireTLS") == std::nullopt, o.options.find("RequireTLS") == std::string::npos);
    ASSERT_TRUE(saveConfig());
    // For "relay, nonsense" the value yes is not understood, the relay has no login, so the result
    // is false and the save replaces yes by .F.
    EXPECT_EQ(onFile("Options", "RequireTLS"), o.require ? ".T." : ".F.");
  }
  // The options dialog's record carries it both ways.
  load(oneRow + "[Options]\r\n" + relay);
  // The relay loaded just before has put the variable at false, so switching it on through the
  // record shows that checkOptions both applies and saves it.
  OptionsRecord a = currentOptions();
  EXPECT_FALSE(a.requireTls);
  a.requireTls = true;
  ASSERT_TRUE(checkOptions(a));
  EXPECT_TRUE(requireTls);
  EXPECT_EQ(onFile("Options", "RequireTLS"), ".T.");
}

// What a reload refuses, so that a file half saved or mistyped never replaces the configuration in
// force; what the program and its users write is accepted.
TEST(ConfigProblem, RefusesWhatCannotReplaceTheConfigurationInForce) {
  TempDir dir;
  // Things a person may write and that must pass: a byte order mark, both comment signs, a decimal
  // comma, blanks around a number, an empty value, a blank line and a list with blanks.
  const std::string good =
      "\xEF\xBB\xBF; written by hand\r\n[Options]\r\nTimer=0,5\r\nDelayMsg= 1.5 \r\n"
      "MaxSessions=\r\nRetryMinutes=1, 2.5,60\r\n\r\n# another comment\r\n" +
      oneRow;
  struct {
    const char* caseValue;
    std::string text;
    std::string why;  // "" when accepted
  } cases[] = {
      {"good", good, ""},
      {"rows only", oneRow, ""},
      {"empty", "", ""},
      {"stray line", good + "half a line\r\n", "line 17 is neither a [section] nor a key=value line: half a line"},
      {"open header", "[Options\r\nTimer=1\r\n", "line 1 is neither a [section] nor a key=value line: [Options"},
      {"word for a number", "[Options]\r\nTimer=soon\r\n", "[Options] Timer=soon is not a number"},
      {"negative", "[Options]\r\nDelayMsg=-1\r\n", "[Options] DelayMsg=-1 is not a number"},
      {"list item", "[Options]\r\nRetryMinutes=1,x,5\r\n", "[Options] RetryMinutes=1,x,5 is not a number"},
      {"other section", "[Other]\r\nTimer=soon\r\n", ""},
  };
  for (const auto& o : cases) EXPECT_EQ(configProblem(dir.write("Postwarden.ini", o.text)), o.why) << o.caseValue;
  EXPECT_EQ(configProblem(dir.path() + "missing.ini"), "it is not there");
}

// A Postwarden.ini in the current folder works as before, but its update server and publisher key
// count only when the file is the user's and writable by the user alone; its AutoExec is marked
// as coming from there.
TEST_F(Cfg, CurrentFolderFileNamesTheUpdateServerAndKeyOnlyWhenPrivate) {
  struct Case {
    const char* what;
    bool current;  // the file found in the current folder (not the usual one)
    mode_t mode;
    uid_t owner;      // 0: ours
    const char* why;  // "" when the keys count
  };
  // Only write access for group or others matters, not read access: 0644 passes, 0660 and 0646 do
  // not. The usual file keeps its keys even at 0660, because the rule is for the current folder
  // alone.
  std::vector<Case> cases = {
      {"private", true, 0600, 0, ""},
      {"readable by all", true, 0644, 0, ""},
      {"group-writable", true, 0660, 0, "its mode is 0660, writable by group or others"},
      {"writable by all", true, 0646, 0, "its mode is 0646, writable by group or others"},
      {"usual file, group-writable", false, 0660, 0, ""},
  };
  // Giving a file to another user needs root, so this case is added only then.
  if (::geteuid() == 0) cases.push_back({"another user's", true, 0600, 65534, "it belongs to user 65534"});
  for (const Case& o : cases) {
    SCOPED_TRACE(o.what);
    // The file stays in the same place in all cases. Naming its folder as the current one makes it
    // count as found there; the message folder serves as a current folder without such a file.
    app::curDir = o.current ? m_iniDir.path() : m_msgDir.path();
    m_iniDir.write(kIniName,
                   "[Options]\r\nWebSite=https://updates.example\r\nUpdateKey=KEY\r\n"
                   "AutoExec=/x/setup.run|--quiet|1||\r\n" +
                       oneRow);
    ASSERT_EQ(::chmod(ini().c_str(), o.mode), 0);
    if (o.owner != 0) {
      // The group id -1 leaves the group as it is, so only the owner differs from the accepted
      // private case.
      ASSERT_EQ(::chown(ini().c_str(), o.owner, static_cast<gid_t>(-1)), 0);
    }
    testing::internal::CaptureStderr();
    loadConfig();
    const std::string err = testing::internal::GetCapturedStderr();
    const bool trusted = std::string(o.why).empty();
    EXPECT_EQ(webSite, trusted ? "https://updates.example" : "");
    EXPECT_EQ(updateKey, trusted ? "KEY" : "");
    if (trusted) {
      EXPECT_EQ(err.find("are ignored"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(ini() + " is in the current folder and " + o.why), std::string::npos) << err;
      EXPECT_NE(err.find("WebSite and UpdateKey are ignored"), std::string::npos) << err;
    }
    // The rest of the file is read as always.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "/in/*.pdf");
    // The installer is offered even when the two keys are ignored. The mark currentFolder tells
    // whoever takes it over where the line came from.
    const auto pending = takePendingInstaller();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->currentFolder, o.current);
    ::unlink(ini().c_str());
  }
  // SetUp does not set this global, so it is emptied here for the tests that follow.
  app::curDir.clear();
}

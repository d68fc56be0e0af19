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
using pw::test::TRecordingDesktop;
using pw::test::TScriptedPrompter;
using pw::test::TTempDir;

namespace {

// The [FileMail] keys of row n.
std::string rowText(int n, const std::string& cPath, const std::string& cShow = ".T.") {
  const std::string c = std::to_string(n);
  return "Path-" + c + "=" + cPath + "\r\nAddr-" + c + "=A <a@b.c>\r\nSubj-" + c + "=S" + c + "\r\nBody-" + c + "=B" +
         c + "\r\nShow-" + c + "=" + cShow + "\r\nZip-" + c + "=.F.\r\nMulti-" + c + "=.F.\r\n";
}

const std::string cOneRow = "[FileMail]\r\n" + rowText(1, "/in/*.pdf");

// Counts the files renamed into a folder while it lives: every save of TIniFile is one rename.
class TRenameCounter {
 public:
  explicit TRenameCounter(const std::string& cDir) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd, cDir.c_str(), IN_MOVED_TO);
  }
  ~TRenameCounter() { ::close(fd); }
  int count(const std::string& cName) {
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && cName == e->name) ++nCount;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return nCount;
  }

 private:
  int fd;
  int nCount = 0;
};

class Cfg : public testing::Test {
 protected:
  TTempDir oIniDir;
  TTempDir oMsgDir;  // empty: the built-in English messages

  void SetUp() override {
    app::cIniDir = oIniDir.path();
    app::cMsgDir = oMsgDir.path();
  }
  void TearDown() override { takePendingInstaller(); }
  std::string ini() const { return oIniDir.path() + kIniName; }
  std::string iniText() const { return readFile(ini()); }
  void load(const std::string& cText) {
    oIniDir.write(kIniName, cText);
    LOADCFG();
  }
  // The value of a key as the program would read it back.
  std::optional<std::string> onFile(const std::string& cSection, const std::string& cKey) const {
    return TIniFile(ini()).Peek(cSection, cKey);
  }
};

}  // namespace

// ---- watch rows ----

TEST_F(Cfg, RowsStopAtTheFirstGapAndSaveRenumbers) {
  load("[FileMail]\r\n" + rowText(1, "/a/*") + rowText(2, "/b/*") + rowText(4, "/d/*"));
  ASSERT_EQ(aRows.size(), 2u);
  EXPECT_EQ(aRows[0].cPath, "/a/*");
  EXPECT_EQ(aRows[1].cPath, "/b/*");
  EXPECT_EQ(aRows[1].cAddr, "A <a@b.c>");
  EXPECT_EQ(aRows[1].cSubj, "S2");
  EXPECT_EQ(aRows[1].cBody, "B2");
  EXPECT_TRUE(aRows[1].lShow);

  ASSERT_TRUE(SAVECFG());
  EXPECT_EQ(onFile("FileMail", "Path-2"), "/b/*");
  for (const char* cKey : {"Path-4", "Addr-4", "Subj-4", "Body-4", "Show-4", "Zip-4", "Multi-4", "Path-3"})
    EXPECT_EQ(onFile("FileMail", cKey), std::nullopt) << cKey;
}

TEST_F(Cfg, BlankPathEndsTheList) {
  load("[FileMail]\r\n" + rowText(1, "/a/*") + "Path-2=   \r\n" + rowText(3, "/c/*"));
  EXPECT_EQ(aRows.size(), 1u);
}

struct ShowCase {
  const char* cValue;
  bool lExpected;
};

class CfgShow : public Cfg, public testing::WithParamInterface<ShowCase> {};

TEST_P(CfgShow, OnlyDotTDotIsTrue) {
  load("[FileMail]\r\n" + rowText(1, "/a/*", GetParam().cValue));
  ASSERT_EQ(aRows.size(), 1u);
  EXPECT_EQ(aRows[0].lShow, GetParam().lExpected) << GetParam().cValue;
}

INSTANTIATE_TEST_SUITE_P(Values, CfgShow,
                         testing::Values(ShowCase{".t.", true}, ShowCase{".T.", true}, ShowCase{"true", false},
                                         ShowCase{"1", false}, ShowCase{"", false}));

TEST_F(Cfg, AbsentFlagsAreFalse) {
  load("[FileMail]\r\nPath-1=/a/*\r\n");
  ASSERT_EQ(aRows.size(), 1u);
  EXPECT_EQ(aRows[0], (WatchRow{"/a/*", "", "", "", false, false, false}));
}

TEST_F(Cfg, BodyLineBreaksAreStoredAsCr) {
  load(cOneRow);
  aRows[0].cBody = "Line one\r\nLine two\nLine three";
  aRows[0].lZip = true;
  ASSERT_TRUE(SAVECFG());
  EXPECT_NE(iniText().find("\r\nBody-1=Line one[CR]Line two[CR]Line three\r\n"), std::string::npos) << iniText();
  LOADCFG();
  EXPECT_EQ(aRows[0].cBody, "Line one[CR]Line two[CR]Line three");
  EXPECT_TRUE(aRows[0].lZip);
}

TEST_F(Cfg, SaveSkipsBlankRowsAndLeavesTheListAlone) {
  load("[FileMail]\r\n" + rowText(1, "/a/*") + rowText(2, "/b/*") + rowText(3, "/c/*"));
  aRows[1].cPath = "  ";
  const std::vector<WatchRow> aBefore = aRows;
  ASSERT_TRUE(SAVECFG());
  EXPECT_EQ(aRows, aBefore);  // saving never edits the list
  EXPECT_EQ(onFile("FileMail", "Path-1"), "/a/*");
  EXPECT_EQ(onFile("FileMail", "Path-2"), "/c/*");  // numbered without a gap
  EXPECT_EQ(onFile("FileMail", "Subj-2"), "S3");    // the whole row moves up, not only its path
  EXPECT_EQ(onFile("FileMail", "Path-3"), std::nullopt);

  for (WatchRow& o : aRows) o.cPath = "";  // every row deleted in the dialog
  ASSERT_TRUE(SAVECFG());
  EXPECT_EQ(aRows.size(), 3u);
  EXPECT_EQ(onFile("FileMail", "Path-1"), std::nullopt);

  aRows.clear();  // no blank row appears: the dialog adds the one it needs
  ASSERT_TRUE(SAVECFG());
  EXPECT_TRUE(aRows.empty());
  EXPECT_EQ(onFile("FileMail", "Path-1"), std::nullopt);

  LOADCFG();  // next start: the default row again
  EXPECT_EQ(aRows, std::vector<WatchRow>{defaultRow()});
  EXPECT_EQ(onFile("FileMail", "Path-1"), sys::programDataDir() + "Inbox/*.txt");
}

// ---- options and their clamps ----

struct TimerCase {
  const char* cValue;  // nullptr: absent
  double nMs;
  const char* cSaved;
};

class CfgTimer : public Cfg, public testing::WithParamInterface<TimerCase> {};

TEST_P(CfgTimer, SecondsToMilliseconds) {
  std::string cText = cOneRow + "[Options]\r\n";
  if (GetParam().cValue) cText += std::string("Timer=") + GetParam().cValue + "\r\n";
  load(cText);
  EXPECT_DOUBLE_EQ(nTimerMs, GetParam().nMs);
  ASSERT_TRUE(SAVECFG());
  EXPECT_EQ(onFile("Options", "Timer"), GetParam().cSaved);
}

INSTANTIATE_TEST_SUITE_P(Values, CfgTimer,
                         testing::Values(TimerCase{"0", 100, "0.10"}, TimerCase{"abc", 100, "0.10"},
                                         TimerCase{"0.5", 500, "0.50"}, TimerCase{"45", 45000, "45.00"},
                                         TimerCase{"12 s", 12000, "12.00"}, TimerCase{"-3", 100, "0.10"},
                                         TimerCase{nullptr, 30000, "30.00"}));

struct OptionCase {
  const char* cName;
  const char* cKey;
  const char* cValue;
  double nExpected;
  const char* cSaved;
};

class CfgNumber : public Cfg, public testing::WithParamInterface<OptionCase> {};

TEST_P(CfgNumber, ClampAndSave) {
  load(cOneRow + "[Options]\r\n" + GetParam().cKey + "=" + GetParam().cValue + "\r\n");
  const std::string cKey = GetParam().cKey;
  const double n = cKey == "Mode"           ? nMode
                   : cKey == "DelayMsg"     ? nDelayMsg
                   : cKey == "DelayStartup" ? static_cast<double>(nDelayStartup)
                                            : static_cast<double>(nArchiveDelDays);
  EXPECT_DOUBLE_EQ(n, GetParam().nExpected);
  ASSERT_TRUE(SAVECFG());
  EXPECT_EQ(onFile("Options", cKey), GetParam().cSaved);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CfgNumber,
    testing::Values(OptionCase{"Mode2", "Mode", "2", 0, "0"}, OptionCase{"Mode1", "Mode", "1", 1, "1"},
                    OptionCase{"ModeNegative", "Mode", "-1", 0, "0"}, OptionCase{"ModeHalf", "Mode", "0.5", 0.5, "0.5"},
                    OptionCase{"ModeText", "Mode", "x", 0, "0"}, OptionCase{"DelayMsg0", "DelayMsg", "0", 1.5, "1.5"},
                    OptionCase{"DelayMsgFraction", "DelayMsg", "2.25", 2.25, "2.25"},
                    OptionCase{"DelayMsgWhole", "DelayMsg", "3", 3, "3"},
                    OptionCase{"DelayStartupDigits", "DelayStartup", "12abc", 12, "12"},
                    OptionCase{"ArchiveDelDays", "ArchiveDelDays", "30", 30, "30"}),
    [](const testing::TestParamInfo<OptionCase>& o) { return std::string(o.param.cName); });

struct RootCase {
  const char* cName;
  const char* cLine;      // the ArchiveRoot line, or "" for none
  std::string cExpected;  // "" = the default
};

class CfgArchiveRoot : public Cfg, public testing::WithParamInterface<RootCase> {};

TEST_P(CfgArchiveRoot, EmptyMeansDefault) {
  load(cOneRow + "[Options]\r\n" + GetParam().cLine);
  const std::string cDefault = sys::programDataDir() + "Sent/";
  EXPECT_EQ(cArchiveRoot, GetParam().cExpected.empty() ? cDefault : GetParam().cExpected);
}

INSTANTIATE_TEST_SUITE_P(Values, CfgArchiveRoot,
                         testing::Values(RootCase{"Empty", "ArchiveRoot=\r\n", ""},
                                         RootCase{"Blank", "ArchiveRoot=   \r\n", ""}, RootCase{"Absent", "", ""},
                                         RootCase{"Trimmed", "ArchiveRoot=  /srv/sent/  \r\n", "/srv/sent/"},
                                         RootCase{"Quoted", "ArchiveRoot=\" /x/\"\r\n", "/x/"},
                                         RootCase{"EnvRef", "ArchiveRoot=[e:HOME]/Sent/\r\n", "[e:HOME]/Sent/"}),
                         [](const testing::TestParamInfo<RootCase>& o) { return std::string(o.param.cName); });

TEST_F(Cfg, DefaultArchiveRootEndsWithSlashUnderProgramData) {
  load(cOneRow);
  EXPECT_EQ(cArchiveRoot, sys::programDataDir() + "Sent/");
  EXPECT_EQ(cArchiveRoot.back(), '/');
  EXPECT_EQ(onFile("Options", "ArchiveRoot"), cArchiveRoot);  // written back by the read
}

TEST_F(Cfg, TextOptions) {
  load(cOneRow +
       "[Options]\r\nEMailClient=SMTP|me|a@b|smtp.x|25|.F.|u|p\r\nDynamicINI=  /d/dyn.ini  \r\n"
       "LogFile=.t.\r\nWebSite=https://pw.example/\r\nUpdateKey=KEY123\r\n");
  EXPECT_EQ(cMailMethod, "SMTP|me|a@b|smtp.x|25|.F.|u|p");
  EXPECT_EQ(cDynamicIni, "/d/dyn.ini");
  EXPECT_TRUE(lLogFile);
  EXPECT_EQ(cWebSite, "https://pw.example/");
  EXPECT_EQ(cUpdateKey, "KEY123");

  load(cOneRow);
  EXPECT_EQ(cMailMethod, "");  // absent: Outlook
  EXPECT_FALSE(lLogFile);
  EXPECT_EQ(cWebSite, "");
  EXPECT_EQ(cUpdateKey, "");
  // Read-only settings get no default written back.
  for (const char* cKey : {"EMailClient", "WebSite", "UpdateKey", "SupportEmail", "AutoUpdate", "LogFile", "AutoExec"})
    EXPECT_EQ(onFile("Options", cKey), std::nullopt) << cKey;
}

TEST_F(Cfg, OutboxSettingsOutOfRangeAreBroughtIntoItAndSaidOnce) {
  struct Case {
    const char* cIni;
    long nSessions;
    std::vector<double> aMinutes;
    const char* cSaid;  // part of what standard error says; "" for nothing
  };
  const double nSecond = 1.0 / 60;
  const Case aCases[] = {
      {"MaxSessions=3\r\nRetryMinutes=0.5,2\r\n", 3, {0.5, 2}, ""},
      {"MaxSessions=100000\r\n", kMaxSessionsLimit, {1, 2, 5, 15, 30, 60}, "MaxSessions=100000 is more than"},
      {"MaxSessions=0\r\n", 1, {1, 2, 5, 15, 30, 60}, ""},
      {"RetryMinutes=0.0001,5\r\n", 1, {nSecond, 5}, "RetryMinutes=0.0001,5: a wait shorter than a second"},
  };
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cIni);
    testing::internal::CaptureStderr();
    load(cOneRow + "[Options]\r\n" + o.cIni);
    load(cOneRow + "[Options]\r\n" + o.cIni);  // read again: said once
    const std::string cErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nMaxSessions, o.nSessions);
    EXPECT_EQ(aRetryMinutes, o.aMinutes);
    if (*o.cSaid) {
      const size_t nAt = cErr.find(o.cSaid);
      EXPECT_NE(nAt, std::string::npos) << cErr;
      EXPECT_EQ(cErr.find(o.cSaid, nAt + 1), std::string::npos) << cErr;
    } else {
      EXPECT_EQ(cErr.find("MaxSessions="), std::string::npos) << cErr;
      EXPECT_EQ(cErr.find("RetryMinutes="), std::string::npos) << cErr;
    }
  }
}

TEST_F(Cfg, SupportEmailReplacesOnlyWhenNotEmpty) {
  load(cOneRow + "[Options]\r\nSupportEmail=help@vendor.example\r\n");
  EXPECT_EQ(cSupportMail, "help@vendor.example");
  load(cOneRow + "[Options]\r\nSupportEmail=\r\n");
  EXPECT_EQ(cSupportMail, "help@vendor.example");
  load(cOneRow + "[Options]\r\nSupportEmail=.F.\r\n");
  EXPECT_EQ(cSupportMail, ".F.");
  load(cOneRow + "[Options]\r\nSupportEmail=support@postwarden.invalid\r\n");
  EXPECT_EQ(cSupportMail, "support@postwarden.invalid");
}

TEST_F(Cfg, AutoUpdate) {
  struct {
    const char* cLine;
    long nExpected;
  } aSteps[] = {
      {"AutoUpdate=yes", -1},       {"", -1},  // absent or empty: unchanged
      {"AutoUpdate=no thanks", -2}, {"AutoUpdate=", -2},
      {"AutoUpdate=NOPE", -2},      {"AutoUpdate=maybe", -1},
      {"AutoUpdate=No", -2},
  };
  // With an update address: without one, checks are off whatever AutoUpdate says.
  for (const auto& o : aSteps) {
    load(cOneRow + "[Options]\r\nWebSite=https://updates.example\r\n" + o.cLine + "\r\n");
    EXPECT_EQ(nUpdateTick, o.nExpected) << o.cLine;
  }
}

// No update address turns checks off; a later load with one brings back what AutoUpdate said.
TEST_F(Cfg, UpdateChecksNeedAnAddress) {
  load(cOneRow + "[Options]\r\nWebSite=https://updates.example\r\nAutoUpdate=yes\r\n");
  EXPECT_EQ(nUpdateTick, -1);
  load(cOneRow + "[Options]\r\nWebSite=\r\n");
  EXPECT_EQ(nUpdateTick, -2);
  load(cOneRow + "[Options]\r\nWebSite=https://updates.example\r\n");
  EXPECT_EQ(nUpdateTick, -1);
  load(cOneRow + "[Options]\r\nWebSite=https://updates.example\r\nAutoUpdate=no\r\n");
  load(cOneRow + "[Options]\r\nWebSite=\r\n");
  load(cOneRow + "[Options]\r\nWebSite=https://updates.example\r\n");
  EXPECT_EQ(nUpdateTick, -2) << "switched off by AutoUpdate, not only by the missing address";
}

// The first load of a fresh program without the key keeps the initial 0 (automatic checks on).
// Run in a new copy of this test program so no earlier test has touched nUpdateTick.
TEST_F(Cfg, AutoUpdateAbsentKeepsInitialZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        load(cOneRow + "[Options]\r\nMode=0\r\nWebSite=https://updates.example\r\n");
        const bool lZero = nUpdateTick == 0;
        // _Exit skips the destructors that would remove this copy's temporary folders.
        std::filesystem::remove_all(oIniDir.path());
        std::filesystem::remove_all(oMsgDir.path());
        std::_Exit(lZero ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// ---- the file ----

TEST_F(Cfg, FirstLoadCreatesTheFileWithDefaultRow) {
  const mode_t nUmask = ::umask(022);
  ASSERT_FALSE(oIniDir.exists(kIniName));
  TRenameCounter oRenames(oIniDir.path());
  LOADCFG();
  ::umask(nUmask);

  ASSERT_TRUE(oIniDir.exists(kIniName));
  EXPECT_EQ(oRenames.count(kIniName), 1);  // one write for reads and default row together
  EXPECT_EQ(fileMode(ini()), 0600u);
  EXPECT_EQ(onFile("Options", "Mode"), "0");
  EXPECT_EQ(onFile("Options", "Timer"), "30.00");
  EXPECT_EQ(onFile("Options", "DelayMsg"), "1.5");
  EXPECT_EQ(onFile("Options", "ArchiveRoot"), sys::programDataDir() + "Sent/");
  EXPECT_EQ(onFile("FileMail", "Path-1"), sys::programDataDir() + "Inbox/*.txt");
  EXPECT_EQ(onFile("FileMail", "Show-1"), ".T.");
  EXPECT_EQ(onFile("FileMail", "Zip-1"), ".F.");
  EXPECT_EQ(onFile("FileMail", "Subj-1"), "Mail Subject");
  EXPECT_EQ(aRows, std::vector<WatchRow>{defaultRow()});
  EXPECT_EQ(iniText().find('\n', 0), iniText().find("\r\n") + 1);  // CR LF line ends

  // A second start changes nothing, so nothing is written.
  const ino_t nInode = fileInode(ini());
  const std::string cBefore = iniText();
  LOADCFG();
  EXPECT_EQ(oRenames.count(kIniName), 1);
  EXPECT_EQ(fileInode(ini()), nInode);
  EXPECT_EQ(iniText(), cBefore);
}

TEST_F(Cfg, DefaultRowEnglishByMode) {
  load("[Options]\r\nMode=1\r\n");
  ASSERT_EQ(aRows.size(), 1u);
  EXPECT_EQ(aRows[0].cPath, sys::programDataDir() + "Inbox/*.txt");
  EXPECT_EQ(aRows[0].cAddr, "");
  EXPECT_EQ(aRows[0].cSubj, "Mail Subject");
  EXPECT_EQ(aRows[0].cBody,
            "The attached file has been forwarded by [PROG] on [DATE] at [TIME][CR][CR]Originally it was in "
            "[FILE][CR]An additional [FILE].Postwarden has been created");
  EXPECT_TRUE(aRows[0].lShow);
  EXPECT_FALSE(aRows[0].lZip);
  EXPECT_FALSE(aRows[0].lMulti);

  load("[Options]\r\nMode=0\r\n");
  EXPECT_EQ(aRows[0].cBody,
            "The attached file has been forwarded by [PROG] on [DATE] at [TIME][CR][CR]Originally it was in "
            "[FILE][CR]Now it has been archived as [AFILE]");
}

TEST_F(Cfg, DefaultRowItalianWhenMessageOneIsIta) {
  const std::string cLine = PWDCRIPT("ITA");  // the scrambler appends the checksum itself
  oMsgDir.write("messages.dat", cLine + "\r\n");
  ASSERT_EQ(LOADMESS(1), "ITA");
  load("[Options]\r\nMode=0\r\n");
  ASSERT_EQ(aRows.size(), 1u);
  EXPECT_EQ(aRows[0].cSubj, "Oggetto della mail");
  EXPECT_EQ(aRows[0].cBody,
            "Il file allegato \xC3\xA8 stato inoltrato da [PROG] il [DATE] alle ore [TIME][CR][CR]In origine si "
            "trovava in [FILE][CR]Ora \xC3\xA8 stato archiviato come [AFILE]");
  load("[Options]\r\nMode=1\r\n");
  EXPECT_EQ(aRows[0].cBody,
            "Il file allegato \xC3\xA8 stato inoltrato da [PROG] il [DATE] alle ore [TIME][CR][CR]In origine si "
            "trovava in [FILE][CR]E' stato creato un [FILE].Postwarden aggiuntivo");
}

TEST_F(Cfg, ExistingFileKeepsItsMode) {
  oIniDir.write(kIniName, cOneRow);  // no options: the reads write their defaults back
  ::chmod(ini().c_str(), 0644);
  LOADCFG();
  EXPECT_EQ(onFile("Options", "Mode"), "0");
  EXPECT_EQ(fileMode(ini()), 0644u);
  ASSERT_TRUE(SAVECFG());
  EXPECT_EQ(fileMode(ini()), 0644u);
}

// A hand-written file that holds the SMTP password is made 0600 when the program rewrites it, and
// that is said once; a file without a password keeps its mode (above).
TEST_F(Cfg, RewriteOfAFileWithAPasswordMakesIt0600AndSaysSoOnce) {
  struct Case {
    const char* cMethod;
    bool lSecret;
  };
  const Case aCases[] = {
      {"SMTP|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|secret|.F.", true},
      {"smtp|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|%D3%CE%A1%CE|.F.", true},  // scrambled, any case
      {"SMTP|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|x", true},                 // no ssl field after it
      {"SMTP|A <a@b.c>|smtp.b.c|25|.F.|||.F.", false},
      {"SMTP|A <a@b.c>|smtp.b.c|25|.F.|user|  |.F.", false},
      {"SMTP|A <a@b.c>|smtp.b.c", false},
      {"MAPI|||||secret|", false},
  };
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cMethod);
    oIniDir.write(kIniName, std::string("[Options]\r\nEMailClient=") + o.cMethod + "\r\n" + cOneRow);
    ASSERT_EQ(::chmod(ini().c_str(), 0644), 0);
    testing::internal::CaptureStderr();
    LOADCFG();  // writes the missing defaults back: a rewrite
    aRows[0].cSubj = "changed";
    ASSERT_TRUE(SAVECFG());
    const std::string cSaid = testing::internal::GetCapturedStderr();
    EXPECT_EQ(onFile("Options", "Mode"), "0");
    EXPECT_EQ(fileMode(ini()), o.lSecret ? 0600u : 0644u);
    const std::string cLine = ini() + " holds a password: mode 0644 changed to 0600";
    const size_t nFirst = cSaid.find(cLine);
    EXPECT_EQ(nFirst != std::string::npos, o.lSecret) << cSaid;
    EXPECT_EQ(cSaid.find("holds a password", o.lSecret ? nFirst + cLine.size() : 0), std::string::npos)
        << "said once: " << cSaid;
  }
}

TEST_F(Cfg, LoadWithRowsWritesItsDefaultsOnce) {
  oIniDir.write(kIniName, cOneRow);
  TRenameCounter oRenames(oIniDir.path());
  LOADCFG();
  EXPECT_EQ(oRenames.count(kIniName), 1);
  EXPECT_EQ(onFile("Options", "Timer"), "30");  // the default as read, not yet in the saved form
  EXPECT_EQ(onFile("Options", "DelayMsg"), "1.5");
  EXPECT_EQ(onFile("Options", "EMailClient"), std::nullopt);  // saved only by SAVECFG
}

TEST_F(Cfg, SaveWritesOnce) {
  std::string cRows = "[FileMail]\r\n";
  for (int n = 1; n <= 8; ++n) cRows += rowText(n, "/r" + std::to_string(n) + "/*");
  load(cRows);
  aRows[3].cSubj = "changed";
  TRenameCounter oRenames(oIniDir.path());
  ASSERT_TRUE(SAVECFG());
  EXPECT_EQ(oRenames.count(kIniName), 1);
  EXPECT_EQ(onFile("FileMail", "Subj-4"), "changed");
}

TEST_F(Cfg, SaveKeepsWhatItDoesNotKnow) {
  load(
      "; written by hand\r\n[Options]\r\nMode=0\r\nAutoExec=/tmp/x.run|--quiet|1|Install?\r\n"
      "UpdChecked=2024\r\nSupportEmail=help@x.example\r\nServerKey=abc\r\n; end of options\r\n\r\n" +
      cOneRow + "\r\n[Vendor]\r\nanything = goes\r\n");
  aRows[0].cSubj = "new subject";
  ASSERT_TRUE(SAVECFG());
  const std::string c = iniText();
  for (const char* cLine : {"; written by hand\r\n", "AutoExec=/tmp/x.run|--quiet|1|Install?\r\n",
                            "UpdChecked=2024\r\n", "SupportEmail=help@x.example\r\n", "ServerKey=abc\r\n",
                            "; end of options\r\n", "[Vendor]\r\nanything = goes\r\n", "Subj-1=new subject\r\n"})
    EXPECT_NE(c.find(cLine), std::string::npos) << cLine << "\n" << c;
}

TEST_F(Cfg, OtherCaseOfTheFileNameIsFound) {
  oIniDir.write("POSTWARDEN.INI", cOneRow + "[Options]\r\nTimer=7\r\n");
  EXPECT_EQ(mainIniPath(), oIniDir.path() + "POSTWARDEN.INI");
  LOADCFG();
  EXPECT_DOUBLE_EQ(nTimerMs, 7000);
  ASSERT_TRUE(SAVECFG());
  EXPECT_FALSE(oIniDir.exists(kIniName));
  EXPECT_EQ(TIniFile(oIniDir.path() + "POSTWARDEN.INI").Peek("Options", "Timer"), "7.00");
}

TEST_F(Cfg, BadLinesLoadWhatTheyCan) {
  std::string cText = "[Options]\rTimer=12\rgarbage without equals\r";
  cText += std::string("\0\x01\xFF==\xFE", 6) + "\n" + std::string(1 << 20, 'Q') + "\r\n";
  cText += "[FileMail]\r\nPath-1=/ok/*\r\nShow-1=.T.\r\n\xFF\xFF\xFF\r\nBody-1=" + std::string(5000, 'b') + "\r\n";
  load(cText);
  EXPECT_DOUBLE_EQ(nTimerMs, 12000);
  ASSERT_EQ(aRows.size(), 1u);
  EXPECT_EQ(aRows[0].cPath, "/ok/*");
  EXPECT_TRUE(aRows[0].lShow);
  EXPECT_EQ(aRows[0].cBody, std::string(1022, 'b'));
  ASSERT_TRUE(SAVECFG());
  LOADCFG();
  EXPECT_EQ(aRows[0].cPath, "/ok/*");
  EXPECT_NE(iniText().find(std::string(1 << 20, 'Q')), std::string::npos);
}

TEST_F(Cfg, SaveFailureKeepsOldFileAndValues) {
  const std::string cOld = cOneRow +
                           "[Options]\r\nMode=0\r\nTimer=30.00\r\nDelayMsg=1.5\r\nEMailClient=\r\n"
                           "DelayStartup=0\r\nArchiveRoot=/a/\r\nArchiveDelDays=0\r\nDynamicINI=\r\n";
  load(cOld);
  ASSERT_EQ(iniText(), cOld);
  aRows[0].cBody = std::string(4000, 'x');
  nDelayStartup = 9;

  // A full disk, as the kernel reports it to root too: writes beyond the file-size limit fail.
  std::string cError;
  bool lSaved = true;
  {
    pw::test::TFileSizeLimit oFull(512);
    ASSERT_TRUE(oFull.Active());
    lSaved = SAVECFG(&cError);
  }

  EXPECT_FALSE(lSaved);
  EXPECT_FALSE(cError.empty());
  EXPECT_EQ(iniText(), cOld);
  EXPECT_EQ(aRows[0].cBody, std::string(4000, 'x'));
  EXPECT_EQ(nDelayStartup, 9);
}

TEST_F(Cfg, SaveFailsWhenTheFileIsAFolder) {
  load(cOneRow);
  ::unlink(ini().c_str());
  ASSERT_EQ(::mkdir(ini().c_str(), 0700), 0);
  TScriptedPrompter oPrompts;
  std::string cError;
  EXPECT_FALSE(SAVECFG(&cError));
  EXPECT_NE(cError.find(kIniName), std::string::npos) << cError;
  EXPECT_TRUE(oPrompts.aCalls.empty());  // no box from SAVECFG itself
  EXPECT_EQ(aRows.size(), 1u);
}

TEST_F(Cfg, DynamicFileIsNeverModified) {
  const std::string cDyn = oIniDir.write("dyn.ini",
                                         "[Options]\nMode=5\n[FileMail]\nPath-1= /x/*.pdf \nshow-1=.t.\n"
                                         "Path-2=/y/*\nPath-3=\n");
  const std::string cBefore = readFile(cDyn);
  const ino_t nInode = fileInode(cDyn);
  TIniFile oDyn(cDyn);
  const std::vector<WatchRow> a = LOADCFGMAIL(oDyn);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].cPath, "/x/*.pdf");
  EXPECT_TRUE(a[0].lShow);
  EXPECT_FALSE(a[1].lShow);
  EXPECT_FALSE(oDyn.Dirty());
  EXPECT_TRUE(oDyn.Save());
  EXPECT_EQ(readFile(cDyn), cBefore);
  EXPECT_EQ(fileInode(cDyn), nInode);
}

// ---- pending installer ----

namespace {
std::vector<std::pair<std::string, std::string>> aInstallerCalls;
// What the shell does after its load: takes the pending installer over (here: records it).
void handOver() {
  if (const auto o = takePendingInstaller()) aInstallerCalls.emplace_back(o->cExe, o->cRest);
}
}  // namespace

TEST_F(Cfg, PendingInstallerOnStartupLoadOnly) {
  aInstallerCalls.clear();
  const std::string cExe = oIniDir.write("setup.run", std::string(1234, 'e'));
  load(cOneRow + "[Options]\r\nAutoExec=" + cExe + "|--quiet|1|Install now?\r\n");
  handOver();
  ASSERT_EQ(aInstallerCalls.size(), 1u);
  EXPECT_EQ(aInstallerCalls[0], std::make_pair(cExe, std::string("--quiet|1|Install now?")));

  LOADCFG(ini());  // a file given (import): no installer
  handOver();
  EXPECT_EQ(aInstallerCalls.size(), 1u);

  load(cOneRow + "[Options]\r\nAutoExec=/no/such/file\r\n");
  handOver();
  ASSERT_EQ(aInstallerCalls.size(), 2u);
  EXPECT_EQ(aInstallerCalls[1], std::make_pair(std::string("/no/such/file"), std::string()));

  load(cOneRow + "[Options]\r\nAutoExec=\r\n");
  handOver();
  EXPECT_EQ(aInstallerCalls.size(), 2u);
}

// ---- options record ----

TEST_F(Cfg, ConfArrayMirrorsTheOptions) {
  load(cOneRow +
       "[Options]\r\nTimer=45.5\r\nDelayMsg=2.5\r\nEMailClient=MAPI\r\nDelayStartup=3\r\n"
       "ArchiveRoot=/arch/\r\nArchiveDelDays=7\r\nDynamicINI=/d.ini\r\nMode=1\r\n");
  const OptionsRecord a = CONFARRAY();
  EXPECT_DOUBLE_EQ(a.nTimerSec, 45.5);
  EXPECT_EQ(a.cMailMethod, "MAPI");
  EXPECT_EQ(a.nDelayStartup, 3);
  EXPECT_EQ(a.cArchiveRoot, "/arch/" + std::string(50, ' '));
  EXPECT_EQ(a.nArchiveDelDays, 7);
  EXPECT_EQ(a.cDynamicIni, "/d.ini" + std::string(50, ' '));
  EXPECT_EQ(a.nMethod, 2);
  EXPECT_DOUBLE_EQ(a.nDelayMsg, 2.5);
  EXPECT_EQ(a.nModeChoice, 2);
}

struct MethodCase {
  const char* cMethod;
  int nChoice;
};

class CfgMethod : public Cfg, public testing::WithParamInterface<MethodCase> {};

TEST_P(CfgMethod, ChoiceFromMethodText) {
  load(cOneRow + "[Options]\r\nEMailClient=" + GetParam().cMethod + "\r\n");
  EXPECT_EQ(CONFARRAY().nMethod, GetParam().nChoice) << GetParam().cMethod;
}

INSTANTIATE_TEST_SUITE_P(Values, CfgMethod,
                         testing::Values(MethodCase{"", 1}, MethodCase{"MAPI", 2}, MethodCase{"MAPI2", 2},
                                         MethodCase{"SMTP|a|b|c|25|.F.|u|p", 3}, MethodCase{"mapi", 1},
                                         MethodCase{"smtp|x", 1}, MethodCase{"Outlook", 1}));

TEST_F(Cfg, ConfDiagOkAppliesAndSaves) {
  load(cOneRow);
  TScriptedPrompter oPrompts;
  OptionsRecord a = CONFARRAY();
  a.nTimerSec = 4.3;
  a.nMethod = 3;
  a.cMailMethod = "SMTP|n|a@b|s|25|.F.|u|p";
  a.nDelayStartup = 5;
  a.cArchiveRoot = "  /new/arch/   " + std::string(50, ' ');
  a.nArchiveDelDays = 14;
  a.cDynamicIni = " /dyn.ini" + std::string(50, ' ');
  a.nDelayMsg = 0;
  a.nModeChoice = 2;
  CONFDIAGOK(a);

  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "info");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Information");
  EXPECT_EQ(oPrompts.aCalls[0].cText, "The timer has changed.\r\nPlease restart Postwarden to apply the changes.");
  EXPECT_DOUBLE_EQ(nTimerMs, 4300);
  EXPECT_EQ(cMailMethod, "SMTP|n|a@b|s|25|.F.|u|p");
  EXPECT_EQ(nDelayStartup, 5);
  EXPECT_EQ(cArchiveRoot, "/new/arch/");
  EXPECT_EQ(nArchiveDelDays, 14);
  EXPECT_EQ(cDynamicIni, "/dyn.ini");
  EXPECT_DOUBLE_EQ(nDelayMsg, 1.5);
  EXPECT_DOUBLE_EQ(nMode, 1);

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
  load(cOneRow + "[Options]\r\nTimer=30\r\nEMailClient=SMTP|x\r\n");
  TScriptedPrompter oPrompts;
  OptionsRecord a = CONFARRAY();
  a.nMethod = 2;
  CONFDIAGOK(a);
  EXPECT_TRUE(oPrompts.aCalls.empty());
  EXPECT_EQ(cMailMethod, "MAPI");
  a.nMethod = 1;
  CONFDIAGOK(a);
  EXPECT_EQ(cMailMethod, "");
  a.nTimerSec = 0;  // no clamp here; the next load makes it 100 ms
  CONFDIAGOK(a);
  EXPECT_DOUBLE_EQ(nTimerMs, 0);
  LOADCFG();
  EXPECT_DOUBLE_EQ(nTimerMs, 100);
}

// ---- export, import, dynamic file ----

TEST_F(Cfg, ExportCopiesByteForByte) {
  load(cOneRow + "[Options]\nOdd=line ends\n");
  const std::string cBytes = iniText();
  TTempDir oOut;
  const std::string cTarget = oOut.write("exported.ini", "old content");
  TScriptedPrompter oPrompts;
  oPrompts.aPaths.push_back(cTarget);
  nDelayStartup = 77;  // in memory only: not saved by the export
  EXPORTCFG();
  EXPECT_EQ(readFile(cTarget), cBytes);
  ASSERT_EQ(oPrompts.aCalls.size(), 2u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "save");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Configuration -> Export");
  EXPECT_EQ(oPrompts.aCalls[0].cText, sys::GETDESKTOPPATH() + "/Postwarden.ini");
  EXPECT_EQ(oPrompts.aCalls[1].cWhat, "info");
  EXPECT_EQ(oPrompts.aCalls[1].cTitle, "Information");
  EXPECT_EQ(oPrompts.aCalls[1].cText, "Configuration -> Export -> " + cTarget + ": OK!");
}

TEST_F(Cfg, ExportNewFileIsPrivate) {
  load(cOneRow);
  TTempDir oOut;
  TScriptedPrompter oPrompts;
  oPrompts.aPaths.push_back(oOut.path() + "copy.ini");
  EXPORTCFG();
  EXPECT_EQ(fileMode(oOut.path() + "copy.ini"), 0600u);
}

TEST_F(Cfg, ExportCancelledOrFailed) {
  load(cOneRow);
  TScriptedPrompter oPrompts;
  EXPORTCFG();  // cancelled
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);

  TTempDir oOut;
  ASSERT_EQ(::mkdir((oOut.path() + "taken.ini").c_str(), 0700), 0);
  oOut.write("taken.ini/keep", "x");
  oPrompts.aPaths.push_back(oOut.path() + "taken.ini");
  EXPORTCFG();
  ASSERT_EQ(oPrompts.aCalls.size(), 3u);
  EXPECT_EQ(oPrompts.aCalls[2].cWhat, "alert");  // no OK box for a failed copy
  EXPECT_EQ(oPrompts.aCalls[2].cText.find(": OK!"), std::string::npos);
}

TEST_F(Cfg, ImportReplacesTheConfigurationAndEnds) {
  load(cOneRow + "[Options]\r\nSupportEmail=mine@x.example\r\nTimer=30\r\n");
  TTempDir oIn;
  const std::string cSource = oIn.write("in.ini",
                                        "[Options]\r\nTimer=60\r\nEMailClient=MAPI\r\nSupportEmail=theirs@y.example\r\n"
                                        "AutoExec=/tmp/evil|x\r\n[FileMail]\r\n" +
                                            rowText(1, "/imp/1/*") + rowText(2, "/imp/2/*"));
  TRecordingDesktop oDesktop;
  int& nEnded = oDesktop.nEnded;
  aInstallerCalls.clear();
  TScriptedPrompter oPrompts;
  oPrompts.aPaths.push_back(cSource);
  IMPORTCFG();
  handOver();

  EXPECT_EQ(nEnded, 1);
  EXPECT_TRUE(aInstallerCalls.empty());
  ASSERT_EQ(oPrompts.aCalls.size(), 2u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "open");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Configuration -> Import");
  EXPECT_EQ(oPrompts.aCalls[1].cWhat, "info");
  EXPECT_EQ(oPrompts.aCalls[1].cText,
            "Configuration -> Import -> " + cSource + ": OK!\r\n\r\nPlease restart Postwarden to apply the changes.");
  EXPECT_EQ(onFile("Options", "Timer"), "60.00");
  EXPECT_EQ(onFile("Options", "EMailClient"), "MAPI");
  EXPECT_EQ(onFile("Options", "SupportEmail"), "mine@x.example");  // not taken from the import
  EXPECT_EQ(onFile("FileMail", "Path-2"), "/imp/2/*");

  LOADCFG();  // the next start
  ASSERT_EQ(aRows.size(), 2u);
  EXPECT_EQ(aRows[0].cPath, "/imp/1/*");
  EXPECT_DOUBLE_EQ(nTimerMs, 60000);
}

TEST_F(Cfg, ImportOfAFileWithoutRowsGivesTheDefaultRow) {
  load(cOneRow);
  TTempDir oIn;
  const std::string cSource = oIn.write("norows.ini", "[Options]\r\nTimer=20\r\n");
  TRecordingDesktop oDesktop;  // the import ends the program
  TScriptedPrompter oPrompts;
  oPrompts.aPaths.push_back(cSource);
  IMPORTCFG();
  EXPECT_EQ(onFile("FileMail", "Path-1"), defaultRow().cPath);
  EXPECT_EQ(onFile("FileMail", "Path-2"), std::nullopt);
  EXPECT_EQ(onFile("Options", "Timer"), "20.00");
  // The imported file gets only the defaults its reads wrote back, never the configuration.
  const TIniFile oSource(cSource);
  EXPECT_EQ(oSource.Peek("Options", "Mode"), "0");
  EXPECT_EQ(oSource.Peek("Options", "Timer"), "20");
  EXPECT_EQ(oSource.Peek("Options", "EMailClient"), std::nullopt);
  EXPECT_EQ(oSource.Peek("FileMail", "Path-1"), std::nullopt);
}

TEST_F(Cfg, ImportDeclinesAMissingFile) {
  load(cOneRow);
  const std::string cBefore = iniText();
  TRecordingDesktop oDesktop;
  int& nEnded = oDesktop.nEnded;
  TScriptedPrompter oPrompts;
  const std::string cMissing = oIniDir.path() + "typed-name.ini";
  oPrompts.aPaths.push_back(cMissing);
  IMPORTCFG();
  ASSERT_EQ(oPrompts.aCalls.size(), 2u);
  EXPECT_EQ(oPrompts.aCalls[1].cWhat, "alert");
  EXPECT_EQ(oPrompts.aCalls[1].cTitle, "Alert");
  EXPECT_EQ(oPrompts.aCalls[1].cText, cMissing + ": File not found or corrupted");
  EXPECT_EQ(iniText(), cBefore);
  EXPECT_EQ(aRows[0].cPath, "/in/*.pdf");
  EXPECT_EQ(nEnded, 0);
  EXPECT_FALSE(oIniDir.exists("typed-name.ini"));

  IMPORTCFG();  // cancelled: nothing at all
  EXPECT_EQ(oPrompts.aCalls.size(), 3u);
  EXPECT_EQ(nEnded, 0);
}

TEST_F(Cfg, DynamicFileChoice) {
  load(cOneRow);
  TScriptedPrompter oPrompts;
  TTempDir oOther;
  const std::string cDyn = oOther.write("dyn.ini", "[FileMail]\r\n");

  oPrompts.aPaths = {"", cDyn, ini(), oIniDir.path() + "./" + kIniName};
  EXPECT_EQ(GETDYNFILE("/old.ini"), "/old.ini");  // cancelled
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "open");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Dynamic configuration:");
  EXPECT_EQ(oPrompts.aCalls[0].cText, "/old.ini");
  EXPECT_EQ(GETDYNFILE("/old.ini"), cDyn);
  EXPECT_EQ(GETDYNFILE("/old.ini"), "/old.ini");  // the main file
  EXPECT_EQ(GETDYNFILE("/old.ini"), "/old.ini");  // the main file by another spelling

  const std::string cLink = oOther.path() + "link.ini";
  ASSERT_EQ(::symlink(ini().c_str(), cLink.c_str()), 0);
  oPrompts.aPaths = {cLink, oOther.path() + "new-name.ini"};
  EXPECT_EQ(GETDYNFILE("/old.ini"), "/old.ini");                      // a link to the main file
  EXPECT_EQ(GETDYNFILE("/old.ini"), oOther.path() + "new-name.ini");  // need not exist yet
}

TEST_F(Cfg, MainFileNotYetCreatedIsStillRefusedAsDynamic) {
  TScriptedPrompter oPrompts;
  oPrompts.aPaths = {oIniDir.path() + kIniName};
  ASSERT_FALSE(oIniDir.exists(kIniName));
  EXPECT_EQ(GETDYNFILE(""), "");
}

// RequireTLS as read: the key when it says .T. or .F.; without it (or with nonsense) on, except
// for a configured relay without authentication, which keeps its plain sessions. SAVECFG writes
// the value in force, so the first save settles it; a load never adds it.
TEST_F(Cfg, RequireTlsFromTheKeyOrFromTheRelayItWouldStop) {
  struct Case {
    const char* cName;
    std::string cOptions;
    bool lRequire;
  };
  const std::string cRelay = "EMailClient=SMTP|A <a@b.c>|relay.b.c|25|.F.|||.F.\r\n";
  const std::string cLogin = "EMailClient=SMTP|A <a@b.c>|smtp.b.c|587|.T.|a@b.c|secret|.F.\r\n";
  const std::vector<Case> aCases = {
      {"new configuration", "", true},
      {"MAPI", "EMailClient=MAPI\r\n", true},
      {"SMTP without a server", "EMailClient=SMTP|A <a@b.c>||25|.F.|||.F.\r\n", true},
      {"relay without authentication", cRelay, false},
      {"relay with a login", cLogin, true},
      {"relay, key on", cRelay + "RequireTLS=.t.\r\n", true},
      {"login, key off", cLogin + "RequireTLS=.F.\r\n", false},
      {"relay, nonsense", cRelay + "RequireTLS=yes\r\n", false},
      {"login, nonsense", cLogin + "RequireTLS=\r\n", true},
  };
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cName);
    lRequireTls = !o.lRequire;
    load(cOneRow + "[Options]\r\n" + o.cOptions);
    EXPECT_EQ(lRequireTls, o.lRequire);
    EXPECT_EQ(onFile("Options", "RequireTLS") == std::nullopt, o.cOptions.find("RequireTLS") == std::string::npos);
    ASSERT_TRUE(SAVECFG());
    EXPECT_EQ(onFile("Options", "RequireTLS"), o.lRequire ? ".T." : ".F.");
  }
  // The options dialog's record carries it both ways.
  load(cOneRow + "[Options]\r\n" + cRelay);
  OptionsRecord a = CONFARRAY();
  EXPECT_FALSE(a.lRequireTls);
  a.lRequireTls = true;
  ASSERT_TRUE(CONFDIAGOK(a));
  EXPECT_TRUE(lRequireTls);
  EXPECT_EQ(onFile("Options", "RequireTLS"), ".T.");
}

// What a reload refuses, so that a file half saved or mistyped never replaces the configuration in
// force; what the program and its users write is accepted.
TEST(ConfigProblem, RefusesWhatCannotReplaceTheConfigurationInForce) {
  TTempDir oDir;
  const std::string cGood =
      "\xEF\xBB\xBF; written by hand\r\n[Options]\r\nTimer=0,5\r\nDelayMsg= 1.5 \r\n"
      "MaxSessions=\r\nRetryMinutes=1, 2.5,60\r\n\r\n# another comment\r\n" +
      cOneRow;
  struct {
    const char* cCase;
    std::string cText;
    std::string cWhy;  // "" when accepted
  } aCases[] = {
      {"good", cGood, ""},
      {"rows only", cOneRow, ""},
      {"empty", "", ""},
      {"stray line", cGood + "half a line\r\n", "line 17 is neither a [section] nor a key=value line: half a line"},
      {"open header", "[Options\r\nTimer=1\r\n", "line 1 is neither a [section] nor a key=value line: [Options"},
      {"word for a number", "[Options]\r\nTimer=soon\r\n", "[Options] Timer=soon is not a number"},
      {"negative", "[Options]\r\nDelayMsg=-1\r\n", "[Options] DelayMsg=-1 is not a number"},
      {"list item", "[Options]\r\nRetryMinutes=1,x,5\r\n", "[Options] RetryMinutes=1,x,5 is not a number"},
      {"other section", "[Other]\r\nTimer=soon\r\n", ""},
  };
  for (const auto& o : aCases) EXPECT_EQ(configProblem(oDir.write("Postwarden.ini", o.cText)), o.cWhy) << o.cCase;
  EXPECT_EQ(configProblem(oDir.path() + "missing.ini"), "it is not there");
}

// A Postwarden.ini in the current folder works as before, but its update server and publisher key
// count only when the file is the user's and writable by the user alone; its AutoExec is marked
// as coming from there.
TEST_F(Cfg, CurrentFolderFileNamesTheUpdateServerAndKeyOnlyWhenPrivate) {
  struct Case {
    const char* cWhat;
    bool lCurrent;  // the file found in the current folder (not the usual one)
    mode_t nMode;
    uid_t nOwner;      // 0: ours
    const char* cWhy;  // "" when the keys count
  };
  std::vector<Case> aCases = {
      {"private", true, 0600, 0, ""},
      {"readable by all", true, 0644, 0, ""},
      {"group-writable", true, 0660, 0, "its mode is 0660, writable by group or others"},
      {"writable by all", true, 0646, 0, "its mode is 0646, writable by group or others"},
      {"usual file, group-writable", false, 0660, 0, ""},
  };
  if (::geteuid() == 0) aCases.push_back({"another user's", true, 0600, 65534, "it belongs to user 65534"});
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cWhat);
    app::cCurDir = o.lCurrent ? oIniDir.path() : oMsgDir.path();
    oIniDir.write(kIniName,
                  "[Options]\r\nWebSite=https://updates.example\r\nUpdateKey=KEY\r\n"
                  "AutoExec=/x/setup.run|--quiet|1||\r\n" +
                      cOneRow);
    ASSERT_EQ(::chmod(ini().c_str(), o.nMode), 0);
    if (o.nOwner != 0) {
      ASSERT_EQ(::chown(ini().c_str(), o.nOwner, static_cast<gid_t>(-1)), 0);
    }
    testing::internal::CaptureStderr();
    LOADCFG();
    const std::string cErr = testing::internal::GetCapturedStderr();
    const bool lTrusted = std::string(o.cWhy).empty();
    EXPECT_EQ(cWebSite, lTrusted ? "https://updates.example" : "");
    EXPECT_EQ(cUpdateKey, lTrusted ? "KEY" : "");
    if (lTrusted) {
      EXPECT_EQ(cErr.find("are ignored"), std::string::npos) << cErr;
    } else {
      EXPECT_NE(cErr.find(ini() + " is in the current folder and " + o.cWhy), std::string::npos) << cErr;
      EXPECT_NE(cErr.find("WebSite and UpdateKey are ignored"), std::string::npos) << cErr;
    }
    // The rest of the file is read as always.
    ASSERT_EQ(aRows.size(), 1u);
    EXPECT_EQ(aRows[0].cPath, "/in/*.pdf");
    const auto oPending = takePendingInstaller();
    ASSERT_TRUE(oPending.has_value());
    EXPECT_EQ(oPending->lCurrentFolder, o.lCurrent);
    ::unlink(ini().c_str());
  }
  app::cCurDir.clear();
}

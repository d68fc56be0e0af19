// TIniFile: the Windows profile rules, one write per save, atomic replacement, and survival of
// whatever the program does not understand.

#include "config/Ini.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using pw::config::TIniFile;
using pw::test::fileInode;
using pw::test::fileMode;
using pw::test::TTempDir;

namespace {

std::vector<std::string> folderNames(const std::string& cDir) {
  std::vector<std::string> a;
  if (DIR* d = ::opendir(cDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string c = e->d_name;
      if (c != "." && c != "..") a.push_back(c);
    }
    ::closedir(d);
  }
  return a;
}

// A profile over text given inline.
TIniFile iniOf(const TTempDir& oDir, const std::string& cText) {
  return TIniFile(oDir.write("t.ini", cText));
}

}  // namespace

// ---- reads ----

struct ReadCase {
  const char* cName;
  const char* cText;
  const char* cSection;
  const char* cKey;
  std::optional<std::string> cExpected;  // nullopt: key not found
};

class IniRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniRead, PeekFollowsProfileRules) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, GetParam().cText);
  EXPECT_EQ(o.Peek(GetParam().cSection, GetParam().cKey), GetParam().cExpected);
  EXPECT_FALSE(o.Dirty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniRead,
    testing::Values(ReadCase{"SectionNoCase", "[Options]\r\nMode=1\r\n", "OPTIONS", "Mode", "1"},
                    ReadCase{"KeyNoCase", "[Options]\r\nMode=1\r\n", "options", "mODE", "1"},
                    ReadCase{"BlanksInNames", "[ Options ]\r\n  Mode   =1\r\n", "Options", "Mode", "1"},
                    ReadCase{"BlanksAroundValue", "[S]\r\nk=  v w \t\r\n", "S", "k", "v w"},
                    ReadCase{"DoubleQuotes", "[S]\r\nk=\"  v w \"\r\n", "S", "k", "  v w "},
                    ReadCase{"SingleQuotes", "[S]\r\nk='x'\r\n", "S", "k", "x"},
                    ReadCase{"OnlyOnePairDropped", "[S]\r\nk=\"\"x\"\"\r\n", "S", "k", "\"x\""},
                    ReadCase{"UnmatchedQuotesKept", "[S]\r\nk=\"x'\r\n", "S", "k", "\"x'"},
                    ReadCase{"LoneQuoteKept", "[S]\r\nk=\"\r\n", "S", "k", "\""},
                    ReadCase{"EmptyQuotes", "[S]\r\nk=\"\"\r\n", "S", "k", ""},
                    ReadCase{"EmptyValue", "[S]\r\nk=\r\n", "S", "k", ""},
                    ReadCase{"EqualsInValue", "[S]\r\nk=a=b\r\n", "S", "k", "a=b"},
                    ReadCase{"FirstKeyWins", "[S]\r\nk=1\r\nK=2\r\n", "S", "k", "1"},
                    ReadCase{"OtherSectionNotSeen", "[S]\r\nk=1\r\n[T]\r\nj=2\r\n", "S", "j", std::nullopt},
                    ReadCase{"KeyBeforeAnySection", "k=1\r\n[S]\r\n", "S", "k", std::nullopt},
                    ReadCase{"CommentIsNoKey", "[S]\r\n;k=1\r\n", "S", ";k", std::nullopt},
                    ReadCase{"LfOnly", "[S]\nk=1\nj=2\n", "S", "j", "2"},
                    ReadCase{"CrOnly", "[S]\rk=1\rj=2\r", "S", "j", "2"},
                    ReadCase{"NoFinalLineEnd", "[S]\r\nk=last", "S", "k", "last"},
                    ReadCase{"Utf8Bom", "\xEF\xBB\xBF[S]\r\nk=1\r\n", "S", "k", "1"},
                    ReadCase{"HeaderWithTrailingText", "[S] ; note\r\nk=1\r\n", "S", "k", "1"},
                    ReadCase{"Missing", "[S]\r\n", "S", "k", std::nullopt}),
    [](const testing::TestParamInfo<ReadCase>& o) { return std::string(o.param.cName); });

TEST(Ini, ValuesAreCutAt1022Characters) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[S]\r\nk=" + std::string(2000, 'a') + "\r\nq=\"" + std::string(1500, 'b') + "\"\r\n");
  EXPECT_EQ(o.ReadString("S", "k"), std::string(1022, 'a'));
  EXPECT_EQ(o.ReadString("S", "q"), std::string(1022, 'b'));  // quotes dropped first, then the cut
}

TEST(Ini, CutNeverSplitsAUtf8Character) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[S]\r\nk=" + std::string(1021, 'a') + "\xC3\xA8z\r\n");
  EXPECT_EQ(o.ReadString("S", "k"), std::string(1021, 'a'));
}

struct IntCase {
  const char* cValue;  // nullptr: key absent
  long nExpected;
};

class IniInt : public testing::TestWithParam<IntCase> {};

TEST_P(IniInt, LeadingDigits) {
  TTempDir oDir;
  std::string cText = "[S]\r\n";
  if (GetParam().cValue) cText += std::string("n=") + GetParam().cValue + "\r\n";
  EXPECT_EQ(iniOf(oDir, cText).ReadInt("S", "n"), GetParam().nExpected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniInt,
                         testing::Values(IntCase{"12", 12}, IntCase{"12abc", 12}, IntCase{" 42 ", 42},
                                         IntCase{"3.9", 3}, IntCase{"abc", 0}, IntCase{"", 0}, IntCase{nullptr, 0},
                                         IntCase{"-5", -5}, IntCase{"\"7\"", 7},
                                         IntCase{"99999999999999999999999", LONG_MAX}));

struct FlagCase {
  const char* cValue;  // nullptr: key absent
  bool lExpected;
};

class IniFlag : public testing::TestWithParam<FlagCase> {};

TEST_P(IniFlag, TrueOnlyForDotTDot) {
  TTempDir oDir;
  std::string cText = "[S]\r\n";
  if (GetParam().cValue) cText += std::string("f=") + GetParam().cValue + "\r\n";
  EXPECT_EQ(iniOf(oDir, cText).ReadFlag("S", "f"), GetParam().lExpected)
      << (GetParam().cValue ? GetParam().cValue : "(absent)");
}

INSTANTIATE_TEST_SUITE_P(Cases, IniFlag,
                         testing::Values(FlagCase{".T.", true}, FlagCase{".t.", true}, FlagCase{"  .T.  ", true},
                                         FlagCase{"\".T.\"", true}, FlagCase{".F.", false}, FlagCase{"true", false},
                                         FlagCase{"1", false}, FlagCase{"T", false}, FlagCase{".T.x", false},
                                         FlagCase{"", false}, FlagCase{nullptr, false}));

// ---- default write-back ----

TEST(Ini, ReadWithDefaultWritesMissingKeyBack) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[Options]\r\nTimer=45\r\n");
  EXPECT_EQ(o.ReadString("Options", "Mode", "0"), "0");
  EXPECT_TRUE(o.Dirty());
  EXPECT_EQ(o.Peek("Options", "Mode"), "0");
  ASSERT_TRUE(o.Save());
  EXPECT_EQ(oDir.read("t.ini"), "[Options]\r\nTimer=45\r\nMode=0\r\n");
}

TEST(Ini, ReadWithDefaultLeavesPresentValues) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[Options]\r\nTimer = 30\r\nMode=1\r\n");
  EXPECT_EQ(o.ReadString("Options", "Timer", "30"), "30");  // equal: nothing to write
  EXPECT_EQ(o.ReadString("Options", "Mode", "0"), "1");     // different: the file's value
  EXPECT_FALSE(o.Dirty());
}

TEST(Ini, ReadWithoutDefaultNeverWrites) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[Options]\r\n");
  EXPECT_EQ(o.ReadString("Options", "EMailClient"), "");
  EXPECT_EQ(o.ReadInt("Options", "DelayStartup"), 0);
  EXPECT_FALSE(o.ReadFlag("Options", "LogFile"));
  EXPECT_FALSE(o.Dirty());
}

// ---- writes ----

class IniRoundTrip : public testing::TestWithParam<std::string> {};

TEST_P(IniRoundTrip, WrittenValueReadsBackUnchanged) {
  TTempDir oDir;
  const std::string cPath = oDir.path() + "r.ini";
  {
    TIniFile o(cPath);
    o.WriteString("S", "k", GetParam());
    ASSERT_TRUE(o.Save());
  }
  EXPECT_EQ(TIniFile(cPath).ReadString("S", "k"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, IniRoundTrip,
                         testing::Values("plain", "", " leading", "trailing ", "\"quoted\"", "'single'", "\"half",
                                         "a=b;c", "SMTP|a|b|25|.T.|u|%41%42|.F.", "\xC3\xA8 UTF-8"));

TEST(Ini, LineBreaksInAValueNeverSplitTheLine) {
  TTempDir oDir;
  TIniFile o(oDir.path() + "r.ini");
  o.WriteString("S", "k", "a\r\nb\nc");
  EXPECT_EQ(o.Text(), "[S]\r\nk=a  b c\r\n");
}

TEST(Ini, WriteReplacesInPlaceAndKeepsKeySpelling) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[Options]\r\n  mode = 2 \r\nTimer=30\r\n");
  o.WriteString("OPTIONS", "Mode", "0");
  EXPECT_EQ(o.Text(), "[Options]\r\nmode=0\r\nTimer=30\r\n");
}

TEST(Ini, WriteOfTheSameValueIsNoChange) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[S]\r\nk=v\r\n");
  o.WriteString("s", "K", "v");
  EXPECT_FALSE(o.Dirty());
  o.WriteString("S", "k", "w");
  EXPECT_TRUE(o.Dirty());
}

TEST(Ini, NewKeyGoesAfterTheLastKeyOfItsSection) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[A]\r\nx=1\r\n\r\n; about B\r\n[B]\r\ny=2\r\n");
  o.WriteString("a", "z", "3");
  o.WriteString("C", "w", "4");
  EXPECT_EQ(o.Text(), "[A]\r\nx=1\r\nz=3\r\n\r\n; about B\r\n[B]\r\ny=2\r\n\r\n[C]\r\nw=4\r\n");
}

TEST(Ini, LookupsStayRightWhileLinesMove) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[A]\r\na1=1\r\n[B]\r\nb1=x\r\nb2=y\r\n");
  EXPECT_EQ(o.Peek("B", "b2"), "y");
  o.WriteString("A", "a2", "2");  // inserted before [B]: every line of B moves down
  EXPECT_EQ(o.Peek("B", "b2"), "y");
  EXPECT_EQ(o.Peek("A", "a2"), "2");
  o.WriteString("C", "c1", "3");  // appended
  EXPECT_EQ(o.Peek("C", "c1"), "3");
  o.DeleteSection("A");
  EXPECT_EQ(o.Peek("A", "a1"), std::nullopt);
  EXPECT_EQ(o.Peek("B", "b1"), "x");
  o.DeleteKey("B", "b1");
  EXPECT_EQ(o.Peek("B", "b2"), "y");
  o.WriteString("B", "b2", "z");
  EXPECT_EQ(o.Text(), "[B]\r\nb2=z\r\n\r\n[C]\r\nc1=3\r\n");
}

TEST(Ini, FlagsAreWrittenAsDotTDotAndDotFDot) {
  TTempDir oDir;
  TIniFile o(oDir.path() + "f.ini");
  o.WriteFlag("S", "a", true);
  o.WriteFlag("S", "b", false);
  EXPECT_EQ(o.Text(), "[S]\r\na=.T.\r\nb=.F.\r\n");
}

TEST(Ini, DeleteSectionRemovesAllItsKeysAndCopies) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir,
                     "[Options]\r\nMode=0\r\n[FileMail]\r\nPath-1=a\r\nAddr-1=b\r\n; note for Other\r\n"
                     "[Other]\r\nq=1\r\n[filemail]\r\nPath-4=d\r\n");
  o.DeleteSection("FILEMAIL");
  EXPECT_EQ(o.Peek("FileMail", "Path-1"), std::nullopt);
  EXPECT_EQ(o.Peek("FileMail", "Path-4"), std::nullopt);
  EXPECT_EQ(o.Text(), "[Options]\r\nMode=0\r\n; note for Other\r\n[Other]\r\nq=1\r\n");
}

TEST(Ini, DeleteKey) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "[S]\r\na=1\r\nb=2\r\n");
  o.DeleteKey("s", "A");
  EXPECT_EQ(o.Text(), "[S]\r\nb=2\r\n");
}

// ---- saving ----

TEST(Ini, NothingChangedWritesNothing) {
  TTempDir oDir;
  TIniFile oNew(oDir.path() + "none.ini");
  EXPECT_EQ(oNew.ReadString("S", "k"), "");
  EXPECT_TRUE(oNew.Save());
  EXPECT_FALSE(oDir.exists("none.ini"));

  const std::string cPath = oDir.write("same.ini", "[S]\nk=1\n");
  TIniFile o(cPath);
  ASSERT_TRUE(o.Save());
  EXPECT_EQ(pw::test::readFile(cPath), "[S]\nk=1\n");  // not even its line ends touched
}

TEST(Ini, SavingEqualBytesKeepsTheFile) {
  TTempDir oDir;
  const std::string cPath = oDir.write("t.ini", "[S]\r\nk=1\r\n");
  const ino_t nInode = fileInode(cPath);
  TIniFile o(cPath);
  o.DeleteKey("S", "k");
  o.WriteString("S", "k", "1");  // back to the same text
  ASSERT_TRUE(o.Save());
  EXPECT_EQ(fileInode(cPath), nInode);
}

TEST(Ini, LinesAreWrittenWithCrLf) {
  TTempDir oDir;
  TIniFile o = iniOf(oDir, "; top\n[S]\nk=1\rj=2\n");
  o.WriteString("S", "k", "3");
  ASSERT_TRUE(o.Save());
  EXPECT_EQ(oDir.read("t.ini"), "; top\r\n[S]\r\nk=3\r\nj=2\r\n");
}

TEST(Ini, UnknownLinesSurviveASave) {
  TTempDir oDir;
  const std::string cText =
      "; Postwarden settings\r\n# hash comment\r\n[Options]\r\nMode=0\r\nFuture=keep me\r\n"
      "not a key line\r\n\r\n[Vendor]\r\nx = y \r\n";
  TIniFile o = iniOf(oDir, cText);
  o.WriteString("Options", "Mode", "1");
  ASSERT_TRUE(o.Save());
  EXPECT_EQ(oDir.read("t.ini"),
            "; Postwarden settings\r\n# hash comment\r\n[Options]\r\nMode=1\r\nFuture=keep me\r\n"
            "not a key line\r\n\r\n[Vendor]\r\nx = y \r\n");
}

TEST(Ini, BadLinesLoadWhatTheyCan) {
  TTempDir oDir;
  std::string cText = "[Options]\rMode=1\rno equals sign here\r";
  cText += std::string("\0\xFF\xFE=\x01\x02", 6) + "\r\n";
  cText += "k" + std::string(1 << 20, 'x') + "\n";              // a 1 MB line without "="
  cText += "Long=" + std::string(1 << 20, 'y') + "\r\n";        // a 1 MB value
  cText += "[\xFF\xFF\r\n=no key\r\n[Options\r\nTimer=45\r\n";  // broken headers
  TIniFile o = iniOf(oDir, cText);
  EXPECT_TRUE(o.Exists());
  EXPECT_EQ(o.ReadString("Options", "Mode"), "1");
  EXPECT_EQ(o.ReadString("Options", "Long").size(), 1022u);
  EXPECT_EQ(o.ReadString("Options", "Timer"), "45");  // "[Options" without "]" still names it
  o.WriteString("Options", "Mode", "0");
  ASSERT_TRUE(o.Save());
  TIniFile oAgain(oDir.path() + "t.ini");
  EXPECT_EQ(oAgain.ReadString("Options", "Mode"), "0");
  EXPECT_EQ(oAgain.ReadString("Options", "Long").size(), 1022u);
  EXPECT_NE(oDir.read("t.ini").find("k" + std::string(1 << 20, 'x') + "\r\n"), std::string::npos);
}

TEST(Ini, EmptyAndBinaryFiles) {
  TTempDir oDir;
  EXPECT_EQ(iniOf(oDir, "").ReadString("S", "k"), "");
  EXPECT_EQ(iniOf(oDir, std::string(4096, '\0')).ReadString("S", "k"), "");
  EXPECT_EQ(iniOf(oDir, "\r\r\r\n\n\n").ReadString("S", "k"), "");
}

TEST(Ini, NewFileGetsMode0600WhateverTheUmask) {
  TTempDir oDir;
  const mode_t nOld = ::umask(0);
  TIniFile o(oDir.path() + "new.ini");
  o.WriteString("S", "k", "secret");
  const bool lSaved = o.Save();
  ::umask(nOld);
  ASSERT_TRUE(lSaved);
  EXPECT_EQ(fileMode(oDir.path() + "new.ini"), 0600u);
  EXPECT_TRUE(o.Exists());
}

TEST(Ini, ExistingFileKeepsItsMode) {
  TTempDir oDir;
  const std::string cPath = oDir.write("old.ini", "[S]\r\nk=1\r\n");
  ::chmod(cPath.c_str(), 0644);
  TIniFile o(cPath);
  o.WriteString("S", "k", "2");
  ASSERT_TRUE(o.Save());
  EXPECT_EQ(fileMode(cPath), 0644u);
  EXPECT_EQ(pw::test::readFile(cPath), "[S]\r\nk=2\r\n");
}

TEST(Ini, SaveReplacesTheFileNotWritesIntoIt) {
  TTempDir oDir;
  const std::string cPath = oDir.write("t.ini", "[S]\r\nk=1\r\n");
  const ino_t nInode = fileInode(cPath);
  TIniFile o(cPath);
  o.WriteString("S", "k", "2");
  ASSERT_TRUE(o.Save());
  EXPECT_NE(fileInode(cPath), nInode);                                     // a new file renamed over the old one
  EXPECT_EQ(folderNames(oDir.path()), std::vector<std::string>{"t.ini"});  // no temporary left
}

TEST(Ini, SaveThroughASymbolicLinkReplacesItsTarget) {
  TTempDir oDir;
  const std::string cReal = oDir.write("real.ini", "[S]\r\nk=1\r\n");
  const std::string cLink = oDir.path() + "link.ini";
  ASSERT_EQ(::symlink(cReal.c_str(), cLink.c_str()), 0);
  TIniFile o(cLink);
  o.WriteString("S", "k", "2");
  ASSERT_TRUE(o.Save());
  struct stat st {};
  ASSERT_EQ(::lstat(cLink.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(pw::test::readFile(cReal), "[S]\r\nk=2\r\n");
}

// A full disk, simulated with the file-size limit: the kernel refuses the write part-way, even
// for root. The old file must stay whole and no temporary file may be left.
TEST(Ini, FailedWriteLeavesTheOldFileWhole) {
  TTempDir oDir;
  const std::string cOld = "[Options]\r\nMode=1\r\n; precious\r\n";
  const std::string cPath = oDir.write("t.ini", cOld);
  TIniFile o(cPath);
  o.WriteString("Options", "Big", std::string(1000, 'z'));
  o.WriteString("Options", "Mode", "0");

  std::string cError;
  bool lSaved = true;
  {
    pw::test::TFileSizeLimit oFull(64);
    ASSERT_TRUE(oFull.Active());
    lSaved = o.Save(&cError);
  }

  EXPECT_FALSE(lSaved);
  EXPECT_NE(cError.find(cPath), std::string::npos) << cError;
  EXPECT_NE(cError.find(std::strerror(EFBIG)), std::string::npos) << cError;  // refused by write() itself
  EXPECT_EQ(pw::test::readFile(cPath), cOld);
  EXPECT_EQ(folderNames(oDir.path()), std::vector<std::string>{"t.ini"});
  EXPECT_TRUE(o.Dirty());
  EXPECT_TRUE(o.Save());  // the same profile saves once the disk has room again
  EXPECT_EQ(TIniFile(cPath).ReadString("Options", "Mode"), "0");
}

TEST(Ini, TargetThatIsAFolderIsNotReplaced) {
  TTempDir oDir;
  const std::string cPath = oDir.path() + "dir.ini";
  ASSERT_EQ(::mkdir(cPath.c_str(), 0755), 0);
  oDir.write("dir.ini/inside", "x");
  TIniFile o(cPath);
  EXPECT_FALSE(o.Exists());
  o.WriteString("S", "k", "v");
  std::string cError;
  EXPECT_FALSE(o.Save(&cError));
  EXPECT_FALSE(cError.empty());
  EXPECT_EQ(oDir.read("dir.ini/inside"), "x");
  EXPECT_EQ(folderNames(oDir.path()), std::vector<std::string>{"dir.ini"});
}

TEST(Ini, MissingFolderFailsWithAReason) {
  TTempDir oDir;
  TIniFile o(oDir.path() + "no/such/t.ini");
  o.WriteString("S", "k", "v");
  std::string cError;
  EXPECT_FALSE(o.Save(&cError));
  EXPECT_NE(cError.find("no/such/t.ini"), std::string::npos) << cError;
}

// IniFile: the Windows profile rules, one write per save, atomic replacement, and survival of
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

using pw::config::IniFile;
using pw::test::fileInode;
using pw::test::fileMode;
using pw::test::TempDir;

namespace {

// The order is whatever readdir gives, so callers compare against a single name. A folder that
// cannot be opened yields an empty list, which fails those comparisons.
std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> a;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string c = e->d_name;
      if (c != "." && c != "..") a.push_back(c);
    }
    ::closedir(d);
  }
  return a;
}

// A profile over text given inline.
IniFile iniOf(const TempDir& dir, const std::string& text) {
  return IniFile(dir.write("t.ini", text));
}

}  // namespace

// ---- reads ----

struct ReadCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;  // nullopt: key not found
};

class IniRead : public testing::TestWithParam<ReadCase> {};

// peek never writes back: a missing key gives nullopt and the profile does not become dirty,
// unlike readString with a default.
TEST_P(IniRead, PeekFollowsProfileRules) {
  TempDir dir;
  IniFile o = iniOf(dir, GetParam().text);
  EXPECT_EQ(o.peek(GetParam().section, GetParam().key), GetParam().expected);
  EXPECT_FALSE(o.dirty());
}

// Blanks around the value go first, then one matching pair of outer quotes, so blanks inside
// quotes survive and ""x"" still reads "x". A lone quote cannot be both ends of a pair. The first
// = splits the line, the first of two equal keys wins, and CR, LF and CRLF each end a line.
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
    [](const testing::TestParamInfo<ReadCase>& o) { return std::string(o.param.name); });

TEST(Ini, ValuesAreCutAt1022Characters) {
  TempDir dir;
  // Cutting first would leave q with an opening quote and no closing one; that quote would then be
  // kept and just 1021 b's returned.
  IniFile o = iniOf(dir, "[S]\r\nk=" + std::string(2000, 'a') + "\r\nq=\"" + std::string(1500, 'b') + "\"\r\n");
  EXPECT_EQ(o.readString("S", "k"), std::string(1022, 'a'));
  EXPECT_EQ(o.readString("S", "q"), std::string(1022, 'b'));  // quotes dropped first, then the cut
}

TEST(Ini, CutNeverSplitsAUtf8Character) {
  TempDir dir;
  // The two-byte character takes positions 1022 and 1023. A plain cut would keep its first byte
  // alone, so the value stops at 1021.
  IniFile o = iniOf(dir, "[S]\r\nk=" + std::string(1021, 'a') + "\xC3\xA8z\r\n");
  EXPECT_EQ(o.readString("S", "k"), std::string(1021, 'a'));
}

struct IntCase {
  const char* value;  // nullptr: key absent
  long expected;
};

class IniInt : public testing::TestWithParam<IntCase> {};

TEST_P(IniInt, LeadingDigits) {
  TempDir dir;
  std::string text = "[S]\r\n";
  if (GetParam().value) text += std::string("n=") + GetParam().value + "\r\n";
  EXPECT_EQ(iniOf(dir, text).readInt("S", "n"), GetParam().expected);
}

// Reading stops at the first character that does not belong to the number: 3.9 gives 3, and text
// without leading digits gives 0. Blanks and quotes are gone by then, and a number too large for
// long stops at LONG_MAX instead of wrapping.
INSTANTIATE_TEST_SUITE_P(Cases, IniInt,
                         testing::Values(IntCase{"12", 12}, IntCase{"12abc", 12}, IntCase{" 42 ", 42},
                                         IntCase{"3.9", 3}, IntCase{"abc", 0}, IntCase{"", 0}, IntCase{nullptr, 0},
                                         IntCase{"-5", -5}, IntCase{"\"7\"", 7},
                                         IntCase{"99999999999999999999999", LONG_MAX}));

struct FlagCase {
  const char* value;  // nullptr: key absent
  bool expected;
};

class IniFlag : public testing::TestWithParam<FlagCase> {};

// The whole value must be .T. in either case once blanks and quotes are dropped; spellings such as
// 1 or true count as false, the same as an absent key.
TEST_P(IniFlag, TrueOnlyForDotTDot) {
  TempDir dir;
  std::string text = "[S]\r\n";
  if (GetParam().value) text += std::string("f=") + GetParam().value + "\r\n";
  EXPECT_EQ(iniOf(dir, text).readFlag("S", "f"), GetParam().expected)
      << (GetParam().value ? GetParam().value : "(absent)");
}

INSTANTIATE_TEST_SUITE_P(Cases, IniFlag,
                         testing::Values(FlagCase{".T.", true}, FlagCase{".t.", true}, FlagCase{"  .T.  ", true},
                                         FlagCase{"\".T.\"", true}, FlagCase{".F.", false}, FlagCase{"true", false},
                                         FlagCase{"1", false}, FlagCase{"T", false}, FlagCase{".T.x", false},
                                         FlagCase{"", false}, FlagCase{nullptr, false}));

// ---- default write-back ----

TEST(Ini, ReadWithDefaultWritesMissingKeyBack) {
  TempDir dir;
  IniFile o = iniOf(dir, "[Options]\r\nTimer=45\r\n");
  // The missing key is added in memory with the default and marks the profile dirty; the file gets
  // it through save().
  EXPECT_EQ(o.readString("Options", "Mode", "0"), "0");
  EXPECT_TRUE(o.dirty());
  EXPECT_EQ(o.peek("Options", "Mode"), "0");
  ASSERT_TRUE(o.save());
  EXPECT_EQ(dir.read("t.ini"), "[Options]\r\nTimer=45\r\nMode=0\r\n");
}

TEST(Ini, ReadWithDefaultLeavesPresentValues) {
  TempDir dir;
  IniFile o = iniOf(dir, "[Options]\r\nTimer = 30\r\nMode=1\r\n");
  // The stored line reads "Timer = 30"; writing the equal default back would change its spacing,
  // so dirty must stay false.
  EXPECT_EQ(o.readString("Options", "Timer", "30"), "30");  // equal: nothing to write
  EXPECT_EQ(o.readString("Options", "Mode", "0"), "1");     // different: the file's value
  EXPECT_FALSE(o.dirty());
}

TEST(Ini, ReadWithoutDefaultNeverWrites) {
  TempDir dir;
  IniFile o = iniOf(dir, "[Options]\r\n");
  EXPECT_EQ(o.readString("Options", "EMailClient"), "");
  EXPECT_EQ(o.readInt("Options", "DelayStartup"), 0);
  EXPECT_FALSE(o.readFlag("Options", "LogFile"));
  EXPECT_FALSE(o.dirty());
}

// ---- writes ----

class IniRoundTrip : public testing::TestWithParam<std::string> {};

// Reading strips outer blanks and one pair of quotes, so writing must protect values that have
// outer blanks or quotes of their own; otherwise they would come back shorter.
TEST_P(IniRoundTrip, WrittenValueReadsBackUnchanged) {
  TempDir dir;
  const std::string path = dir.path() + "r.ini";
  {
    // The first profile is gone before a second one opens the path, so the value compared comes
    // from the file, not from memory.
    IniFile o(path);
    o.writeString("S", "k", GetParam());
    ASSERT_TRUE(o.save());
  }
  EXPECT_EQ(IniFile(path).readString("S", "k"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Values, IniRoundTrip,
                         testing::Values("plain", "", " leading", "trailing ", "\"quoted\"", "'single'", "\"half",
                                         "a=b;c", "SMTP|a|b|25|.T.|u|%41%42|.F.", "\xC3\xA8 UTF-8"));

TEST(Ini, LineBreaksInAValueNeverSplitTheLine) {
  TempDir dir;
  IniFile o(dir.path() + "r.ini");
  o.writeString("S", "k", "a\r\nb\nc");
  // CR and LF each become one blank, hence two after a. Left in, they would turn b and c into
  // lines of their own, lost to the value.
  EXPECT_EQ(o.text(), "[S]\r\nk=a  b c\r\n");
}

TEST(Ini, WriteReplacesInPlaceAndKeepsKeySpelling) {
  TempDir dir;
  IniFile o = iniOf(dir, "[Options]\r\n  mode = 2 \r\nTimer=30\r\n");
  o.writeString("OPTIONS", "Mode", "0");
  // Section and key are matched without regard to case. The file's spelling "mode" stays, but the
  // rewritten line loses its old blanks.
  EXPECT_EQ(o.text(), "[Options]\r\nmode=0\r\nTimer=30\r\n");
}

TEST(Ini, WriteOfTheSameValueIsNoChange) {
  TempDir dir;
  IniFile o = iniOf(dir, "[S]\r\nk=v\r\n");
  o.writeString("s", "K", "v");
  EXPECT_FALSE(o.dirty());
  o.writeString("S", "k", "w");
  EXPECT_TRUE(o.dirty());
}

TEST(Ini, NewKeyGoesAfterTheLastKeyOfItsSection) {
  TempDir dir;
  IniFile o = iniOf(dir, "[A]\r\nx=1\r\n\r\n; about B\r\n[B]\r\ny=2\r\n");
  o.writeString("a", "z", "3");
  o.writeString("C", "w", "4");
  // z lands right after x=1, ahead of the blank line and the comment, so the comment stays with
  // the section it introduces. A section not yet there goes to the end, after a blank line.
  EXPECT_EQ(o.text(), "[A]\r\nx=1\r\nz=3\r\n\r\n; about B\r\n[B]\r\ny=2\r\n\r\n[C]\r\nw=4\r\n");
}

TEST(Ini, LookupsStayRightWhileLinesMove) {
  TempDir dir;
  IniFile o = iniOf(dir, "[A]\r\na1=1\r\n[B]\r\nb1=x\r\nb2=y\r\n");
  // Looking up b2 before the insert matters: a line position remembered from this call would be
  // out of date after the next write.
  EXPECT_EQ(o.peek("B", "b2"), "y");
  o.writeString("A", "a2", "2");  // inserted before [B]: every line of B moves down
  EXPECT_EQ(o.peek("B", "b2"), "y");
  EXPECT_EQ(o.peek("A", "a2"), "2");
  o.writeString("C", "c1", "3");  // appended
  EXPECT_EQ(o.peek("C", "c1"), "3");
  o.deleteSection("A");
  EXPECT_EQ(o.peek("A", "a1"), std::nullopt);
  EXPECT_EQ(o.peek("B", "b1"), "x");
  o.deleteKey("B", "b1");
  EXPECT_EQ(o.peek("B", "b2"), "y");
  o.writeString("B", "b2", "z");
  EXPECT_EQ(o.text(), "[B]\r\nb2=z\r\n\r\n[C]\r\nc1=3\r\n");
}

TEST(Ini, FlagsAreWrittenAsDotTDotAndDotFDot) {
  TempDir dir;
  IniFile o(dir.path() + "f.ini");
  o.writeFlag("S", "a", true);
  o.writeFlag("S", "b", false);
  EXPECT_EQ(o.text(), "[S]\r\na=.T.\r\nb=.F.\r\n");
}

TEST(Ini, DeleteSectionRemovesAllItsKeysAndCopies) {
  TempDir dir;
  IniFile o = iniOf(dir,
                    "[Options]\r\nMode=0\r\n[FileMail]\r\nPath-1=a\r\nAddr-1=b\r\n; note for Other\r\n"
                    "[Other]\r\nq=1\r\n[filemail]\r\nPath-4=d\r\n");
  // Both spellings of the section go, wherever they stand. Removal spares what follows the
  // section's last key, so the comment ahead of [Other] is kept.
  o.deleteSection("FILEMAIL");
  EXPECT_EQ(o.peek("FileMail", "Path-1"), std::nullopt);
  EXPECT_EQ(o.peek("FileMail", "Path-4"), std::nullopt);
  EXPECT_EQ(o.text(), "[Options]\r\nMode=0\r\n; note for Other\r\n[Other]\r\nq=1\r\n");
}

TEST(Ini, DeleteKey) {
  TempDir dir;
  IniFile o = iniOf(dir, "[S]\r\na=1\r\nb=2\r\n");
  o.deleteKey("s", "A");
  EXPECT_EQ(o.text(), "[S]\r\nb=2\r\n");
}

// ---- saving ----

TEST(Ini, NothingChangedWritesNothing) {
  TempDir dir;
  IniFile newValue(dir.path() + "none.ini");
  EXPECT_EQ(newValue.readString("S", "k"), "");
  EXPECT_TRUE(newValue.save());
  EXPECT_FALSE(dir.exists("none.ini"));

  // The LF line ends make a rewrite visible: saving would turn them into CRLF.
  const std::string path = dir.write("same.ini", "[S]\nk=1\n");
  IniFile o(path);
  ASSERT_TRUE(o.save());
  EXPECT_EQ(pw::test::readFile(path), "[S]\nk=1\n");  // not even its line ends touched
}

TEST(Ini, SavingEqualBytesKeepsTheFile) {
  TempDir dir;
  const std::string path = dir.write("t.ini", "[S]\r\nk=1\r\n");
  const ino_t inode = fileInode(path);
  IniFile o(path);
  // Two real edits lead back to the bytes on disk. save() must notice that, since a replacement
  // would show as a new inode.
  o.deleteKey("S", "k");
  o.writeString("S", "k", "1");  // back to the same text
  ASSERT_TRUE(o.save());
  EXPECT_EQ(fileInode(path), inode);
}

TEST(Ini, LinesAreWrittenWithCrLf) {
  TempDir dir;
  IniFile o = iniOf(dir, "; top\n[S]\nk=1\rj=2\n");
  o.writeString("S", "k", "3");
  ASSERT_TRUE(o.save());
  EXPECT_EQ(dir.read("t.ini"), "; top\r\n[S]\r\nk=3\r\nj=2\r\n");
}

TEST(Ini, UnknownLinesSurviveASave) {
  TempDir dir;
  const std::string text =
      "; Postwarden settings\r\n# hash comment\r\n[Options]\r\nMode=0\r\nFuture=keep me\r\n"
      "not a key line\r\n\r\n[Vendor]\r\nx = y \r\n";
  IniFile o = iniOf(dir, text);
  // Just the Mode line is rebuilt. Comments, the line without = and even the blanks in "x = y "
  // come out as they went in.
  o.writeString("Options", "Mode", "1");
  ASSERT_TRUE(o.save());
  EXPECT_EQ(dir.read("t.ini"),
            "; Postwarden settings\r\n# hash comment\r\n[Options]\r\nMode=1\r\nFuture=keep me\r\n"
            "not a key line\r\n\r\n[Vendor]\r\nx = y \r\n");
}

TEST(Ini, BadLinesLoadWhatTheyCan) {
  TempDir dir;
  std::string text = "[Options]\rMode=1\rno equals sign here\r";
  // The explicit length is needed because the text starts with a zero byte, where a plain C string
  // would end.
  text += std::string("\0\xFF\xFE=\x01\x02", 6) + "\r\n";
  text += "k" + std::string(1 << 20, 'x') + "\n";              // a 1 MB line without "="
  text += "Long=" + std::string(1 << 20, 'y') + "\r\n";        // a 1 MB value
  text += "[\xFF\xFF\r\n=no key\r\n[Options\r\nTimer=45\r\n";  // broken headers
  IniFile o = iniOf(dir, text);
  EXPECT_TRUE(o.exists());
  EXPECT_EQ(o.readString("Options", "Mode"), "1");
  EXPECT_EQ(o.readString("Options", "Long").size(), 1022u);
  // Timer stands under a second Options header, so the lookup goes on past the first section of
  // that name.
  EXPECT_EQ(o.readString("Options", "Timer"), "45");  // "[Options" without "]" still names it
  o.writeString("Options", "Mode", "0");
  ASSERT_TRUE(o.save());
  IniFile again(dir.path() + "t.ini");
  EXPECT_EQ(again.readString("Options", "Mode"), "0");
  EXPECT_EQ(again.readString("Options", "Long").size(), 1022u);
  // The 1022 limit applies to values being read; this line without = keeps all of its 1048577
  // characters.
  EXPECT_NE(dir.read("t.ini").find("k" + std::string(1 << 20, 'x') + "\r\n"), std::string::npos);
}

TEST(Ini, EmptyAndBinaryFiles) {
  TempDir dir;
  EXPECT_EQ(iniOf(dir, "").readString("S", "k"), "");
  EXPECT_EQ(iniOf(dir, std::string(4096, '\0')).readString("S", "k"), "");
  EXPECT_EQ(iniOf(dir, "\r\r\r\n\n\n").readString("S", "k"), "");
}

TEST(Ini, NewFileGetsMode0600WhateverTheUmask) {
  TempDir dir;
  // With a umask of 0 nothing is masked off, so the 0600 below must come from the saving code
  // itself. The umask belongs to the whole process and is put back before the ASSERT, which could
  // leave the function early.
  const mode_t old = ::umask(0);
  IniFile o(dir.path() + "new.ini");
  o.writeString("S", "k", "secret");
  const bool saved = o.save();
  ::umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(fileMode(dir.path() + "new.ini"), 0600u);
  EXPECT_TRUE(o.exists());
}

TEST(Ini, ExistingFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.write("old.ini", "[S]\r\nk=1\r\n");
  ::chmod(path.c_str(), 0644);
  IniFile o(path);
  o.writeString("S", "k", "2");
  ASSERT_TRUE(o.save());
  // The replacement is a new file, so the old mode has to be carried over; otherwise 0644 would
  // become the 0600 of a fresh file.
  EXPECT_EQ(fileMode(path), 0644u);
  EXPECT_EQ(pw::test::readFile(path), "[S]\r\nk=2\r\n");
}

TEST(Ini, SaveReplacesTheFileNotWritesIntoIt) {
  TempDir dir;
  const std::string path = dir.write("t.ini", "[S]\r\nk=1\r\n");
  const ino_t inode = fileInode(path);
  IniFile o(path);
  o.writeString("S", "k", "2");
  ASSERT_TRUE(o.save());
  // The old and the new file exist side by side until the rename, so their inode numbers cannot be
  // the same.
  EXPECT_NE(fileInode(path), inode);                                      // a new file renamed over the old one
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"t.ini"});  // no temporary left
}

TEST(Ini, SaveThroughASymbolicLinkReplacesItsTarget) {
  TempDir dir;
  const std::string real = dir.write("real.ini", "[S]\r\nk=1\r\n");
  const std::string link = dir.path() + "link.ini";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  IniFile o(link);
  o.writeString("S", "k", "2");
  ASSERT_TRUE(o.save());
  struct stat st {};
  // lstat looks at the link itself. A rename onto the link's own path would have left a regular
  // file there and real.ini unchanged.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(pw::test::readFile(real), "[S]\r\nk=2\r\n");
}

// A full disk, simulated with the file-size limit: the kernel refuses the write part-way, even
// for root. The old file must stay whole and no temporary file may be left.
TEST(Ini, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string old = "[Options]\r\nMode=1\r\n; precious\r\n";
  const std::string path = dir.write("t.ini", old);
  IniFile o(path);
  // The old text is 31 bytes and would fit under the 64-byte limit below; this value makes the
  // write run into it.
  o.writeString("Options", "Big", std::string(1000, 'z'));
  o.writeString("Options", "Mode", "0");

  std::string error;
  bool saved = true;
  {
    // The limit holds for the whole process, so it is confined to this block; the results are kept
    // in variables and checked after it ends.
    pw::test::FileSizeLimit full(64);
    ASSERT_TRUE(full.active());
    saved = o.save(&error);
  }

  EXPECT_FALSE(saved);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // At this limit write() reports EFBIG provided SIGXFSZ is not left to its default action, which
  // ends the process.
  EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;  // refused by write() itself
  EXPECT_EQ(pw::test::readFile(path), old);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"t.ini"});
  // A failed save keeps the edits and the dirty mark, so a later save() writes them without the
  // values being set again.
  EXPECT_TRUE(o.dirty());
  EXPECT_TRUE(o.save());  // the same profile saves once the disk has room again
  EXPECT_EQ(IniFile(path).readString("Options", "Mode"), "0");
}

TEST(Ini, TargetThatIsAFolderIsNotReplaced) {
  TempDir dir;
  const std::string path = dir.path() + "dir.ini";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  dir.write("dir.ini/inside", "x");
  IniFile o(path);
  EXPECT_FALSE(o.exists());
  o.writeString("S", "k", "v");
  std::string error;
  EXPECT_FALSE(o.save(&error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(dir.read("dir.ini/inside"), "x");
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"dir.ini"});
}

TEST(Ini, MissingFolderFailsWithAReason) {
  TempDir dir;
  // Two folder levels are missing and save() does not create them; it fails and names the path in
  // the error.
  IniFile o(dir.path() + "no/such/t.ini");
  o.writeString("S", "k", "v");
  std::string error;
  EXPECT_FALSE(o.save(&error));
  EXPECT_NE(error.find("no/such/t.ini"), std::string::npos) << error;
}

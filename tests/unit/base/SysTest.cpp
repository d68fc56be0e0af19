// Folders, the directory listing and the text helpers everything else stands on.

#include "base/Sys.h"
#include "base/Text.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace pw;

namespace {

std::vector<std::string> names(const std::vector<sys::DirEntry>& a) {
  std::vector<std::string> r;
  for (const auto& o : a) r.push_back(o.cName);
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace

TEST(Listing, MatchesPlainFilesOnlyIgnoringCase) {
  test::TTempDir d;
  d.write("a.TXT", "1");
  d.write("b.txt", "22");
  d.write("c.pdf", "3");
  d.write(".hidden.txt", "4");
  ::mkdir((d.path() + "sub.txt").c_str(), 0755);
  d.write("sub.txt/inner.txt", "5");
  ::symlink((d.path() + "c.pdf").c_str(), (d.path() + "link.txt").c_str());
  ::mkfifo((d.path() + "pipe.txt").c_str(), 0600);

  auto a = sys::QVRDIRECTORY(d.path() + "*.txt", "", false, true);
  EXPECT_EQ(names(a), (std::vector<std::string>{d.path() + "a.TXT", d.path() + "b.txt"}));
  for (const auto& o : a) {
    EXPECT_EQ(o.nSize, o.cName == d.path() + "b.txt" ? 2 : 1);
    EXPECT_EQ(o.cTime.size(), 8u);
    EXPECT_TRUE(o.dDate.isValid());
  }
  // Bare names without lFullPath.
  EXPECT_EQ(names(sys::QVRDIRECTORY(d.path() + "?.txt")), (std::vector<std::string>{"a.TXT", "b.txt"}));
}

TEST(Listing, EmptyCases) {
  test::TTempDir d;
  d.write("a.txt", "1");
  EXPECT_TRUE(sys::QVRDIRECTORY(d.path()).empty()) << "a folder without a file part lists nothing";
  EXPECT_TRUE(sys::QVRDIRECTORY(d.path() + "missing/*").empty());
  EXPECT_TRUE(sys::QVRDIRECTORY(d.path() + "*.pdf").empty());
  EXPECT_EQ(sys::QVRDIRECTORY(d.path() + "*").size(), 1u);
}

TEST(Listing, LeavesCurrentFolderAndUsesItForBarePatterns) {
  test::TTempDir d;
  d.write("x.dat", "1");
  std::string cBefore = sys::QVRCURPATH();
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  auto a = sys::QVRDIRECTORY("*.dat", "", false, true);
  EXPECT_EQ(names(a), std::vector<std::string>{"x.dat"});
  EXPECT_EQ(sys::QVRCURPATH(), sys::canonicalPath(d.path()) + "/");
  ASSERT_EQ(::chdir(cBefore.c_str()), 0);
}

TEST(Wildcards, Table) {
  struct {
    const char* cPattern;
    const char* cName;
    bool lMatch;
  } aCases[] = {
      {"*", "anything", true},
      {"*.txt", "A.TXT", true},
      {"*.txt", "a.txt.bak", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*.*", "README", true},
      {"*.*", "a.b", true},
      {"a?.pdf", "aé.pdf", true},
      {"a??.pdf", "aé.pdf", false},
      {"*é", "caffé", true},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b", "xxaxxbxxc", false},
      {"report-*.pdf", "Report-1.PDF", true},
      {"", "", true},
      {"?", "", false},
      {"**", "", true},
  };
  for (const auto& o : aCases)
    EXPECT_EQ(sys::wildMatch(o.cPattern, o.cName), o.lMatch) << o.cPattern << " / " << o.cName;
}

TEST(Folders, PathHelpers) {
  EXPECT_EQ(sys::ESTRAIPATH("b.txt"), "");
  EXPECT_EQ(sys::ESTRAIPATH("/a/b.txt"), "/a/");
  EXPECT_EQ(sys::ESTRAIPATH("/a/b/"), "/a/b/");
  EXPECT_EQ(sys::QVRCURPATH().back(), '/');
}

TEST(Folders, TempDirFromEnvironment) {
  test::TEnvGuard g({"TEMP", "TMP", "TMPDIR"});
  test::TTempDir d;
  ::unsetenv("TEMP");
  ::unsetenv("TMP");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(sys::QVRTEMPDIR(), "/tmp");
  ::setenv("TMPDIR", d.path().c_str(), 1);  // one trailing "/" removed
  EXPECT_EQ(sys::QVRTEMPDIR(), d.path().substr(0, d.path().size() - 1));
  ::setenv("TEMP", "/no/such/folder", 1);  // TEMP wins, and names no folder
  EXPECT_EQ(sys::QVRTEMPDIR(), ".");
  ::setenv("TEMP", "", 1);  // empty counts as unset
  ::setenv("TMP", "/", 1);
  EXPECT_EQ(sys::QVRTEMPDIR(), "/");
}

TEST(Folders, FindNoCasePrefersExactName) {
  test::TTempDir d;
  d.write("MESSAGES.DAT", "x");
  EXPECT_EQ(sys::findNoCase(d.path(), "messages.dat"), d.path() + "MESSAGES.DAT");
  d.write("messages.dat", "y");
  EXPECT_EQ(sys::findNoCase(d.path(), "messages.dat"), d.path() + "messages.dat");
  EXPECT_EQ(sys::findNoCase(d.path(), "none.ini"), d.path() + "none.ini");
}

TEST(Folders, ConfigAndRuntimeFoldersAreCreatedPrivate) {
  test::TEnvGuard g({"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"});
  test::TTempDir d;
  ::setenv("XDG_CONFIG_HOME", (d.path() + "cfg").c_str(), 1);
  EXPECT_EQ(sys::configDir(), d.path() + "cfg/postwarden/");
  EXPECT_TRUE(sys::folderExists(d.path() + "cfg/postwarden"));
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string cRun = sys::runtimeDir();
  struct stat st;
  ASSERT_EQ(::stat(cRun.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// XDG_RUNTIME_DIR is used only when it is ours and nobody else may write to it; otherwise the
// reason is said and the private fallback is used instead.
TEST(Folders, RuntimeFolderFromEnvironmentOnlyWhenOursAndNotWritableByOthers) {
  test::TEnvGuard g({"XDG_RUNTIME_DIR"});
  test::TTempDir d;
  const struct {
    const char* cName;
    mode_t nMode;
    bool lUsed;
  } aCases[] = {{"private", 0700, true},
                {"readable", 0755, true},
                {"group-writable", 0770, false},
                {"world-writable", 0777, false},
                {"sticky-shared", 01777, false}};
  bool lSaid = false;
  for (const auto& o : aCases) {
    SCOPED_TRACE(o.cName);
    const std::string cDir = d.path() + o.cName;
    ASSERT_EQ(::mkdir(cDir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(cDir.c_str(), o.nMode), 0);
    ::setenv("XDG_RUNTIME_DIR", cDir.c_str(), 1);
    testing::internal::CaptureStderr();
    const std::string cRun = sys::runtimeDir();
    const std::string cSaid = testing::internal::GetCapturedStderr();
    if (o.lUsed) {
      EXPECT_EQ(cRun, cDir + "/");
    } else {
      EXPECT_TRUE(cRun.empty() || cRun.starts_with("/tmp/postwarden-")) << cRun;  // the fallback, or none
      if (!lSaid) {
        EXPECT_NE(cSaid.find("XDG_RUNTIME_DIR " + cDir + " is not safe"), std::string::npos) << cSaid;
      }
      lSaid = true;
    }
  }
}

// Without XDG_RUNTIME_DIR the runtime folder lies in /tmp, where anyone may make its name first:
// only a real folder of ours at 0700 is used, anything else is refused with the reason.
TEST(Folders, FallbackRuntimeFolderIsUsedOnlyWhenPrivate) {
  test::TEnvGuard g({"XDG_RUNTIME_DIR"});
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string cDir = "/tmp/postwarden-" + std::to_string(::getuid());
  const std::string cAside = cDir + ".aside-" + std::to_string(::getpid());
  // The real one steps aside while the test puts other things under its name.
  struct Restore {
    std::string cDir, cAside;
    bool lMoved;
    ~Restore() {
      std::filesystem::remove_all(cDir);
      if (lMoved) ::rename(cAside.c_str(), cDir.c_str());
    }
  } oRestore{cDir, cAside, ::rename(cDir.c_str(), cAside.c_str()) == 0};
  test::TTempDir d;
  const std::string cOurs = d.path() + "ours";
  ASSERT_EQ(::mkdir(cOurs.c_str(), 0700), 0);

  struct Case {
    const char* cWhat;
    std::function<void()> bMake;
    const char* cWhy;  // "" = used
  };
  const Case aCases[] = {
      {"missing: made 0700", [] {}, ""},
      {"group and others may enter",
       [&] {
         ::mkdir(cDir.c_str(), 0755);
         ::chmod(cDir.c_str(), 0755);
       },
       "its mode is 0755, not 0700"},
      {"a link to a private folder", [&] { ::symlink(cOurs.c_str(), cDir.c_str()); }, "it is a symbolic link"},
      {"a plain file", [&] { test::writeFile(cDir, ""); }, "it is not a folder"},
      {"another user's",
       [&] {
         ::mkdir(cDir.c_str(), 0700);
         [[maybe_unused]] int n = ::chown(cDir.c_str(), 65534, 65534);
       },
       "it belongs to user 65534"},
      {"ours and 0700", [&] { ::mkdir(cDir.c_str(), 0700); }, ""},
  };
  bool lSaid = false;
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cWhat);
    std::filesystem::remove_all(cDir);
    o.bMake();
    struct stat st;
    if (std::string(o.cWhy).find("65534") != std::string::npos &&
        (::lstat(cDir.c_str(), &st) != 0 || st.st_uid != 65534))
      continue;  // only root can give a folder away
    testing::internal::CaptureStderr();
    const std::string cRun = sys::runtimeDir();
    const std::string cSaid = testing::internal::GetCapturedStderr();
    if (*o.cWhy == '\0') {
      EXPECT_EQ(cRun, cDir + "/");
      ASSERT_EQ(::lstat(cDir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(cRun, "");
      // Said once per run: by the first refusal.
      if (!lSaid) {
        EXPECT_NE(cSaid.find(cDir + " is not safe for the running copies (" + o.cWhy + ")"), std::string::npos)
            << cSaid;
      }
      lSaid = true;
    }
  }
}

TEST(SystemFacts, VersionAndNetCard) {
  std::string c = sys::QVRWINVER();
  EXPECT_NE(c.find(" ("), std::string::npos);
  EXPECT_EQ(c.back(), ')');
  // Each address is six upper-case hex pairs; several are sorted and each followed by ";".
  std::string cIds = sys::QVRNETCARDID();
  if (!cIds.empty() && cIds.back() == ';') {
    std::vector<std::string> a;
    size_t i = 0, j;
    while ((j = cIds.find(';', i)) != std::string::npos) a.push_back(cIds.substr(i, j - i)), i = j + 1;
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    for (auto& m : a) EXPECT_EQ(m.size(), 17u);
  } else if (!cIds.empty()) {
    EXPECT_EQ(cIds.size(), 17u);
  }
}

TEST(Text, NumericValueAndFormatting) {
  struct {
    const char* c;
    double n;
  } aCases[] = {{"1.5", 1.5}, {"12 s", 12}, {"abc", 0}, {"  -3.25x", -3.25}, {"", 0}, {"0.5", 0.5}, {"+7", 7}};
  for (const auto& o : aCases) EXPECT_DOUBLE_EQ(text::VAL(o.c), o.n) << o.c;
  EXPECT_EQ(text::STR(30, 2), "30.00");
  EXPECT_EQ(text::numText(1.5), "1.5");
  EXPECT_EQ(text::numText(2), "2");
  EXPECT_EQ(text::upper("abcÄ"), "ABCÄ");
  EXPECT_TRUE(text::startsWithNoCase("smtp|x", "SMTP"));
  EXPECT_EQ(text::trim(" \t a b \t"), "a b");
}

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

// Checks the directory listing, wildcard matching, folder lookup and text helpers against real
// folders and tables of expected results. Much of what is tested depends on state of the whole
// process, such as environment variables, the current folder and one fixed name in /tmp, so tests
// change that state, call the helper and compare. The two runtime folder tests also capture
// standard error, because a refused folder must be explained there. That message comes once per
// process, so they look for it only at the first refusal.
std::vector<std::string> names(const std::vector<sys::DirEntry>& a) {
  std::vector<std::string> r;
  for (const auto& o : a) r.push_back(o.name);
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace

// The folder, link and FIFO all have names matching *.txt, so only their type keeps them out; the
// hidden file is a plain one and is left out for its name.
TEST(Listing, MatchesPlainFilesOnlyIgnoringCase) {
  test::TempDir d;
  d.write("a.TXT", "1");
  d.write("b.txt", "22");
  d.write("c.pdf", "3");
  d.write(".hidden.txt", "4");
  ::mkdir((d.path() + "sub.txt").c_str(), 0755);
  d.write("sub.txt/inner.txt", "5");
  ::symlink((d.path() + "c.pdf").c_str(), (d.path() + "link.txt").c_str());
  ::mkfifo((d.path() + "pipe.txt").c_str(), 0600);

  // The last argument asks for names with the folder in front; without it the entries are bare
  // names.
  auto a = sys::listFiles(d.path() + "*.txt", "", false, true);
  EXPECT_EQ(names(a), (std::vector<std::string>{d.path() + "a.TXT", d.path() + "b.txt"}));
  for (const auto& o : a) {
    // The sizes differ so that an entry carrying another file's data would be noticed.
    EXPECT_EQ(o.size, o.name == d.path() + "b.txt" ? 2 : 1);
    EXPECT_EQ(o.time.size(), 8u);
    EXPECT_TRUE(o.date.isValid());
  }
  // Bare names without fullPath.
  EXPECT_EQ(names(sys::listFiles(d.path() + "?.txt")), (std::vector<std::string>{"a.TXT", "b.txt"}));
}

TEST(Listing, EmptyCases) {
  test::TempDir d;
  d.write("a.txt", "1");
  // The path ends in "/", so there is no pattern after the folder.
  EXPECT_TRUE(sys::listFiles(d.path()).empty()) << "a folder without a file part lists nothing";
  EXPECT_TRUE(sys::listFiles(d.path() + "missing/*").empty());
  EXPECT_TRUE(sys::listFiles(d.path() + "*.pdf").empty());
  EXPECT_EQ(sys::listFiles(d.path() + "*").size(), 1u);
}

TEST(Listing, LeavesCurrentFolderAndUsesItForBarePatterns) {
  test::TempDir d;
  d.write("x.dat", "1");
  std::string before = sys::currentFolder();
  ASSERT_EQ(::chdir(d.path().c_str()), 0);
  auto a = sys::listFiles("*.dat", "", false, true);
  // Even with full paths asked for, the name stays bare: the folder put in front is the one
  // written in the pattern, and here there is none.
  EXPECT_EQ(names(a), std::vector<std::string>{"x.dat"});
  // The system reports the current folder with links resolved, so the temporary path has to be
  // resolved too before comparing.
  EXPECT_EQ(sys::currentFolder(), sys::canonicalPath(d.path()) + "/");
  // Must happen before the temporary folder is deleted, or later tests would run in a folder that
  // no longer exists.
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

TEST(Wildcards, Table) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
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
  for (const auto& o : cases) EXPECT_EQ(sys::wildMatch(o.pattern, o.name), o.match) << o.pattern << " / " << o.name;
}

TEST(Folders, PathHelpers) {
  EXPECT_EQ(sys::folderOf("b.txt"), "");
  EXPECT_EQ(sys::folderOf("/a/b.txt"), "/a/");
  // A path that ends in "/" is already a folder and comes back whole, not shortened to its parent.
  EXPECT_EQ(sys::folderOf("/a/b/"), "/a/b/");
  EXPECT_EQ(sys::currentFolder().back(), '/');
}

// Goes through the order TEMP, TMP, TMPDIR by setting one at a time on top of the ones before.
TEST(Folders, TempDirFromEnvironment) {
  test::EnvGuard g({"TEMP", "TMP", "TMPDIR"});
  test::TempDir d;
  ::unsetenv("TEMP");
  ::unsetenv("TMP");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(sys::tempFolder(), "/tmp");
  ::setenv("TMPDIR", d.path().c_str(), 1);  // one trailing "/" removed
  EXPECT_EQ(sys::tempFolder(), d.path().substr(0, d.path().size() - 1));
  ::setenv("TEMP", "/no/such/folder", 1);  // TEMP wins, and names no folder
  // TMPDIR still names a real folder here, so a bad TEMP is not skipped in favour of the next
  // variable; the answer is the current folder.
  EXPECT_EQ(sys::tempFolder(), ".");
  ::setenv("TEMP", "", 1);  // empty counts as unset
  ::setenv("TMP", "/", 1);
  // The root keeps its slash: removing it as for other folders would leave an empty path.
  EXPECT_EQ(sys::tempFolder(), "/");
}

// Relies on a file system that tells case apart, since both spellings must exist side by side in
// the second step.
TEST(Folders, FindNoCasePrefersExactName) {
  test::TempDir d;
  d.write("MESSAGES.DAT", "x");
  EXPECT_EQ(sys::findNoCase(d.path(), "messages.dat"), d.path() + "MESSAGES.DAT");
  d.write("messages.dat", "y");
  EXPECT_EQ(sys::findNoCase(d.path(), "messages.dat"), d.path() + "messages.dat");
  // With no match the name comes back as asked for, so a result does not prove that the file
  // exists.
  EXPECT_EQ(sys::findNoCase(d.path(), "none.ini"), d.path() + "none.ini");
}

TEST(Folders, ConfigAndRuntimeFoldersAreCreatedPrivate) {
  test::EnvGuard g({"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"});
  test::TempDir d;
  ::setenv("XDG_CONFIG_HOME", (d.path() + "cfg").c_str(), 1);
  // Neither cfg nor postwarden exists beforehand, so both levels have to be created.
  EXPECT_EQ(sys::configDir(), d.path() + "cfg/postwarden/");
  EXPECT_TRUE(sys::folderExists(d.path() + "cfg/postwarden"));
  ::unsetenv("XDG_RUNTIME_DIR");
  std::string run = sys::runtimeDir();
  struct stat st;
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// XDG_RUNTIME_DIR is used only when it is ours and nobody else may write to it; otherwise the
// reason is said and the private fallback is used instead.
TEST(Folders, RuntimeFolderFromEnvironmentOnlyWhenOursAndNotWritableByOthers) {
  test::EnvGuard g({"XDG_RUNTIME_DIR"});
  test::TempDir d;
  const struct {
    const char* name;
    mode_t mode;
    bool used;
  } cases[] = {{"private", 0700, true},
               {"readable", 0755, true},
               {"group-writable", 0770, false},
               {"world-writable", 0777, false},
               {"sticky-shared", 01777, false}};
  // Set by the first refused case, group-writable; the later refusals are checked for their result
  // only.
  bool wasSaid = false;
  for (const auto& o : cases) {
    SCOPED_TRACE(o.name);
    const std::string dir = d.path() + o.name;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // The mode given to mkdir is filtered by the umask: with 022, a request for 0777 would give
    // 0755 and the case would test nothing. chmod sets it exactly.
    ASSERT_EQ(::chmod(dir.c_str(), o.mode), 0);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    testing::internal::CaptureStderr();
    const std::string run = sys::runtimeDir();
    const std::string said = testing::internal::GetCapturedStderr();
    if (o.used) {
      EXPECT_EQ(run, dir + "/");
    } else {
      // Empty is allowed because the fallback in /tmp may itself be refused on the machine running
      // the test.
      EXPECT_TRUE(run.empty() || run.starts_with("/tmp/postwarden-")) << run;  // the fallback, or none
      if (!wasSaid) {
        EXPECT_NE(said.find("XDG_RUNTIME_DIR " + dir + " is not safe"), std::string::npos) << said;
      }
      wasSaid = true;
    }
  }
}

// Without XDG_RUNTIME_DIR the runtime folder lies in /tmp, where anyone may make its name first:
// only a real folder of ours at 0700 is used, anything else is refused with the reason.
TEST(Folders, FallbackRuntimeFolderIsUsedOnlyWhenPrivate) {
  test::EnvGuard g({"XDG_RUNTIME_DIR"});
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string dir = "/tmp/postwarden-" + std::to_string(::getuid());
  // The process id keeps two test runs at the same time from using the same side name.
  const std::string aside = dir + ".aside-" + std::to_string(::getpid());
  // The real one steps aside while the test puts other things under its name.
  struct Restore {
    std::string dir, aside;
    bool moved;
    // Runs on a failed ASSERT as well. The test's own object must go first so the real folder can
    // take its name back; for a link, remove_all deletes the link and not the folder behind it.
    ~Restore() {
      std::filesystem::remove_all(dir);
      if (moved) ::rename(aside.c_str(), dir.c_str());
    }
  } restore{dir, aside, ::rename(dir.c_str(), aside.c_str()) == 0};
  test::TempDir d;
  const std::string ours = d.path() + "ours";
  ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);

  struct Case {
    const char* what;
    std::function<void()> onMake;
    // The reason expected inside the message on standard error.
    const char* why;  // "" = used
  };
  const Case cases[] = {
      {"missing: made 0700", [] {}, ""},
      {"group and others may enter",
       [&] {
         ::mkdir(dir.c_str(), 0755);
         ::chmod(dir.c_str(), 0755);
       },
       "its mode is 0755, not 0700"},
      {"a link to a private folder", [&] { ::symlink(ours.c_str(), dir.c_str()); }, "it is a symbolic link"},
      {"a plain file", [&] { test::writeFile(dir, ""); }, "it is not a folder"},
      {"another user's",
       [&] {
         ::mkdir(dir.c_str(), 0700);
         // Without root this fails and the folder stays ours; the loop finds that out by looking
         // at the owner.
         [[maybe_unused]] int n = ::chown(dir.c_str(), 65534, 65534);
       },
       "it belongs to user 65534"},
      {"ours and 0700", [&] { ::mkdir(dir.c_str(), 0700); }, ""},
  };
  bool wasSaid = false;
  for (const Case& o : cases) {
    SCOPED_TRACE(o.what);
    // Also clears the folder runtimeDir made in an earlier case, so each one starts with the name
    // free.
    std::filesystem::remove_all(dir);
    o.onMake();
    struct stat st;
    // If the owner did not change, the folder is ours at 0700 and would rightly be used, so the
    // refusal expected here could not occur.
    if (std::string(o.why).find("65534") != std::string::npos && (::lstat(dir.c_str(), &st) != 0 || st.st_uid != 65534))
      continue;  // only root can give a folder away
    testing::internal::CaptureStderr();
    const std::string run = sys::runtimeDir();
    const std::string said = testing::internal::GetCapturedStderr();
    if (*o.why == '\0') {
      EXPECT_EQ(run, dir + "/");
      // lstat, so that a link to a good folder could not pass as the folder itself.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(run, "");
      // Said once per run: by the first refusal.
      if (!wasSaid) {
        EXPECT_NE(said.find(dir + " is not safe for the running copies (" + o.why + ")"), std::string::npos) << said;
      }
      wasSaid = true;
    }
  }
}

TEST(SystemFacts, VersionAndNetCard) {
  std::string c = sys::osDescription();
  EXPECT_NE(c.find(" ("), std::string::npos);
  EXPECT_EQ(c.back(), ')');
  // Each address is six upper-case hex pairs; several are sorted and each followed by ";".
  std::string ids = sys::macAddress();
  // A closing ";" marks the form with several addresses; a single one comes without it, and an
  // empty text means none was found.
  if (!ids.empty() && ids.back() == ';') {
    std::vector<std::string> a;
    // i is the start of the current address and j the ";" after it. With two addresses j is 17,
    // then 35, and i ends at 36, where no further ";" is found.
    size_t i = 0, j;
    while ((j = ids.find(';', i)) != std::string::npos) a.push_back(ids.substr(i, j - i)), i = j + 1;
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
    // Six pairs make 12 digits, and the five separators between them bring it to 17.
    for (auto& m : a) EXPECT_EQ(m.size(), 17u);
  } else if (!ids.empty()) {
    EXPECT_EQ(ids.size(), 17u);
  }
}

TEST(Text, NumericValueAndFormatting) {
  struct {
    const char* c;
    double n;
  } cases[] = {{"1.5", 1.5}, {"12 s", 12}, {"abc", 0}, {"  -3.25x", -3.25}, {"", 0}, {"0.5", 0.5}, {"+7", 7}};
  // The number at the start counts and the rest is ignored: "12 s" gives 12. Text without one
  // gives 0, the same as a real zero, so callers cannot tell the two apart.
  for (const auto& o : cases) EXPECT_DOUBLE_EQ(text::toNumber(o.c), o.n) << o.c;
  // decimalText keeps the two places asked for, while numText writes only the digits needed.
  EXPECT_EQ(text::decimalText(30, 2), "30.00");
  EXPECT_EQ(text::numText(1.5), "1.5");
  EXPECT_EQ(text::numText(2), "2");
  EXPECT_EQ(text::upper("abcÄ"), "ABCÄ");
  EXPECT_TRUE(text::startsWithNoCase("smtp|x", "SMTP"));
  EXPECT_EQ(text::trim(" \t a b \t"), "a b");
}

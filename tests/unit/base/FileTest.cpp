// The shared file operations: atomic replacement (modes, owner, links, failures), the copy and the
// rename that never replace, and the whole-file read that never waits on a FIFO.

#include "base/File.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace pw;
using test::fileMode;
using test::readFile;
using test::TempDir;

namespace {

// Runs the file helpers on real files in a fresh temporary folder and checks what is left on disk
// as well as what they return. The usual path is to set up files, links or FIFOs, make one call,
// then compare contents, modes and the sorted folder listing, where a forgotten temporary would
// show up as an extra name. The parameterized tests share one body per behaviour and pick the
// setup from a small case struct. Conditions such as a read-only folder or a full disk are held by
// scoped objects, so they end before the checks and the folder's cleanup.
std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> a;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string c = e->d_name;
      if (c != "." && c != "..") a.push_back(c);
    }
    ::closedir(d);
  }
  std::sort(a.begin(), a.end());
  return a;
}

// Uses lstat, which looks at the name itself, so a dangling link still counts as a link; a missing
// name gives false.
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder nobody may create files in while this lives: mode 0555 and, for root (whom modes do
// not stop), the immutable attribute. Active() says whether a probe file was really refused.
class ReadOnlyFolder {
 public:
  // The mode has to change first: once the immutable attribute is set, chmod fails as well. The
  // probe then tries a real create, because a file system may not support the attribute and root
  // would still get through. O_EXCL keeps it from opening something already there.
  explicit ReadOnlyFolder(std::string dir) : m_dir(std::move(dir)) {
    ::chmod(this->m_dir.c_str(), 0555);
    if (::geteuid() == 0) setImmutable(true);
    const std::string probe = this->m_dir + ".probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    m_active = fd < 0;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    }
  }
  // Undoes the constructor in reverse: while the attribute is on, chmod would fail and the files
  // inside could not be removed. This object must therefore be destroyed before the TempDir it was
  // built on.
  ~ReadOnlyFolder() {
    if (m_immutable) setImmutable(false);
    ::chmod(m_dir.c_str(), 0755);
  }
  // False means the folder still accepts files, so a test relying on refusal must skip itself.
  bool active() const { return m_active; }

 private:
  // Reads the flags and changes one bit, so that other attributes of the folder stay. A failure is
  // silent and leaves m_immutable as it was; the constructor's probe is what notices it.
  void setImmutable(bool on) {
    const int fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) m_immutable = on;
    }
    ::close(fd);
  }
  std::string m_dir;
  // Set only after the kernel accepted the flag, so the destructor clears just what was really
  // set.
  bool m_immutable = false;
  bool m_active = false;
};

// Runs onCall, which opens fifo; if it is still waiting after a few seconds, a writer is opened to
// let it go and the test fails: a helper must never wait on a FIFO.
bool callWithoutBlocking(const std::string& fifo, const std::function<bool()>& onCall) {
  // launch::async forces a separate thread. With the default policy the call could be deferred
  // until get(), and wait_for would then report "deferred" instead of a timeout.
  auto result = std::async(std::launch::async, onCall);
  if (result.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked opening the FIFO " << fifo;
    // A reader stuck in open() on a FIFO is released as soon as a writer opens it. O_NONBLOCK
    // makes this open fail at once when no reader is there, so the rescue cannot hang itself.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // Waits for the thread to end, so whatever onCall captured by reference stays valid while it
  // runs. Without the writer above, a stuck call would hang the whole test run here.
  return result.get();
}

}  // namespace

// ---- writeFileAtomic ----

struct ModeCase {
  const char* name;
  int oldMode;  // -1: no file there yet
  // The mode passed to writeFileAtomic; it counts only when no file is there yet.
  mode_t newMode;
  mode_t expected;
};

class AtomicWriteMode : public testing::TestWithParam<ModeCase> {};

// For example, Existing0640 starts with a 0640 file and asks for 0600, and 0640 must remain;
// New0644 has no file and must get exactly 0644.
TEST_P(AtomicWriteMode, NewFileGetsNewModeExistingKeepsItsOwn) {
  TempDir dir;
  const std::string path = dir.path() + "f.bin";
  if (GetParam().oldMode >= 0) {
    // The old text is longer than the five new bytes, so overwriting in place without cutting the
    // file would leave a visible tail.
    dir.write("f.bin", "old content, longer than the new one");
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(GetParam().oldMode)), 0);
  }
  // The explicit length is needed: built from the pointer alone, the string would end at the NUL
  // and hold just "n".
  const std::string bytes("n\0w\r\n", 5);  // bytes as they are, NUL and line ends included
  // With 077 in force, a mode merely passed to open() would come out as 0600 for the 0644 case.
  const mode_t umask = ::umask(077);       // the mode is set, not filtered by the umask
  std::string error;
  // The result is kept and asserted only after the umask is back: a failing ASSERT leaves the
  // function, and the strict umask would then leak into later tests.
  const bool ok = file::writeFileAtomic(path, bytes, &error, GetParam().newMode);
  ::umask(umask);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(readFile(path), bytes);
  EXPECT_EQ(fileMode(path), GetParam().expected);
  EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"f.bin"});  // no temporary left
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteMode,
                         testing::Values(ModeCase{"NewDefault", -1, 0600, 0600}, ModeCase{"New0644", -1, 0644, 0644},
                                         ModeCase{"Existing0640", 0640, 0600, 0640},
                                         ModeCase{"Existing0604", 0604, 0644, 0604}),
                         [](const testing::TestParamInfo<ModeCase>& o) { return std::string(o.param.name); });

TEST(AtomicWrite, DefaultModeIs0600AndEmptyContentIsAFile) {
  TempDir dir;
  const std::string path = dir.path() + "empty";
  // Leaves out the error pointer and the mode, so the defaults of both are exercised.
  ASSERT_TRUE(file::writeFileAtomic(path, ""));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_TRUE(dir.exists("empty"));
  EXPECT_EQ(readFile(path), "");
}

TEST(AtomicWrite, ExistingFileKeepsItsOwner) {
  TempDir dir;
  const std::string path = dir.write("owned", "old");
  // The ids differ from those of the process, so a replacement file that simply belonged to the
  // writer would be noticed.
  if (::chown(path.c_str(), 4321, 4321) != 0) GTEST_SKIP() << "giving a file away needs root";
  ASSERT_TRUE(file::writeFileAtomic(path, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(readFile(path), "new");
}

struct LinkCase {
  const char* name;
  bool targetExists;
};

class AtomicWriteLink : public testing::TestWithParam<LinkCase> {};

// The target has 0666 and the call asks for 0640, so the final mode tells whether it came from the
// call or was borrowed through the link.
TEST_P(AtomicWriteLink, LinkUnderTheNameIsReplacedNotFollowed) {
  TempDir dir;
  const std::string target = dir.path() + "target";
  if (GetParam().targetExists) {
    dir.write("target", "target content");
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  }
  const std::string path = dir.path() + "name";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

  ASSERT_TRUE(file::writeFileAtomic(path, "new", nullptr, 0640));

  EXPECT_FALSE(isLink(path));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(fileMode(path), 0640u);  // a new file: the link's target lends it nothing
  if (GetParam().targetExists) {
    EXPECT_EQ(readFile(target), "target content");
    EXPECT_EQ(fileMode(target), 0666u);
    EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"name", "target"}));
  } else {
    EXPECT_EQ(folderNames(dir.path()), std::vector<std::string>{"name"});  // nothing created through it
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteLink,
                         testing::Values(LinkCase{"ToAFile", true}, LinkCase{"Dangling", false}),
                         [](const testing::TestParamInfo<LinkCase>& o) { return std::string(o.param.name); });

// Ways a write can fail. They strike at different points: creating the temporary, filling it, or
// putting it in place over the target.
enum class Failure { MissingFolder, ReadOnlyFolder, FullDisk, TargetIsAFolder };

struct FailCase {
  const char* name;
  Failure what;
};

class AtomicWriteFailure : public testing::TestWithParam<FailCase> {};

TEST_P(AtomicWriteFailure, ReturnsFalseWithPathAndReasonAndTouchesNothing) {
  TempDir dir;
  const std::string old = "old content\n";
  std::string path = dir.write("f.ini", old);
  const std::string newValue(4096, 'n');  // larger than the simulated full disk allows
  std::string error;
  // Starts as true so that a case which forgot to store its result fails below.
  bool ok = true;
  int errorNumber = 0;  // the reason expected; 0 where the kernel may give one of several
  switch (GetParam().what) {
    case Failure::MissingFolder:
      path = dir.path() + "no/such/f.ini";
      errorNumber = ENOENT;
      ok = file::writeFileAtomic(path, newValue, &error);
      break;
    case Failure::ReadOnlyFolder: {
      // The braces end this object before the folder is listed and before TempDir cleans up; the
      // skip path runs its destructor too.
      ReadOnlyFolder readOnly(dir.path());
      if (!readOnly.active()) GTEST_SKIP() << "cannot make a folder read-only here";
      ok = file::writeFileAtomic(path, newValue, &error);  // EACCES, or EPERM when immutable
      break;
    }
    case Failure::FullDisk: {
      // Caps the size of a file at 64 bytes, so writing 4096 fails with EFBIG, the error for
      // exceeding the process's limit. It stands in for a full disk without filling one.
      test::FileSizeLimit full(64);
      ASSERT_TRUE(full.active());
      errorNumber = EFBIG;
      ok = file::writeFileAtomic(path, newValue, &error);
      break;
    }
    case Failure::TargetIsAFolder:
      path = dir.path() + "sub";
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      // Something inside the folder shows afterwards that it was neither emptied nor replaced.
      dir.write("sub/inside", "x");
      errorNumber = EISDIR;
      ok = file::writeFileAtomic(path, newValue, &error);
      break;
  }

  EXPECT_FALSE(ok);
  // rfind with position 0 can match only at the start, so 0 means "begins with path and colon" and
  // anything else is npos.
  ASSERT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_GT(error.size(), path.size() + 2) << "a reason follows the path";
  if (errorNumber != 0) {
    EXPECT_EQ(error, path + ": " + std::strerror(errorNumber));
  }
  EXPECT_EQ(dir.read("f.ini"), old);
  const bool folder = GetParam().what == Failure::TargetIsAFolder;
  EXPECT_EQ(folderNames(dir.path()), folder ? (std::vector<std::string>{"f.ini", "sub"})
                                            : std::vector<std::string>{"f.ini"});  // no temporary left
  if (folder) {
    EXPECT_EQ(dir.read("sub/inside"), "x");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteFailure,
                         testing::Values(FailCase{"MissingFolder", Failure::MissingFolder},
                                         FailCase{"ReadOnlyFolder", Failure::ReadOnlyFolder},
                                         FailCase{"FullDisk", Failure::FullDisk},
                                         FailCase{"TargetIsAFolder", Failure::TargetIsAFolder}),
                         [](const testing::TestParamInfo<FailCase>& o) { return std::string(o.param.name); });

// ---- copyInto, renameNoReplace ----

TEST(CopyInto, CopiesBytesModeAndTime) {
  TempDir dir;
  // Six bytes, the last two a NUL and 0xFF: a copy that treated the content as text would lose or
  // change them.
  const std::string from = dir.write("from.pdf", std::string("%PDF\0\xFF", 6));
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. Only the second is
  // checked, and its 500 ns reveal a copy that keeps whole seconds only.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'234'567'890, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

  const std::string to = dir.path() + "to.pdf";
  ASSERT_TRUE(file::copyInto(from, to));
  EXPECT_EQ(readFile(to), std::string("%PDF\0\xFF", 6));
  EXPECT_EQ(fileMode(to), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"from.pdf", "to.pdf"}));
}

enum class Refusal { SourceIsALink, TargetExists, TargetIsALink, SourceIsAFifo };

struct RefusalCase {
  const char* name;
  Refusal what;
};

class CopyIntoRefuses : public testing::TestWithParam<RefusalCase> {};

// The file "from" always exists; two cases point the variable at a link or a FIFO instead, and the
// file must still be intact afterwards.
TEST_P(CopyIntoRefuses, AndLeavesEverythingAsItWas) {
  TempDir dir;
  std::string from = dir.write("from", "source");
  const std::string to = dir.path() + "to";
  switch (GetParam().what) {
    case Refusal::SourceIsALink:
      from = dir.path() + "link";
      ASSERT_EQ(::symlink((dir.path() + "from").c_str(), from.c_str()), 0);
      break;
    case Refusal::TargetExists:
      dir.write("to", "already here");
      break;
    case Refusal::TargetIsALink:  // a dangling one: nothing may be created through it
      ASSERT_EQ(::symlink((dir.path() + "elsewhere").c_str(), to.c_str()), 0);
      break;
    case Refusal::SourceIsAFifo:
      from = dir.path() + "fifo";
      ASSERT_EQ(::mkfifo(from.c_str(), 0600), 0);
      break;
  }
  // Taken after the case's own setup, so any difference later comes from copyInto alone.
  const std::vector<std::string> before = folderNames(dir.path());

  // Only the FIFO case could block, but all go through the same guard so that the body stays
  // common.
  EXPECT_FALSE(callWithoutBlocking(from, [&] { return file::copyInto(from, to); }));

  EXPECT_EQ(folderNames(dir.path()), before);  // no temporary left, nothing created
  EXPECT_EQ(dir.read("from"), "source");
  if (GetParam().what == Refusal::TargetExists) {
    EXPECT_EQ(dir.read("to"), "already here");
  }
  if (GetParam().what == Refusal::TargetIsALink) {
    EXPECT_TRUE(isLink(to));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyIntoRefuses,
                         testing::Values(RefusalCase{"SourceIsALink", Refusal::SourceIsALink},
                                         RefusalCase{"TargetExists", Refusal::TargetExists},
                                         RefusalCase{"TargetIsALink", Refusal::TargetIsALink},
                                         RefusalCase{"SourceIsAFifo", Refusal::SourceIsAFifo}),
                         [](const testing::TestParamInfo<RefusalCase>& o) { return std::string(o.param.name); });

TEST(RenameNoReplace, NeverReplacesAFileOrALink) {
  TempDir dir;
  const std::string from = dir.write("from", "moving");
  // A variable called file does not hide the namespace: a name in front of "::" is looked up among
  // namespaces and types only.
  const std::string file = dir.write("file", "staying");
  const std::string link = dir.path() + "link";
  ASSERT_EQ(::symlink((dir.path() + "nowhere").c_str(), link.c_str()), 0);

  for (const std::string& to : {file, link}) {
    // Cleared each time, so an EEXIST left by the previous round cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(file::renameNoReplace(from, to), -1) << to;
    EXPECT_EQ(errno, EEXIST) << to;
  }
  EXPECT_EQ(dir.read("from"), "moving");
  EXPECT_EQ(dir.read("file"), "staying");
  EXPECT_TRUE(isLink(link));
  EXPECT_FALSE(dir.exists("nowhere"));

  // The same source must still be movable after two refusals, which also shows that they were due
  // to the targets.
  ASSERT_EQ(file::renameNoReplace(from, dir.path() + "free"), 0);
  EXPECT_EQ(dir.read("free"), "moving");
  EXPECT_FALSE(dir.exists("from"));
}

// ---- readWholeFile ----

TEST(ReadWholeFile, RegularFilesOnlyLinksFollowed) {
  TempDir dir;
  const std::string bytes = std::string("a\0b\r\n", 5) + std::string(200'000, 'z');  // several reads long
  const std::string file = dir.write("file", bytes);
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir.path() + "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "fifo").c_str(), 0600), 0);

  // Not empty on purpose: the read must replace what the string holds, not append to it.
  std::string c = "left over";
  ASSERT_TRUE(file::readWholeFile(file, c));
  EXPECT_EQ(c, bytes);
  // Emptied so that the read through the link cannot pass on the bytes of the read before.
  c.clear();
  ASSERT_TRUE(file::readWholeFile(dir.path() + "link", c));
  EXPECT_EQ(c, bytes);

  // A folder can be opened for reading on Linux, so a successful open alone does not prove there
  // is a file to read.
  for (const char* name : {"missing", "folder"}) EXPECT_FALSE(file::readWholeFile(dir.path() + name, c)) << name;
  const std::string fifo = dir.path() + "fifo";
  EXPECT_FALSE(callWithoutBlocking(fifo, [&] {
    std::string ignored;
    return file::readWholeFile(fifo, ignored);
  }));
}

// ---- removeLeftoverTemps ----

// Only what a killed write left: our regular files under the temporary's exact name shape, older
// than the cut. A fresh temporary (another copy writing now), other names, folders and links stay.
TEST(RemoveLeftoverTemps, RemovesOnlyOldTemporariesOfOurs) {
  TempDir dir;
  // Writes a file and sets both its times to the given second.
  const auto aged = [&](const std::string& name, int64_t sec) {
    const std::string path = dir.write(name, "x");
    const timespec times[2] = {{sec, 0}, {sec, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  // A moment in 2033, so the folder and link made below with today's time are older than the cut
  // as well. Their names also fit, six characters after ".pw-", which leaves their type as the
  // only reason to spare them.
  const int64_t cutSec = 2'000'000'000;
  aged(".pw-Ab12Cd", cutSec - 60);
  aged(".pw-Fresh1", cutSec + 1);
  aged(".pw-toolong1", cutSec - 60);
  aged("pw-Ab12Cd", cutSec - 60);
  aged("scan.pdf", cutSec - 60);
  ASSERT_EQ(::mkdir((dir.path() + ".pw-Folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir.path() + "scan.pdf").c_str(), (dir.path() + ".pw-Link01").c_str()), 0);

  // The cut is passed in nanoseconds: 2e18 here, which still fits a signed 64-bit integer. Of all
  // the entries only .pw-Ab12Cd meets every condition, hence 1.
  EXPECT_EQ(file::removeLeftoverTemps(dir.path(), cutSec * 1'000'000'000), 1);
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{".pw-Folder", ".pw-Fresh1", ".pw-Link01", ".pw-toolong1",
                                                               "pw-Ab12Cd", "scan.pdf"}));
  // A folder that does not exist counts as nothing removed, not as an error.
  EXPECT_EQ(file::removeLeftoverTemps(dir.path() + "missing/", cutSec * 1'000'000'000), 0);
}

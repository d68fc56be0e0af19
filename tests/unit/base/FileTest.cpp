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
using test::TTempDir;

namespace {

std::vector<std::string> folderNames(const std::string& cDir) {
  std::vector<std::string> a;
  if (DIR* d = ::opendir(cDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string c = e->d_name;
      if (c != "." && c != "..") a.push_back(c);
    }
    ::closedir(d);
  }
  std::sort(a.begin(), a.end());
  return a;
}

bool isLink(const std::string& cPath) {
  struct stat st {};
  return ::lstat(cPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A folder nobody may create files in while this lives: mode 0555 and, for root (whom modes do
// not stop), the immutable attribute. Active() says whether a probe file was really refused.
class TReadOnlyFolder {
 public:
  explicit TReadOnlyFolder(std::string cDir) : cDir(std::move(cDir)) {
    ::chmod(this->cDir.c_str(), 0555);
    if (::geteuid() == 0) setImmutable(true);
    const std::string cProbe = this->cDir + ".probe";
    const int nFd = ::open(cProbe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    lActive = nFd < 0;
    if (nFd >= 0) {
      ::close(nFd);
      ::unlink(cProbe.c_str());
    }
  }
  ~TReadOnlyFolder() {
    if (lImmutable) setImmutable(false);
    ::chmod(cDir.c_str(), 0755);
  }
  bool Active() const { return lActive; }

 private:
  void setImmutable(bool lOn) {
    const int nFd = ::open(cDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (nFd < 0) return;
    int nFlags = 0;
    if (::ioctl(nFd, FS_IOC_GETFLAGS, &nFlags) == 0) {
      nFlags = lOn ? (nFlags | FS_IMMUTABLE_FL) : (nFlags & ~FS_IMMUTABLE_FL);
      if (::ioctl(nFd, FS_IOC_SETFLAGS, &nFlags) == 0) lImmutable = lOn;
    }
    ::close(nFd);
  }
  std::string cDir;
  bool lImmutable = false;
  bool lActive = false;
};

// Runs bCall, which opens cFifo; if it is still waiting after a few seconds, a writer is opened to
// let it go and the test fails: a helper must never wait on a FIFO.
bool callWithoutBlocking(const std::string& cFifo, const std::function<bool()>& bCall) {
  auto oResult = std::async(std::launch::async, bCall);
  if (oResult.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "blocked opening the FIFO " << cFifo;
    const int nFd = ::open(cFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (nFd >= 0) ::close(nFd);
  }
  return oResult.get();
}

}  // namespace

// ---- writeFileAtomic ----

struct ModeCase {
  const char* cName;
  int nOldMode;  // -1: no file there yet
  mode_t nNewMode;
  mode_t nExpected;
};

class AtomicWriteMode : public testing::TestWithParam<ModeCase> {};

TEST_P(AtomicWriteMode, NewFileGetsNewModeExistingKeepsItsOwn) {
  TTempDir oDir;
  const std::string cPath = oDir.path() + "f.bin";
  if (GetParam().nOldMode >= 0) {
    oDir.write("f.bin", "old content, longer than the new one");
    ASSERT_EQ(::chmod(cPath.c_str(), static_cast<mode_t>(GetParam().nOldMode)), 0);
  }
  const std::string cBytes("n\0w\r\n", 5);  // bytes as they are, NUL and line ends included
  const mode_t nUmask = ::umask(077);       // the mode is set, not filtered by the umask
  std::string cError;
  const bool lOk = file::writeFileAtomic(cPath, cBytes, &cError, GetParam().nNewMode);
  ::umask(nUmask);
  ASSERT_TRUE(lOk) << cError;
  EXPECT_EQ(readFile(cPath), cBytes);
  EXPECT_EQ(fileMode(cPath), GetParam().nExpected);
  EXPECT_EQ(folderNames(oDir.path()), std::vector<std::string>{"f.bin"});  // no temporary left
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteMode,
                         testing::Values(ModeCase{"NewDefault", -1, 0600, 0600}, ModeCase{"New0644", -1, 0644, 0644},
                                         ModeCase{"Existing0640", 0640, 0600, 0640},
                                         ModeCase{"Existing0604", 0604, 0644, 0604}),
                         [](const testing::TestParamInfo<ModeCase>& o) { return std::string(o.param.cName); });

TEST(AtomicWrite, DefaultModeIs0600AndEmptyContentIsAFile) {
  TTempDir oDir;
  const std::string cPath = oDir.path() + "empty";
  ASSERT_TRUE(file::writeFileAtomic(cPath, ""));
  EXPECT_EQ(fileMode(cPath), 0600u);
  EXPECT_TRUE(oDir.exists("empty"));
  EXPECT_EQ(readFile(cPath), "");
}

TEST(AtomicWrite, ExistingFileKeepsItsOwner) {
  TTempDir oDir;
  const std::string cPath = oDir.write("owned", "old");
  if (::chown(cPath.c_str(), 4321, 4321) != 0) GTEST_SKIP() << "giving a file away needs root";
  ASSERT_TRUE(file::writeFileAtomic(cPath, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(cPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(readFile(cPath), "new");
}

struct LinkCase {
  const char* cName;
  bool lTargetExists;
};

class AtomicWriteLink : public testing::TestWithParam<LinkCase> {};

TEST_P(AtomicWriteLink, LinkUnderTheNameIsReplacedNotFollowed) {
  TTempDir oDir;
  const std::string cTarget = oDir.path() + "target";
  if (GetParam().lTargetExists) {
    oDir.write("target", "target content");
    ASSERT_EQ(::chmod(cTarget.c_str(), 0666), 0);
  }
  const std::string cPath = oDir.path() + "name";
  ASSERT_EQ(::symlink(cTarget.c_str(), cPath.c_str()), 0);

  ASSERT_TRUE(file::writeFileAtomic(cPath, "new", nullptr, 0640));

  EXPECT_FALSE(isLink(cPath));
  EXPECT_EQ(readFile(cPath), "new");
  EXPECT_EQ(fileMode(cPath), 0640u);  // a new file: the link's target lends it nothing
  if (GetParam().lTargetExists) {
    EXPECT_EQ(readFile(cTarget), "target content");
    EXPECT_EQ(fileMode(cTarget), 0666u);
    EXPECT_EQ(folderNames(oDir.path()), (std::vector<std::string>{"name", "target"}));
  } else {
    EXPECT_EQ(folderNames(oDir.path()), std::vector<std::string>{"name"});  // nothing created through it
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteLink,
                         testing::Values(LinkCase{"ToAFile", true}, LinkCase{"Dangling", false}),
                         [](const testing::TestParamInfo<LinkCase>& o) { return std::string(o.param.cName); });

enum class Failure { MissingFolder, ReadOnlyFolder, FullDisk, TargetIsAFolder };

struct FailCase {
  const char* cName;
  Failure eWhat;
};

class AtomicWriteFailure : public testing::TestWithParam<FailCase> {};

TEST_P(AtomicWriteFailure, ReturnsFalseWithPathAndReasonAndTouchesNothing) {
  TTempDir oDir;
  const std::string cOld = "old content\n";
  std::string cPath = oDir.write("f.ini", cOld);
  const std::string cNew(4096, 'n');  // larger than the simulated full disk allows
  std::string cError;
  bool lOk = true;
  int nErrno = 0;  // the reason expected; 0 where the kernel may give one of several
  switch (GetParam().eWhat) {
    case Failure::MissingFolder:
      cPath = oDir.path() + "no/such/f.ini";
      nErrno = ENOENT;
      lOk = file::writeFileAtomic(cPath, cNew, &cError);
      break;
    case Failure::ReadOnlyFolder: {
      TReadOnlyFolder oReadOnly(oDir.path());
      if (!oReadOnly.Active()) GTEST_SKIP() << "cannot make a folder read-only here";
      lOk = file::writeFileAtomic(cPath, cNew, &cError);  // EACCES, or EPERM when immutable
      break;
    }
    case Failure::FullDisk: {
      test::TFileSizeLimit oFull(64);
      ASSERT_TRUE(oFull.Active());
      nErrno = EFBIG;
      lOk = file::writeFileAtomic(cPath, cNew, &cError);
      break;
    }
    case Failure::TargetIsAFolder:
      cPath = oDir.path() + "sub";
      ASSERT_EQ(::mkdir(cPath.c_str(), 0755), 0);
      oDir.write("sub/inside", "x");
      nErrno = EISDIR;
      lOk = file::writeFileAtomic(cPath, cNew, &cError);
      break;
  }

  EXPECT_FALSE(lOk);
  ASSERT_EQ(cError.rfind(cPath + ": ", 0), 0u) << cError;
  EXPECT_GT(cError.size(), cPath.size() + 2) << "a reason follows the path";
  if (nErrno != 0) {
    EXPECT_EQ(cError, cPath + ": " + std::strerror(nErrno));
  }
  EXPECT_EQ(oDir.read("f.ini"), cOld);
  const bool lFolder = GetParam().eWhat == Failure::TargetIsAFolder;
  EXPECT_EQ(folderNames(oDir.path()), lFolder ? (std::vector<std::string>{"f.ini", "sub"})
                                              : std::vector<std::string>{"f.ini"});  // no temporary left
  if (lFolder) {
    EXPECT_EQ(oDir.read("sub/inside"), "x");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtomicWriteFailure,
                         testing::Values(FailCase{"MissingFolder", Failure::MissingFolder},
                                         FailCase{"ReadOnlyFolder", Failure::ReadOnlyFolder},
                                         FailCase{"FullDisk", Failure::FullDisk},
                                         FailCase{"TargetIsAFolder", Failure::TargetIsAFolder}),
                         [](const testing::TestParamInfo<FailCase>& o) { return std::string(o.param.cName); });

// ---- copyInto, renameNoReplace ----

TEST(CopyInto, CopiesBytesModeAndTime) {
  TTempDir oDir;
  const std::string cFrom = oDir.write("from.pdf", std::string("%PDF\0\xFF", 6));
  ASSERT_EQ(::chmod(cFrom.c_str(), 0640), 0);
  const struct timespec aTimes[2] = {{1'000'000'000, 0}, {1'234'567'890, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cFrom.c_str(), aTimes, 0), 0);

  const std::string cTo = oDir.path() + "to.pdf";
  ASSERT_TRUE(file::copyInto(cFrom, cTo));
  EXPECT_EQ(readFile(cTo), std::string("%PDF\0\xFF", 6));
  EXPECT_EQ(fileMode(cTo), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(cTo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'234'567'890);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  EXPECT_EQ(folderNames(oDir.path()), (std::vector<std::string>{"from.pdf", "to.pdf"}));
}

enum class Refusal { SourceIsALink, TargetExists, TargetIsALink, SourceIsAFifo };

struct RefusalCase {
  const char* cName;
  Refusal eWhat;
};

class CopyIntoRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(CopyIntoRefuses, AndLeavesEverythingAsItWas) {
  TTempDir oDir;
  std::string cFrom = oDir.write("from", "source");
  const std::string cTo = oDir.path() + "to";
  switch (GetParam().eWhat) {
    case Refusal::SourceIsALink:
      cFrom = oDir.path() + "link";
      ASSERT_EQ(::symlink((oDir.path() + "from").c_str(), cFrom.c_str()), 0);
      break;
    case Refusal::TargetExists:
      oDir.write("to", "already here");
      break;
    case Refusal::TargetIsALink:  // a dangling one: nothing may be created through it
      ASSERT_EQ(::symlink((oDir.path() + "elsewhere").c_str(), cTo.c_str()), 0);
      break;
    case Refusal::SourceIsAFifo:
      cFrom = oDir.path() + "fifo";
      ASSERT_EQ(::mkfifo(cFrom.c_str(), 0600), 0);
      break;
  }
  const std::vector<std::string> aBefore = folderNames(oDir.path());

  EXPECT_FALSE(callWithoutBlocking(cFrom, [&] { return file::copyInto(cFrom, cTo); }));

  EXPECT_EQ(folderNames(oDir.path()), aBefore);  // no temporary left, nothing created
  EXPECT_EQ(oDir.read("from"), "source");
  if (GetParam().eWhat == Refusal::TargetExists) {
    EXPECT_EQ(oDir.read("to"), "already here");
  }
  if (GetParam().eWhat == Refusal::TargetIsALink) {
    EXPECT_TRUE(isLink(cTo));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyIntoRefuses,
                         testing::Values(RefusalCase{"SourceIsALink", Refusal::SourceIsALink},
                                         RefusalCase{"TargetExists", Refusal::TargetExists},
                                         RefusalCase{"TargetIsALink", Refusal::TargetIsALink},
                                         RefusalCase{"SourceIsAFifo", Refusal::SourceIsAFifo}),
                         [](const testing::TestParamInfo<RefusalCase>& o) { return std::string(o.param.cName); });

TEST(RenameNoReplace, NeverReplacesAFileOrALink) {
  TTempDir oDir;
  const std::string cFrom = oDir.write("from", "moving");
  const std::string cFile = oDir.write("file", "staying");
  const std::string cLink = oDir.path() + "link";
  ASSERT_EQ(::symlink((oDir.path() + "nowhere").c_str(), cLink.c_str()), 0);

  for (const std::string& cTo : {cFile, cLink}) {
    errno = 0;
    EXPECT_EQ(file::renameNoReplace(cFrom, cTo), -1) << cTo;
    EXPECT_EQ(errno, EEXIST) << cTo;
  }
  EXPECT_EQ(oDir.read("from"), "moving");
  EXPECT_EQ(oDir.read("file"), "staying");
  EXPECT_TRUE(isLink(cLink));
  EXPECT_FALSE(oDir.exists("nowhere"));

  ASSERT_EQ(file::renameNoReplace(cFrom, oDir.path() + "free"), 0);
  EXPECT_EQ(oDir.read("free"), "moving");
  EXPECT_FALSE(oDir.exists("from"));
}

// ---- readWholeFile ----

TEST(ReadWholeFile, RegularFilesOnlyLinksFollowed) {
  TTempDir oDir;
  const std::string cBytes = std::string("a\0b\r\n", 5) + std::string(200'000, 'z');  // several reads long
  const std::string cFile = oDir.write("file", cBytes);
  ASSERT_EQ(::symlink(cFile.c_str(), (oDir.path() + "link").c_str()), 0);
  ASSERT_EQ(::mkdir((oDir.path() + "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((oDir.path() + "fifo").c_str(), 0600), 0);

  std::string c = "left over";
  ASSERT_TRUE(file::readWholeFile(cFile, c));
  EXPECT_EQ(c, cBytes);
  c.clear();
  ASSERT_TRUE(file::readWholeFile(oDir.path() + "link", c));
  EXPECT_EQ(c, cBytes);

  for (const char* cName : {"missing", "folder"}) EXPECT_FALSE(file::readWholeFile(oDir.path() + cName, c)) << cName;
  const std::string cFifo = oDir.path() + "fifo";
  EXPECT_FALSE(callWithoutBlocking(cFifo, [&] {
    std::string cIgnored;
    return file::readWholeFile(cFifo, cIgnored);
  }));
}

// ---- removeLeftoverTemps ----

// Only what a killed write left: our regular files under the temporary's exact name shape, older
// than the cut. A fresh temporary (another copy writing now), other names, folders and links stay.
TEST(RemoveLeftoverTemps, RemovesOnlyOldTemporariesOfOurs) {
  TTempDir oDir;
  const auto aged = [&](const std::string& cName, int64_t nSec) {
    const std::string cPath = oDir.write(cName, "x");
    const timespec aTimes[2] = {{nSec, 0}, {nSec, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, cPath.c_str(), aTimes, AT_SYMLINK_NOFOLLOW), 0);
  };
  const int64_t nCutSec = 2'000'000'000;
  aged(".pw-Ab12Cd", nCutSec - 60);
  aged(".pw-Fresh1", nCutSec + 1);
  aged(".pw-toolong1", nCutSec - 60);
  aged("pw-Ab12Cd", nCutSec - 60);
  aged("scan.pdf", nCutSec - 60);
  ASSERT_EQ(::mkdir((oDir.path() + ".pw-Folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((oDir.path() + "scan.pdf").c_str(), (oDir.path() + ".pw-Link01").c_str()), 0);

  EXPECT_EQ(file::removeLeftoverTemps(oDir.path(), nCutSec * 1'000'000'000), 1);
  EXPECT_EQ(folderNames(oDir.path()), (std::vector<std::string>{".pw-Folder", ".pw-Fresh1", ".pw-Link01",
                                                                ".pw-toolong1", "pw-Ab12Cd", "scan.pdf"}));
  EXPECT_EQ(file::removeLeftoverTemps(oDir.path() + "missing/", nCutSec * 1'000'000'000), 0);
}

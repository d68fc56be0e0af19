/*
 * Runs the mail test: puts a file where the first watch row looks, so that the scan finds it and a
 * mail goes out. runMailTest suspends the scan, lets planTestFile choose a name that fits the
 * row's pattern, writes the file and tells the user before the scan resumes. The text shown is
 * also the file's content, and isEarlierTestFile knows a test file by that wording. A change to
 * mailTestMessage therefore has to be matched there, or files of earlier tests are no longer
 * reused.
 */
#include "watch/TestFile.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/File.h"
#include "base/Prompt.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "watch/Scan.h"
#include "watch/Send.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::watch {

namespace {

constexpr char kCrLf[] = "\r\n";
// An earlier test file is a few hundred bytes; anything much larger is somebody's file.
constexpr off_t kMaxTestFileSize = 64 * 1024;

bool italian() {
  return text::startsWith(config::msg(config::Msg::LanguageCode), "ITA");
}

// Takes the error number as an argument, so that a caller can save errno before its cleanup calls
// change it.
std::string withReason(const std::string& path, int err) {
  return path + ": " + std::strerror(err);
}

// The test name of a file part with its first "*" (or, without one, its last "?") made to carry
// number, so that the name still matches the part.
std::string numberedPart(const std::string& part, int number) {
  std::string c = part;
  const size_t star = c.find('*');
  if (star != std::string::npos) {
    c.replace(star, 1, "Test" + std::to_string(number));
  } else {
    const size_t mark = c.rfind('?');
    if (mark == std::string::npos || number > 9) return "";
    c[mark] = static_cast<char>('0' + number);
  }
  return testFileName(c);
}

// Free and Earlier names may be written to; Folder and Taken ones make planTestFile look further
// or refuse.
enum class Slot { Free, Earlier, Folder, Taken };

Slot slotOf(const std::string& path) {
  // lstat looks at a link itself, so even a link that leads nowhere counts as Taken, not Free.
  struct stat st;
  // Nothing there (or no way there: writing says why).
  if (::lstat(path.c_str(), &st) != 0) return Slot::Free;
  if (S_ISDIR(st.st_mode)) return Slot::Folder;
  return isEarlierTestFile(path) ? Slot::Earlier : Slot::Taken;
}

}  // namespace

std::string testFileName(const std::string& pattern) {
  std::string c;
  for (const char ch : pattern) {
    if (ch == '*')
      c += "Test";
    else if (ch == '?')
      c += '_';
    else
      c += ch;
  }
  return c;
}

std::string testFileExtension(const std::string& file) {
  const std::string name = sys::fileNameOf(file);
  const size_t dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" gives "gz", and a name without a dot gives an empty text.
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string mailTestMessage(const std::string& file, long long seconds) {
  const std::string two = std::string(kCrLf) + kCrLf;
  const std::string secondsText = std::to_string(seconds);
  const std::string ext = testFileExtension(file);
  if (italian())
    return "Postwarden " + app::version + " ha creato un file di prova in " + file + two +
           "Una mail dovrebbe partire automaticamente circa " + secondsText +
           " secondi dopo aver chiuso questo messaggio." + two + "L'allegato potrebbe non essere realmente un file " +
           ext + ", quindi è possibile che cliccandolo nella mail inviata, questo non si apra.";
  return "Postwarden " + app::version + " has created a testing file in " + file + two +
         "An e-mail message should start automatically about " + secondsText + " seconds after closing this message." +
         two + "The attachment may not be really a " + ext +
         " file, so it's possible that it doesn't open by clicking it in the sent mail.";
}

std::string mailTestNoRowText() {
  const std::string way = config::msg(config::Msg::Configuration) + " -> " + config::msg(config::Msg::Guided);
  if (italian()) return "Per favore, lanciate la funzione '" + way + "' prima di eseguire questo test.";
  return "Please run the '" + way + "' function before running this test.";
}

bool isEarlierTestFile(const std::string& path) {
  // O_NOFOLLOW makes a link fail here, and O_NONBLOCK keeps a pipe without a writer from blocking
  // the call. The checks that follow use the open descriptor, so they apply to the very file that
  // is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string c;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTestFileSize) {
    c.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = ::read(fd, c.data(), c.size());
    // A failed read leaves the text empty, which matches nothing below, so the file counts as
    // somebody else's.
    c.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  // Either language, whichever version wrote it.
  return text::startsWith(c, "Postwarden ") && c.ends_with("\r\n\x1A") &&
         (c.find(" has created a testing file in ") != std::string::npos ||
          c.find(" ha creato un file di prova in ") != std::string::npos);
}

TestFilePlan planTestFile(const std::string& pattern) {
  using config::msg;
  const std::string first = testFileName(pattern);
  const std::string folder = sys::folderOf(first);
  // Cut from the pattern, not from first, because the wildcards are still needed for numbering and
  // matching.
  const std::string part = pattern.substr(sys::folderOf(pattern).size());
  // Equal lengths mean the pattern has no file part, as with one ending in "/"; that is a folder
  // whatever the disk holds.
  const Slot firstSlot = first.size() == folder.size() ? Slot::Folder : slotOf(first);
  if (firstSlot == Slot::Free || firstSlot == Slot::Earlier) return {first, ""};
  const bool wild = part.find_first_of("*?") != std::string::npos;
  // Without a wildcard there is only this one name, so no other can be tried.
  if (!wild)
    return {"",
            msg(firstSlot == Slot::Folder ? config::Msg::RowNamesAFolder : config::Msg::RowNamesAFile) + " " + pattern};
  // Counts from 2, as the plain "Test" name was the first try: for "*.txt" come "Test2.txt",
  // "Test3.txt" and so on up to 999.
  for (int n = 2; n < 1000; ++n) {
    const std::string candidate = numberedPart(part, n);
    if (candidate.empty()) break;
    if (!sys::wildMatch(part, candidate)) continue;
    const Slot e = slotOf(folder + candidate);
    if (e == Slot::Free || e == Slot::Earlier) return {folder + candidate, ""};
  }
  return {"", msg(config::Msg::NoFreeTestFileName) + " " + pattern};
}

bool writeTestFile(const std::string& file, const std::string& content, std::string* error) {
  // Only a file recognised as an earlier test's is replaced; any other existing file makes the
  // exclusive create below fail.
  if (isEarlierTestFile(file)) return file::writeFileAtomic(file, content, error, 0644);
  // A new file, created only if the name is still free: whatever appeared under it meanwhile stays.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = withReason(file, errno);
    return false;
  }
  const bool ok = file::writeAll(fd, content) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno before the reason is reported.
  const int err = errno;
  ::close(fd);
  // A half-written file is removed: lacking its final byte 26, it would not pass as an earlier
  // test file and would block the name next time.
  if (ok) return true;
  ::unlink(file.c_str());
  if (error) *error = withReason(file, err);
  return false;
}

void runMailTest() {
  using config::msg;
  const std::string pattern = config::rows.empty() ? std::string() : config::rows.front().path;
  // Suspended before the file exists, so that the scan does not take it while it is being written
  // or the message is still open.
  const bool wasRunning = suspendScan(true);
  if (text::isBlank(pattern)) {
    prompt::warning(mailTestNoRowText(), msg(config::Msg::Alert));
  } else if (const TestFilePlan plan = planTestFile(pattern); !plan.refusal.empty()) {
    prompt::warning(plan.refusal, msg(config::Msg::Alert));
  } else {
    const std::string message = mailTestMessage(plan.file, static_cast<long long>(config::timerMs / 1000));
    std::string error;
    // The CR LF and byte 26 added here are the ending isEarlierTestFile asks for.
    if (!writeTestFile(plan.file, message + kCrLf + '\x1A', &error)) {
      prompt::warning(msg(config::Msg::TestFileNotWritten) + " " + error, msg(config::Msg::Alert));
    } else {
      // A marker left by an earlier test would make the scan pass the new file by.
      if (config::mode == 1) ::unlink((plan.file + std::string(kMarkerSuffix)).c_str());
      prompt::information(message, msg(config::Msg::Information));
    }
  }
  // Comes after the message, which promises the mail some seconds after it is closed. Warnings end
  // here too, so a refused test also resumes the scan, but only if it was running before.
  if (wasRunning) suspendScan(false);
}

}  // namespace pw::watch

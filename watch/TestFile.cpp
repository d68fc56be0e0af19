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
  return text::startsWith(config::LOADMESS(1), "ITA");
}

std::string withReason(const std::string& cPath, int nErr) {
  return cPath + ": " + std::strerror(nErr);
}

// The test name of a file part with its first "*" (or, without one, its last "?") made to carry
// nNumber, so that the name still matches the part.
std::string numberedPart(const std::string& cPart, int nNumber) {
  std::string c = cPart;
  const size_t nStar = c.find('*');
  if (nStar != std::string::npos) {
    c.replace(nStar, 1, "Test" + std::to_string(nNumber));
  } else {
    const size_t nMark = c.rfind('?');
    if (nMark == std::string::npos || nNumber > 9) return "";
    c[nMark] = static_cast<char>('0' + nNumber);
  }
  return testFileName(c);
}

enum class Slot { Free, Earlier, Folder, Taken };

Slot slotOf(const std::string& cPath) {
  struct stat st;
  // Nothing there (or no way there: writing says why).
  if (::lstat(cPath.c_str(), &st) != 0) return Slot::Free;
  if (S_ISDIR(st.st_mode)) return Slot::Folder;
  return isEarlierTestFile(cPath) ? Slot::Earlier : Slot::Taken;
}

}  // namespace

std::string testFileName(const std::string& cPattern) {
  std::string c;
  for (const char ch : cPattern) {
    if (ch == '*')
      c += "Test";
    else if (ch == '?')
      c += '_';
    else
      c += ch;
  }
  return c;
}

std::string testFileExtension(const std::string& cFile) {
  const std::string cName = sys::QVRFILENAME(cFile);
  const size_t nDot = cName.rfind('.');
  return nDot == std::string::npos ? std::string() : cName.substr(nDot + 1);
}

std::string mailTestMessage(const std::string& cFile, long long nSeconds) {
  const std::string cTwo = std::string(kCrLf) + kCrLf;
  const std::string cSeconds = std::to_string(nSeconds);
  const std::string cExt = testFileExtension(cFile);
  if (italian())
    return "Postwarden " + app::cVersion + " ha creato un file di prova in " + cFile + cTwo +
           "Una mail dovrebbe partire automaticamente circa " + cSeconds +
           " secondi dopo aver chiuso questo messaggio." + cTwo + "L'allegato potrebbe non essere realmente un file " +
           cExt + ", quindi è possibile che cliccandolo nella mail inviata, questo non si apra.";
  return "Postwarden " + app::cVersion + " has created a testing file in " + cFile + cTwo +
         "An e-mail message should start automatically about " + cSeconds + " seconds after closing this message." +
         cTwo + "The attachment may not be really a " + cExt +
         " file, so it's possible that it doesn't open by clicking it in the sent mail.";
}

std::string mailTestNoRowText() {
  const std::string cWay = config::LOADMESS(3) + " -> " + config::LOADMESS(114);
  if (italian()) return "Per favore, lanciate la funzione '" + cWay + "' prima di eseguire questo test.";
  return "Please run the '" + cWay + "' function before running this test.";
}

bool isEarlierTestFile(const std::string& cPath) {
  const int nFd = ::open(cPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) return false;
  struct stat st;
  std::string c;
  if (::fstat(nFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTestFileSize) {
    c.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = ::read(nFd, c.data(), c.size());
    c.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(nFd);
  // Either language, whichever version wrote it.
  return text::startsWith(c, "Postwarden ") && c.ends_with("\r\n\x1A") &&
         (c.find(" has created a testing file in ") != std::string::npos ||
          c.find(" ha creato un file di prova in ") != std::string::npos);
}

TestFilePlan planTestFile(const std::string& cPattern) {
  using config::LOADMESS;
  const std::string cFirst = testFileName(cPattern);
  const std::string cFolder = sys::ESTRAIPATH(cFirst);
  const std::string cPart = cPattern.substr(sys::ESTRAIPATH(cPattern).size());
  const Slot eFirst = cFirst.size() == cFolder.size() ? Slot::Folder : slotOf(cFirst);
  if (eFirst == Slot::Free || eFirst == Slot::Earlier) return {cFirst, ""};
  const bool lWild = cPart.find_first_of("*?") != std::string::npos;
  if (!lWild) return {"", LOADMESS(eFirst == Slot::Folder ? 216 : 217) + " " + cPattern};
  for (int n = 2; n < 1000; ++n) {
    const std::string cCandidate = numberedPart(cPart, n);
    if (cCandidate.empty()) break;
    if (!sys::wildMatch(cPart, cCandidate)) continue;
    const Slot e = slotOf(cFolder + cCandidate);
    if (e == Slot::Free || e == Slot::Earlier) return {cFolder + cCandidate, ""};
  }
  return {"", LOADMESS(218) + " " + cPattern};
}

bool writeTestFile(const std::string& cFile, const std::string& cContent, std::string* cError) {
  if (isEarlierTestFile(cFile)) return file::writeFileAtomic(cFile, cContent, cError, 0644);
  // A new file, created only if the name is still free: whatever appeared under it meanwhile stays.
  const int nFd = ::open(cFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (nFd < 0) {
    if (cError) *cError = withReason(cFile, errno);
    return false;
  }
  const bool lOk = file::writeAll(nFd, cContent) && ::fsync(nFd) == 0;
  const int nErr = errno;
  ::close(nFd);
  if (lOk) return true;
  ::unlink(cFile.c_str());
  if (cError) *cError = withReason(cFile, nErr);
  return false;
}

void runMailTest() {
  using config::LOADMESS;
  const std::string cPattern = config::aRows.empty() ? std::string() : config::aRows.front().cPath;
  const bool lWasRunning = MAILSUSPEND(true);
  if (text::isBlank(cPattern)) {
    prompt::MSGALERT(mailTestNoRowText(), LOADMESS(8));
  } else if (const TestFilePlan oPlan = planTestFile(cPattern); !oPlan.cRefusal.empty()) {
    prompt::MSGALERT(oPlan.cRefusal, LOADMESS(8));
  } else {
    const std::string cMessage = mailTestMessage(oPlan.cFile, static_cast<long long>(config::nTimerMs / 1000));
    std::string cError;
    if (!writeTestFile(oPlan.cFile, cMessage + kCrLf + '\x1A', &cError)) {
      prompt::MSGALERT(LOADMESS(219) + " " + cError, LOADMESS(8));
    } else {
      // A marker left by an earlier test would make the scan pass the new file by.
      if (config::nMode == 1) ::unlink((oPlan.cFile + std::string(kMarkerSuffix)).c_str());
      prompt::MSGINFO(cMessage, LOADMESS(11));
    }
  }
  if (lWasRunning) MAILSUSPEND(false);
}

}  // namespace pw::watch

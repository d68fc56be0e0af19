#include "watch/Naming.h"
#include "base/Journal.h"

#include "base/Clock.h"
#include "base/Sys.h"
#include "base/Text.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::watch {

namespace {

// Anything at the path counts as taken, a dangling link or a folder too: a move onto it would fail
// or clobber it.
bool nameTaken(const std::string& cPath) {
  struct stat st;
  return ::lstat(cPath.c_str(), &st) == 0;
}

// A variable whose value refers to itself would otherwise expand for ever.
constexpr int kMaxExpansions = 64;

}  // namespace

size_t nameMax(const std::string& cFolder) {
  const long n = ::pathconf(cFolder.empty() ? "." : cFolder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

std::string cutUtf8(const std::string& cText, size_t nBytes) {
  if (cText.size() <= nBytes) return cText;
  // Back over at most three continuation bytes to the lead byte of the character the cut would
  // split; a longer run is not UTF-8 and is cut where it is.
  const auto byte = [&cText](size_t i) { return static_cast<unsigned char>(cText[i]); };
  size_t n = nBytes;
  for (int i = 0; i < 3 && n > 0 && (byte(n) & 0xC0) == 0x80; ++i) --n;
  if ((byte(n) & 0xC0) != 0xC0 && n != nBytes) n = nBytes;
  return cText.substr(0, n);
}

std::string standardDate(const QDate& dDate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", dDate.month(), dDate.day(), dDate.year());
  return buf;
}

std::string timeText(const QTime& tTime) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tTime.hour(), tTime.minute(), tTime.second());
  return buf;
}

std::string QVRTRANWILD(const std::string& cText) {
  std::string c = cText;
  for (int nDone = 0; nDone < kMaxExpansions; ++nDone) {
    const std::string cUpper = text::upper(c);
    const size_t nOpen = cUpper.find("[E:");
    if (nOpen == std::string::npos) break;
    const size_t nClose = c.find(']', nOpen + 3);
    // An unclosed reference is kept as written: cutting it would turn the rest of the folder
    // into something else.
    if (nClose == std::string::npos) break;
    const std::string cName = c.substr(nOpen + 3, nClose - nOpen - 3);
    const char* pValue = cName.empty() ? nullptr : std::getenv(cName.c_str());
    c.replace(nOpen, nClose - nOpen + 1, pValue ? pValue : "");
  }
  return c;
}

std::string QVRFILENOPATH(const std::string& cPath) {
  return sys::QVRFILENAME(cPath);
}

std::string CAMBIAEXT(const std::string& cName, const std::string& cExt) {
  const size_t n = cName.rfind('.');
  if (n == std::string::npos) return cName + "." + cExt;
  return cName.substr(0, n + 1) + cExt;
}

std::string QVRNEWFILENAME(const std::string& cFolderIn, const std::string& cSource, const std::string& cExtIn,
                           const std::vector<std::string>& aReserved) {
  const std::string cFolder = QVRTRANWILD(cFolderIn);
  const std::string cDir = sys::ESTRAIPATH(cFolder);
  if (!cDir.empty() && !sys::folderExists(cDir)) return "";

  const std::string cFile = sys::QVRFILENAME(cSource);
  std::string cBase = cFile;
  std::string cExt = cExtIn;
  const size_t nDot = cFile.rfind('.');
  if (nDot != std::string::npos) {
    cBase = cFile.substr(0, nDot);
    if (cExt.empty()) cExt = cFile.substr(nDot + 1);
  }
  // The dot goes only when the source had none and no extension is given: "report." keeps its
  // final dot (on Linux "report." and "report" are two names).
  const bool lDot = nDot != std::string::npos || !cExt.empty();
  // The last part of the name on disk: what cFolder glues on (without a trailing "/"), the base,
  // the counter and the extension must fit the folder's name limit together.
  const std::string cGlued = sys::QVRFILENAME(cFolder);
  const size_t nMax = nameMax(cDir);
  const auto candidate = [&](const std::string& cNumber) {
    std::string cTail = lDot ? cNumber + "." + cExt : cNumber;
    std::string cFitBase = cBase;
    if (cGlued.size() + cBase.size() + cTail.size() > nMax) {
      if (cGlued.size() + cTail.size() <= nMax) {
        cFitBase = cutUtf8(cBase, nMax - cGlued.size() - cTail.size());
      } else if (lDot && cGlued.size() + cNumber.size() + 1 < nMax) {
        // Even the extension alone is too long: it is cut as well, the counter stays.
        cFitBase.clear();
        cTail = cNumber + "." + cutUtf8(cExt, nMax - cGlued.size() - cNumber.size() - 1);
      }
    }
    return cFolder + cFitBase + cTail;
  };
  std::string cName = candidate("");
  const auto taken = [&aReserved](const std::string& c) {
    return nameTaken(c) || std::find(aReserved.begin(), aReserved.end(), c) != aReserved.end();
  };
  for (long n = 2; taken(cName); ++n) cName = candidate(std::to_string(n));
  return cName;
}

std::string QVRCEXTDATE(const QDate& dDate) {
  const QDate dToday = clk::now().date();
  const std::string cLocal = text::fromQ(QLocale::system().toString(dToday, QStringLiteral("dd MMM yyyy")));
  if (cLocal.empty() || cLocal.substr(0, 2) == text::twoDigits(dToday.day())) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", dDate.day(), dDate.month(), dDate.year());
    return buf;
  }
  return standardDate(dDate);
}

std::string QVRTEMPFILE(const std::string& cExtIn, const std::string& cFolder) {
  const std::string cExt = cExtIn.empty() ? "tmp" : cExtIn;
  std::string cDir = cFolder.empty() ? sys::QVRTEMPDIR() : cFolder;
  if (cDir.back() != '/') cDir += '/';
  std::string cTime = text::replaceAll(timeText(clk::now().time()), ":", "");
  // The name is made here, empty and private, never opened through a link: a name found free is
  // not taken over by someone else before the caller writes it. The search is bounded: in a
  // folder others may write to they can take every name, and the search must end.
  for (int n = 1; n <= kMaxTempNames; ++n) {
    const std::string cName = cDir + "PW" + cTime + (n == 1 ? "" : "_" + std::to_string(n)) + "." + cExt;
    const int nFd = ::open(cName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nFd >= 0) {
      ::close(nFd);
      return cName;
    }
    if (errno != EEXIST && errno != ELOOP) {
      journal::error("no temporary file in " + cDir + ": " + std::strerror(errno));
      return "";
    }
  }
  journal::error("no temporary file in " + cDir + ": " + std::to_string(kMaxTempNames) + " names tried, all taken");
  return "";
}

}  // namespace pw::watch

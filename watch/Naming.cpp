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
bool nameTaken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A variable whose value refers to itself would otherwise expand for ever.
constexpr int kMaxExpansions = 64;

}  // namespace

size_t nameMax(const std::string& folder) {
  const long n = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

std::string cutUtf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // Back over at most three continuation bytes to the lead byte of the character the cut would
  // split; a longer run is not UTF-8 and is cut where it is.
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t n = bytes;
  for (int i = 0; i < 3 && n > 0 && (byte(n) & 0xC0) == 0x80; ++i) --n;
  if ((byte(n) & 0xC0) != 0xC0 && n != bytes) n = bytes;
  return text.substr(0, n);
}

std::string standardDate(const QDate& date) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", date.month(), date.day(), date.year());
  return buf;
}

std::string timeText(const QTime& tTime) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tTime.hour(), tTime.minute(), tTime.second());
  return buf;
}

std::string expandEnvironment(const std::string& text) {
  std::string c = text;
  for (int done = 0; done < kMaxExpansions; ++done) {
    const std::string upper = text::upper(c);
    const size_t open = upper.find("[E:");
    if (open == std::string::npos) break;
    const size_t close = c.find(']', open + 3);
    // An unclosed reference is kept as written: cutting it would turn the rest of the folder
    // into something else.
    if (close == std::string::npos) break;
    const std::string name = c.substr(open + 3, close - open - 3);
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    c.replace(open, close - open + 1, value ? value : "");
  }
  return c;
}

std::string nameWithoutPath(const std::string& path) {
  return sys::fileNameOf(path);
}

std::string replaceExtension(const std::string& name, const std::string& ext) {
  const size_t n = name.rfind('.');
  if (n == std::string::npos) return name + "." + ext;
  return name.substr(0, n + 1) + ext;
}

std::string freeFileName(const std::string& folderIn, const std::string& source, const std::string& extIn,
                         const std::vector<std::string>& reserved) {
  const std::string folder = expandEnvironment(folderIn);
  const std::string dir = sys::folderOf(folder);
  if (!dir.empty() && !sys::folderExists(dir)) return "";

  const std::string file = sys::fileNameOf(source);
  std::string base = file;
  std::string ext = extIn;
  const size_t dotPos = file.rfind('.');
  if (dotPos != std::string::npos) {
    base = file.substr(0, dotPos);
    if (ext.empty()) ext = file.substr(dotPos + 1);
  }
  // The dot goes only when the source had none and no extension is given: "report." keeps its
  // final dot (on Linux "report." and "report" are two names).
  const bool dot = dotPos != std::string::npos || !ext.empty();
  // The last part of the name on disk: what folder glues on (without a trailing "/"), the base,
  // the counter and the extension must fit the folder's name limit together.
  const std::string glued = sys::fileNameOf(folder);
  const size_t max = nameMax(dir);
  const auto candidate = [&](const std::string& number) {
    std::string tail = dot ? number + "." + ext : number;
    std::string fitBase = base;
    if (glued.size() + base.size() + tail.size() > max) {
      if (glued.size() + tail.size() <= max) {
        fitBase = cutUtf8(base, max - glued.size() - tail.size());
      } else if (dot && glued.size() + number.size() + 1 < max) {
        // Even the extension alone is too long: it is cut as well, the counter stays.
        fitBase.clear();
        tail = number + "." + cutUtf8(ext, max - glued.size() - number.size() - 1);
      }
    }
    return folder + fitBase + tail;
  };
  std::string name = candidate("");
  const auto taken = [&reserved](const std::string& c) {
    return nameTaken(c) || std::find(reserved.begin(), reserved.end(), c) != reserved.end();
  };
  for (long n = 2; taken(name); ++n) name = candidate(std::to_string(n));
  return name;
}

std::string dateText(const QDate& date) {
  const QDate today = clk::now().date();
  const std::string local = text::fromQ(QLocale::system().toString(today, QStringLiteral("dd MMM yyyy")));
  if (local.empty() || local.substr(0, 2) == text::twoDigits(today.day())) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", date.day(), date.month(), date.year());
    return buf;
  }
  return standardDate(date);
}

std::string tempFileName(const std::string& extIn, const std::string& folder) {
  const std::string ext = extIn.empty() ? "tmp" : extIn;
  std::string dir = folder.empty() ? sys::tempFolder() : folder;
  if (dir.back() != '/') dir += '/';
  std::string time = text::replaceAll(timeText(clk::now().time()), ":", "");
  // The name is made here, empty and private, never opened through a link: a name found free is
  // not taken over by someone else before the caller writes it. The search is bounded: in a
  // folder others may write to they can take every name, and the search must end.
  for (int n = 1; n <= kMaxTempNames; ++n) {
    const std::string name = dir + "PW" + time + (n == 1 ? "" : "_" + std::to_string(n)) + "." + ext;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST && errno != ELOOP) {
      journal::error("no temporary file in " + dir + ": " + std::strerror(errno));
      return "";
    }
  }
  journal::error("no temporary file in " + dir + ": " + std::to_string(kMaxTempNames) + " names tried, all taken");
  return "";
}

}  // namespace pw::watch

#include "diag/ErrorLog.h"
#include "base/Journal.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Desktop.h"
#include "base/File.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "diag/Report.h"
#include "mail/Dispatch.h"
#include "watch/Naming.h"

#include <QDateTime>
#include <QEventLoop>
#include <QTimer>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

namespace pw::diag {

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr int kMaxLevels = 72;

// ---- state set up by ERRORSYS, read by the signal handler ----

std::string cLogFile = "error.log";  // SETERRORFILE
int nLogDirFd = -1;                  // folder of the log, opened ahead for the signal path
std::string cLogBase = "error.log";  // name of the log inside that folder
int nSpareFd = -1;                   // closed in the signal handler so that one descriptor is free
int64_t nStartMonoNs = 0;
long nGmtOffset = 0;                   // seconds east of UTC at start, for the date of a signal
std::string cFixedHead;                // "   Path and name: ...", "   Size: ..." lines
std::string cFixedSystem;              // the System section up to the window list
std::string cFixedTail;                // sections 4 to 7 (headings only)
std::atomic<bool> lLogWritten{false};  // the terminate path wrote the log; the SIGABRT after it must not
volatile sig_atomic_t nInSignal = 0;
bool lInHandler = false;
alignas(16) char aAltStack[64 * 1024];

// ---- the executable's own symbols ----
// The program is not linked with its symbols exported, so dladdr names nothing inside it. Its
// symbol table is mapped at start (read-only, pages loaded only when a fault reads them) and
// searched without any allocation, so the signal path can use it too.
struct TExeSymbols {
  bool lLoaded = false;
  const Elf64_Sym* pSyms = nullptr;
  size_t nSyms = 0;
  const char* pStrings = nullptr;
  size_t nStrings = 0;
  uintptr_t nBase = 0;  // load bias of the executable
  uintptr_t nLow = 0, nHigh = 0;
  char aName[256] = "postwarden";  // the executable's file name, the module of its frames

  void Load() {
    if (lLoaded) return;
    lLoaded = true;
    char aPath[4096];
    const ssize_t nLen = ::readlink("/proc/self/exe", aPath, sizeof aPath - 1);
    if (nLen > 0) {
      aPath[nLen] = 0;
      const char* p = std::strrchr(aPath, '/');
      const char* cBase = p ? p + 1 : aPath;
      const size_t nCopy = std::min(std::strlen(cBase), sizeof aName - 1);
      std::memcpy(aName, cBase, nCopy);
      aName[nCopy] = 0;
    }
    const int nFd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (nFd < 0) return;
    struct stat st {};
    void* pMap = MAP_FAILED;
    if (::fstat(nFd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
      pMap = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, nFd, 0);
    ::close(nFd);
    if (pMap == MAP_FAILED) return;
    const auto* pBytes = static_cast<const unsigned char*>(pMap);
    const size_t nSize = static_cast<size_t>(st.st_size);
    const auto* pHdr = reinterpret_cast<const Elf64_Ehdr*>(pBytes);
    if (std::memcmp(pHdr->e_ident, ELFMAG, SELFMAG) != 0 || pHdr->e_ident[EI_CLASS] != ELFCLASS64 ||
        pHdr->e_shoff == 0 || pHdr->e_shoff + pHdr->e_shnum * sizeof(Elf64_Shdr) > nSize)
      return;
    const auto* aSections = reinterpret_cast<const Elf64_Shdr*>(pBytes + pHdr->e_shoff);
    // The full table when the program is not stripped, else the dynamic one.
    for (Elf32_Word nType : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (size_t i = 0; i < pHdr->e_shnum; ++i) {
        const Elf64_Shdr& o = aSections[i];
        if (o.sh_type != nType || o.sh_link >= pHdr->e_shnum) continue;
        const Elf64_Shdr& oStr = aSections[o.sh_link];
        if (o.sh_offset + o.sh_size > nSize || oStr.sh_offset + oStr.sh_size > nSize) continue;
        pSyms = reinterpret_cast<const Elf64_Sym*>(pBytes + o.sh_offset);
        nSyms = o.sh_size / sizeof(Elf64_Sym);
        pStrings = reinterpret_cast<const char*>(pBytes + oStr.sh_offset);
        nStrings = oStr.sh_size;
        break;
      }
      if (pSyms) break;
    }
    ::dl_iterate_phdr(
        [](dl_phdr_info* pInfo, size_t, void* pSelf) {
          auto* o = static_cast<TExeSymbols*>(pSelf);
          o->nBase = pInfo->dlpi_addr;  // the first entry is the program itself
          o->nLow = UINTPTR_MAX;
          for (int i = 0; i < pInfo->dlpi_phnum; ++i) {
            const ElfW(Phdr)& p = pInfo->dlpi_phdr[i];
            if (p.p_type != PT_LOAD) continue;
            o->nLow = std::min<uintptr_t>(o->nLow, pInfo->dlpi_addr + p.p_vaddr);
            o->nHigh = std::max<uintptr_t>(o->nHigh, pInfo->dlpi_addr + p.p_vaddr + p.p_memsz);
          }
          return 1;
        },
        this);
  }
  bool Holds(uintptr_t nAddr) const { return nAddr >= nLow && nAddr < nHigh; }
  // The function holding nAddr; nullptr when none. Allocation-free.
  const char* Find(uintptr_t nAddr, uintptr_t* nOffset) const {
    const uintptr_t nRel = nAddr - nBase;
    for (size_t i = 0; i < nSyms; ++i) {
      const Elf64_Sym& o = pSyms[i];
      if (ELF64_ST_TYPE(o.st_info) != STT_FUNC || o.st_size == 0 || o.st_name >= nStrings) continue;
      if (nRel >= o.st_value && nRel < o.st_value + o.st_size) {
        *nOffset = nRel - o.st_value;
        return pStrings + o.st_name;
      }
    }
    return nullptr;
  }
};
TExeSymbols oExe;

const char* baseName(const char* c) {
  const char* p = std::strrchr(c, '/');
  return p ? p + 1 : c;
}

// Module and routine of one return address; false when the level has no name. Allocation-free
// apart from dladdr's own work.
bool nameFrame(void* pAddr, const char** cModule, const char** cRoutine, uintptr_t* nOffset) {
  const auto nAddr = reinterpret_cast<uintptr_t>(pAddr);
  if (oExe.Holds(nAddr)) {
    *cModule = oExe.aName;
    *cRoutine = oExe.Find(nAddr, nOffset);
    return *cRoutine != nullptr;
  }
  Dl_info oInfo{};
  if (!::dladdr(pAddr, &oInfo) || !oInfo.dli_sname) return false;
  *cModule = oInfo.dli_fname ? baseName(oInfo.dli_fname) : "???";
  *cRoutine = oInfo.dli_sname;
  *nOffset = nAddr - reinterpret_cast<uintptr_t>(oInfo.dli_saddr);
  return true;
}

// ---- a fixed buffer the signal path writes through; no allocation ----
class TSink {
 public:
  explicit TSink(int nFd) : nFd(nFd) {}
  ~TSink() { Flush(); }
  TSink& operator<<(const char* c) {
    while (*c) Put(*c++);
    return *this;
  }
  TSink& Num(long long n, int nWidth = 0) {
    char a[24];
    int i = 0;
    const bool lNeg = n < 0;
    unsigned long long u = lNeg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    do {
      a[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (lNeg) a[i++] = '-';
    for (int j = i; j < nWidth; ++j) Put(' ');
    while (i) Put(a[--i]);
    return *this;
  }
  TSink& Hex(uintptr_t n) {
    char a[20];
    int i = 0;
    do {
      a[i++] = "0123456789abcdef"[n % 16];
      n /= 16;
    } while (n);
    *this << "0x";
    while (i) Put(a[--i]);
    return *this;
  }
  void Flush() {
    size_t nDone = 0;
    while (nDone < nLen) {
      const ssize_t n = ::write(nFd, aBuf + nDone, nLen - nDone);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      nDone += static_cast<size_t>(n);
    }
    nLen = 0;
  }

 private:
  void Put(char c) {
    if (nLen == sizeof aBuf) Flush();
    aBuf[nLen++] = c;
  }
  int nFd;
  char aBuf[4096];
  size_t nLen = 0;
};

// ---- pieces of the log ----

long long exeSize() {
  struct stat st {};
  return ::stat("/proc/self/exe", &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

std::string cpuMhz() {
  std::string c;
  if (!file::readWholeFile("/proc/cpuinfo", c)) return "0";
  const size_t n = c.find("cpu MHz");
  if (n == std::string::npos) return "0";
  const size_t nColon = c.find(':', n);
  if (nColon == std::string::npos) return "0";
  return std::to_string(static_cast<long long>(text::VAL(c.substr(nColon + 1, 20))));
}

std::string headText() {
  return std::string("   Path and name: ") + sys::exePath() + " (" + std::to_string(sizeof(void*) * 8) + " bits)" +
         kCrLf + "   Size: " + sizePicture(exeSize()) + " bytes" + kCrLf;
}

std::string systemText() {
  std::string c = std::string(kCrLf) + "System" + kCrLf + "======" + kCrLf;
  c += "   CPU type: " + sys::processorName() + " " + cpuMhz() + " Mhz" + kCrLf;
  c += "   Hardware memory: " + std::to_string(sys::totalMemory() / 1048576 + 1) + " megs" + kCrLf + kCrLf;
  c += std::string("   Free System resources: 90 %") + kCrLf + "        GDI    resources: 90 %" + kCrLf +
       "        User   resources: 90 %" + kCrLf + kCrLf;
  c += "   System: " + sys::QVRWINVER() + kCrLf + kCrLf;
  return c;
}

// Sections 4 to 7: C++ keeps no record of its routines' variables, tables or classes at run time,
// so they keep their headings and list nothing.
std::string tailText() {
  return std::string(kCrLf) + "Variables in use" + kCrLf + "================" + kCrLf +
         "   Procedure     Type   Value" + kCrLf + "   ==========================" + kCrLf + kCrLf + "Linked RDDs" +
         kCrLf + "===========" + kCrLf + kCrLf + "DataBases in use" + kCrLf + "================" + kCrLf + kCrLf +
         "Classes in use:" + kCrLf + "===============" + kCrLf;
}

void memoryLines(TSink& o) {
  // Resident pages now and the peak, from the kernel: both readable without allocating.
  long long nNow = 0;
  const int nFd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (nFd >= 0) {
    char a[128] = {};
    const ssize_t n = ::read(nFd, a, sizeof a - 1);
    ::close(nFd);
    if (n > 0) {
      const char* p = a;
      while (*p && *p != ' ') ++p;  // second field: resident
      while (*p == ' ') ++p;
      while (*p >= '0' && *p <= '9') nNow = nNow * 10 + (*p++ - '0');
      nNow *= ::sysconf(_SC_PAGESIZE);
    }
  }
  struct rusage oUse {};
  ::getrusage(RUSAGE_SELF, &oUse);
  o << kCrLf << "Memory Analysis" << kCrLf << "===============" << kCrLf << "   Dynamic memory consume:" << kCrLf
    << "      Actual  Value: ";
  o.Num(nNow) << " bytes" << kCrLf << "      Highest Value: ";
  o.Num(std::max(nNow, static_cast<long long>(oUse.ru_maxrss) * 1024)) << " bytes" << kCrLf;
}

void ensureFixedTexts() {
  if (cFixedHead.empty()) cFixedHead = headText();
  if (cFixedSystem.empty()) cFixedSystem = systemText();
  if (cFixedTail.empty()) cFixedTail = tailText();
}

// "mm/dd/yyyy, hh:mm:ss" from seconds since the epoch, local by the offset taken at start:
// localtime_r takes locks and may read files, so the signal path does the calendar itself.
void putWhen(TSink& o, long long nSecs) {
  const long long nDays = (nSecs >= 0 ? nSecs : nSecs - 86399) / 86400;
  const long long nTod = nSecs - nDays * 86400;
  // Days to civil date (H. Hinnant's algorithm).
  const long long z = nDays + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2);
  auto two = [&](long long n) {
    if (n < 10) o << "0";
    o.Num(n);
  };
  two(m);
  o << "/";
  two(d);
  o << "/";
  o.Num(y) << ", ";
  two(nTod / 3600);
  o << ":";
  two(nTod / 60 % 60);
  o << ":";
  two(nTod % 60);
}

void putUptime(TSink& o, long long nSecs) {
  o << "   Time from start: ";
  o.Num(nSecs / 3600) << " hours ";
  o.Num(nSecs / 60 % 60) << " mins ";
  o.Num(nSecs % 60) << " secs " << kCrLf;
}

int64_t monoNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// ---- the signal path ----

const char* signalName(int nSig) {
  switch (nSig) {
    case SIGSEGV:
      return "SIGSEGV (invalid memory access)";
    case SIGABRT:
      return "SIGABRT (abort)";
    case SIGFPE:
      return "SIGFPE (arithmetic fault)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    default:
      return "fatal signal";
  }
}

void onFatalSignal(int nSig, siginfo_t* pInfo, void*) {
  const bool lFirst = nInSignal == 0;
  nInSignal = 1;
  if (lFirst && !lLogWritten.load() && nLogDirFd >= 0) {
    if (nSpareFd >= 0) ::close(nSpareFd);
    // A new file in place of whatever has the name: nothing there is written through or into.
    ::unlinkat(nLogDirFd, cLogBase.c_str(), 0);
    const int nFd = ::openat(nLogDirFd, cLogBase.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nFd >= 0) {
      {
        TSink o(nFd);
        timespec tNow{};
        ::clock_gettime(CLOCK_REALTIME, &tNow);
        o << "Application" << kCrLf << "===========" << kCrLf << cFixedHead.c_str();
        putUptime(o, (monoNow() - nStartMonoNs) / 1000000000);
        o << "   Error occurred at: ";
        putWhen(o, static_cast<long long>(tNow.tv_sec) + nGmtOffset);
        o << kCrLf << "   Error description: Error SIGNAL/";
        o.Num(nSig) << "  " << signalName(nSig);
        if (nSig == SIGSEGV || nSig == SIGBUS) {
          o << ": address ";
          o.Hex(reinterpret_cast<uintptr_t>(pInfo ? pInfo->si_addr : nullptr));
        }
        o << kCrLf << kCrLf << "Stack Calls" << kCrLf << "===========" << kCrLf;
        void* aFrames[kMaxLevels + 2];
        const int nFrames = ::backtrace(aFrames, kMaxLevels + 2);
        for (int i = 1; i < nFrames; ++i) {  // 0 is this handler
          const char* cModule = nullptr;
          const char* cRoutine = nullptr;
          uintptr_t nOffset = 0;
          if (!nameFrame(aFrames[i], &cModule, &cRoutine, &nOffset)) continue;
          o << "   Called from: " << cModule << " => " << cRoutine << "(+";
          o.Hex(nOffset) << ")" << kCrLf;
        }
        o << cFixedSystem.c_str() << "   Windows open: (not listed after a fatal signal)" << kCrLf
          << cFixedTail.c_str();
        memoryLines(o);
        o << "\x1a";
      }
      ::fsync(nFd);
      ::close(nFd);
    }
    static const char cSay[] = "postwarden: fatal signal, error log written\n";
    [[maybe_unused]] ssize_t n = ::write(2, cSay, sizeof cSay - 1);
  }
  // Die of the same signal, with the default action: a core dump where the system keeps them.
  ::signal(nSig, SIG_DFL);
  ::raise(nSig);
}

// ---- the terminate path ----

std::string exceptionText(std::exception_ptr p) {
  if (!p) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    int nStatus = 0;
    char* cType = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &nStatus);
    std::string c = std::string("unhandled exception ") + (cType ? cType : typeid(e).name()) + ": " + e.what();
    std::free(cType);
    return c;
  } catch (...) {
    return "unhandled exception of an unknown type";
  }
}

void writeLogFile(const std::string& cText) {
  std::string c = cText + "\x1a";
  file::writeFileAtomic(cLogFile, c, nullptr, 0600);  // a failure while writing is swallowed
}

[[gnu::noinline]] ErrorLogFacts factsFor(const std::string& cDescription, const std::vector<std::string>& aArgs,
                                         int nSkip) {
  ErrorLogFacts o;
  o.cDescription = cDescription;
  o.aArgs = aArgs;
  o.aCalls = callChain(nSkip + 1);
  o.aTitles = desktop::desktop().WindowTitles();
  o.nSecondsUp = (monoNow() - nStartMonoNs) / 1000000000;
  o.cWhen = text::fromQ(QDateTime::currentDateTime().toString(QStringLiteral("MM/dd/yyyy, HH:mm:ss")));
  return o;
}

[[noreturn]] void onTerminate() {
  static bool lOnce = false;
  if (!lOnce) {
    lOnce = true;
    ErrorRecord oError;
    oError.subSystem = "C++";
    oError.description = exceptionText(std::current_exception());
    writeLogFile(errorLogText(factsFor(errorMessage(oError), {}, 1)));
    lLogWritten = true;
    std::fprintf(stderr, "%spostwarden: %s; error log written to %s\n", journal::prefix(journal::Priority::Error),
                 oError.description.c_str(), cLogFile.c_str());
  }
  std::abort();
}

// Opens the folder of the log for the signal path.
void prepareSignalLog() {
  const std::string cDir = sys::ESTRAIPATH(cLogFile);
  const int nFd = ::open(cDir.empty() ? "." : cDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nLogDirFd >= 0) ::close(nLogDirFd);
  nLogDirFd = nFd;
  cLogBase = sys::QVRFILENAME(cLogFile);
}

}  // namespace

TError::TError(ErrorRecord oRecord) : std::runtime_error(errorMessage(oRecord)), oError(std::move(oRecord)) {}

std::string errorMessage(const ErrorRecord& o) {
  std::string c;
  if (o.osCode != 0)
    c = "(DOS Error " + std::to_string(o.osCode) + ") ";
  else
    c = o.severity > 1 ? "Error " : "Warning ";
  c += o.subSystem.empty() ? "???" : o.subSystem;
  c += "/" + std::to_string(o.subCode);
  if (!o.description.empty()) c += "  " + o.description;
  if (!o.fileName.empty())
    c += ": " + o.fileName;
  else if (!o.operation.empty())
    c += ": " + o.operation;
  return c;
}

Answer quietAnswer(const ErrorRecord& o, bool* lSharedAccess) {
  if (o.genCode == 5) return Answer::Substitute;
  if ((o.genCode == 21 && (o.osCode == 32 || o.osCode == 5) && o.canDefault) || (o.genCode == 40 && o.canDefault)) {
    if (lSharedAccess) *lSharedAccess = true;
    return Answer::Default;
  }
  return Answer::Quit;
}

std::string sizePicture(long long nBytes) {
  const std::string cDigits = std::to_string(nBytes);
  std::string c;
  for (size_t i = 0; i < cDigits.size(); ++i) {
    if (i > 0 && (cDigits.size() - i) % 3 == 0 && cDigits[i - 1] != '-') c += ',';
    c += cDigits[i];
  }
  return c.size() < 9 ? std::string(9 - c.size(), ' ') + c : c;
}

long long sizeInLog(const std::string& cLog) {
  const size_t n = cLog.find("Size: ");
  if (n == std::string::npos) return 0;
  std::string c = text::ltrim(cLog.substr(n + 6, 64));
  c = c.substr(0, c.find_first_of(" \r\n"));
  std::erase(c, ',');
  return static_cast<long long>(text::VAL(c));
}

std::string errorLogText(const ErrorLogFacts& oFacts) {
  ensureFixedTexts();
  std::string c = std::string("Application") + kCrLf + "===========" + kCrLf + cFixedHead;
  c += "   Time from start: " + std::to_string(oFacts.nSecondsUp / 3600) + " hours " +
       std::to_string(oFacts.nSecondsUp / 60 % 60) + " mins " + std::to_string(oFacts.nSecondsUp % 60) + " secs " +
       kCrLf;
  c += "   Error occurred at: " + oFacts.cWhen + kCrLf;
  c += "   Error description: " + oFacts.cDescription + kCrLf;
  if (!oFacts.aArgs.empty()) {
    c += std::string("   Args:") + kCrLf;
    for (size_t i = 0; i < oFacts.aArgs.size(); ++i) {
      std::string cNum = std::to_string(i + 1);
      c += "     [" + std::string(cNum.size() < 4 ? 4 - cNum.size() : 0, ' ') + cNum + "] = C   " + oFacts.aArgs[i] +
           kCrLf;
    }
  }
  c += std::string(kCrLf) + "Stack Calls" + kCrLf + "===========" + kCrLf;
  for (const std::string& cCall : oFacts.aCalls) c += "   Called from: " + cCall + kCrLf;
  c += cFixedSystem;
  c += "   Windows open: " + std::to_string(oFacts.aTitles.size()) + kCrLf;
  for (size_t i = 0; i < oFacts.aTitles.size(); ++i) {
    std::string cNum = std::to_string(i + 1);
    c += "    " + std::string(cNum.size() < 3 ? 3 - cNum.size() : 0, ' ') + cNum + " " + oFacts.aTitles[i] + kCrLf;
  }
  c += cFixedTail;
  // The same two figures the signal path writes (memoryLines), read the ordinary way.
  long long nNow = 0;
  std::string cStatm;
  if (file::readWholeFile("/proc/self/statm", cStatm)) {
    const size_t nSp = cStatm.find(' ');
    if (nSp != std::string::npos)
      nNow = static_cast<long long>(text::VAL(cStatm.substr(nSp + 1))) * ::sysconf(_SC_PAGESIZE);
  }
  struct rusage oUse {};
  ::getrusage(RUSAGE_SELF, &oUse);
  c += std::string(kCrLf) + "Memory Analysis" + kCrLf + "===============" + kCrLf +
       "   Dynamic memory consume:" + kCrLf + "      Actual  Value: " + std::to_string(nNow) + " bytes" + kCrLf +
       "      Highest Value: " + std::to_string(std::max(nNow, static_cast<long long>(oUse.ru_maxrss) * 1024)) +
       " bytes" + kCrLf;
  return c;
}

[[gnu::noinline]] std::vector<std::string> callChain(int nSkip) {
  oExe.Load();
  void* aFrames[kMaxLevels + 8];
  const int nFrames = ::backtrace(aFrames, kMaxLevels + 8);
  // Count from our caller's frame: a sanitizer's backtrace adds frames of its own in front.
  int nFirst = nSkip;
  for (int i = 0; i < nFrames; ++i)
    if (aFrames[i] == __builtin_return_address(0)) {
      nFirst = i + nSkip - 1;
      break;
    }
  std::vector<std::string> a;
  for (int i = nFirst; i < nFrames && static_cast<int>(a.size()) < kMaxLevels; ++i) {
    const char* cModule = nullptr;
    const char* cRoutine = nullptr;
    uintptr_t nOffset = 0;
    if (!nameFrame(aFrames[i], &cModule, &cRoutine, &nOffset)) continue;
    int nStatus = 0;
    char* cPlain = abi::__cxa_demangle(cRoutine, nullptr, nullptr, &nStatus);
    char aOff[32];
    std::snprintf(aOff, sizeof aOff, "(+0x%lx)", static_cast<unsigned long>(nOffset));
    a.push_back(std::string(cModule) + " => " + (cPlain ? cPlain : cRoutine) + aOff);
    std::free(cPlain);
  }
  return a;
}

void ERRORSYS() {
  nStartMonoNs = monoNow();
  const std::time_t t = std::time(nullptr);
  std::tm oTm{};
  ::localtime_r(&t, &oTm);
  nGmtOffset = oTm.tm_gmtoff;
  oExe.Load();
  ensureFixedTexts();
  prepareSignalLog();
  if (nSpareFd < 0) nSpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // backtrace loads its unwinder on first use, which allocates: do it now, not in a signal.
  void* aWarm[4];
  ::backtrace(aWarm, 4);

  std::set_terminate(onTerminate);
  stack_t oStack{};
  oStack.ss_sp = aAltStack;
  oStack.ss_size = sizeof aAltStack;
  ::sigaltstack(&oStack, nullptr);  // a stack overflow still gets its log
  struct sigaction oAction {};
  oAction.sa_sigaction = onFatalSignal;
  ::sigemptyset(&oAction.sa_mask);
  oAction.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int nSig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL}) ::sigaction(nSig, &oAction, nullptr);
}

std::string SETERRORFILE(const std::string& cFile) {
  std::string cOld = cLogFile;
  if (!cFile.empty()) {
    cLogFile = cFile;
    if (nStartMonoNs != 0) prepareSignalLog();  // only once ERRORSYS has run
  }
  return cOld;
}

Answer ERRORDIALOG(const ErrorRecord& oError) {
  const Answer eQuiet = quietAnswer(oError);
  if (eQuiet != Answer::Quit) return eQuiet;
  if (lInHandler) {  // an error inside the handler: end at once, without log or dialog
    app::DELTEMPFILES();
    std::_Exit(1);
  }
  lInHandler = true;
  ErrorLogFacts oFacts = factsFor(errorMessage(oError), oError.args, 2);  // from the caller of the handler
  writeLogFile(errorLogText(oFacts));
  journal::error(oFacts.cDescription + "; error log written to " + cLogFile);

  ErrorDialogInfo oInfo;
  oInfo.cTitle = "Error " + sys::exePath();
  oInfo.cMessage = oFacts.cDescription;
  oInfo.aCalls = oFacts.aCalls;
  oInfo.cLogFile = cLogFile;
  oInfo.canRetry = oError.canRetry;
  oInfo.canDefault = oError.canDefault;
  Answer eAnswer = desktop::desktop().ErrorWindow(oInfo);
  if ((eAnswer == Answer::Retry && (!oError.canRetry || !desktop::desktop().LoopRunning())) ||
      (eAnswer == Answer::Default && !oError.canDefault) || eAnswer == Answer::Substitute)
    eAnswer = Answer::Quit;
  lInHandler = false;
  if (eAnswer == Answer::Quit) {
    app::DELTEMPFILES();
    desktop::desktop().Quit(1);
  }
  return eAnswer;
}

std::string errorLogPath() {
  return sys::userDataDir() + "PWAError.Log";
}

bool CHECKERRLOG() {
  SETERRORFILE(errorLogPath());
  // The Windows version gate has nothing to guard on Linux.
  if (text::startsWithNoCase(config::cSupportMail, ".F.")) return true;

  // Read without following a link: a name planted in a shared temporary folder must not make us
  // mail some other file.
  const int nFd = ::open(cLogFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (nFd < 0) return true;
  struct stat st {};
  std::string cLog;
  const bool lMine = ::fstat(nFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
  if (lMine) {
    char buf[65536];
    ssize_t n;
    while (cLog.size() < 16 * 1024 * 1024 && (n = ::read(nFd, buf, sizeof buf)) > 0)
      cLog.append(buf, static_cast<size_t>(n));
  }
  ::close(nFd);
  if (!lMine) return true;
  if (!cLog.empty() && cLog.back() == '\x1a') cLog.pop_back();

  const long long nSize = sizeInLog(cLog);
  if (!cLog.empty() && (nSize == 0 || nSize == exeSize())) {
    // Both attachments are copies: the log itself goes away in a few seconds, the mail may leave
    // later, and the configuration never travels with its password.
    std::string cIni;
    file::readWholeFile(config::mainIniPath(), cIni);
    const std::string cIniCopy = watch::QVRTEMPFILE("txt", privateTempDir());
    const std::string cLogCopy = watch::QVRTEMPFILE("log", privateTempDir());
    for (const std::string& c : {cIniCopy, cLogCopy})
      if (!c.empty()) app::aTempFiles.push_back(c);
    // Without both copies there is nothing to send; the log stays for the next start.
    if (cIniCopy.empty() || cLogCopy.empty()) return true;
    file::writeFileAtomic(cIniCopy, withoutPassword(cIni), nullptr, 0600);
    file::writeFileAtomic(cLogCopy, cLog + "\x1a", nullptr, 0600);
    const bool lItalian = text::startsWith(config::LOADMESS(1), "ITA");
    const std::string cBody = (lItalian ? kErrLogIntroIt : kErrLogIntroEn) + QVRPCINFO("Error        : " + cLogFile);
    mail::QVRSENDMAIL("Postwarden Error Notification", cBody, {{"Postwarden Support Team", config::cSupportMail}},
                      {{cIniCopy, "Postwarden.ini"}, {cLogCopy, "PWAError.log"}}, true, config::cMailMethod,
                      "Postwarden " + app::cVersion, {}, config::lLogFile);
  }
  if (nErrLogWaitMs > 0) {
    QEventLoop oLoop;
    QTimer::singleShot(nErrLogWaitMs, &oLoop, &QEventLoop::quit);
    oLoop.exec();
  }
  ::unlink(cLogFile.c_str());
  return true;
}

}  // namespace pw::diag

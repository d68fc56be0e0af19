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

// ---- state set up by installErrorHandler, read by the signal handler ----

std::string logFile = "error.log";  // setErrorFile
int logDirFd = -1;                  // folder of the log, opened ahead for the signal path
std::string logBase = "error.log";  // name of the log inside that folder
int spareFd = -1;                   // closed in the signal handler so that one descriptor is free
int64_t startMonoNs = 0;
long gmtOffset = 0;                   // seconds east of UTC at start, for the date of a signal
std::string fixedHead;                // "   Path and name: ...", "   Size: ..." lines
std::string fixedSystem;              // the System section up to the window list
std::string fixedTail;                // sections 4 to 7 (headings only)
std::atomic<bool> logWritten{false};  // the terminate path wrote the log; the SIGABRT after it must not
volatile sig_atomic_t inSignal = 0;
bool inHandler = false;
alignas(16) char altStack[64 * 1024];

// ---- the executable's own symbols ----
// The program is not linked with its symbols exported, so dladdr names nothing inside it. Its
// symbol table is mapped at start (read-only, pages loaded only when a fault reads them) and
// searched without any allocation, so the signal path can use it too.
struct ExeSymbols {
  bool loaded = false;
  const Elf64_Sym* syms = nullptr;
  size_t symCount = 0;
  const char* strings = nullptr;
  size_t stringCount = 0;
  uintptr_t base = 0;  // load bias of the executable
  uintptr_t low = 0, high = 0;
  char name[256] = "postwarden";  // the executable's file name, the module of its frames

  void load() {
    if (loaded) return;
    loaded = true;
    char path[4096];
    const ssize_t len = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (len > 0) {
      path[len] = 0;
      const char* p = std::strrchr(path, '/');
      const char* baseName = p ? p + 1 : path;
      const size_t copy = std::min(std::strlen(baseName), sizeof name - 1);
      std::memcpy(name, baseName, copy);
      name[copy] = 0;
    }
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(Elf64_Ehdr)))
      map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    const auto* bytes = static_cast<const unsigned char*>(map);
    const size_t size = static_cast<size_t>(st.st_size);
    const auto* hdr = reinterpret_cast<const Elf64_Ehdr*>(bytes);
    if (std::memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || hdr->e_ident[EI_CLASS] != ELFCLASS64 || hdr->e_shoff == 0 ||
        hdr->e_shoff + hdr->e_shnum * sizeof(Elf64_Shdr) > size)
      return;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + hdr->e_shoff);
    // The full table when the program is not stripped, else the dynamic one.
    for (Elf32_Word type : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (size_t i = 0; i < hdr->e_shnum; ++i) {
        const Elf64_Shdr& o = sections[i];
        if (o.sh_type != type || o.sh_link >= hdr->e_shnum) continue;
        const Elf64_Shdr& str = sections[o.sh_link];
        if (o.sh_offset + o.sh_size > size || str.sh_offset + str.sh_size > size) continue;
        syms = reinterpret_cast<const Elf64_Sym*>(bytes + o.sh_offset);
        symCount = o.sh_size / sizeof(Elf64_Sym);
        strings = reinterpret_cast<const char*>(bytes + str.sh_offset);
        stringCount = str.sh_size;
        break;
      }
      if (syms) break;
    }
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* self) {
          auto* o = static_cast<ExeSymbols*>(self);
          o->base = info->dlpi_addr;  // the first entry is the program itself
          o->low = UINTPTR_MAX;
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& p = info->dlpi_phdr[i];
            if (p.p_type != PT_LOAD) continue;
            o->low = std::min<uintptr_t>(o->low, info->dlpi_addr + p.p_vaddr);
            o->high = std::max<uintptr_t>(o->high, info->dlpi_addr + p.p_vaddr + p.p_memsz);
          }
          return 1;
        },
        this);
  }
  bool holds(uintptr_t addr) const { return addr >= low && addr < high; }
  // The function holding nAddr; nullptr when none. Allocation-free.
  const char* find(uintptr_t addr, uintptr_t* offset) const {
    const uintptr_t rel = addr - base;
    for (size_t i = 0; i < symCount; ++i) {
      const Elf64_Sym& o = syms[i];
      if (ELF64_ST_TYPE(o.st_info) != STT_FUNC || o.st_size == 0 || o.st_name >= stringCount) continue;
      if (rel >= o.st_value && rel < o.st_value + o.st_size) {
        *offset = rel - o.st_value;
        return strings + o.st_name;
      }
    }
    return nullptr;
  }
};
ExeSymbols exe;

const char* baseName(const char* c) {
  const char* p = std::strrchr(c, '/');
  return p ? p + 1 : c;
}

// Module and routine of one return address; false when the level has no name. Allocation-free
// apart from dladdr's own work.
bool nameFrame(void* addr, const char** module, const char** routine, uintptr_t* offset) {
  const auto address = reinterpret_cast<uintptr_t>(addr);
  if (exe.holds(address)) {
    *module = exe.name;
    *routine = exe.find(address, offset);
    return *routine != nullptr;
  }
  Dl_info info{};
  if (!::dladdr(addr, &info) || !info.dli_sname) return false;
  *module = info.dli_fname ? baseName(info.dli_fname) : "???";
  *routine = info.dli_sname;
  *offset = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
  return true;
}

// ---- a fixed buffer the signal path writes through; no allocation ----
class Sink {
 public:
  explicit Sink(int fd) : m_fd(fd) {}
  ~Sink() { flush(); }
  Sink& operator<<(const char* c) {
    while (*c) put(*c++);
    return *this;
  }
  Sink& num(long long n, int width = 0) {
    char a[24];
    int i = 0;
    const bool neg = n < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    do {
      a[i++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (neg) a[i++] = '-';
    for (int j = i; j < width; ++j) put(' ');
    while (i) put(a[--i]);
    return *this;
  }
  Sink& hex(uintptr_t n) {
    char a[20];
    int i = 0;
    do {
      a[i++] = "0123456789abcdef"[n % 16];
      n /= 16;
    } while (n);
    *this << "0x";
    while (i) put(a[--i]);
    return *this;
  }
  void flush() {
    size_t done = 0;
    while (done < m_len) {
      const ssize_t n = ::write(m_fd, m_buf + done, m_len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    m_len = 0;
  }

 private:
  void put(char c) {
    if (m_len == sizeof m_buf) flush();
    m_buf[m_len++] = c;
  }
  int m_fd;
  char m_buf[4096];
  size_t m_len = 0;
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
  const size_t colon = c.find(':', n);
  if (colon == std::string::npos) return "0";
  return std::to_string(static_cast<long long>(text::toNumber(c.substr(colon + 1, 20))));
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
  c += "   System: " + sys::osDescription() + kCrLf + kCrLf;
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

void memoryLines(Sink& o) {
  // Resident pages now and the peak, from the kernel: both readable without allocating.
  long long now = 0;
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char a[128] = {};
    const ssize_t n = ::read(fd, a, sizeof a - 1);
    ::close(fd);
    if (n > 0) {
      const char* p = a;
      while (*p && *p != ' ') ++p;  // second field: resident
      while (*p == ' ') ++p;
      while (*p >= '0' && *p <= '9') now = now * 10 + (*p++ - '0');
      now *= ::sysconf(_SC_PAGESIZE);
    }
  }
  struct rusage use {};
  ::getrusage(RUSAGE_SELF, &use);
  o << kCrLf << "Memory Analysis" << kCrLf << "===============" << kCrLf << "   Dynamic memory consume:" << kCrLf
    << "      Actual  Value: ";
  o.num(now) << " bytes" << kCrLf << "      Highest Value: ";
  o.num(std::max(now, static_cast<long long>(use.ru_maxrss) * 1024)) << " bytes" << kCrLf;
}

void ensureFixedTexts() {
  if (fixedHead.empty()) fixedHead = headText();
  if (fixedSystem.empty()) fixedSystem = systemText();
  if (fixedTail.empty()) fixedTail = tailText();
}

// "mm/dd/yyyy, hh:mm:ss" from seconds since the epoch, local by the offset taken at start:
// localtime_r takes locks and may read files, so the signal path does the calendar itself.
void putWhen(Sink& o, long long secs) {
  const long long days = (secs >= 0 ? secs : secs - 86399) / 86400;
  const long long tod = secs - days * 86400;
  // Days to civil date (H. Hinnant's algorithm).
  const long long z = days + 719468;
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
    o.num(n);
  };
  two(m);
  o << "/";
  two(d);
  o << "/";
  o.num(y) << ", ";
  two(tod / 3600);
  o << ":";
  two(tod / 60 % 60);
  o << ":";
  two(tod % 60);
}

void putUptime(Sink& o, long long secs) {
  o << "   Time from start: ";
  o.num(secs / 3600) << " hours ";
  o.num(secs / 60 % 60) << " mins ";
  o.num(secs % 60) << " secs " << kCrLf;
}

int64_t monoNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// ---- the signal path ----

const char* signalName(int sig) {
  switch (sig) {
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

void onFatalSignal(int sig, siginfo_t* info, void*) {
  const bool first = inSignal == 0;
  inSignal = 1;
  if (first && !logWritten.load() && logDirFd >= 0) {
    if (spareFd >= 0) ::close(spareFd);
    // A new file in place of whatever has the name: nothing there is written through or into.
    ::unlinkat(logDirFd, logBase.c_str(), 0);
    const int fd = ::openat(logDirFd, logBase.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      {
        Sink o(fd);
        timespec tNow{};
        ::clock_gettime(CLOCK_REALTIME, &tNow);
        o << "Application" << kCrLf << "===========" << kCrLf << fixedHead.c_str();
        putUptime(o, (monoNow() - startMonoNs) / 1000000000);
        o << "   Error occurred at: ";
        putWhen(o, static_cast<long long>(tNow.tv_sec) + gmtOffset);
        o << kCrLf << "   Error description: Error SIGNAL/";
        o.num(sig) << "  " << signalName(sig);
        if (sig == SIGSEGV || sig == SIGBUS) {
          o << ": address ";
          o.hex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
        }
        o << kCrLf << kCrLf << "Stack Calls" << kCrLf << "===========" << kCrLf;
        void* frames[kMaxLevels + 2];
        const int frameCount = ::backtrace(frames, kMaxLevels + 2);
        for (int i = 1; i < frameCount; ++i) {  // 0 is this handler
          const char* module = nullptr;
          const char* routine = nullptr;
          uintptr_t offset = 0;
          if (!nameFrame(frames[i], &module, &routine, &offset)) continue;
          o << "   Called from: " << module << " => " << routine << "(+";
          o.hex(offset) << ")" << kCrLf;
        }
        o << fixedSystem.c_str() << "   Windows open: (not listed after a fatal signal)" << kCrLf << fixedTail.c_str();
        memoryLines(o);
        o << "\x1a";
      }
      ::fsync(fd);
      ::close(fd);
    }
    static const char say[] = "postwarden: fatal signal, error log written\n";
    [[maybe_unused]] ssize_t n = ::write(2, say, sizeof say - 1);
  }
  // Die of the same signal, with the default action: a core dump where the system keeps them.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// ---- the terminate path ----

std::string exceptionText(std::exception_ptr p) {
  if (!p) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    int status = 0;
    char* type = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string c = std::string("unhandled exception ") + (type ? type : typeid(e).name()) + ": " + e.what();
    std::free(type);
    return c;
  } catch (...) {
    return "unhandled exception of an unknown type";
  }
}

void writeLogFile(const std::string& text) {
  std::string c = text + "\x1a";
  file::writeFileAtomic(logFile, c, nullptr, 0600);  // a failure while writing is swallowed
}

[[gnu::noinline]] ErrorLogFacts factsFor(const std::string& description, const std::vector<std::string>& args,
                                         int skip) {
  ErrorLogFacts o;
  o.description = description;
  o.args = args;
  o.calls = callChain(skip + 1);
  o.titles = desktop::desktop().windowTitles();
  o.secondsUp = (monoNow() - startMonoNs) / 1000000000;
  o.when = text::fromQ(QDateTime::currentDateTime().toString(QStringLiteral("MM/dd/yyyy, HH:mm:ss")));
  return o;
}

[[noreturn]] void onTerminate() {
  static bool once = false;
  if (!once) {
    once = true;
    ErrorRecord error;
    error.subSystem = "C++";
    error.description = exceptionText(std::current_exception());
    writeLogFile(errorLogText(factsFor(errorMessage(error), {}, 1)));
    logWritten = true;
    std::fprintf(stderr, "%spostwarden: %s; error log written to %s\n", journal::prefix(journal::Priority::Error),
                 error.description.c_str(), logFile.c_str());
  }
  std::abort();
}

// Opens the folder of the log for the signal path.
void prepareSignalLog() {
  const std::string dir = sys::folderOf(logFile);
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (logDirFd >= 0) ::close(logDirFd);
  logDirFd = fd;
  logBase = sys::fileNameOf(logFile);
}

}  // namespace

Error::Error(ErrorRecord record) : std::runtime_error(errorMessage(record)), m_error(std::move(record)) {}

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

Answer quietAnswer(const ErrorRecord& o, bool* sharedAccess) {
  if (o.genCode == 5) return Answer::Substitute;
  if ((o.genCode == 21 && (o.osCode == 32 || o.osCode == 5) && o.canDefault) || (o.genCode == 40 && o.canDefault)) {
    if (sharedAccess) *sharedAccess = true;
    return Answer::Default;
  }
  return Answer::Quit;
}

std::string sizePicture(long long bytes) {
  const std::string digits = std::to_string(bytes);
  std::string c;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0 && digits[i - 1] != '-') c += ',';
    c += digits[i];
  }
  return c.size() < 9 ? std::string(9 - c.size(), ' ') + c : c;
}

long long sizeInLog(const std::string& log) {
  const size_t n = log.find("Size: ");
  if (n == std::string::npos) return 0;
  std::string c = text::ltrim(log.substr(n + 6, 64));
  c = c.substr(0, c.find_first_of(" \r\n"));
  std::erase(c, ',');
  return static_cast<long long>(text::toNumber(c));
}

std::string errorLogText(const ErrorLogFacts& facts) {
  ensureFixedTexts();
  std::string c = std::string("Application") + kCrLf + "===========" + kCrLf + fixedHead;
  c += "   Time from start: " + std::to_string(facts.secondsUp / 3600) + " hours " +
       std::to_string(facts.secondsUp / 60 % 60) + " mins " + std::to_string(facts.secondsUp % 60) + " secs " + kCrLf;
  c += "   Error occurred at: " + facts.when + kCrLf;
  c += "   Error description: " + facts.description + kCrLf;
  if (!facts.args.empty()) {
    c += std::string("   Args:") + kCrLf;
    for (size_t i = 0; i < facts.args.size(); ++i) {
      std::string num = std::to_string(i + 1);
      c += "     [" + std::string(num.size() < 4 ? 4 - num.size() : 0, ' ') + num + "] = C   " + facts.args[i] + kCrLf;
    }
  }
  c += std::string(kCrLf) + "Stack Calls" + kCrLf + "===========" + kCrLf;
  for (const std::string& call : facts.calls) c += "   Called from: " + call + kCrLf;
  c += fixedSystem;
  c += "   Windows open: " + std::to_string(facts.titles.size()) + kCrLf;
  for (size_t i = 0; i < facts.titles.size(); ++i) {
    std::string num = std::to_string(i + 1);
    c += "    " + std::string(num.size() < 3 ? 3 - num.size() : 0, ' ') + num + " " + facts.titles[i] + kCrLf;
  }
  c += fixedTail;
  // The same two figures the signal path writes (memoryLines), read the ordinary way.
  long long now = 0;
  std::string statm;
  if (file::readWholeFile("/proc/self/statm", statm)) {
    const size_t sp = statm.find(' ');
    if (sp != std::string::npos)
      now = static_cast<long long>(text::toNumber(statm.substr(sp + 1))) * ::sysconf(_SC_PAGESIZE);
  }
  struct rusage use {};
  ::getrusage(RUSAGE_SELF, &use);
  c += std::string(kCrLf) + "Memory Analysis" + kCrLf + "===============" + kCrLf +
       "   Dynamic memory consume:" + kCrLf + "      Actual  Value: " + std::to_string(now) + " bytes" + kCrLf +
       "      Highest Value: " + std::to_string(std::max(now, static_cast<long long>(use.ru_maxrss) * 1024)) +
       " bytes" + kCrLf;
  return c;
}

[[gnu::noinline]] std::vector<std::string> callChain(int skip) {
  exe.load();
  void* frames[kMaxLevels + 8];
  const int frameCount = ::backtrace(frames, kMaxLevels + 8);
  // Count from our caller's frame: a sanitizer's backtrace adds frames of its own in front.
  int first = skip;
  for (int i = 0; i < frameCount; ++i)
    if (frames[i] == __builtin_return_address(0)) {
      first = i + skip - 1;
      break;
    }
  std::vector<std::string> a;
  for (int i = first; i < frameCount && static_cast<int>(a.size()) < kMaxLevels; ++i) {
    const char* module = nullptr;
    const char* routine = nullptr;
    uintptr_t offset = 0;
    if (!nameFrame(frames[i], &module, &routine, &offset)) continue;
    int status = 0;
    char* plain = abi::__cxa_demangle(routine, nullptr, nullptr, &status);
    char off[32];
    std::snprintf(off, sizeof off, "(+0x%lx)", static_cast<unsigned long>(offset));
    a.push_back(std::string(module) + " => " + (plain ? plain : routine) + off);
    std::free(plain);
  }
  return a;
}

void installErrorHandler() {
  startMonoNs = monoNow();
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  gmtOffset = tm.tm_gmtoff;
  exe.load();
  ensureFixedTexts();
  prepareSignalLog();
  if (spareFd < 0) spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // backtrace loads its unwinder on first use, which allocates: do it now, not in a signal.
  void* warm[4];
  ::backtrace(warm, 4);

  std::set_terminate(onTerminate);
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof altStack;
  ::sigaltstack(&stack, nullptr);  // a stack overflow still gets its log
  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGBUS, SIGILL}) ::sigaction(sig, &action, nullptr);
}

std::string setErrorFile(const std::string& file) {
  std::string old = logFile;
  if (!file.empty()) {
    logFile = file;
    if (startMonoNs != 0) prepareSignalLog();  // only once installErrorHandler has run
  }
  return old;
}

Answer showErrorDialog(const ErrorRecord& error) {
  const Answer quiet = quietAnswer(error);
  if (quiet != Answer::Quit) return quiet;
  if (inHandler) {  // an error inside the handler: end at once, without log or dialog
    app::deleteTempFiles();
    std::_Exit(1);
  }
  inHandler = true;
  ErrorLogFacts facts = factsFor(errorMessage(error), error.args, 2);  // from the caller of the handler
  writeLogFile(errorLogText(facts));
  journal::error(facts.description + "; error log written to " + logFile);

  ErrorDialogInfo info;
  info.title = "Error " + sys::exePath();
  info.message = facts.description;
  info.calls = facts.calls;
  info.logFile = logFile;
  info.canRetry = error.canRetry;
  info.canDefault = error.canDefault;
  Answer answer = desktop::desktop().errorWindow(info);
  if ((answer == Answer::Retry && (!error.canRetry || !desktop::desktop().loopRunning())) ||
      (answer == Answer::Default && !error.canDefault) || answer == Answer::Substitute)
    answer = Answer::Quit;
  inHandler = false;
  if (answer == Answer::Quit) {
    app::deleteTempFiles();
    desktop::desktop().quit(1);
  }
  return answer;
}

std::string errorLogPath() {
  return sys::userDataDir() + "PWAError.Log";
}

bool checkErrorLog() {
  setErrorFile(errorLogPath());
  // The Windows version gate has nothing to guard on Linux.
  if (text::startsWithNoCase(config::supportMail, ".F.")) return true;

  // Read without following a link: a name planted in a shared temporary folder must not make us
  // mail some other file.
  const int fd = ::open(logFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  std::string log;
  const bool mine = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid();
  if (mine) {
    char buf[65536];
    ssize_t n;
    while (log.size() < 16 * 1024 * 1024 && (n = ::read(fd, buf, sizeof buf)) > 0)
      log.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!mine) return true;
  if (!log.empty() && log.back() == '\x1a') log.pop_back();

  const long long size = sizeInLog(log);
  if (!log.empty() && (size == 0 || size == exeSize())) {
    // Both attachments are copies: the log itself goes away in a few seconds, the mail may leave
    // later, and the configuration never travels with its password.
    std::string ini;
    file::readWholeFile(config::mainIniPath(), ini);
    const std::string iniCopy = watch::tempFileName("txt", privateTempDir());
    const std::string logCopy = watch::tempFileName("log", privateTempDir());
    for (const std::string& c : {iniCopy, logCopy})
      if (!c.empty()) app::tempFiles.push_back(c);
    // Without both copies there is nothing to send; the log stays for the next start.
    if (iniCopy.empty() || logCopy.empty()) return true;
    file::writeFileAtomic(iniCopy, withoutPassword(ini), nullptr, 0600);
    file::writeFileAtomic(logCopy, log + "\x1a", nullptr, 0600);
    const bool italian = text::startsWith(config::msg(config::Msg::LanguageCode), "ITA");
    const std::string body = (italian ? kErrLogIntroIt : kErrLogIntroEn) + machineInfo("Error        : " + logFile);
    mail::dispatchMail("Postwarden Error Notification", body, {{"Postwarden Support Team", config::supportMail}},
                       {{iniCopy, "Postwarden.ini"}, {logCopy, "PWAError.log"}}, true, config::mailMethod,
                       "Postwarden " + app::version, {}, config::logFile);
  }
  if (errLogWaitMs > 0) {
    QEventLoop loop;
    QTimer::singleShot(errLogWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  ::unlink(logFile.c_str());
  return true;
}

}  // namespace pw::diag

// Cost of one scan tick over a folder of 10,000 files, against the floor of a plain readdir +
// fnmatch pass over the same folder in the same run:
//   none:   10,000 files, none of which match the row's pattern;
//   marked: 10,000 files that all match, each already marked (mode 1): 20,000 entries listed.
// Prints the median of each and the ratio tick / floor. Exits 1 when a tick sent anything.

#include "config/Cfg.h"
#include "base/App.h"
#include "mail/Transport.h"
#include "watch/Scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fnmatch.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 10000;
constexpr int kRuns = 31;

// Counts deliveries; none may happen.
class CountingTransport : public pw::mail::Transport {
 public:
  int m_sent = 0;
  pw::mail::bCancelFn smtp(const pw::mail::SmtpJob&, pw::mail::bDoneFn) override {
    ++m_sent;
    return {};
  }
  bool outlook(const std::string&, const std::string&, const std::vector<pw::mail::AddrPair>&,
               const std::vector<pw::mail::AttachPair>&, bool) override {
    ++m_sent;
    return true;
  }
  pw::mail::bCancelFn mapi(const std::string&, const std::string&, const std::vector<pw::mail::AddrPair>&,
                           const std::vector<pw::mail::AttachPair>&, bool, pw::mail::bDoneFn onDone) override {
    ++m_sent;
    onDone({});
    return {};
  }
};

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

double medianMs(const std::function<void()>& onRun) {
  onRun();  // warm the caches
  std::vector<double> a;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    onRun();
    a.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(a.begin(), a.end());
  return a[a.size() / 2];
}

// The floor: one readdir pass over the folder, every name matched against the pattern.
size_t floorPass(const std::string& dir, const char* pattern) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d))
    if (::fnmatch(pattern, e->d_name, FNM_CASEFOLD) == 0) ++n;
  ::closedir(d);
  return n;
}

void loadConfig(const std::string& iniDir, const std::string& path, int mode) {
  writeFile(iniDir + "Postwarden.ini", "[Options]\r\nMode=" + std::to_string(mode) +
                                           "\r\nTimer=30\r\nDelayMsg=0.01\r\nEMailClient=MAPI\r\n"
                                           "AutoUpdate=yes\r\n[FileMail]\r\nPath-1=" +
                                           path + "\r\nAddr-1=A <a@example.org>\r\n");
  pw::config::loadConfig();
}

}  // namespace

int main() {
  char bodyTemplate[] = "/tmp/pw-scan-bench-XXXXXX";
  if (!::mkdtemp(bodyTemplate)) return 2;
  const std::string root = std::string(bodyTemplate) + "/";
  const std::string none = root + "none/", marked = root + "marked/", ini = root + "ini/";
  for (const std::string& c : {none, marked, ini}) ::mkdir(c.c_str(), 0755);
  char name[64];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(name, sizeof name, "file%05d.dat", i);
    writeFile(none + name, "x");
    std::snprintf(name, sizeof name, "file%05d.txt", i);
    writeFile(marked + name, "x");
    writeFile(marked + name + ".Postwarden", "marker");
  }
  pw::app::iniDir = ini;
  pw::app::msgDir = ini;
  CountingTransport transport;
  pw::mail::setTransport(&transport);

  struct Case {
    const char* label;
    std::string dir;
    int mode;
  };
  bool ok = true;
  for (const Case& o : {Case{"none", none, 0}, Case{"marked", marked, 1}}) {
    loadConfig(ini, o.dir + "*.txt", o.mode);
    const double floor = medianMs([&] { floorPass(o.dir, "*.txt"); });
    const double tick = medianMs([] { pw::watch::scanAll(); });
    const double ratio = tick / floor;
    std::printf("%-7s floor %8.3f ms  tick %8.3f ms  ratio %5.2f  %s\n", o.label, floor, tick, ratio,
                ratio <= 2.0 ? "within 2x" : "ABOVE 2x");
  }
  if (transport.m_sent != 0) {
    std::printf("error: %d mails sent\n", transport.m_sent);
    ok = false;
  }
  pw::mail::setTransport(nullptr);
  std::string rm = "rm -rf '" + root + "'";
  if (std::system(rm.c_str()) != 0) return 2;
  return ok ? 0 : 1;
}

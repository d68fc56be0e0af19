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
class TCountingTransport : public pw::mail::TTransport {
 public:
  int nSent = 0;
  pw::mail::bCancelFn Smtp(const pw::mail::SmtpJob&, pw::mail::bDoneFn) override {
    ++nSent;
    return {};
  }
  bool Outlook(const std::string&, const std::string&, const std::vector<pw::mail::AddrPair>&,
               const std::vector<pw::mail::AttachPair>&, bool) override {
    ++nSent;
    return true;
  }
  pw::mail::bCancelFn Mapi(const std::string&, const std::string&, const std::vector<pw::mail::AddrPair>&,
                           const std::vector<pw::mail::AttachPair>&, bool, pw::mail::bDoneFn bDone) override {
    ++nSent;
    bDone({});
    return {};
  }
};

void writeFile(const std::string& cPath, const std::string& cText) {
  std::ofstream(cPath, std::ios::binary) << cText;
}

double medianMs(const std::function<void()>& bRun) {
  bRun();  // warm the caches
  std::vector<double> a;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    bRun();
    a.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(a.begin(), a.end());
  return a[a.size() / 2];
}

// The floor: one readdir pass over the folder, every name matched against the pattern.
size_t floorPass(const std::string& cDir, const char* cPattern) {
  size_t n = 0;
  DIR* d = ::opendir(cDir.c_str());
  while (dirent* e = ::readdir(d))
    if (::fnmatch(cPattern, e->d_name, FNM_CASEFOLD) == 0) ++n;
  ::closedir(d);
  return n;
}

void loadConfig(const std::string& cIniDir, const std::string& cPath, int nMode) {
  writeFile(cIniDir + "Postwarden.ini", "[Options]\r\nMode=" + std::to_string(nMode) +
                                            "\r\nTimer=30\r\nDelayMsg=0.01\r\nEMailClient=MAPI\r\n"
                                            "AutoUpdate=yes\r\n[FileMail]\r\nPath-1=" +
                                            cPath + "\r\nAddr-1=A <a@example.org>\r\n");
  pw::config::LOADCFG();
}

}  // namespace

int main() {
  char cTemplate[] = "/tmp/pw-scan-bench-XXXXXX";
  if (!::mkdtemp(cTemplate)) return 2;
  const std::string cRoot = std::string(cTemplate) + "/";
  const std::string cNone = cRoot + "none/", cMarked = cRoot + "marked/", cIni = cRoot + "ini/";
  for (const std::string& c : {cNone, cMarked, cIni}) ::mkdir(c.c_str(), 0755);
  char cName[64];
  for (int i = 0; i < kFiles; ++i) {
    std::snprintf(cName, sizeof cName, "file%05d.dat", i);
    writeFile(cNone + cName, "x");
    std::snprintf(cName, sizeof cName, "file%05d.txt", i);
    writeFile(cMarked + cName, "x");
    writeFile(cMarked + cName + ".Postwarden", "marker");
  }
  pw::app::cIniDir = cIni;
  pw::app::cMsgDir = cIni;
  TCountingTransport oTransport;
  pw::mail::setTransport(&oTransport);

  struct Case {
    const char* cLabel;
    std::string cDir;
    int nMode;
  };
  bool lOk = true;
  for (const Case& o : {Case{"none", cNone, 0}, Case{"marked", cMarked, 1}}) {
    loadConfig(cIni, o.cDir + "*.txt", o.nMode);
    const double nFloor = medianMs([&] { floorPass(o.cDir, "*.txt"); });
    const double nTick = medianMs([] { pw::watch::CHECKFILE(); });
    const double nRatio = nTick / nFloor;
    std::printf("%-7s floor %8.3f ms  tick %8.3f ms  ratio %5.2f  %s\n", o.cLabel, nFloor, nTick, nRatio,
                nRatio <= 2.0 ? "within 2x" : "ABOVE 2x");
  }
  if (oTransport.nSent != 0) {
    std::printf("error: %d mails sent\n", oTransport.nSent);
    lOk = false;
  }
  pw::mail::setTransport(nullptr);
  std::string cRm = "rm -rf '" + cRoot + "'";
  if (std::system(cRm.c_str()) != 0) return 2;
  return lOk ? 0 : 1;
}

// outbox_resume_bench [N]: a scratch outbox folder with N waiting records (default 10,000; queued,
// their next attempt half an hour away, as after a server outage), then, as the running program does:
// the resume at start, the listing, the release of every mail (SendNow, to a port nobody listens
// on) and a stop right after it, which writes every released record. Prints the time of each step
// and the process's peak memory (VmHWM). Not a test.

#include "config/Cfg.h"
#include "base/Clock.h"
#include "watch/Outbox.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int records = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string folder = std::filesystem::temp_directory_path().string() + "/pw-outbox-bench-" +
                             std::to_string(QCoreApplication::applicationPid()) + "/";
  std::filesystem::create_directories(folder);
  pw::config::mailMethod = "SMTP|Bench <bench@example.org>|127.0.0.1|9|.F.|||.F.";
  pw::config::maxSessions = 1;
  {
    pw::watch::Outbox maker(folder);
    const int64_t later = pw::clk::wallNs() / 1'000'000 + 1'800'000;
    for (int i = 0; i < records; ++i) {
      pw::watch::OutboxRecord o = maker.newRecord();
      o.state = "queued";
      o.row = "/srv/scans/*.pdf";
      o.subject = "scan " + std::to_string(i);
      o.body = "see attachment";
      o.to = {{"Anna", "anna@example.org"}};
      o.attempts = 3;
      o.firstFailureMs = later - 3'700'000;
      o.nextAttemptMs = later;
      o.lastError = "Could not establish connection to 127.0.0.1";
      std::ofstream(folder + o.id + ".job") << pw::watch::Outbox::recordText(o);
    }
  }
  const long before = peakKiB();
  QElapsedTimer clock;

  pw::watch::Outbox box(folder);
  clock.start();
  box.resume();
  const double resume = clock.nsecsElapsed() / 1e9;
  const size_t waiting = box.waiting();

  clock.restart();
  const std::string listing = pw::watch::Outbox::describe(pw::watch::Outbox::readFolder(folder));
  const double listingCount = clock.nsecsElapsed() / 1e9;

  clock.restart();
  box.sendNow();
  const double sendNow = clock.nsecsElapsed() / 1e9;
  // The program ending at once: every released record still to write is written now.
  clock.restart();
  box.stop();
  const double stop = clock.nsecsElapsed() / 1e9;

  std::printf(
      "%d records: resume %.3f s (%zu waiting), listing %.3f s (%zu bytes), sendnow returns after %.3f s, "
      "a stop right after it %.3f s\n",
      records, resume, waiting, listingCount, listing.size(), sendNow, stop);
  std::printf("peak memory %.1f MB (%.1f MB before the resume)\n", peakKiB() / 1024.0, before / 1024.0);
  std::filesystem::remove_all(folder);
  return 0;
}

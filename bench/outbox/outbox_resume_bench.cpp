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
  std::ifstream oStatus("/proc/self/status");
  std::string cLine;
  while (std::getline(oStatus, cLine))
    if (cLine.rfind("VmHWM:", 0) == 0) return std::atol(cLine.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication oApp(argc, argv);
  const int nRecords = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string cFolder = std::filesystem::temp_directory_path().string() + "/pw-outbox-bench-" +
                              std::to_string(QCoreApplication::applicationPid()) + "/";
  std::filesystem::create_directories(cFolder);
  pw::config::cMailMethod = "SMTP|Bench <bench@example.org>|127.0.0.1|9|.F.|||.F.";
  pw::config::nMaxSessions = 1;
  {
    pw::watch::TOutbox oMaker(cFolder);
    const int64_t nLater = pw::clk::wallNs() / 1'000'000 + 1'800'000;
    for (int i = 0; i < nRecords; ++i) {
      pw::watch::OutboxRecord o = oMaker.NewRecord();
      o.cState = "queued";
      o.cRow = "/srv/scans/*.pdf";
      o.cSubject = "scan " + std::to_string(i);
      o.cBody = "see attachment";
      o.aTo = {{"Anna", "anna@example.org"}};
      o.nAttempts = 3;
      o.nFirstFailureMs = nLater - 3'700'000;
      o.nNextAttemptMs = nLater;
      o.cLastError = "Could not establish connection to 127.0.0.1";
      std::ofstream(cFolder + o.cId + ".job") << pw::watch::TOutbox::RecordText(o);
    }
  }
  const long nBefore = peakKiB();
  QElapsedTimer oClock;

  pw::watch::TOutbox oBox(cFolder);
  oClock.start();
  oBox.Resume();
  const double nResume = oClock.nsecsElapsed() / 1e9;
  const size_t nWaiting = oBox.Waiting();

  oClock.restart();
  const std::string cListing = pw::watch::TOutbox::Describe(pw::watch::TOutbox::ReadFolder(cFolder));
  const double nListing = oClock.nsecsElapsed() / 1e9;

  oClock.restart();
  oBox.SendNow();
  const double nSendNow = oClock.nsecsElapsed() / 1e9;
  // The program ending at once: every released record still to write is written now.
  oClock.restart();
  oBox.Stop();
  const double nStop = oClock.nsecsElapsed() / 1e9;

  std::printf(
      "%d records: resume %.3f s (%zu waiting), listing %.3f s (%zu bytes), sendnow returns after %.3f s, "
      "a stop right after it %.3f s\n",
      nRecords, nResume, nWaiting, nListing, cListing.size(), nSendNow, nStop);
  std::printf("peak memory %.1f MB (%.1f MB before the resume)\n", peakKiB() / 1024.0, nBefore / 1024.0);
  std::filesystem::remove_all(cFolder);
  return 0;
}

// The scan cycle on real folders: what counts as found, in which order the jobs run, how the
// timer and the tray follow a send, the dynamic rows and the update pacing. The mails reach the
// recording transport through the outbox, which the tests let hand them over.

#include "WatchFixture.h"

#include "base/File.h"
#include "base/Sys.h"
#include "watch/Naming.h"
#include "watch/Notify.h"
#include "watch/Send.h"

#include <QDate>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pw::test {
namespace {

using watch::CHECKFILE;

std::vector<std::string> listingOrder(const std::string& cMask) {
  std::vector<std::string> a;
  for (const sys::DirEntry& o : sys::QVRDIRECTORY(cMask, "", false, true)) a.push_back(o.cName);
  return a;
}

class ScanTest : public WatchFixture {};

TEST_F(ScanTest, OneMailPerFileInListingOrderOrOneMailForAll) {
  for (const bool lMulti : {false, true}) {
    SCOPED_TRACE(lMulti ? "Multi" : "single");
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt", false, lMulti)});
    for (const char* c : {"c.txt", "a.txt", "b.txt"}) put(c, std::string("data ") + c);
    put("skip.pdf", "not matched");
    const std::vector<std::string> aOrder = listingOrder(cIn + "*.txt");
    oMail.aMails.clear();

    CHECKFILE();
    handOver();

    ASSERT_EQ(oMail.aMails.size(), lMulti ? 1u : 3u);
    std::vector<std::string> aSent;
    for (const MailCall& o : oMail.aMails) {
      EXPECT_EQ(o.cWay, "mapi");
      ASSERT_EQ(o.aTo.size(), 2u);
      EXPECT_EQ(o.aTo[0].cName, "Anna");  // trimmed; the copy marker goes along to the desktop tools
      EXPECT_EQ(o.aTo[1].cEmail, "CC:bob@example.org");
      EXPECT_FALSE(o.lShow);
      for (const mail::AttachPair& a : o.aFiles) {
        aSent.push_back(cIn + a.cShowName);
        EXPECT_EQ(a.cFile, cSent + a.cShowName);
        EXPECT_EQ(readFile(a.cFile), "data " + a.cShowName);
      }
    }
    EXPECT_EQ(aSent, aOrder);
    if (!lMulti) {
      EXPECT_EQ(oMail.aMails[0].cSubject, "Sent " + aOrder[0].substr(cIn.size()));
    }
    EXPECT_TRUE(exists(cIn + "skip.pdf"));
    for (const std::string& c : aOrder) EXPECT_FALSE(exists(c));
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});  // handed over: the records went

    // Moved away: the next tick finds nothing.
    oMail.aMails.clear();
    CHECKFILE();
    EXPECT_EQ(watch::outbox().Waiting(), 0u);
    EXPECT_TRUE(oMail.aMails.empty());
    // Free the archive names for the next round.
    for (const std::string& c : aOrder) ::unlink((cSent + c.substr(cIn.size())).c_str());
  }
}

// The system file operations, noting whether the scan timer ran at each move.
class TTimerSpyOps : public watch::TFileOps {
 public:
  std::vector<bool> aRunning;
  TTimerSpyOps() { watch::setFileOps(this); }
  ~TTimerSpyOps() override { watch::setFileOps(nullptr); }
  bool Move(const std::string& cFrom, const std::string& cTo) override {
    aRunning.push_back(watch::TIMERATTIVO());
    return watch::systemFileOps().Move(cFrom, cTo);
  }
  bool Remove(const std::string& cPath) override { return watch::systemFileOps().Remove(cPath); }
  bool WriteMarker(const std::string& cPath, const std::string& cContent) override {
    return watch::systemFileOps().WriteMarker(cPath, cContent);
  }
};

TEST_F(ScanTest, TimerStoppedAndTrayShowsSendingWhileARowIsSent) {
  QTimer oTimer;
  oTimer.setInterval(60000);
  app::oTimer = &oTimer;
  std::vector<watch::TrayIcon>& aIcons = oDesktop.aTray;
  load({row(cIn + "*.txt")});
  put("a.txt", "x");

  // The send job (moving the file) runs with the timer stopped: no second scan meanwhile.
  TTimerSpyOps oOps;
  oTimer.start();
  CHECKFILE();
  EXPECT_EQ(oOps.aRunning, std::vector<bool>{false});
  EXPECT_TRUE(oTimer.isActive());
  EXPECT_EQ(aIcons, (std::vector<watch::TrayIcon>{watch::TrayIcon::Sending, watch::TrayIcon::FileIcon}));
  handOver();
  EXPECT_EQ(oMail.aMails.size(), 1u);

  // A timer the user had stopped stays stopped after the send.
  put("b.txt", "y");
  oTimer.stop();
  CHECKFILE();
  EXPECT_EQ(oOps.aRunning, (std::vector<bool>{false, false}));
  EXPECT_FALSE(oTimer.isActive());

  // Nothing found: neither the timer nor the tray is touched.
  aIcons.clear();
  oTimer.start();
  CHECKFILE();
  EXPECT_TRUE(aIcons.empty());
  EXPECT_TRUE(oTimer.isActive());

  EXPECT_TRUE(watch::TIMERSUSPEND(true));
  EXPECT_FALSE(watch::TIMERSUSPEND(true));  // nested stop: the outer caller restarts it
  EXPECT_FALSE(watch::TIMERSUSPEND(false));
  EXPECT_TRUE(oTimer.isActive());

  app::oTimer = nullptr;
  EXPECT_FALSE(watch::TIMERSUSPEND(true));
  EXPECT_FALSE(watch::TIMERATTIVO());
}

std::string identity(const std::string& cPath) {
  struct stat st;
  return ::lstat(cPath.c_str(), &st) == 0 ? file::identityOf(st) : "";
}

TEST_F(ScanTest, MarkerModeSkipsMarkedFilesByExactNameAndNeverMailsMarkers) {
  config::WatchRow oRow = row(cIn + "*");
  oRow.lShow = true;
  oRow.cBody = "Hello[CR]World";
  load({oRow}, "Mode=1\r\n");
  const std::string cA = put("a.txt", "alpha");
  put("b.txt.postwarden", "a marker of another case");  // not b.txt's marker: b.txt is sent
  put("b.txt", "beta");
  put(".hidden", "never");
  const std::string cOutside = oDir.path() + "outside.txt";
  writeFile(cOutside, "secret");
  ASSERT_EQ(::symlink(cOutside.c_str(), (cIn + "link.txt").c_str()), 0);  // a link is never mailed
  // The stamp comes from the program's clock: a year on, it says so.
  clk::advance(400LL * 24 * 3600 * 1000);
  const std::string cDayBefore = watch::standardDate(QDate::currentDate().addDays(400));

  CHECKFILE();

  // The row asks to show its mails, and this build has no mail window: each waits for the user,
  // who lets them go unseen.
  ASSERT_TRUE(runUntil([] { return jobsIn("held") == 3; }));
  for (const watch::OutboxRecord& o : watch::outbox().List()) EXPECT_EQ(o.cReason, watch::kReasonMustShow);
  EXPECT_TRUE(oMail.aMails.empty());
  watch::outbox().SendNow();
  handOver();

  // Every found file once, none of them a marker; the files stay where they are.
  std::vector<std::string> aSent;
  for (const MailCall& o : oMail.aMails)
    for (const mail::AttachPair& a : o.aFiles) aSent.push_back(a.cFile);
  std::sort(aSent.begin(), aSent.end());
  EXPECT_EQ(aSent, (std::vector<std::string>{cA, cIn + "b.txt", cIn + "b.txt.postwarden"}));
  EXPECT_EQ(readFile(cA), "alpha");

  const std::string cMarker = readFile(cA + ".Postwarden");
  const std::string cHead = cA + " has been processed by Postwarden " + app::cVersion + " on ";
  ASSERT_EQ(cMarker.substr(0, cHead.size()), cHead);
  const std::string cStamp = cMarker.substr(cHead.size(), 22);  // "MM/DD/YYYY at HH:MM:SS"
  EXPECT_TRUE(std::regex_match(cStamp, std::regex(R"(\d\d/\d\d/\d{4} at \d\d:\d\d:\d\d)"))) << cStamp;
  const std::string cDayAfter = watch::standardDate(QDate::currentDate().addDays(400));
  EXPECT_TRUE(cStamp.starts_with(cDayBefore) || cStamp.starts_with(cDayAfter)) << cStamp;  // midnight may pass
  EXPECT_EQ(cMarker.substr(cHead.size() + 22),
            "\r\nto be sent to: Anna <anna@example.org>; Bob <CC:bob@example.org>\r\n"
            "Show   : Yes\r\nZIP    : No\r\nSubject: Sent [FILENP]\r\nBody   : Hello[CR]World\r\n" +
                std::string(watch::kMarkerIdentity) + identity(cA) + "\r\n\x1A");

  // Marked: not sent again, even when changed in place.
  oMail.aMails.clear();
  writeFile(cA, "alpha, changed");
  age(cA, 60);
  CHECKFILE();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);

  // Another file renamed over the name (a scanner's next scan) is not the file the marker names:
  // it is new, sent, and its own marker names it.
  ASSERT_EQ(::rename(put(".next", "alpha, the next one").c_str(), cA.c_str()), 0);
  CHECKFILE();
  ASSERT_EQ(watch::outbox().Waiting(), 1u);
  watch::outbox().SendNow();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].aFiles[0].cFile, cA);
  EXPECT_EQ(watch::markerIdentity(readFile(cA + ".Postwarden")), identity(cA));
  CHECKFILE();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);

  // A marker of an earlier version names no file: it covers whatever has the name.
  writeFile(cA + ".Postwarden", cA + " has been processed by Postwarden\r\n\x1A");
  ASSERT_EQ(::rename(put(".next", "alpha, a third").c_str(), cA.c_str()), 0);
  CHECKFILE();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);

  // Without its marker, sent at the next tick.
  oMail.aMails.clear();
  ASSERT_EQ(::unlink((cA + ".Postwarden").c_str()), 0);
  CHECKFILE();
  ASSERT_EQ(watch::outbox().Waiting(), 1u);
  watch::outbox().SendNow();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].aFiles[0].cFile, cA);
}

// The system refuses to watch the folders (a full watch table) while it lives; each refusal noted.
class TRefusedWatch {
 public:
  std::vector<std::string> aRefused;
  TRefusedWatch() {
    watch::bAddWatch = [this](int, const char* cFolder, uint32_t) {
      aRefused.emplace_back(cFolder);
      errno = ENOSPC;
      return -1;
    };
  }
  ~TRefusedWatch() { watch::bAddWatch = nullptr; }
};

TEST_F(ScanTest, UnwatchableFolderFallsBackToTheQuietPeriod) {
  TRefusedWatch oRefuse;
  load({row(cIn + "*.txt")});
  const std::string cA = cIn + "a.txt";
  writeFile(cA, "first half");  // written just now

  CHECKFILE();
  EXPECT_EQ(oRefuse.aRefused, std::vector<std::string>{cIn});
  EXPECT_EQ(watch::outbox().Waiting(), 0u);

  // Old time stamp, but it changed since the last tick (a writer that keeps the time): waits too,
  // though the writer closed it (nobody reported that).
  writeFile(cA, "first half, second half");
  age(cA, 600);
  CHECKFILE();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_TRUE(oDesktop.aNotices.empty());

  clk::advance(2100);
  CHECKFILE();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 1u);
  EXPECT_EQ(readFile(oMail.aMails[0].aFiles[0].cFile), "first half, second half");
}

// Writes to an open descriptor, failing the test when the write does not go through whole.
void writeTo(int nFd, const std::string& c) {
  ASSERT_EQ(::write(nFd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
}

void setTimeBack(int nFd, int nSeconds) {
  struct timespec aTimes[2];
  ::clock_gettime(CLOCK_REALTIME, &aTimes[0]);
  aTimes[0].tv_sec -= nSeconds;
  aTimes[1] = aTimes[0];
  ASSERT_EQ(::futimens(nFd, aTimes), 0);
}

std::vector<std::string> names(const std::vector<sys::DirEntry>& a) {
  std::vector<std::string> aNames;
  for (const sys::DirEntry& o : a) aNames.push_back(sys::QVRFILENAME(o.cName));
  std::sort(aNames.begin(), aNames.end());
  return aNames;
}

// A writer that keeps its file open is waited for however it behaves: it pauses longer than the
// quiet period, or it sets the time stamp back. Once it closes, the file goes at once.
TEST_F(ScanTest, FileHeldOpenByItsWriterWaitsForTheClose) {
  enum class Writer { Pauses, SetsTimeBack };
  for (const Writer eWriter : {Writer::Pauses, Writer::SetsTimeBack}) {
    SCOPED_TRACE(eWriter == Writer::Pauses ? "pauses" : "sets the time back");
    TTempDir oRun;
    cIn = oRun.path();
    load({row(cIn + "*.txt")});
    watch::syncWatch();
    const std::string cA = cIn + "a.txt";
    const int nFd = ::open(cA.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(nFd, 0);
    writeTo(nFd, "first half, ");
    if (eWriter == Writer::Pauses)
      clk::advance(3000);
    else
      setTimeBack(nFd, 600);

    CHECKFILE();
    EXPECT_EQ(watch::outbox().Waiting(), 0u);

    writeTo(nFd, "second half");
    if (eWriter == Writer::SetsTimeBack) setTimeBack(nFd, 600);
    CHECKFILE();
    EXPECT_EQ(watch::outbox().Waiting(), 0u);

    ASSERT_EQ(::close(nFd), 0);
    oMail.aMails.clear();
    CHECKFILE();
    handOver();
    ASSERT_EQ(oMail.aMails.size(), 1u);
    EXPECT_EQ(readFile(oMail.aMails[0].aFiles[0].cFile), "first half, second half");
  }
}

// What the watch saw decides, not the age of the file: closed or moved in goes at once however
// young; a file that was there before the watch began still needs the quiet period.
TEST_F(ScanTest, ClosedOrMovedInFileGoesAtOnceOlderOnesNeedTheQuietPeriod) {
  load({row(cIn + "*.txt")});
  writeFile(cIn + "before.txt", "there before the watch");
  watch::syncWatch();
  writeFile(cIn + "closed.txt", "written and closed just now");
  const std::string cOutside = oDir.path() + "moved.txt";
  writeFile(cOutside, "written elsewhere, moved in");
  ASSERT_EQ(::rename(cOutside.c_str(), (cIn + "moved.txt").c_str()), 0);

  EXPECT_EQ(names(watch::FINDFILES(cIn + "*.txt")), (std::vector<std::string>{"closed.txt", "moved.txt"}));
  clk::advance(2100);
  EXPECT_EQ(names(watch::FINDFILES(cIn + "*.txt")),
            (std::vector<std::string>{"before.txt", "closed.txt", "moved.txt"}));
}

// When the kernel's event queue overflows, what the watch knew is lost: the quiet period judges
// the files again until new events speak for them.
TEST_F(ScanTest, OverflowedEventQueueFallsBackToTheQuietPeriod) {
  int nQueue = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> nQueue;
  if (nQueue <= 0 || nQueue > (1 << 20)) GTEST_SKIP() << "event queue limit " << nQueue;
  load({row(cIn + "*.txt")});
  watch::syncWatch();
  writeFile(cIn + "young.txt", "closed just now");
  EXPECT_EQ(names(watch::FINDFILES(cIn + "*.txt")), std::vector<std::string>{"young.txt"});

  // Each round queues a modification and a close; nobody reads them meanwhile.
  const std::string cChurn = cIn + "churn.log";
  for (int i = 0; i <= nQueue / 2; ++i) {
    const int nFd = ::open(cChurn.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(nFd, 0);
    writeTo(nFd, "x");
    ::close(nFd);
  }
  EXPECT_TRUE(watch::FINDFILES(cIn + "*.txt").empty());
  clk::advance(2100);
  EXPECT_EQ(names(watch::FINDFILES(cIn + "*.txt")), std::vector<std::string>{"young.txt"});
  // Events after the overflow count again.
  writeFile(cIn + "next.txt", "closed just now");
  EXPECT_EQ(names(watch::FINDFILES(cIn + "*.txt")), (std::vector<std::string>{"next.txt", "young.txt"}));
}

// A file closed in a watched folder is scanned within about DelayMsg, long before the next tick;
// never inside a running scan, and not while scanning is suspended.
TEST_F(ScanTest, ArrivalIsScannedSoonButNeverInsideAScanNorWhileSuspended) {
  QTimer oTimer;
  oTimer.setInterval(3'600'000);  // the floor: no tick comes during the test
  app::oTimer = &oTimer;
  oTimer.start();
  load({row(cIn + "*.txt")});
  CHECKFILE();  // the watch starts; nothing to send

  // The scan that a.txt's arrival starts hands its mail to a client that lets events run for longer
  // than the debounce, and b.txt arrives meanwhile: b.txt is scanned after that scan, not inside it.
  bool lInside = false, lTakenInside = false;
  oMail.bDuringSend = [&] {
    if (std::exchange(lInside, true)) return;
    writeFile(cIn + "b.txt", "second");
    runUntil([] { return false; }, 1500);
    lTakenInside = !exists(cIn + "b.txt");
  };
  const auto dStart = std::chrono::steady_clock::now();
  writeFile(cIn + "a.txt", "first");
  ASSERT_TRUE(runUntil([&] { return oMail.aMails.size() == 2; }, 6000)) << oMail.aMails.size();
  EXPECT_TRUE(lInside);
  EXPECT_FALSE(lTakenInside);
  EXPECT_LT(std::chrono::steady_clock::now() - dStart, std::chrono::seconds(5));
  EXPECT_EQ(oMail.aMails[0].aFiles[0].cShowName, "a.txt");
  EXPECT_EQ(oMail.aMails[1].aFiles[0].cShowName, "b.txt");
  oMail.bDuringSend = nullptr;

  // Suspended: the arrival waits; scanning again, it goes soon.
  EXPECT_TRUE(watch::TIMERSUSPEND(true));
  writeFile(cIn + "c.txt", "third");
  runUntil([] { return false; }, 1500);
  EXPECT_TRUE(exists(cIn + "c.txt"));
  EXPECT_FALSE(watch::TIMERSUSPEND(false));
  EXPECT_TRUE(runUntil([&] { return !exists(cIn + "c.txt"); }, 3000));

  // Names no row wants, hidden files and markers start no scan; a wanted one does. A scan would
  // take g.txt: linked in with its old content, it starts none itself.
  const std::string cOld = oDir.path() + "g.txt";
  writeFile(cOld, "linked in");
  age(cOld, 60);
  ASSERT_EQ(::link(cOld.c_str(), (cIn + "g.txt").c_str()), 0);
  writeFile(cIn + "d.pdf", "not wanted");
  writeFile(cIn + ".e.txt", "hidden");
  writeFile(cIn + "c.txt" + std::string(watch::kMarkerSuffix), "a marker");
  runUntil([] { return false; }, 1500);
  EXPECT_TRUE(exists(cIn + "g.txt"));
  writeFile(cIn + "f.txt", "wanted");
  EXPECT_TRUE(runUntil([&] { return !exists(cIn + "g.txt") && !exists(cIn + "f.txt"); }, 3000));
  app::oTimer = nullptr;
}

// A file closed in the folder of a row without Multi is scanned after DelayMsg alone, with no
// tick; files arriving in a Multi row's folder wait until it is quiet and then share one mail. The
// order of events shows it: while files keep arriving in the Multi folder, the plain row's file
// goes and the Multi folder keeps every file; once they stop, one mail takes them all.
TEST_F(ScanTest, PlainRowGoesAfterDelayMsgMultiRowWaitsForItsFolderToBeQuiet) {
  QTimer oTimer;
  oTimer.setInterval(3'600'000);  // no tick comes during the test
  app::oTimer = &oTimer;
  oTimer.start();
  const std::string cGroup = oDir.path() + "group/";
  ::mkdir(cGroup.c_str(), 0755);
  load({row(cIn + "*.txt"), row(cGroup + "*.pdf", false, true)}, "DelayMsg=0.05\r\n");
  CHECKFILE();  // the watch starts; nothing to send

  std::vector<std::string> aGroup;
  writeFile(cIn + "plain.txt", "alone");
  // A file every 100 ms, well inside the quiet window, until the plain row's mail is out.
  while (oMail.aMails.empty() && aGroup.size() < 20) {
    aGroup.push_back("page" + std::to_string(aGroup.size()) + ".pdf");
    writeFile(cGroup + aGroup.back(), "scanned page");
    runUntil([&] { return !oMail.aMails.empty(); }, 100);
  }
  ASSERT_EQ(oMail.aMails.size(), 1u);
  ASSERT_EQ(oMail.aMails[0].aFiles.size(), 1u);
  EXPECT_EQ(oMail.aMails[0].aFiles[0].cShowName, "plain.txt");
  for (const std::string& c : aGroup) EXPECT_TRUE(exists(cGroup + c)) << c << " went before its folder was quiet";

  ASSERT_TRUE(runUntil([&] { return oMail.aMails.size() == 2; }, 8000));
  std::vector<std::string> aSent;
  for (const mail::AttachPair& o : oMail.aMails[1].aFiles) aSent.push_back(o.cShowName);
  std::sort(aSent.begin(), aSent.end());
  std::sort(aGroup.begin(), aGroup.end());
  EXPECT_EQ(aSent, aGroup);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(oMail.aMails.size(), 2u);
  app::oTimer = nullptr;
}

TEST_F(ScanTest, DynamicRowsAreReadAtEveryTickAndTheFileIsNeverWritten) {
  const std::string cDynIn = oDir.path() + "dyn/";
  ::mkdir(cDynIn.c_str(), 0755);
  const std::string cDyn = oDir.path() + "dynamic.ini";
  load({row(cIn + "*.txt")}, "DynamicINI=" + cDyn + "\r\n");
  const std::vector<config::WatchRow> aMainRows = config::aRows;

  // Not there yet: skipped without a word.
  writeFile(cDynIn + "d.txt", "dynamic");
  age(cDynIn + "d.txt", 60);
  CHECKFILE();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);

  // Created while running: used at the next tick, after the main rows.
  const std::string cDynText = "[Options]\r\nMode=1\r\n[FileMail]\r\n" + rowKeys(row(cDynIn + "*.txt"), 1);
  writeFile(cDyn, cDynText);
  age(cDyn, 60);
  put("m.txt", "main");
  CHECKFILE();
  handOver();
  ASSERT_EQ(oMail.aMails.size(), 2u);
  EXPECT_EQ(oMail.aMails[0].aFiles[0].cShowName, "m.txt");
  EXPECT_EQ(oMail.aMails[1].aFiles[0].cShowName, "d.txt");
  EXPECT_EQ(config::nMode, 0);  // its options are not ours
  EXPECT_EQ(config::aRows, aMainRows);
  EXPECT_EQ(readFile(cDyn), cDynText);

  // Deleted: ignored from the next tick on.
  ::unlink(cDyn.c_str());
  writeFile(cDynIn + "e.txt", "late");
  age(cDynIn + "e.txt", 60);
  oMail.aMails.clear();
  CHECKFILE();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);
  EXPECT_FALSE(exists(cDyn));
}

TEST_F(ScanTest, UpdateCheckEveryFifteenMinutesOfTicks) {
  int nChecks = 0;
  // The scan timer's tick as the shell runs it: the pacing first, then the scan.
  const auto tick = [&] {
    if (watch::updateCheckDue()) ++nChecks;
    CHECKFILE();
  };
  for (const auto& [cTimer, nEvery] : {std::pair{"30", 30}, std::pair{"45", 20}}) {
    SCOPED_TRACE(cTimer);
    // Checks need an update address.
    load({row(cIn + "*.none")}, std::string("Timer=") + cTimer + "\r\nWebSite=https://updates.example\r\n");
    // Run up to the next check, whatever earlier tests counted, then count a full period.
    for (int i = 0; i < 31 && nChecks == 0; ++i) tick();
    ASSERT_EQ(nChecks, 1);
    for (int i = 1; i < nEvery; ++i) tick();
    EXPECT_EQ(nChecks, 1);
    tick();
    EXPECT_EQ(nChecks, 2);
    nChecks = 0;
  }
}

TEST_F(ScanTest, FolderWithoutFilePartFindsNothing) {
  load({row(cIn)});
  put("a.txt", "x");
  EXPECT_TRUE(watch::FINDFILES(cIn).empty());
  CHECKFILE();
  EXPECT_EQ(watch::outbox().Waiting(), 0u);
}

}  // namespace
}  // namespace pw::test

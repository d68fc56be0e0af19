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

using watch::scanAll;

std::vector<std::string> listingOrder(const std::string& mask) {
  std::vector<std::string> a;
  for (const sys::DirEntry& o : sys::listFiles(mask, "", false, true)) a.push_back(o.name);
  return a;
}

class ScanTest : public WatchFixture {};

TEST_F(ScanTest, OneMailPerFileInListingOrderOrOneMailForAll) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "Multi" : "single");
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt", false, multi)});
    for (const char* c : {"c.txt", "a.txt", "b.txt"}) put(c, std::string("data ") + c);
    put("skip.pdf", "not matched");
    const std::vector<std::string> order = listingOrder(m_in + "*.txt");
    m_mail.m_mails.clear();

    scanAll();
    handOver();

    ASSERT_EQ(m_mail.m_mails.size(), multi ? 1u : 3u);
    std::vector<std::string> sent;
    for (const MailCall& o : m_mail.m_mails) {
      EXPECT_EQ(o.way, "mapi");
      ASSERT_EQ(o.to.size(), 2u);
      EXPECT_EQ(o.to[0].name, "Anna");  // trimmed; the copy marker goes along to the desktop tools
      EXPECT_EQ(o.to[1].email, "CC:bob@example.org");
      EXPECT_FALSE(o.show);
      for (const mail::AttachPair& a : o.files) {
        sent.push_back(m_in + a.showName);
        EXPECT_EQ(a.file, m_sent + a.showName);
        EXPECT_EQ(readFile(a.file), "data " + a.showName);
      }
    }
    EXPECT_EQ(sent, order);
    if (!multi) {
      EXPECT_EQ(m_mail.m_mails[0].subject, "Sent " + order[0].substr(m_in.size()));
    }
    EXPECT_TRUE(exists(m_in + "skip.pdf"));
    for (const std::string& c : order) EXPECT_FALSE(exists(c));
    EXPECT_EQ(outboxEntries(), std::vector<std::string>{});  // handed over: the records went

    // Moved away: the next tick finds nothing.
    m_mail.m_mails.clear();
    scanAll();
    EXPECT_EQ(watch::outbox().waiting(), 0u);
    EXPECT_TRUE(m_mail.m_mails.empty());
    // Free the archive names for the next round.
    for (const std::string& c : order) ::unlink((m_sent + c.substr(m_in.size())).c_str());
  }
}

// The system file operations, noting whether the scan timer ran at each move.
class TimerSpyOps : public watch::FileOps {
 public:
  std::vector<bool> m_running;
  TimerSpyOps() { watch::setFileOps(this); }
  ~TimerSpyOps() override { watch::setFileOps(nullptr); }
  bool move(const std::string& from, const std::string& to) override {
    m_running.push_back(watch::timerRunning());
    return watch::systemFileOps().move(from, to);
  }
  bool remove(const std::string& path) override { return watch::systemFileOps().remove(path); }
  bool writeMarker(const std::string& path, const std::string& content) override {
    return watch::systemFileOps().writeMarker(path, content);
  }
};

TEST_F(ScanTest, TimerStoppedAndTrayShowsSendingWhileARowIsSent) {
  QTimer timer;
  timer.setInterval(60000);
  app::timer = &timer;
  std::vector<watch::TrayPicture>& icons = m_desktop.m_tray;
  load({row(m_in + "*.txt")});
  put("a.txt", "x");

  // The send job (moving the file) runs with the timer stopped: no second scan meanwhile.
  TimerSpyOps ops;
  timer.start();
  scanAll();
  EXPECT_EQ(ops.m_running, std::vector<bool>{false});
  EXPECT_TRUE(timer.isActive());
  EXPECT_EQ(icons, (std::vector<watch::TrayPicture>{watch::TrayPicture::Sending, watch::TrayPicture::FileIcon}));
  handOver();
  EXPECT_EQ(m_mail.m_mails.size(), 1u);

  // A timer the user had stopped stays stopped after the send.
  put("b.txt", "y");
  timer.stop();
  scanAll();
  EXPECT_EQ(ops.m_running, (std::vector<bool>{false, false}));
  EXPECT_FALSE(timer.isActive());

  // Nothing found: neither the timer nor the tray is touched.
  icons.clear();
  timer.start();
  scanAll();
  EXPECT_TRUE(icons.empty());
  EXPECT_TRUE(timer.isActive());

  EXPECT_TRUE(watch::suspendTimer(true));
  EXPECT_FALSE(watch::suspendTimer(true));  // nested stop: the outer caller restarts it
  EXPECT_FALSE(watch::suspendTimer(false));
  EXPECT_TRUE(timer.isActive());

  app::timer = nullptr;
  EXPECT_FALSE(watch::suspendTimer(true));
  EXPECT_FALSE(watch::timerRunning());
}

std::string identity(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? file::identityOf(st) : "";
}

TEST_F(ScanTest, MarkerModeSkipsMarkedFilesByExactNameAndNeverMailsMarkers) {
  config::WatchRow watchRow = row(m_in + "*");
  watchRow.show = true;
  watchRow.body = "Hello[CR]World";
  load({watchRow}, "Mode=1\r\n");
  const std::string pathA = put("a.txt", "alpha");
  put("b.txt.postwarden", "a marker of another case");  // not b.txt's marker: b.txt is sent
  put("b.txt", "beta");
  put(".hidden", "never");
  const std::string outside = m_dir.path() + "outside.txt";
  writeFile(outside, "secret");
  ASSERT_EQ(::symlink(outside.c_str(), (m_in + "link.txt").c_str()), 0);  // a link is never mailed
  // The stamp comes from the program's clock: a year on, it says so.
  clk::advance(400LL * 24 * 3600 * 1000);
  const std::string dayBefore = watch::standardDate(QDate::currentDate().addDays(400));

  scanAll();

  // The row asks to show its mails, and this build has no mail window: each waits for the user,
  // who lets them go unseen.
  ASSERT_TRUE(runUntil([] { return jobsIn("held") == 3; }));
  for (const watch::OutboxRecord& o : watch::outbox().list()) EXPECT_EQ(o.reason, watch::kReasonMustShow);
  EXPECT_TRUE(m_mail.m_mails.empty());
  watch::outbox().sendNow();
  handOver();

  // Every found file once, none of them a marker; the files stay where they are.
  std::vector<std::string> sent;
  for (const MailCall& o : m_mail.m_mails)
    for (const mail::AttachPair& a : o.files) sent.push_back(a.file);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{pathA, m_in + "b.txt", m_in + "b.txt.postwarden"}));
  EXPECT_EQ(readFile(pathA), "alpha");

  const std::string marker = readFile(pathA + ".Postwarden");
  const std::string head = pathA + " has been processed by Postwarden " + app::version + " on ";
  ASSERT_EQ(marker.substr(0, head.size()), head);
  const std::string stamp = marker.substr(head.size(), 22);  // "MM/DD/YYYY at HH:MM:SS"
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d/\d\d/\d{4} at \d\d:\d\d:\d\d)"))) << stamp;
  const std::string dayAfter = watch::standardDate(QDate::currentDate().addDays(400));
  EXPECT_TRUE(stamp.starts_with(dayBefore) || stamp.starts_with(dayAfter)) << stamp;  // midnight may pass
  EXPECT_EQ(marker.substr(head.size() + 22),
            "\r\nto be sent to: Anna <anna@example.org>; Bob <CC:bob@example.org>\r\n"
            "Show   : Yes\r\nZIP    : No\r\nSubject: Sent [FILENP]\r\nBody   : Hello[CR]World\r\n" +
                std::string(watch::kMarkerIdentity) + identity(pathA) + "\r\n\x1A");

  // Marked: not sent again, even when changed in place.
  m_mail.m_mails.clear();
  writeFile(pathA, "alpha, changed");
  age(pathA, 60);
  scanAll();
  EXPECT_EQ(watch::outbox().waiting(), 0u);

  // Another file renamed over the name (a scanner's next scan) is not the file the marker names:
  // it is new, sent, and its own marker names it.
  ASSERT_EQ(::rename(put(".next", "alpha, the next one").c_str(), pathA.c_str()), 0);
  scanAll();
  ASSERT_EQ(watch::outbox().waiting(), 1u);
  watch::outbox().sendNow();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].files[0].file, pathA);
  EXPECT_EQ(watch::markerIdentity(readFile(pathA + ".Postwarden")), identity(pathA));
  scanAll();
  EXPECT_EQ(watch::outbox().waiting(), 0u);

  // A marker of an earlier version names no file: it covers whatever has the name.
  writeFile(pathA + ".Postwarden", pathA + " has been processed by Postwarden\r\n\x1A");
  ASSERT_EQ(::rename(put(".next", "alpha, a third").c_str(), pathA.c_str()), 0);
  scanAll();
  EXPECT_EQ(watch::outbox().waiting(), 0u);

  // Without its marker, sent at the next tick.
  m_mail.m_mails.clear();
  ASSERT_EQ(::unlink((pathA + ".Postwarden").c_str()), 0);
  scanAll();
  ASSERT_EQ(watch::outbox().waiting(), 1u);
  watch::outbox().sendNow();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].files[0].file, pathA);
}

// The system refuses to watch the folders (a full watch table) while it lives; each refusal noted.
class RefusedWatch {
 public:
  std::vector<std::string> m_refused;
  RefusedWatch() {
    watch::addWatchHook = [this](int, const char* folder, uint32_t) {
      m_refused.emplace_back(folder);
      errno = ENOSPC;
      return -1;
    };
  }
  ~RefusedWatch() { watch::addWatchHook = nullptr; }
};

TEST_F(ScanTest, UnwatchableFolderFallsBackToTheQuietPeriod) {
  RefusedWatch refuse;
  load({row(m_in + "*.txt")});
  const std::string pathA = m_in + "a.txt";
  writeFile(pathA, "first half");  // written just now

  scanAll();
  EXPECT_EQ(refuse.m_refused, std::vector<std::string>{m_in});
  EXPECT_EQ(watch::outbox().waiting(), 0u);

  // Old time stamp, but it changed since the last tick (a writer that keeps the time): waits too,
  // though the writer closed it (nobody reported that).
  writeFile(pathA, "first half, second half");
  age(pathA, 600);
  scanAll();
  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_TRUE(m_desktop.m_notices.empty());

  clk::advance(2100);
  scanAll();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  EXPECT_EQ(readFile(m_mail.m_mails[0].files[0].file), "first half, second half");
}

// Writes to an open descriptor, failing the test when the write does not go through whole.
void writeTo(int fd, const std::string& c) {
  ASSERT_EQ(::write(fd, c.data(), c.size()), static_cast<ssize_t>(c.size()));
}

void setTimeBack(int fd, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::futimens(fd, times), 0);
}

std::vector<std::string> names(const std::vector<sys::DirEntry>& a) {
  std::vector<std::string> names;
  for (const sys::DirEntry& o : a) names.push_back(sys::fileNameOf(o.name));
  std::sort(names.begin(), names.end());
  return names;
}

// A writer that keeps its file open is waited for however it behaves: it pauses longer than the
// quiet period, or it sets the time stamp back. Once it closes, the file goes at once.
TEST_F(ScanTest, FileHeldOpenByItsWriterWaitsForTheClose) {
  enum class Writer { Pauses, SetsTimeBack };
  for (const Writer writer : {Writer::Pauses, Writer::SetsTimeBack}) {
    SCOPED_TRACE(writer == Writer::Pauses ? "pauses" : "sets the time back");
    TempDir run;
    m_in = run.path();
    load({row(m_in + "*.txt")});
    watch::syncWatch();
    const std::string pathA = m_in + "a.txt";
    const int fd = ::open(pathA.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    writeTo(fd, "first half, ");
    if (writer == Writer::Pauses)
      clk::advance(3000);
    else
      setTimeBack(fd, 600);

    scanAll();
    EXPECT_EQ(watch::outbox().waiting(), 0u);

    writeTo(fd, "second half");
    if (writer == Writer::SetsTimeBack) setTimeBack(fd, 600);
    scanAll();
    EXPECT_EQ(watch::outbox().waiting(), 0u);

    ASSERT_EQ(::close(fd), 0);
    m_mail.m_mails.clear();
    scanAll();
    handOver();
    ASSERT_EQ(m_mail.m_mails.size(), 1u);
    EXPECT_EQ(readFile(m_mail.m_mails[0].files[0].file), "first half, second half");
  }
}

// What the watch saw decides, not the age of the file: closed or moved in goes at once however
// young; a file that was there before the watch began still needs the quiet period.
TEST_F(ScanTest, ClosedOrMovedInFileGoesAtOnceOlderOnesNeedTheQuietPeriod) {
  load({row(m_in + "*.txt")});
  writeFile(m_in + "before.txt", "there before the watch");
  watch::syncWatch();
  writeFile(m_in + "closed.txt", "written and closed just now");
  const std::string outside = m_dir.path() + "moved.txt";
  writeFile(outside, "written elsewhere, moved in");
  ASSERT_EQ(::rename(outside.c_str(), (m_in + "moved.txt").c_str()), 0);

  EXPECT_EQ(names(watch::findFiles(m_in + "*.txt")), (std::vector<std::string>{"closed.txt", "moved.txt"}));
  clk::advance(2100);
  EXPECT_EQ(names(watch::findFiles(m_in + "*.txt")),
            (std::vector<std::string>{"before.txt", "closed.txt", "moved.txt"}));
}

// When the kernel's event queue overflows, what the watch knew is lost: the quiet period judges
// the files again until new events speak for them.
TEST_F(ScanTest, OverflowedEventQueueFallsBackToTheQuietPeriod) {
  int queue = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  if (queue <= 0 || queue > (1 << 20)) GTEST_SKIP() << "event queue limit " << queue;
  load({row(m_in + "*.txt")});
  watch::syncWatch();
  writeFile(m_in + "young.txt", "closed just now");
  EXPECT_EQ(names(watch::findFiles(m_in + "*.txt")), std::vector<std::string>{"young.txt"});

  // Each round queues a modification and a close; nobody reads them meanwhile.
  const std::string churn = m_in + "churn.log";
  for (int i = 0; i <= queue / 2; ++i) {
    const int fd = ::open(churn.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    writeTo(fd, "x");
    ::close(fd);
  }
  EXPECT_TRUE(watch::findFiles(m_in + "*.txt").empty());
  clk::advance(2100);
  EXPECT_EQ(names(watch::findFiles(m_in + "*.txt")), std::vector<std::string>{"young.txt"});
  // Events after the overflow count again.
  writeFile(m_in + "next.txt", "closed just now");
  EXPECT_EQ(names(watch::findFiles(m_in + "*.txt")), (std::vector<std::string>{"next.txt", "young.txt"}));
}

// A file closed in a watched folder is scanned within about DelayMsg, long before the next tick;
// never inside a running scan, and not while scanning is suspended.
TEST_F(ScanTest, ArrivalIsScannedSoonButNeverInsideAScanNorWhileSuspended) {
  QTimer timer;
  timer.setInterval(3'600'000);  // the floor: no tick comes during the test
  app::timer = &timer;
  timer.start();
  load({row(m_in + "*.txt")});
  scanAll();  // the watch starts; nothing to send

  // The scan that a.txt's arrival starts hands its mail to a client that lets events run for longer
  // than the debounce, and b.txt arrives meanwhile: b.txt is scanned after that scan, not inside it.
  bool inside = false, takenInside = false;
  m_mail.m_onDuringSend = [&] {
    if (std::exchange(inside, true)) return;
    writeFile(m_in + "b.txt", "second");
    runUntil([] { return false; }, 1500);
    takenInside = !exists(m_in + "b.txt");
  };
  const auto start = std::chrono::steady_clock::now();
  writeFile(m_in + "a.txt", "first");
  ASSERT_TRUE(runUntil([&] { return m_mail.m_mails.size() == 2; }, 6000)) << m_mail.m_mails.size();
  EXPECT_TRUE(inside);
  EXPECT_FALSE(takenInside);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(m_mail.m_mails[0].files[0].showName, "a.txt");
  EXPECT_EQ(m_mail.m_mails[1].files[0].showName, "b.txt");
  m_mail.m_onDuringSend = nullptr;

  // Suspended: the arrival waits; scanning again, it goes soon.
  EXPECT_TRUE(watch::suspendTimer(true));
  writeFile(m_in + "c.txt", "third");
  runUntil([] { return false; }, 1500);
  EXPECT_TRUE(exists(m_in + "c.txt"));
  EXPECT_FALSE(watch::suspendTimer(false));
  EXPECT_TRUE(runUntil([&] { return !exists(m_in + "c.txt"); }, 3000));

  // Names no row wants, hidden files and markers start no scan; a wanted one does. A scan would
  // take g.txt: linked in with its old content, it starts none itself.
  const std::string old = m_dir.path() + "g.txt";
  writeFile(old, "linked in");
  age(old, 60);
  ASSERT_EQ(::link(old.c_str(), (m_in + "g.txt").c_str()), 0);
  writeFile(m_in + "d.pdf", "not wanted");
  writeFile(m_in + ".e.txt", "hidden");
  writeFile(m_in + "c.txt" + std::string(watch::kMarkerSuffix), "a marker");
  runUntil([] { return false; }, 1500);
  EXPECT_TRUE(exists(m_in + "g.txt"));
  writeFile(m_in + "f.txt", "wanted");
  EXPECT_TRUE(runUntil([&] { return !exists(m_in + "g.txt") && !exists(m_in + "f.txt"); }, 3000));
  app::timer = nullptr;
}

// A file closed in the folder of a row without Multi is scanned after DelayMsg alone, with no
// tick; files arriving in a Multi row's folder wait until it is quiet and then share one mail. The
// order of events shows it: while files keep arriving in the Multi folder, the plain row's file
// goes and the Multi folder keeps every file; once they stop, one mail takes them all.
TEST_F(ScanTest, PlainRowGoesAfterDelayMsgMultiRowWaitsForItsFolderToBeQuiet) {
  QTimer timer;
  timer.setInterval(3'600'000);  // no tick comes during the test
  app::timer = &timer;
  timer.start();
  const std::string group = m_dir.path() + "group/";
  ::mkdir(group.c_str(), 0755);
  load({row(m_in + "*.txt"), row(group + "*.pdf", false, true)}, "DelayMsg=0.05\r\n");
  scanAll();  // the watch starts; nothing to send

  std::vector<std::string> groupFiles;
  writeFile(m_in + "plain.txt", "alone");
  // A file every 100 ms, well inside the quiet window, until the plain row's mail is out.
  while (m_mail.m_mails.empty() && groupFiles.size() < 20) {
    groupFiles.push_back("page" + std::to_string(groupFiles.size()) + ".pdf");
    writeFile(group + groupFiles.back(), "scanned page");
    runUntil([&] { return !m_mail.m_mails.empty(); }, 100);
  }
  ASSERT_EQ(m_mail.m_mails.size(), 1u);
  ASSERT_EQ(m_mail.m_mails[0].files.size(), 1u);
  EXPECT_EQ(m_mail.m_mails[0].files[0].showName, "plain.txt");
  for (const std::string& c : groupFiles) EXPECT_TRUE(exists(group + c)) << c << " went before its folder was quiet";

  ASSERT_TRUE(runUntil([&] { return m_mail.m_mails.size() == 2; }, 8000));
  std::vector<std::string> sent;
  for (const mail::AttachPair& o : m_mail.m_mails[1].files) sent.push_back(o.showName);
  std::sort(sent.begin(), sent.end());
  std::sort(groupFiles.begin(), groupFiles.end());
  EXPECT_EQ(sent, groupFiles);
  runUntil([] { return false; }, 300);
  EXPECT_EQ(m_mail.m_mails.size(), 2u);
  app::timer = nullptr;
}

TEST_F(ScanTest, DynamicRowsAreReadAtEveryTickAndTheFileIsNeverWritten) {
  const std::string dynIn = m_dir.path() + "dyn/";
  ::mkdir(dynIn.c_str(), 0755);
  const std::string dyn = m_dir.path() + "dynamic.ini";
  load({row(m_in + "*.txt")}, "DynamicINI=" + dyn + "\r\n");
  const std::vector<config::WatchRow> mainRows = config::rows;

  // Not there yet: skipped without a word.
  writeFile(dynIn + "d.txt", "dynamic");
  age(dynIn + "d.txt", 60);
  scanAll();
  EXPECT_EQ(watch::outbox().waiting(), 0u);

  // Created while running: used at the next tick, after the main rows.
  const std::string dynText = "[Options]\r\nMode=1\r\n[FileMail]\r\n" + rowKeys(row(dynIn + "*.txt"), 1);
  writeFile(dyn, dynText);
  age(dyn, 60);
  put("m.txt", "main");
  scanAll();
  handOver();
  ASSERT_EQ(m_mail.m_mails.size(), 2u);
  EXPECT_EQ(m_mail.m_mails[0].files[0].showName, "m.txt");
  EXPECT_EQ(m_mail.m_mails[1].files[0].showName, "d.txt");
  EXPECT_EQ(config::mode, 0);  // its options are not ours
  EXPECT_EQ(config::rows, mainRows);
  EXPECT_EQ(readFile(dyn), dynText);

  // Deleted: ignored from the next tick on.
  ::unlink(dyn.c_str());
  writeFile(dynIn + "e.txt", "late");
  age(dynIn + "e.txt", 60);
  m_mail.m_mails.clear();
  scanAll();
  EXPECT_EQ(watch::outbox().waiting(), 0u);
  EXPECT_FALSE(exists(dyn));
}

TEST_F(ScanTest, UpdateCheckEveryFifteenMinutesOfTicks) {
  int checks = 0;
  // The scan timer's tick as the shell runs it: the pacing first, then the scan.
  const auto tick = [&] {
    if (watch::updateCheckDue()) ++checks;
    scanAll();
  };
  for (const auto& [cTimer, nEvery] : {std::pair{"30", 30}, std::pair{"45", 20}}) {
    SCOPED_TRACE(cTimer);
    // Checks need an update address.
    load({row(m_in + "*.none")}, std::string("Timer=") + cTimer + "\r\nWebSite=https://updates.example\r\n");
    // Run up to the next check, whatever earlier tests counted, then count a full period.
    for (int i = 0; i < 31 && checks == 0; ++i) tick();
    ASSERT_EQ(checks, 1);
    for (int i = 1; i < nEvery; ++i) tick();
    EXPECT_EQ(checks, 1);
    tick();
    EXPECT_EQ(checks, 2);
    checks = 0;
  }
}

TEST_F(ScanTest, FolderWithoutFilePartFindsNothing) {
  load({row(m_in)});
  put("a.txt", "x");
  EXPECT_TRUE(watch::findFiles(m_in).empty());
  scanAll();
  EXPECT_EQ(watch::outbox().waiting(), 0u);
}

}  // namespace
}  // namespace pw::test

// Running as a service: what the normal run tells the service manager (systemd's readiness, status
// and watchdog messages on the socket NOTIFY_SOCKET names), the state a monitoring check asks for
// (the STATUS word), and reloading the configuration on SIGHUP.

#include "shell/Shell.h"

#include "base/App.h"
#include "base/Journal.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "config/Cfg.h"
#include "watch/Outbox.h"
#include "watch/Scan.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace pw::shell {

using text::toQ;

namespace {

bool lStarted = false;  // the normal run is up (serviceStarted ran)
int64_t nStartedSec = 0;
int64_t nLoadedSec = 0;    // the configuration in force was loaded then
std::string cReloadError;  // why the last reload kept the old configuration; "" after a good one
std::string cLastStatus;   // the last STATUS= line sent

int64_t nowSec() {
  return QDateTime::currentSecsSinceEpoch();
}

QJsonValue isoTime(int64_t nSec) {
  if (nSec <= 0) return QJsonValue::Null;
  return QDateTime::fromSecsSinceEpoch(nSec, Qt::UTC).toString(Qt::ISODate);
}

// Whether a service manager listens for our messages; without one nothing is sent.
bool managed() {
  const char* p = std::getenv("NOTIFY_SOCKET");
  return p && *p;
}

void notify(const std::string& cState) {
  if (managed()) sd_notify(0, cState.c_str());
}

struct Row {
  std::string cPath;
  bool lDynamic = false;
  bool lThere = false;
};

std::vector<Row> watchedRows() {
  std::vector<Row> a;
  const auto add = [&a](const std::vector<config::WatchRow>& aRows, bool lDynamic) {
    for (const config::WatchRow& o : aRows) {
      if (text::isBlank(o.cPath)) continue;
      const std::string cFolder = sys::ESTRAIPATH(o.cPath);
      a.push_back({o.cPath, lDynamic, cFolder.empty() || sys::folderExists(cFolder)});
    }
  };
  add(config::aRows, false);
  if (!config::cDynamicIni.empty() && sys::fileExists(config::cDynamicIni))
    add(config::LOADCFGMAIL(config::TIniFile(config::cDynamicIni)), true);
  return a;
}

// The waiting mails by what they wait for: "queued" (not tried yet), "retrying" (failed, tried
// again later), or the reason a mail is held or was given up.
std::map<std::string, int> waitingByReason(int64_t* nOldestSec) {
  std::map<std::string, int> m;
  *nOldestSec = 0;
  const watch::TOutbox* oBox = watch::outboxIfMade();
  if (!oBox) return m;
  for (const watch::OutboxRecord& o : oBox->List()) {
    if (o.cState == "sent") continue;
    std::string cWhy = o.cReason.empty() ? o.cState : o.cReason;
    if (o.cState == "queued") cWhy = o.nAttempts > 0 ? "retrying" : "queued";
    ++m[cWhy];
    if (o.nCreated > 0 && (*nOldestSec == 0 || o.nCreated < *nOldestSec)) *nOldestSec = o.nCreated;
  }
  return m;
}

std::string rowCount(size_t n) {
  return std::to_string(n) + (n == 1 ? " row watched" : " rows watched");
}

// The one line systemctl status shows.
std::string statusLine() {
  const std::vector<Row> aRows = watchedRows();
  size_t nMissing = 0;
  for (const Row& o : aRows) nMissing += o.lThere ? 0 : 1;
  int64_t nOldest = 0;
  int nWaiting = 0;
  int nHeld = 0;
  for (const auto& [cWhy, n] : waitingByReason(&nOldest)) {
    nWaiting += n;
    if (cWhy != "queued" && cWhy != "retrying") nHeld += n;
  }
  std::string c = watch::lUserSuspended ? "Suspended: " : "Watching ";
  c += std::to_string(aRows.size()) + (aRows.size() == 1 ? " folder" : " folders");
  if (nMissing > 0) c += " (" + std::to_string(nMissing) + " not there)";
  c += "; " + std::to_string(nWaiting) + (nWaiting == 1 ? " mail waiting" : " mails waiting");
  if (nHeld > 0) c += " (" + std::to_string(nHeld) + " for the user)";
  if (const watch::TOutbox* oBox = watch::outboxIfMade(); oBox && oBox->history().nLastSentSec > 0)
    c += "; last sent " +
         text::fromQ(QDateTime::fromSecsSinceEpoch(oBox->history().nLastSentSec).toString(QStringLiteral("HH:mm:ss")));
  return c;
}

void sendStatus() {
  std::string c = statusLine();
  if (c == cLastStatus) return;
  notify("STATUS=" + c);
  cLastStatus = std::move(c);
}

}  // namespace

std::string statusJson() {
  QJsonObject o;
  o[QStringLiteral("running")] = true;
  o[QStringLiteral("version")] = toQ(app::cVersion);
  o[QStringLiteral("pid")] = static_cast<qint64>(::getpid());
  o[QStringLiteral("configuration")] = toQ(TConfigLock::keyOf(config::mainIniPath()));
  o[QStringLiteral("running_since")] = isoTime(nStartedSec);
  o[QStringLiteral("configuration_loaded")] = isoTime(nLoadedSec);
  o[QStringLiteral("reload_error")] = cReloadError.empty() ? QJsonValue(QJsonValue::Null) : toQ(cReloadError);
  o[QStringLiteral("suspended")] = watch::lUserSuspended;
  QJsonArray aRows;
  for (const Row& r : watchedRows()) {
    QJsonObject oRow;
    oRow[QStringLiteral("path")] = toQ(r.cPath);
    oRow[QStringLiteral("dynamic")] = r.lDynamic;
    oRow[QStringLiteral("folder_present")] = r.lThere;
    aRows.append(oRow);
  }
  o[QStringLiteral("rows")] = aRows;
  int64_t nOldest = 0;
  QJsonObject oReasons;
  int nWaiting = 0;
  for (const auto& [cWhy, n] : waitingByReason(&nOldest)) {
    oReasons[toQ(cWhy)] = n;
    nWaiting += n;
  }
  o[QStringLiteral("mails_waiting")] = nWaiting;
  o[QStringLiteral("waiting_by_reason")] = oReasons;
  o[QStringLiteral("outbox_age_seconds")] =
      nOldest > 0 ? QJsonValue(static_cast<qint64>(std::max<int64_t>(0, nowSec() - nOldest))) : QJsonValue::Null;
  QJsonValue oSent = QJsonValue::Null;
  QJsonValue oFailure = QJsonValue::Null;
  if (const watch::TOutbox* oBox = watch::outboxIfMade()) {
    const watch::OutboxHistory& h = oBox->history();
    if (h.nLastSentSec > 0)
      oSent = QJsonObject{{QStringLiteral("time"), isoTime(h.nLastSentSec)},
                          {QStringLiteral("message_id"), toQ(h.cLastSentId)}};
    if (h.nLastFailureSec > 0)
      oFailure = QJsonObject{{QStringLiteral("time"), isoTime(h.nLastFailureSec)},
                             {QStringLiteral("message_id"), toQ(h.cLastFailureId)},
                             {QStringLiteral("error"), toQ(h.cLastFailure)}};
  }
  o[QStringLiteral("last_sent")] = oSent;
  o[QStringLiteral("last_failure")] = oFailure;
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

void serviceStarted() {
  lStarted = true;
  nStartedSec = nowSec();
  nLoadedSec = nStartedSec;
  int64_t nOldest = 0;
  int nWaiting = 0;
  for (const auto& [cWhy, n] : waitingByReason(&nOldest)) nWaiting += n;
  journal::info("started: Postwarden " + app::cVersion + ", configuration " + config::mainIniPath() + ", " +
                rowCount(watchedRows().size()) + ", " + std::to_string(nWaiting) +
                (nWaiting == 1 ? " mail" : " mails") + " waiting in the outbox");
  if (!managed()) return;
  cLastStatus = statusLine();
  notify("READY=1\nSTATUS=" + cLastStatus);
  // The status line follows what happens; it is sent only when it changed.
  auto* oStatusTimer = new QTimer(oWndMain);
  QObject::connect(oStatusTimer, &QTimer::timeout, oStatusTimer, sendStatus);
  oStatusTimer->start(1000);
  // The watchdog is answered from the event loop: a loop that hangs stops answering, and the
  // service manager restarts the program.
  uint64_t nUsec = 0;
  if (sd_watchdog_enabled(0, &nUsec) > 0 && nUsec > 0) {
    auto* oWatchdog = new QTimer(oWndMain);
    QObject::connect(oWatchdog, &QTimer::timeout, oWatchdog, [] { notify("WATCHDOG=1"); });
    oWatchdog->start(static_cast<int>(std::clamp<uint64_t>(nUsec / 2000, 1, 3'600'000)));
    notify("WATCHDOG=1");
  }
}

void serviceStopping() {
  if (!lStarted) return;
  lStarted = false;
  notify("STOPPING=1");
  int64_t nOldest = 0;
  int nWaiting = 0;
  for (const auto& [cWhy, n] : waitingByReason(&nOldest)) nWaiting += n;
  journal::info("ending: " + std::to_string(nWaiting) + (nWaiting == 1 ? " mail waits" : " mails wait") +
                " in the outbox for the next start");
}

bool normalRunUp() {
  return lStarted && oWndMain && app::oTimer;
}

void reloadConfiguration() {
  if (!normalRunUp()) return;
  // Never in the middle of a scan (it lets events run): the rows and the mode it works with must
  // not change under it. It is tried again in a moment.
  if (watch::scanRunning()) {
    QTimer::singleShot(100, oWndMain, reloadConfiguration);
    return;
  }
  notify("RELOADING=1");
  const std::string cIni = config::mainIniPath();
  std::string cWhy = config::configProblem(cIni);
  if (cWhy.empty() && QApplication::activeModalWidget()) cWhy = "a window of the program is open";
  if (!cWhy.empty()) {
    cReloadError = cWhy;
    journal::error("configuration " + cIni + " not reloaded: " + cWhy + "; the configuration in force stays");
    notify("READY=1\nSTATUS=" + statusLine() + " (reload failed: " + cWhy + ")");
    cLastStatus.clear();
    return;
  }
  config::LOADCFG();
  // The loader notes an installer to start; only a start starts one.
  config::takePendingInstaller();
  cReloadError.clear();
  nLoadedSec = nowSec();
  if (app::oTimer) app::oTimer->setInterval(static_cast<int>(std::clamp(config::nTimerMs, 100.0, 2147483647.0)));
  watch::syncWatch();
  // The queue looks again with the new session limit, waits and mail settings; a hand-over under
  // way goes on with the settings it began with.
  watch::pollOutbox();
  journal::info("configuration " + cIni + " reloaded: " + rowCount(watchedRows().size()));
  cLastStatus = statusLine();
  notify("READY=1\nSTATUS=" + cLastStatus);
}

}  // namespace pw::shell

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

bool started = false;  // the normal run is up (serviceStarted ran)
int64_t startedSec = 0;
int64_t loadedSec = 0;    // the configuration in force was loaded then
std::string reloadError;  // why the last reload kept the old configuration; "" after a good one
std::string lastStatus;   // the last STATUS= line sent

int64_t nowSec() {
  return QDateTime::currentSecsSinceEpoch();
}

QJsonValue isoTime(int64_t sec) {
  if (sec <= 0) return QJsonValue::Null;
  return QDateTime::fromSecsSinceEpoch(sec, Qt::UTC).toString(Qt::ISODate);
}

// Whether a service manager listens for our messages; without one nothing is sent.
bool managed() {
  const char* p = std::getenv("NOTIFY_SOCKET");
  return p && *p;
}

void notify(const std::string& state) {
  if (managed()) sd_notify(0, state.c_str());
}

struct Row {
  std::string path;
  bool dynamic = false;
  bool there = false;
};

std::vector<Row> watchedRows() {
  std::vector<Row> a;
  const auto add = [&a](const std::vector<config::WatchRow>& rows, bool dynamic) {
    for (const config::WatchRow& o : rows) {
      if (text::isBlank(o.path)) continue;
      const std::string folder = sys::folderOf(o.path);
      a.push_back({o.path, dynamic, folder.empty() || sys::folderExists(folder)});
    }
  };
  add(config::rows, false);
  if (!config::dynamicIni.empty() && sys::fileExists(config::dynamicIni))
    add(config::loadRows(config::IniFile(config::dynamicIni)), true);
  return a;
}

// The waiting mails by what they wait for: "queued" (not tried yet), "retrying" (failed, tried
// again later), or the reason a mail is held or was given up.
std::map<std::string, int> waitingByReason(int64_t* oldestSec) {
  std::map<std::string, int> m;
  *oldestSec = 0;
  const watch::Outbox* box = watch::outboxIfMade();
  if (!box) return m;
  for (const watch::OutboxRecord& o : box->list()) {
    if (o.state == "sent") continue;
    std::string why = o.reason.empty() ? o.state : o.reason;
    if (o.state == "queued") why = o.attempts > 0 ? "retrying" : "queued";
    ++m[why];
    if (o.created > 0 && (*oldestSec == 0 || o.created < *oldestSec)) *oldestSec = o.created;
  }
  return m;
}

std::string rowCount(size_t n) {
  return std::to_string(n) + (n == 1 ? " row watched" : " rows watched");
}

// The one line systemctl status shows.
std::string statusLine() {
  const std::vector<Row> rows = watchedRows();
  size_t missing = 0;
  for (const Row& o : rows) missing += o.there ? 0 : 1;
  int64_t oldest = 0;
  int waiting = 0;
  int held = 0;
  for (const auto& [cWhy, n] : waitingByReason(&oldest)) {
    waiting += n;
    if (cWhy != "queued" && cWhy != "retrying") held += n;
  }
  std::string c = watch::userSuspended ? "Suspended: " : "Watching ";
  c += std::to_string(rows.size()) + (rows.size() == 1 ? " folder" : " folders");
  if (missing > 0) c += " (" + std::to_string(missing) + " not there)";
  c += "; " + std::to_string(waiting) + (waiting == 1 ? " mail waiting" : " mails waiting");
  if (held > 0) c += " (" + std::to_string(held) + " for the user)";
  if (const watch::Outbox* box = watch::outboxIfMade(); box && box->history().lastSentSec > 0)
    c += "; last sent " +
         text::fromQ(QDateTime::fromSecsSinceEpoch(box->history().lastSentSec).toString(QStringLiteral("HH:mm:ss")));
  return c;
}

void sendStatus() {
  std::string c = statusLine();
  if (c == lastStatus) return;
  notify("STATUS=" + c);
  lastStatus = std::move(c);
}

}  // namespace

std::string statusJson() {
  QJsonObject o;
  o[QStringLiteral("running")] = true;
  o[QStringLiteral("version")] = toQ(app::version);
  o[QStringLiteral("pid")] = static_cast<qint64>(::getpid());
  o[QStringLiteral("configuration")] = toQ(ConfigLock::keyOf(config::mainIniPath()));
  o[QStringLiteral("running_since")] = isoTime(startedSec);
  o[QStringLiteral("configuration_loaded")] = isoTime(loadedSec);
  o[QStringLiteral("reload_error")] = reloadError.empty() ? QJsonValue(QJsonValue::Null) : toQ(reloadError);
  o[QStringLiteral("suspended")] = watch::userSuspended;
  QJsonArray rows;
  for (const Row& r : watchedRows()) {
    QJsonObject row;
    row[QStringLiteral("path")] = toQ(r.path);
    row[QStringLiteral("dynamic")] = r.dynamic;
    row[QStringLiteral("folder_present")] = r.there;
    rows.append(row);
  }
  o[QStringLiteral("rows")] = rows;
  int64_t oldest = 0;
  QJsonObject reasons;
  int waiting = 0;
  for (const auto& [cWhy, n] : waitingByReason(&oldest)) {
    reasons[toQ(cWhy)] = n;
    waiting += n;
  }
  o[QStringLiteral("mails_waiting")] = waiting;
  o[QStringLiteral("waiting_by_reason")] = reasons;
  o[QStringLiteral("outbox_age_seconds")] =
      oldest > 0 ? QJsonValue(static_cast<qint64>(std::max<int64_t>(0, nowSec() - oldest))) : QJsonValue::Null;
  QJsonValue sent = QJsonValue::Null;
  QJsonValue failure = QJsonValue::Null;
  if (const watch::Outbox* box = watch::outboxIfMade()) {
    const watch::OutboxHistory& h = box->history();
    if (h.lastSentSec > 0)
      sent = QJsonObject{{QStringLiteral("time"), isoTime(h.lastSentSec)},
                         {QStringLiteral("message_id"), toQ(h.lastSentId)}};
    if (h.lastFailureSec > 0)
      failure = QJsonObject{{QStringLiteral("time"), isoTime(h.lastFailureSec)},
                            {QStringLiteral("message_id"), toQ(h.lastFailureId)},
                            {QStringLiteral("error"), toQ(h.lastFailure)}};
  }
  o[QStringLiteral("last_sent")] = sent;
  o[QStringLiteral("last_failure")] = failure;
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

void serviceStarted() {
  started = true;
  startedSec = nowSec();
  loadedSec = startedSec;
  int64_t oldest = 0;
  int waiting = 0;
  for (const auto& [cWhy, n] : waitingByReason(&oldest)) waiting += n;
  journal::info("started: Postwarden " + app::version + ", configuration " + config::mainIniPath() + ", " +
                rowCount(watchedRows().size()) + ", " + std::to_string(waiting) + (waiting == 1 ? " mail" : " mails") +
                " waiting in the outbox");
  if (!managed()) return;
  lastStatus = statusLine();
  notify("READY=1\nSTATUS=" + lastStatus);
  // The status line follows what happens; it is sent only when it changed.
  auto* statusTimer = new QTimer(wndMain);
  QObject::connect(statusTimer, &QTimer::timeout, statusTimer, sendStatus);
  statusTimer->start(1000);
  // The watchdog is answered from the event loop: a loop that hangs stops answering, and the
  // service manager restarts the program.
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    auto* watchdog = new QTimer(wndMain);
    QObject::connect(watchdog, &QTimer::timeout, watchdog, [] { notify("WATCHDOG=1"); });
    watchdog->start(static_cast<int>(std::clamp<uint64_t>(usec / 2000, 1, 3'600'000)));
    notify("WATCHDOG=1");
  }
}

void serviceStopping() {
  if (!started) return;
  started = false;
  notify("STOPPING=1");
  int64_t oldest = 0;
  int waiting = 0;
  for (const auto& [cWhy, n] : waitingByReason(&oldest)) waiting += n;
  journal::info("ending: " + std::to_string(waiting) + (waiting == 1 ? " mail waits" : " mails wait") +
                " in the outbox for the next start");
}

bool normalRunUp() {
  return started && wndMain && app::timer;
}

void reloadConfiguration() {
  if (!normalRunUp()) return;
  // Never in the middle of a scan (it lets events run): the rows and the mode it works with must
  // not change under it. It is tried again in a moment.
  if (watch::scanRunning()) {
    QTimer::singleShot(100, wndMain, reloadConfiguration);
    return;
  }
  notify("RELOADING=1");
  const std::string ini = config::mainIniPath();
  std::string why = config::configProblem(ini);
  if (why.empty() && QApplication::activeModalWidget()) why = "a window of the program is open";
  if (!why.empty()) {
    reloadError = why;
    journal::error("configuration " + ini + " not reloaded: " + why + "; the configuration in force stays");
    notify("READY=1\nSTATUS=" + statusLine() + " (reload failed: " + why + ")");
    lastStatus.clear();
    return;
  }
  config::loadConfig();
  // The loader notes an installer to start; only a start starts one.
  config::takePendingInstaller();
  reloadError.clear();
  loadedSec = nowSec();
  if (app::timer) app::timer->setInterval(static_cast<int>(std::clamp(config::timerMs, 100.0, 2147483647.0)));
  watch::syncWatch();
  // The queue looks again with the new session limit, waits and mail settings; a hand-over under
  // way goes on with the settings it began with.
  watch::pollOutbox();
  journal::info("configuration " + ini + " reloaded: " + rowCount(watchedRows().size()));
  lastStatus = statusLine();
  notify("READY=1\nSTATUS=" + lastStatus);
}

}  // namespace pw::shell

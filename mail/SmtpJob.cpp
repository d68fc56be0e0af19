// The dispatch's route for an SMTP job without the mail window: a Smtp session per job, or one
// left open by the job before it, running on socket events after startSmtpJob has returned,
// reporting through onDone exactly once.

#include "config/Msg.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Smtp.h"
#include "mail/Transport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace pw::mail {

namespace {

// A server name that does not resolve (now: no network yet, DNS down) may resolve later.
Delivery unresolvedDelivery(const std::string& server) {
  return {Delivery::Result::Transient,
          "Server '" + text::trim(server) + "', IP '0.0.0.0', " + config::msg(config::Msg::CannotBeResolved) + "\n" +
              config::msg(config::Msg::CheckConnection),
          ""};
}

// How a failed session ends for its job: a reply of the 5xx family is the server's final word (the
// address, the credentials or the message refused); everything else (no connection, a time-out, a
// dropped connection, a 4xx reply) may well go through later (RFC 5321 4.2.1). A message that
// could not be composed (an attachment gone or changed since it was found) waits for the user.
Delivery failedDelivery(const Smtp& smtp, const std::string& server, const std::string& code) {
  if (!smtp.m_composeError.empty()) return {Delivery::Result::Permanent, smtp.m_error, "attachment missing"};
  // No encryption offered, or the message over the server's size: the same next time.
  if (!smtp.m_holdReason.empty()) return {Delivery::Result::Permanent, smtp.m_error, smtp.m_holdReason};
  if (smtp.m_ipServer == "0.0.0.0") return unresolvedDelivery(server);
  std::string last = code;
  if (last.empty() && !smtp.acLastReply().empty()) last = smtp.acLastReply().back().substr(0, 3);
  Delivery o;
  o.result = text::startsWith(last, "5") ? Delivery::Result::Permanent : Delivery::Result::Transient;
  o.error = smtp.m_error;
  if (o.result == Delivery::Result::Permanent) o.reason = "refused";
  return o;
}

// One job, over however many sessions it takes (a reused one that turns out closed, then a new
// one): its owner hears of the end once, and a cancel reaches whichever session has it now.
struct JobRun {
  bool reported = false;
  bDoneFn onDone;
  std::function<void()> onCancel;
};

void report(const std::shared_ptr<JobRun>& run, const Delivery& result) {
  if (run->reported) return;
  run->reported = true;
  run->onCancel = nullptr;
  if (run->onDone) run->onDone(result);
}

// A session a job left open for the next one with the same key.
struct Parked {
  QPointer<Smtp> smtp;
  std::string key;
  int64_t openedMs = 0;  // monotonic: when the session began
  uint64_t serial = 0;   // this wait, so that the end of an earlier one leaves it alone
};

std::vector<Parked> parked;
uint64_t parkSerial = 0;
// Sessions saying QUIT so that a new connection can be made, and the starts waiting for them.
int closing = 0;
std::vector<std::function<void()>> afterClose;

int64_t monoMs() {
  return QDeadlineTimer::current().deadline();
}

// What a session is bound to: a job with another key needs another session.
std::string sessionKey(const SmtpOptions& o, const std::string& client) {
  const std::string sep(1, '\0');
  return o.server + sep + std::to_string(o.port) + sep + (o.ssl ? "S" : "-") + (o.doAuth ? "A" : "-") +
         (o.requireTls ? "T" : "-") + sep + o.user + sep + o.password + sep + o.logFile + sep + client;
}

void closedOne() {
  if (--closing > 0) return;
  // From the event loop: the session that just ended is still on the stack.
  QTimer::singleShot(0, [] {
    if (closing > 0) return;
    for (auto& b : std::exchange(afterClose, {})) b();
  });
}

// Ends a waiting session with QUIT; counted until it has ended.
void quitSession(Smtp* o) {
  if (!o->idle()) {
    o->m_onDone = nullptr;
    o->m_onFailure = nullptr;
    o->end();
    o->deleteWhenIdle();
    return;
  }
  ++closing;
  o->m_onDone = [o] {
    o->deleteWhenIdle();
    closedOne();
  };
  o->m_onFailure = [o](Socket&, int, const std::string&) {
    o->deleteWhenIdle();
    closedOne();
  };
  o->quit();
}

void closeParked(uint64_t serial) {
  const auto it = std::find_if(parked.begin(), parked.end(), [&](const Parked& o) { return o.serial == serial; });
  if (it == parked.end()) return;
  const QPointer<Smtp> smtp = it->smtp;
  parked.erase(it);
  if (smtp) quitSession(smtp.data());
}

void park(Smtp* o, const std::string& key, int64_t openedMs, int keepMs) {
  // A session still open when the program ends goes with the application object.
  if (!o->parent() && QCoreApplication::instance()) o->setParent(QCoreApplication::instance());
  const uint64_t serial = ++parkSerial;
  o->m_onDone = nullptr;
  // The server hung up, or said something (a 421) while nothing was asked: the session goes, and
  // no job had it.
  o->m_onFailure = [o, serial](Socket&, int, const std::string&) {
    std::erase_if(parked, [&](const Parked& x) { return x.serial == serial; });
    o->deleteWhenIdle();
  };
  parked.push_back({o, key, openedMs, serial});
  QTimer::singleShot(keepMs, o, [serial] { closeParked(serial); });
}

// A waiting session with this key that may carry one more message, taken out of the waiting list.
Parked takeParked(const std::string& key) {
  for (auto it = parked.begin(); it != parked.end(); ++it) {
    if (it->key != key || !it->smtp || !it->smtp->idle() || monoMs() - it->openedMs >= kSessionMs) continue;
    Parked o = *it;
    parked.erase(it);
    return o;
  }
  return {};
}

SmtpOptions optionsOf(const SmtpJob& job) {
  SmtpOptions opt;
  opt.server = job.smtp.server;
  opt.port = job.smtp.port > 0 ? job.smtp.port : 25;
  opt.doAuth = job.smtp.auth;
  opt.user = job.smtp.user;
  opt.password = job.smtp.password;
  opt.ssl = job.smtp.ssl;
  opt.requireTls = job.smtp.requireTls;
  opt.timeouts = smtpJobTimeouts();
  if (job.writeLog) opt.logFile = job.logFile;
  return opt;
}

std::string clientOf(const SmtpJob& job) {
  return job.client.empty() ? text::lower(sys::computerName()) + ".localdomain" : job.client;
}

void launch(const SmtpJob& job, const std::shared_ptr<JobRun>& run, bool mayReuse);

// The job's message on smtp: a new session (SendMail) or a waiting one (Next).
void runOn(Smtp* smtp, const SmtpJob& job, const std::shared_ptr<JobRun>& run, const std::string& key, int64_t openedMs,
           bool reused) {
  smtp->m_mailer = job.mailer;
  smtp->m_messageId = job.messageId;
  smtp->m_fileIds = job.fileIds;
  // The last message a session carries says QUIT after it, as a single one does.
  smtp->m_keepOpen = job.keepOpenMs > 0 && smtp->m_accepted + 1 < kSessionMessages && monoMs() - openedMs < kSessionMs;
  // The session may end inside any of its events; it is deleted only after the outermost one has
  // returned, and the job's owner hears of the end once.
  smtp->m_onDone = [smtp, run, key, openedMs, nKeepMs = job.keepOpenMs] {
    if (smtp->idle())
      park(smtp, key, openedMs, nKeepMs);
    else
      smtp->deleteWhenIdle();
    report(run, {});
  };
  smtp->m_onFailure = [smtp, run, job, reused](Socket&, int, const std::string& code) {
    smtp->deleteWhenIdle();
    if (reused && smtp->m_failedIn == SmtpState::ST_NEXT && !run->reported) {
      // The RSET before this message failed: the server ended the session while it waited (or
      // is ending it, 421). Nothing of this message went out; it goes through a new session.
      run->onCancel = [] {};
      QTimer::singleShot(0, [job, run] {
        if (!run->reported) launch(job, run, false);
      });
      return;
    }
    report(run, failedDelivery(*smtp, job.smtp.server, code));
  };
  smtp->m_onRefused = nullptr;  // the refusal is the job's result, told by whoever started the job
  run->onCancel = [oSession = QPointer<Smtp>(smtp)] {
    if (!oSession) return;
    oSession->m_onDone = nullptr;
    oSession->m_onFailure = nullptr;
    oSession->end();
    oSession->deleteWhenIdle();
  };
  const bool started = reused ? smtp->next(job.smtp.sender, job.to, text::rtrim(job.body), text::rtrim(job.subject),
                                           job.files, job.cc, job.bcc)
                              : smtp->sendMail(job.smtp.sender, job.to, text::rtrim(job.body), text::rtrim(job.subject),
                                               job.files, job.cc, job.bcc);
  if (started) return;
  // Refused before anything went out (no sender, no recipient, an unusable address): only the user
  // can mend that. A waiting session is still good for the next job.
  const std::string error = smtp->m_error;
  if (reused && smtp->idle())
    park(smtp, key, openedMs, job.keepOpenMs);
  else
    smtp->deleteWhenIdle();
  report(run, {Delivery::Result::Permanent, error, "refused"});
}

void launch(const SmtpJob& job, const std::shared_ptr<JobRun>& run, bool mayReuse) {
  const SmtpOptions opt = optionsOf(job);
  const std::string client = clientOf(job);
  const std::string key = sessionKey(opt, client);
  if (mayReuse && job.keepOpenMs > 0) {
    if (Parked o = takeParked(key); o.smtp) {
      runOn(o.smtp.data(), job, run, key, o.openedMs, true);
      return;
    }
  }
  // No more connections than sessions at work: the waiting ones end (QUIT answered) first.
  closeIdleSessions();
  if (closing > 0) {
    run->onCancel = [] {};
    afterClose.push_back([job, run] {
      if (!run->reported) launch(job, run, false);
    });
    return;
  }
  auto* smtp = new Smtp(opt);
  if (smtp->m_ipServer == "0.0.0.0") {  // no server, or that address written out
    delete smtp;                        // no event of it has run
    report(run, unresolvedDelivery(job.smtp.server));
    return;
  }
  smtp->m_client = client;
  runOn(smtp, job, run, key, monoMs(), false);
}

}  // namespace

bCancelFn startSmtpJob(const SmtpJob& job, bDoneFn onDone) {
  auto run = std::make_shared<JobRun>();
  run->onDone = std::move(onDone);
  launch(job, run, true);
  if (run->reported) return {};
  // Also while the name is being looked up: End cancels the lookup, whose answer then never comes.
  return [run] {
    if (run->reported) return;
    run->reported = true;
    if (auto b = std::exchange(run->onCancel, nullptr)) b();
  };
}

void closeIdleSessions() {
  for (const Parked& o : std::exchange(parked, {}))
    if (o.smtp) quitSession(o.smtp.data());
}

}  // namespace pw::mail

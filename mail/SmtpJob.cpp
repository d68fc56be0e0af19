// The dispatch's route for an SMTP job without the mail window: a TSmtp session per job, or one
// left open by the job before it, running on socket events after startSmtpJob has returned,
// reporting through bDone exactly once.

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
Delivery unresolvedDelivery(const std::string& cServer) {
  return {Delivery::Result::Transient,
          "Server '" + text::trim(cServer) + "', IP '0.0.0.0', " + config::LOADMESS(160) + "\n" + config::LOADMESS(168),
          ""};
}

// How a failed session ends for its job: a reply of the 5xx family is the server's final word (the
// address, the credentials or the message refused); everything else (no connection, a time-out, a
// dropped connection, a 4xx reply) may well go through later (RFC 5321 4.2.1). A message that
// could not be composed (an attachment gone or changed since it was found) waits for the user.
Delivery failedDelivery(const TSmtp& oSmtp, const std::string& cServer, const std::string& cCode) {
  if (!oSmtp.cComposeError.empty()) return {Delivery::Result::Permanent, oSmtp.cError, "attachment missing"};
  // No encryption offered, or the message over the server's size: the same next time.
  if (!oSmtp.cHoldReason.empty()) return {Delivery::Result::Permanent, oSmtp.cError, oSmtp.cHoldReason};
  if (oSmtp.cIPServer == "0.0.0.0") return unresolvedDelivery(cServer);
  std::string cLast = cCode;
  if (cLast.empty() && !oSmtp.acLastReply().empty()) cLast = oSmtp.acLastReply().back().substr(0, 3);
  Delivery o;
  o.eResult = text::startsWith(cLast, "5") ? Delivery::Result::Permanent : Delivery::Result::Transient;
  o.cError = oSmtp.cError;
  if (o.eResult == Delivery::Result::Permanent) o.cReason = "refused";
  return o;
}

// One job, over however many sessions it takes (a reused one that turns out closed, then a new
// one): its owner hears of the end once, and a cancel reaches whichever session has it now.
struct JobRun {
  bool lReported = false;
  bDoneFn bDone;
  std::function<void()> bCancel;
};

void report(const std::shared_ptr<JobRun>& oRun, const Delivery& oResult) {
  if (oRun->lReported) return;
  oRun->lReported = true;
  oRun->bCancel = nullptr;
  if (oRun->bDone) oRun->bDone(oResult);
}

// A session a job left open for the next one with the same key.
struct Parked {
  QPointer<TSmtp> oSmtp;
  std::string cKey;
  int64_t nOpenedMs = 0;  // monotonic: when the session began
  uint64_t nSerial = 0;   // this wait, so that the end of an earlier one leaves it alone
};

std::vector<Parked> aParked;
uint64_t nParkSerial = 0;
// Sessions saying QUIT so that a new connection can be made, and the starts waiting for them.
int nClosing = 0;
std::vector<std::function<void()>> aAfterClose;

int64_t monoMs() {
  return QDeadlineTimer::current().deadline();
}

// What a session is bound to: a job with another key needs another session.
std::string sessionKey(const SmtpOptions& o, const std::string& cClient) {
  const std::string cSep(1, '\0');
  return o.cServer + cSep + std::to_string(o.nPort) + cSep + (o.lSsl ? "S" : "-") + (o.lDoAuth ? "A" : "-") +
         (o.lRequireTls ? "T" : "-") + cSep + o.cUser + cSep + o.cPassword + cSep + o.cLogFile + cSep + cClient;
}

void closedOne() {
  if (--nClosing > 0) return;
  // From the event loop: the session that just ended is still on the stack.
  QTimer::singleShot(0, [] {
    if (nClosing > 0) return;
    for (auto& b : std::exchange(aAfterClose, {})) b();
  });
}

// Ends a waiting session with QUIT; counted until it has ended.
void quitSession(TSmtp* o) {
  if (!o->Idle()) {
    o->bDone = nullptr;
    o->bFailure = nullptr;
    o->End();
    o->DeleteWhenIdle();
    return;
  }
  ++nClosing;
  o->bDone = [o] {
    o->DeleteWhenIdle();
    closedOne();
  };
  o->bFailure = [o](TSocket&, int, const std::string&) {
    o->DeleteWhenIdle();
    closedOne();
  };
  o->Quit();
}

void closeParked(uint64_t nSerial) {
  const auto it = std::find_if(aParked.begin(), aParked.end(), [&](const Parked& o) { return o.nSerial == nSerial; });
  if (it == aParked.end()) return;
  const QPointer<TSmtp> oSmtp = it->oSmtp;
  aParked.erase(it);
  if (oSmtp) quitSession(oSmtp.data());
}

void park(TSmtp* o, const std::string& cKey, int64_t nOpenedMs, int nKeepMs) {
  // A session still open when the program ends goes with the application object.
  if (!o->parent() && QCoreApplication::instance()) o->setParent(QCoreApplication::instance());
  const uint64_t nSerial = ++nParkSerial;
  o->bDone = nullptr;
  // The server hung up, or said something (a 421) while nothing was asked: the session goes, and
  // no job had it.
  o->bFailure = [o, nSerial](TSocket&, int, const std::string&) {
    std::erase_if(aParked, [&](const Parked& x) { return x.nSerial == nSerial; });
    o->DeleteWhenIdle();
  };
  aParked.push_back({o, cKey, nOpenedMs, nSerial});
  QTimer::singleShot(nKeepMs, o, [nSerial] { closeParked(nSerial); });
}

// A waiting session with this key that may carry one more message, taken out of the waiting list.
Parked takeParked(const std::string& cKey) {
  for (auto it = aParked.begin(); it != aParked.end(); ++it) {
    if (it->cKey != cKey || !it->oSmtp || !it->oSmtp->Idle() || monoMs() - it->nOpenedMs >= kSessionMs) continue;
    Parked o = *it;
    aParked.erase(it);
    return o;
  }
  return {};
}

SmtpOptions optionsOf(const SmtpJob& oJob) {
  SmtpOptions oOpt;
  oOpt.cServer = oJob.aSmtp.cServer;
  oOpt.nPort = oJob.aSmtp.nPort > 0 ? oJob.aSmtp.nPort : 25;
  oOpt.lDoAuth = oJob.aSmtp.lAuth;
  oOpt.cUser = oJob.aSmtp.cUser;
  oOpt.cPassword = oJob.aSmtp.cPassword;
  oOpt.lSsl = oJob.aSmtp.lSsl;
  oOpt.lRequireTls = oJob.aSmtp.lRequireTls;
  oOpt.oTimeouts = smtpJobTimeouts();
  if (oJob.lLogFile) oOpt.cLogFile = oJob.cLogFile;
  return oOpt;
}

std::string clientOf(const SmtpJob& oJob) {
  return oJob.cClient.empty() ? text::lower(sys::computerName()) + ".localdomain" : oJob.cClient;
}

void launch(const SmtpJob& oJob, const std::shared_ptr<JobRun>& oRun, bool lMayReuse);

// The job's message on oSmtp: a new session (SendMail) or a waiting one (Next).
void runOn(TSmtp* oSmtp, const SmtpJob& oJob, const std::shared_ptr<JobRun>& oRun, const std::string& cKey,
           int64_t nOpenedMs, bool lReused) {
  oSmtp->cMailer = oJob.cMailer;
  oSmtp->cMessageId = oJob.cMessageId;
  oSmtp->aFileIds = oJob.aFileIds;
  // The last message a session carries says QUIT after it, as a single one does.
  oSmtp->lKeepOpen =
      oJob.nKeepOpenMs > 0 && oSmtp->nAccepted + 1 < kSessionMessages && monoMs() - nOpenedMs < kSessionMs;
  // The session may end inside any of its events; it is deleted only after the outermost one has
  // returned, and the job's owner hears of the end once.
  oSmtp->bDone = [oSmtp, oRun, cKey, nOpenedMs, nKeepMs = oJob.nKeepOpenMs] {
    if (oSmtp->Idle())
      park(oSmtp, cKey, nOpenedMs, nKeepMs);
    else
      oSmtp->DeleteWhenIdle();
    report(oRun, {});
  };
  oSmtp->bFailure = [oSmtp, oRun, oJob, lReused](TSocket&, int, const std::string& cCode) {
    oSmtp->DeleteWhenIdle();
    if (lReused && oSmtp->eFailedIn == SmtpState::ST_NEXT && !oRun->lReported) {
      // The RSET before this message failed: the server ended the session while it waited (or
      // is ending it, 421). Nothing of this message went out; it goes through a new session.
      oRun->bCancel = [] {};
      QTimer::singleShot(0, [oJob, oRun] {
        if (!oRun->lReported) launch(oJob, oRun, false);
      });
      return;
    }
    report(oRun, failedDelivery(*oSmtp, oJob.aSmtp.cServer, cCode));
  };
  oSmtp->bRefused = nullptr;  // the refusal is the job's result, told by whoever started the job
  oRun->bCancel = [oSession = QPointer<TSmtp>(oSmtp)] {
    if (!oSession) return;
    oSession->bDone = nullptr;
    oSession->bFailure = nullptr;
    oSession->End();
    oSession->DeleteWhenIdle();
  };
  const bool lStarted = lReused ? oSmtp->Next(oJob.aSmtp.cSender, oJob.aTo, text::rtrim(oJob.cBody),
                                              text::rtrim(oJob.cSubject), oJob.aFiles, oJob.aCC, oJob.aBCC)
                                : oSmtp->SendMail(oJob.aSmtp.cSender, oJob.aTo, text::rtrim(oJob.cBody),
                                                  text::rtrim(oJob.cSubject), oJob.aFiles, oJob.aCC, oJob.aBCC);
  if (lStarted) return;
  // Refused before anything went out (no sender, no recipient, an unusable address): only the user
  // can mend that. A waiting session is still good for the next job.
  const std::string cError = oSmtp->cError;
  if (lReused && oSmtp->Idle())
    park(oSmtp, cKey, nOpenedMs, oJob.nKeepOpenMs);
  else
    oSmtp->DeleteWhenIdle();
  report(oRun, {Delivery::Result::Permanent, cError, "refused"});
}

void launch(const SmtpJob& oJob, const std::shared_ptr<JobRun>& oRun, bool lMayReuse) {
  const SmtpOptions oOpt = optionsOf(oJob);
  const std::string cClient = clientOf(oJob);
  const std::string cKey = sessionKey(oOpt, cClient);
  if (lMayReuse && oJob.nKeepOpenMs > 0) {
    if (Parked o = takeParked(cKey); o.oSmtp) {
      runOn(o.oSmtp.data(), oJob, oRun, cKey, o.nOpenedMs, true);
      return;
    }
  }
  // No more connections than sessions at work: the waiting ones end (QUIT answered) first.
  closeIdleSessions();
  if (nClosing > 0) {
    oRun->bCancel = [] {};
    aAfterClose.push_back([oJob, oRun] {
      if (!oRun->lReported) launch(oJob, oRun, false);
    });
    return;
  }
  auto* oSmtp = new TSmtp(oOpt);
  if (oSmtp->cIPServer == "0.0.0.0") {  // no server, or that address written out
    delete oSmtp;                       // no event of it has run
    report(oRun, unresolvedDelivery(oJob.aSmtp.cServer));
    return;
  }
  oSmtp->cClient = cClient;
  runOn(oSmtp, oJob, oRun, cKey, monoMs(), false);
}

}  // namespace

bCancelFn startSmtpJob(const SmtpJob& oJob, bDoneFn bDone) {
  auto oRun = std::make_shared<JobRun>();
  oRun->bDone = std::move(bDone);
  launch(oJob, oRun, true);
  if (oRun->lReported) return {};
  // Also while the name is being looked up: End cancels the lookup, whose answer then never comes.
  return [oRun] {
    if (oRun->lReported) return;
    oRun->lReported = true;
    if (auto b = std::exchange(oRun->bCancel, nullptr)) b();
  };
}

void closeIdleSessions() {
  for (const Parked& o : std::exchange(aParked, {}))
    if (o.oSmtp) quitSession(o.oSmtp.data());
}

}  // namespace pw::mail

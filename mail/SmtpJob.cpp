// The dispatch's route for an SMTP job without the mail window: one TSmtp session per job, running
// on socket events after startSmtpJob has returned, reporting through bDone exactly once.

#include "config/Msg.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Smtp.h"
#include "mail/Transport.h"

#include <QPointer>

#include <memory>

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

}  // namespace

bCancelFn startSmtpJob(const SmtpJob& oJob, bDoneFn bDone) {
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

  auto* oSmtp = new TSmtp(oOpt);
  if (oSmtp->cIPServer == "0.0.0.0") {  // no server, or that address written out
    delete oSmtp;                       // no event of it has run
    bDone(unresolvedDelivery(oJob.aSmtp.cServer));
    return {};
  }
  oSmtp->cClient = oJob.cClient.empty() ? text::lower(sys::computerName()) + ".localdomain" : oJob.cClient;
  oSmtp->cMailer = oJob.cMailer;
  oSmtp->cMessageId = oJob.cMessageId;
  oSmtp->aFileIds = oJob.aFileIds;

  // The session may end inside any of its events; it is deleted only after the outermost one has
  // returned, and the job's owner hears of the end once.
  auto lReported = std::make_shared<bool>(false);
  auto finish = [oSmtp, lReported, bDone](const Delivery& oResult) {
    if (*lReported) return;
    *lReported = true;
    oSmtp->DeleteWhenIdle();
    if (bDone) bDone(oResult);
  };
  oSmtp->bDone = [finish]() { finish({}); };
  oSmtp->bFailure = [finish, oSmtp, cServer = oJob.aSmtp.cServer](TSocket&, int, const std::string& cCode) {
    finish(failedDelivery(*oSmtp, cServer, cCode));
  };
  oSmtp->bRefused = nullptr;  // the refusal is the job's result, told by whoever started the job
  if (!oSmtp->SendMail(oJob.aSmtp.cSender, oJob.aTo, text::rtrim(oJob.cBody), text::rtrim(oJob.cSubject), oJob.aFiles,
                       oJob.aCC, oJob.aBCC)) {
    // Refused before connecting (no sender, no recipient, an unusable address): only the user can
    // mend that.
    finish({Delivery::Result::Permanent, oSmtp->cError, "refused"});
    return {};
  }
  // Also while the name is being looked up: End cancels the lookup, whose answer then never comes.
  return [oSession = QPointer<TSmtp>(oSmtp), lReported] {
    if (!oSession || *lReported) return;
    *lReported = true;
    oSession->bDone = nullptr;
    oSession->bFailure = nullptr;
    oSession->End();
    oSession->DeleteWhenIdle();
  };
}

}  // namespace pw::mail

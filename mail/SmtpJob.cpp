// The dispatch's route for an SMTP job without the mail window: one TSmtp session per job, running
// on socket events after startSmtpJob has returned, reporting through bDone exactly once.

#include "config/Msg.h"
#include "diag/Sys.h"
#include "diag/Text.h"
#include "mail/Smtp.h"
#include "mail/Transport.h"

#include <memory>

namespace pw::mail {

void startSmtpJob(const SmtpJob& oJob, bDoneFn bDone) {
  SmtpOptions oOpt;
  oOpt.cServer = oJob.aSmtp.cServer;
  oOpt.nPort = oJob.aSmtp.nPort > 0 ? oJob.aSmtp.nPort : 25;
  oOpt.lDoAuth = oJob.aSmtp.lAuth;
  oOpt.cUser = oJob.aSmtp.cUser;
  oOpt.cPassword = oJob.aSmtp.cPassword;
  oOpt.lSsl = oJob.aSmtp.lSsl;
  oOpt.oTimeouts = smtpJobTimeouts();
  if (oJob.lLogFile) oOpt.cLogFile = oJob.cLogFile;

  auto* oSmtp = new TSmtp(oOpt);
  if (oSmtp->cIPServer == "0.0.0.0") {
    const std::string cText = "Server '" + pw::text::trim(oJob.aSmtp.cServer) + "', IP '" + oSmtp->cIPServer + "', " +
                              pw::config::LOADMESS(160) + "\n" + pw::config::LOADMESS(168);
    delete oSmtp;  // no event of it has run
    bDone(false, cText);
    return;
  }
  oSmtp->cClient = oJob.cClient.empty() ? pw::text::lower(pw::sys::computerName()) + ".localdomain" : oJob.cClient;
  oSmtp->cMailer = oJob.cMailer;

  // The session may end inside any of its events; it is deleted only after the outermost one has
  // returned, and the job's owner hears of the end once.
  auto lReported = std::make_shared<bool>(false);
  auto finish = [oSmtp, lReported, bDone](bool lOk, const std::string& cError) {
    if (*lReported) return;
    *lReported = true;
    oSmtp->DeleteWhenIdle();
    if (bDone) bDone(lOk, cError);
  };
  oSmtp->bDone = [finish]() { finish(true, ""); };
  oSmtp->bFailure = [finish, oSmtp](TSocket&, int, const std::string&) { finish(false, oSmtp->cError); };
  if (!oSmtp->SendMail(oJob.aSmtp.cSender, oJob.aTo, pw::text::rtrim(oJob.cBody), pw::text::rtrim(oJob.cSubject),
                       oJob.aFiles, oJob.aCC, oJob.aBCC))
    finish(false, oSmtp->cError);
}

}  // namespace pw::mail

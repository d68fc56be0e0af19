#include "mail/Transport.h"

namespace pw::mail {

// Placeholder until the built-in SMTP client is wired in.
void startSmtpJob(const SmtpJob& oJob, bDoneFn bDone) { bDone(false, "the built-in SMTP client is not part of this build yet"); }

}  // namespace pw::mail

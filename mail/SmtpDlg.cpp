/*
 * Both settings entry points only call app::notYet and edit nothing.
 */
#include "mail/SmtpDlg.h"

#include "diag/App.h"

namespace pw::mail {

void MAILERSETTINGS(std::string&, int&, bool, bool) {
  app::notYet("SMTP settings");
}

std::string SMTPSETTINGS(const std::string& cMailMethod, bool) {
  app::notYet("SMTP settings");
  // Returned as given, so a caller assigning the result keeps its method.
  return cMailMethod;
}

}  // namespace pw::mail

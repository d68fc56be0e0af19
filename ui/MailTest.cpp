/*
 * Hands the mail test request to app::notYet and does nothing else.
 */
#include "ui/MailTest.h"

#include "diag/App.h"

namespace pw::ui {

void MAILTEST() {
  pw::app::notYet("mail test");
}

}  // namespace pw::ui

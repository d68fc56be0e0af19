/*
 * Both entry points only pass their feature's name to app::notYet, whichever mode asked.
 */
#include "diag/report/Report.h"

#include "diag/App.h"

namespace pw::diag {

void EMAILSUPPORT() {
  app::notYet("support request");
}

void SUPPORTREPORT(bool) {
  app::notYet("support report");
}

}  // namespace pw::diag

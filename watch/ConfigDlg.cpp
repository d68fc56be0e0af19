/*
 * Answers a request for the configuration dialog by passing its name to app::notYet.
 */
#include "watch/ConfigDlg.h"

#include "diag/App.h"

namespace pw::watch {

void CONFDIAG() {
  app::notYet("configuration dialog");
}

}  // namespace pw::watch

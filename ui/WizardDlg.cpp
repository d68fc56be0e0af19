/*
 * Hands the guided configuration request to app::notYet and does nothing else.
 */
#include "ui/WizardDlg.h"

#include "diag/App.h"

namespace pw::ui {

void CONFWIZARD() {
  pw::app::notYet("guided configuration");
}

}  // namespace pw::ui

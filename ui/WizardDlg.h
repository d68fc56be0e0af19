#pragma once
// The guided configuration wizard.

namespace pw::ui {

void CONFWIZARD();

}  // namespace pw::ui

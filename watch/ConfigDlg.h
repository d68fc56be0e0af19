#pragma once
// The configuration dialog: the watch rows and the options.

namespace pw::watch {

// Runs the dialog modally, centred on the screen.
void CONFDIAG();

}  // namespace pw::watch

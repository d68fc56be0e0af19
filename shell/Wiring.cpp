// The one place that knows every desktop part: it installs each part's windows into the hooks
// through which the core and the other parts reach them.

#include "shell/Shell.h"

namespace pw::shell {

void wireDesktop() {
  // Tray icon and menu, notices, About and the start-up splash.

  // The mail window of jobs to be shown.

  // Archive clean-up and the mail test.

  // Configuration dialog and watch-row editor.

  // SMTP settings and the guided configuration.

  // Error handler and error log, support report and request.

  // Update check and the manual window.
}

}  // namespace pw::shell

/*
 * Reports through app::notYet, then runs the close handler before returning.
 */
#include "diag/update/BrowserDlg.h"

#include "diag/App.h"

namespace pw::diag {

void IENAVIGATE(const std::string&, const std::string&, std::function<void()> bOnClose) {
  app::notYet("manual window");
  // The default handler is empty, and calling it would throw.
  if (bOnClose) bOnClose();
}

}  // namespace pw::diag

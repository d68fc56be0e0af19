#include "watch/Archive.h"

#include "diag/App.h"

namespace pw::watch {

void DELARCHIVE(const std::string&, int) {
  app::notYet("archive clean-up");
}

bool CHECKARCHIVE(const std::string&) {
  app::notYet("archive folder check");
  return true;
}

}  // namespace pw::watch

#include "watch/Archive.h"

#include "diag/App.h"

namespace pw::watch {

void DELARCHIVE(const std::string&, int) {
  app::notYet("archive clean-up");
}

}  // namespace pw::watch

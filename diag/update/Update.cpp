/*
 * Hands the feature name to app::notYet; neither argument has any effect.
 */
#include "diag/update/Update.h"

#include "diag/App.h"

namespace pw::diag {

void CHECKUPDATES(bool, const std::string&) {
  app::notYet("update check");
}

}  // namespace pw::diag

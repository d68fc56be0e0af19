#pragma once
// The update check, its remote commands and the signed download.

#include <string>

namespace pw::diag {

// Starts a check (lAuto: the automatic one); cUrl empty means the configured update address.
void CHECKUPDATES(bool lAuto, const std::string& cUrl = "");

}  // namespace pw::diag

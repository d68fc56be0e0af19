#pragma once
// Archive maintenance: the clean-up of old archived files offered at start-up.

#include <string>

namespace pw::watch {

// Collects the files under cRoot older than nDays days and, when there are any, offers them for
// deletion in the clean-up window. nDays of 0 or less does nothing.
void DELARCHIVE(const std::string& cRoot, int nDays);
// True when cPath can serve as archive folder; otherwise tells the user and returns false.
bool CHECKARCHIVE(const std::string& cPath);

}  // namespace pw::watch

#pragma once
// The sliding tray notice as the core sees it: shown by the desktop (desktop::TDesktop::Notice).
// Without a display the notice goes to standard error and counts as closed after its time.

#include <functional>
#include <string>

namespace pw::mail {

// Shows a notice; cMsg may hold line breaks (CR LF), its first line is the title. bClick: after the
// user clicked the notice away. bValid: whenever it is about to close.
void MSGTRAY(const std::string& cMsg, std::function<void()> bClick = {}, std::function<bool()> bValid = {});

}  // namespace pw::mail

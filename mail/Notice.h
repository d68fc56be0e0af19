#pragma once
// The sliding tray notice as the core sees it: a hook the tray installs. Until it does (and in a
// run without a display) the notice goes to standard error and counts as closed after its time.

#include <functional>
#include <string>

namespace pw::mail {

// bClick: after the user clicked the notice away. bValid: whenever it is about to close.
using bMsgTrayFn =
    std::function<void(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid)>;

// Shows a notice; cMsg may hold line breaks (CR LF), its first line is the title.
void MSGTRAY(const std::string& cMsg, std::function<void()> bClick = {}, std::function<bool()> bValid = {});

// ---- hooks: installed by ui/ ----
// The notice window; while empty the notice goes to standard error.
inline bMsgTrayFn bMsgTray;

}  // namespace pw::mail

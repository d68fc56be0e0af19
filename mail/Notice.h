#pragma once
// The sliding tray notice as the core sees it: shown by the desktop (desktop::Desktop::Notice).
// Without a display the notice goes to standard error and counts as closed after its time.

#include <functional>
#include <string>

namespace pw::mail {

// Shows a notice; msg may hold line breaks (CR LF), its first line is the title. onClick: after the
// user clicked the notice away. onValid: whenever it is about to close.
void trayNotice(const std::string& msg, std::function<void()> onClick = {}, std::function<bool()> onValid = {});

}  // namespace pw::mail

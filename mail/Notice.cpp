/*
 * Forwards each tray notice to the desktop object, moving both callbacks instead of copying them.
 */
#include "mail/Notice.h"

#include "base/Desktop.h"

namespace pw::mail {

void trayNotice(const std::string& msg, std::function<void()> onClick, std::function<bool()> onValid) {
  desktop::desktop().notice(msg, std::move(onClick), std::move(onValid));
}

}  // namespace pw::mail

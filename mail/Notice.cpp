#include "mail/Notice.h"

#include "base/Desktop.h"

namespace pw::mail {

void MSGTRAY(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) {
  desktop::desktop().Notice(cMsg, std::move(bClick), std::move(bValid));
}

}  // namespace pw::mail

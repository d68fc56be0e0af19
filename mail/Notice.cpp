#include "mail/Notice.h"

#include "base/Text.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace pw::mail {

namespace {

constexpr int kNoticeMs = 10000;  // a notice closes itself after 10 seconds

void stderrNotice(const std::string& cMsg, std::function<bool()> bValid) {
  std::fprintf(stderr, "postwarden: notice: %s\n", text::replaceAll(cMsg, "\r\n", "\n  ").c_str());
  if (!bValid) return;
  // Nobody can click it, but its time still runs out: callers keep a "notice on screen" flag that
  // must come down, or every later notice would be swallowed.
  if (QCoreApplication::instance())
    QTimer::singleShot(kNoticeMs, QCoreApplication::instance(), [bValid] { bValid(); });
  else
    bValid();
}

}  // namespace

void MSGTRAY(const std::string& cMsg, std::function<void()> bClick, std::function<bool()> bValid) {
  if (bMsgTray)
    bMsgTray(cMsg, std::move(bClick), std::move(bValid));
  else
    stderrNotice(cMsg, std::move(bValid));  // nobody can click a line on standard error
}

}  // namespace pw::mail

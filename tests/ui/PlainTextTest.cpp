// Text that comes from outside (server replies, update notices, exception texts, file names) is
// shown as it is: markup and links in it never come alive.

#include "base/Text.h"
#include "tests/support/Support.h"
#include "tests/ui/GuiApp.h"
#include "ui/QtPrompter.h"
#include "ui/diag/ErrorDlg.h"

#include <QLabel>
#include <QMessageBox>

#include <gtest/gtest.h>

namespace {

const std::string hostile = "<b>Update</b> at <a href=\"https://evil.example/x\">this link</a><img src=\"/etc/x\">";

// The label shows the text character for character: plain format, or nothing Qt would render.
void expectShownAsText(const QLabel* o, const std::string& text) {
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->text(), pw::text::toQ(text));
  EXPECT_EQ(o->textFormat(), Qt::PlainText);
}

}  // namespace

TEST(PlainText, PromptBoxesShowMarkupAsText) {
  pw::test::guiApp();
  for (const auto icon :
       {QMessageBox::Critical, QMessageBox::Warning, QMessageBox::Information, QMessageBox::Question}) {
    const auto o = pw::ui::QtPrompter::box(icon, "Postwarden", hostile, QMessageBox::Ok);
    expectShownAsText(o->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), hostile);
  }
}

TEST(PlainText, ErrorDialogShowsTheMessageAsText) {
  pw::test::guiApp();
  pw::diag::ErrorDialogInfo info;
  info.title = "Error";
  info.message = "Error C++/0  unhandled exception: " + hostile;
  pw::diag::ErrorDialog dlg(info);
  expectShownAsText(dlg.findChild<QLabel*>(QStringLiteral("messageLabel")), info.message);
}

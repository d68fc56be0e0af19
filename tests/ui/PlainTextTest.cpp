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

const std::string cHostile = "<b>Update</b> at <a href=\"https://evil.example/x\">this link</a><img src=\"/etc/x\">";

// The label shows the text character for character: plain format, or nothing Qt would render.
void expectShownAsText(const QLabel* o, const std::string& cText) {
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->text(), pw::text::toQ(cText));
  EXPECT_EQ(o->textFormat(), Qt::PlainText);
}

}  // namespace

TEST(PlainText, PromptBoxesShowMarkupAsText) {
  pw::test::guiApp();
  for (const auto eIcon :
       {QMessageBox::Critical, QMessageBox::Warning, QMessageBox::Information, QMessageBox::Question}) {
    const auto o = pw::ui::TQtPrompter::Box(eIcon, "Postwarden", cHostile, QMessageBox::Ok);
    expectShownAsText(o->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), cHostile);
  }
}

TEST(PlainText, ErrorDialogShowsTheMessageAsText) {
  pw::test::guiApp();
  pw::diag::ErrorDialogInfo oInfo;
  oInfo.cTitle = "Error";
  oInfo.cMessage = "Error C++/0  unhandled exception: " + cHostile;
  pw::diag::TErrorDlg oDlg(oInfo);
  expectShownAsText(oDlg.findChild<QLabel*>(QStringLiteral("messageLabel")), oInfo.cMessage);
}

/*
 * Lets the user read the support report before it is saved, and turns the answer into a bool.
 * showModal builds the dialog from the finished text and the target file name, and runs it until a
 * button, Escape or the close box ends it. The dialog itself writes no file.
 */
#include "ui/diag/ReportDlg.h"

#include "config/Msg.h"
#include "base/Text.h"
#include "ui/QtPrompter.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace pw::diag {

using text::toQ;

namespace {
// The message text without its mnemonic marker, for an accessible name.
QString plain(int msg) {
  QString c = toQ(config::msg(msg));
  return c.remove(QLatin1Char('&'));
}
}  // namespace

ReportDialog::ReportDialog(const std::string& title, const std::string& text, const std::string& file, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("ReportDlg"));
  setWindowTitle(toQ(title));
  resize(720, 520);

  auto* intro = new QLabel(toQ(config::msg(config::Msg::CheckReportBeforeSaving)), this);
  intro->setObjectName(QStringLiteral("introLabel"));
  intro->setWordWrap(true);
  auto* textView = new QPlainTextEdit(this);
  textView->setObjectName(QStringLiteral("textView"));
  textView->setReadOnly(true);
  // No wrapping and a fixed-pitch font keep each report line on one row and its columns aligned;
  // long lines scroll sideways.
  textView->setLineWrapMode(QPlainTextEdit::NoWrap);
  textView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  QString shown = toQ(text);
  // Only the displayed copy loses its carriage returns: "a\r\nb" becomes "a\nb", still two lines.
  shown.remove(QLatin1Char('\r'));
  textView->setPlainText(shown);
  textView->setAccessibleName(toQ(title));
  intro->setBuddy(textView);

  auto* fileLabel = new QLabel(toQ(config::msg(config::Msg::ReportFile)), this);
  fileLabel->setObjectName(QStringLiteral("fileLabel"));
  auto* fileEdit = new QLineEdit(toQ(file), this);
  fileEdit->setObjectName(QStringLiteral("fileEdit"));
  // Read-only, yet a long path can still be scrolled, selected and copied.
  fileEdit->setReadOnly(true);
  fileEdit->setAccessibleName(plain(264));
  fileLabel->setBuddy(fileEdit);
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(fileLabel);
  fileRow->addWidget(fileEdit, 1);

  auto* save = new QPushButton(toQ(config::msg(config::Msg::SaveAsZip)), this);
  save->setObjectName(QStringLiteral("saveButton"));
  save->setDefault(true);
  auto* close = new QPushButton(toQ(config::msg(config::Msg::CloseWithAccelerator)), this);
  close->setObjectName(QStringLiteral("closeButton"));
  connect(save, &QPushButton::clicked, this, &QDialog::accept);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(save);
  buttons->addWidget(close);

  auto* main = new QVBoxLayout(this);
  main->addWidget(intro);
  main->addWidget(textView, 1);
  main->addLayout(fileRow);
  main->addLayout(buttons);
  // Each pair starts where the one before ended, which makes one chain: text, file, save, close.
  setTabOrder(textView, fileEdit);
  setTabOrder(fileEdit, save);
  setTabOrder(save, close);
}

bool ReportDialog::showModal(const std::string& title, const std::string& text, const std::string& file) {
  if (ui::QtPrompter::headless()) return true;
  ReportDialog dlg(title, text, file);
  // Only the save button accepts; the close button, Escape and the close box all give false.
  return dlg.exec() == QDialog::Accepted;
}

}  // namespace pw::diag

/*
 * Tells the user about an error and returns the way on that was picked. ask is the entry: with no
 * display it writes to the journal and answers Quit, otherwise it builds the dialog and runs it
 * modally. Each answer button stores its choice in m_answer and then accepts, and nothing else
 * changes that field after its start value.
 */
#include "ui/diag/ErrorDlg.h"
#include "base/Journal.h"

#include "config/Msg.h"
#include "base/Text.h"
#include "ui/QtPrompter.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>

namespace pw::diag {

using text::toQ;

ErrorDialog::ErrorDialog(const ErrorDialogInfo& info, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ErrorDlg"));
  setWindowTitle(toQ(info.title));
  setMinimumSize(450, 350);

  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("picture"));
  picture->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(48, 48));
  picture->setAlignment(Qt::AlignTop);
  auto* message = new QLabel(toQ(info.message), this);
  message->setObjectName(QStringLiteral("messageLabel"));
  message->setTextFormat(Qt::PlainText);  // an exception's text or a file name, never markup
  message->setWordWrap(true);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message->setAccessibleName(toQ(info.message));
  auto* top = new QHBoxLayout;
  top->addWidget(picture);
  top->addWidget(message, 1);

  auto* stackLabel = new QLabel(toQ(config::msg(config::Msg::StackList)), this);
  stackLabel->setObjectName(QStringLiteral("stackLabel"));
  auto* stack = new QListWidget(this);
  stack->setObjectName(QStringLiteral("stackView"));
  for (const std::string& c : info.calls) stack->addItem(toQ(c));
  stackLabel->setBuddy(stack);
  QString stackName = toQ(config::msg(config::Msg::StackList));
  // The "&" marks the label's shortcut letter; an accessible name should not carry it.
  stackName.remove(QLatin1Char('&'));
  stack->setAccessibleName(stackName);

  auto* see = new QPushButton(toQ(config::msg(config::Msg::SeeError)), this);
  see->setObjectName(QStringLiteral("seeErrorButton"));
  see->setAutoDefault(false);
  // Copied into the lambda by value, so the button does not depend on info outliving the
  // constructor.
  const QString log = toQ(info.logFile);
  connect(see, &QPushButton::clicked, this, [log] { QDesktopServices::openUrl(QUrl::fromLocalFile(log)); });
  auto* seeRow = new QHBoxLayout;
  seeRow->addWidget(see);
  seeRow->addStretch(1);

  // Retry / Quit / Default as offered, centred; Quit is the default button when the row has one
  // or three buttons.
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // Adds one answer button to the row. The choice is stored before accept(), because accept() ends
  // exec() and ask then reads the answer.
  auto add = [&](int msg, const char* name, Answer choice) {
    auto* o = new QPushButton(toQ(config::msg(msg)), this);
    o->setObjectName(QLatin1String(name));
    // Buttons in a QDialog are auto-default unless told otherwise; switched off, Enter presses
    // only a button made the default explicitly.
    o->setAutoDefault(false);
    connect(o, &QPushButton::clicked, this, [this, choice] {
      m_answer = choice;
      accept();
    });
    buttons->addWidget(o);
    return o;
  };
  if (info.canRetry) add(258, "retryButton", Answer::Retry);
  QPushButton* quit = add(259, "quitButton", Answer::Quit);
  if (info.canDefault) add(260, "defaultButton", Answer::Default);
  buttons->addStretch(1);
  // Both flags false gives Quit alone, both true gives Retry, Quit, Default. With just one set
  // there are two buttons and no default, so Enter does not pick an answer.
  if (info.canRetry == info.canDefault) quit->setDefault(true);

  auto* main = new QVBoxLayout(this);
  main->addLayout(top);
  main->addWidget(stackLabel);
  main->addWidget(stack, 1);
  main->addLayout(seeRow);
  main->addLayout(buttons);
}

Answer ErrorDialog::ask(const ErrorDialogInfo& info) {
  // Tested before the dialog is built, so no widget is created on this path.
  if (ui::QtPrompter::headless()) {
    journal::sayRaw(journal::Priority::Error, "stop: " + info.title + ": " + info.message);
    return Answer::Quit;
  }
  ErrorDialog dlg(info);
  dlg.exec();  // Escape or the close box leave the answer at Quit
  return dlg.answer();
}

}  // namespace pw::diag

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

TErrorDlg::TErrorDlg(const ErrorDialogInfo& oInfo, QWidget* oParent) : QDialog(oParent) {
  setObjectName(QStringLiteral("ErrorDlg"));
  setWindowTitle(toQ(oInfo.cTitle));
  setMinimumSize(450, 350);

  auto* oPicture = new QLabel(this);
  oPicture->setObjectName(QStringLiteral("picture"));
  oPicture->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(48, 48));
  oPicture->setAlignment(Qt::AlignTop);
  auto* oMessage = new QLabel(toQ(oInfo.cMessage), this);
  oMessage->setObjectName(QStringLiteral("messageLabel"));
  oMessage->setTextFormat(Qt::PlainText);  // an exception's text or a file name, never markup
  oMessage->setWordWrap(true);
  oMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
  oMessage->setAccessibleName(toQ(oInfo.cMessage));
  auto* oTop = new QHBoxLayout;
  oTop->addWidget(oPicture);
  oTop->addWidget(oMessage, 1);

  auto* oStackLabel = new QLabel(toQ(config::LOADMESS(256)), this);
  oStackLabel->setObjectName(QStringLiteral("stackLabel"));
  auto* oStack = new QListWidget(this);
  oStack->setObjectName(QStringLiteral("stackView"));
  for (const std::string& c : oInfo.aCalls) oStack->addItem(toQ(c));
  oStackLabel->setBuddy(oStack);
  QString cStackName = toQ(config::LOADMESS(256));
  cStackName.remove(QLatin1Char('&'));
  oStack->setAccessibleName(cStackName);

  auto* oSee = new QPushButton(toQ(config::LOADMESS(257)), this);
  oSee->setObjectName(QStringLiteral("seeErrorButton"));
  oSee->setAutoDefault(false);
  const QString cLog = toQ(oInfo.cLogFile);
  connect(oSee, &QPushButton::clicked, this, [cLog] { QDesktopServices::openUrl(QUrl::fromLocalFile(cLog)); });
  auto* oSeeRow = new QHBoxLayout;
  oSeeRow->addWidget(oSee);
  oSeeRow->addStretch(1);

  // Retry / Quit / Default as offered, centred; Quit is the default button when the row has one
  // or three buttons.
  auto* oButtons = new QHBoxLayout;
  oButtons->addStretch(1);
  auto add = [&](int nMsg, const char* cName, Answer eChoice) {
    auto* o = new QPushButton(toQ(config::LOADMESS(nMsg)), this);
    o->setObjectName(QLatin1String(cName));
    o->setAutoDefault(false);
    connect(o, &QPushButton::clicked, this, [this, eChoice] {
      eAnswer = eChoice;
      accept();
    });
    oButtons->addWidget(o);
    return o;
  };
  if (oInfo.canRetry) add(258, "retryButton", Answer::Retry);
  QPushButton* oQuit = add(259, "quitButton", Answer::Quit);
  if (oInfo.canDefault) add(260, "defaultButton", Answer::Default);
  oButtons->addStretch(1);
  if (oInfo.canRetry == oInfo.canDefault) oQuit->setDefault(true);

  auto* oMain = new QVBoxLayout(this);
  oMain->addLayout(oTop);
  oMain->addWidget(oStackLabel);
  oMain->addWidget(oStack, 1);
  oMain->addLayout(oSeeRow);
  oMain->addLayout(oButtons);
}

Answer TErrorDlg::Ask(const ErrorDialogInfo& oInfo) {
  if (ui::TQtPrompter::headless()) {
    journal::sayRaw(journal::Priority::Error, "stop: " + oInfo.cTitle + ": " + oInfo.cMessage);
    return Answer::Quit;
  }
  TErrorDlg oDlg(oInfo);
  oDlg.exec();  // Escape or the close box leave the answer at Quit
  return oDlg.Result();
}

}  // namespace pw::diag

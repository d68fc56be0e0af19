#include "ui/config/SmtpDlg.h"

#include "config/Cfg.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Prompt.h"
#include "base/Text.h"
#include "mail/AddressCheck.h"
#include "mail/Dispatch.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace pw::mail {

namespace {

using config::LOADMESS;
using text::fromQ;
using text::toQ;

// The title of the program's hidden main window, "" when there is none (a one-shot mode, a test).
std::string mainWindowTitle() {
  const QString cTitle = toQ("Postwarden rel. " + app::cVersion);
  for (const QWidget* o : QApplication::topLevelWidgets())
    if (o->windowTitle() == cTitle) return fromQ(cTitle);
  return "";
}

QLabel* labelFor(const std::string& cText, QWidget* oBuddy, QWidget* oParent) {
  auto* o = new QLabel(toQ(cText), oParent);
  o->setBuddy(oBuddy);
  oBuddy->setAccessibleName(toQ(cText));
  return o;
}

class TSmtpDlg : public QDialog {
 public:
  TSmtpDlg(const SmtpForm& aForm, bool lLogFile, bool lRequireTls);
  SmtpForm Form() const;
  bool RequireTls() const { return oRequireTls->isChecked(); }

 private:
  void senderLeft();
  void serverLeft();
  void authToggled(bool lOn);
  void sslToggled(bool lOn);
  void refreshButtons();
  void runTest();

  bool lLogFile = false;
  bool lChecking = false;
  bool lRequireChosen = true;  // the box as the user left it, back when authentication goes off
  QLineEdit* oName = nullptr;
  QLineEdit* oEmail = nullptr;
  QLineEdit* oServer = nullptr;
  QLineEdit* oPort = nullptr;
  QCheckBox* oAuth = nullptr;
  QCheckBox* oSsl = nullptr;
  QCheckBox* oRequireTls = nullptr;
  QLineEdit* oUser = nullptr;
  QLineEdit* oPassword = nullptr;
  QPushButton* oTest = nullptr;
  QPushButton* oOk = nullptr;
};

QLineEdit* makeEdit(const char* cName, int nChars, QWidget* oParent) {
  auto* o = new QLineEdit(oParent);
  o->setObjectName(QLatin1String(cName));
  o->setMinimumWidth(o->fontMetrics().averageCharWidth() * nChars);
  return o;
}

TSmtpDlg::TSmtpDlg(const SmtpForm& aForm, bool lLogFileIn, bool lRequireTls)
    : lLogFile(lLogFileIn), lRequireChosen(lRequireTls) {
  setObjectName(QStringLiteral("SmtpDlg"));
  setWindowTitle(toQ(LOADMESS(138)));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  oName = makeEdit("senderNameEdit", 20, this);
  oEmail = makeEdit("senderEmailEdit", 26, this);
  oServer = makeEdit("serverEdit", 26, this);
  oPort = makeEdit("portEdit", 6, this);
  oPort->setMaxLength(5);
  oPort->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), oPort));
  oPort->setMaximumWidth(oPort->fontMetrics().averageCharWidth() * 9);
  oAuth = new QCheckBox(toQ(LOADMESS(144)), this);
  oAuth->setObjectName(QStringLiteral("authCheck"));
  oSsl = new QCheckBox(QStringLiteral("SSL"), this);
  oSsl->setObjectName(QStringLiteral("sslCheck"));
  oRequireTls = new QCheckBox(toQ(LOADMESS(274)), this);
  oRequireTls->setObjectName(QStringLiteral("requireTlsCheck"));
  oRequireTls->setAccessibleName(toQ(LOADMESS(274)));
  oRequireTls->setToolTip(toQ(LOADMESS(275)));
  oUser = makeEdit("userEdit", 30, this);
  oPassword = makeEdit("passwordEdit", 30, this);
  // Always masked; a masked field also refuses copy and cut, and input methods learn nothing.
  oPassword->setEchoMode(QLineEdit::Password);
  oPassword->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);

  auto* oGrid = new QGridLayout;
  auto* oNameHead = labelFor(LOADMESS(140), oName, this);
  auto* oEmailHead = labelFor(LOADMESS(141), oEmail, this);
  oGrid->addWidget(oNameHead, 0, 1);
  oGrid->addWidget(oEmailHead, 0, 2);
  auto* oSender = new QLabel(toQ(LOADMESS(139)), this);
  oGrid->addWidget(oSender, 1, 0);
  oGrid->addWidget(oName, 1, 1);
  oGrid->addWidget(oEmail, 1, 2);
  oGrid->addWidget(labelFor(LOADMESS(142), oServer, this), 2, 0);
  auto* oServerRow = new QHBoxLayout;
  oServerRow->addWidget(oServer, 1);
  oServerRow->addWidget(labelFor(LOADMESS(143), oPort, this));
  oServerRow->addWidget(oPort);
  oGrid->addLayout(oServerRow, 2, 1, 1, 2);
  auto* oFlags = new QHBoxLayout;
  oFlags->addWidget(oAuth);
  oFlags->addStretch(1);
  oFlags->addWidget(oSsl);
  oGrid->addLayout(oFlags, 3, 1, 1, 2);
  oGrid->addWidget(oRequireTls, 4, 1, 1, 2);
  oGrid->setColumnStretch(1, 1);
  oGrid->setColumnStretch(2, 1);

  auto* oGroup = new QGroupBox(toQ(LOADMESS(144)), this);
  oGroup->setObjectName(QStringLiteral("authGroup"));
  auto* oCreds = new QGridLayout(oGroup);
  oCreds->addWidget(labelFor(LOADMESS(145), oUser, oGroup), 0, 0);
  oCreds->addWidget(oUser, 0, 1);
  oCreds->addWidget(labelFor(LOADMESS(146), oPassword, oGroup), 1, 0);
  oCreds->addWidget(oPassword, 1, 1);
  oCreds->setColumnStretch(1, 1);

  oTest = new QPushButton(QStringLiteral("Test"), this);
  oTest->setObjectName(QStringLiteral("testButton"));
  oTest->setAutoDefault(false);
  oOk = new QPushButton(QStringLiteral("OK"), this);
  oOk->setObjectName(QStringLiteral("okButton"));
  oOk->setDefault(true);
  auto* oCancel = new QPushButton(toQ(LOADMESS(10)), this);
  oCancel->setObjectName(QStringLiteral("cancelButton"));
  oCancel->setAutoDefault(false);
  auto* oButtons = new QHBoxLayout;
  oButtons->addStretch(1);
  oButtons->addWidget(oTest);
  oButtons->addWidget(oOk);
  oButtons->addWidget(oCancel);
  oButtons->addStretch(1);

  auto* oMain = new QVBoxLayout(this);
  oMain->addLayout(oGrid);
  oMain->addWidget(oGroup);
  oMain->addLayout(oButtons);
  oMain->setSizeConstraint(QLayout::SetMinimumSize);

  // Values first, reactions after: opening the dialog must not run the click effects.
  oName->setText(toQ(aForm.cName));
  oEmail->setText(toQ(aForm.cEmail));
  oServer->setText(toQ(aForm.cServer));
  oPort->setText(QString::number(aForm.nPort));
  oAuth->setChecked(aForm.lAuth);
  oSsl->setChecked(aForm.lSsl);
  oUser->setText(toQ(aForm.cUser));
  oPassword->setText(toQ(aForm.cPassword));
  oUser->setEnabled(aForm.lAuth);
  oPassword->setEnabled(aForm.lAuth);
  // A password never goes over a plain connection: with authentication the box is on and fixed.
  oRequireTls->setChecked(aForm.lAuth || lRequireChosen);
  oRequireTls->setEnabled(!aForm.lAuth);

  connect(oEmail, &QLineEdit::editingFinished, this, [this] { senderLeft(); });
  connect(oServer, &QLineEdit::editingFinished, this, [this] { serverLeft(); });
  connect(oEmail, &QLineEdit::textChanged, this, [this] { refreshButtons(); });
  connect(oServer, &QLineEdit::textChanged, this, [this] { refreshButtons(); });
  connect(oAuth, &QCheckBox::toggled, this, [this](bool lOn) { authToggled(lOn); });
  connect(oSsl, &QCheckBox::toggled, this, [this](bool lOn) { sslToggled(lOn); });
  connect(oRequireTls, &QCheckBox::toggled, this, [this](bool lOn) {
    if (oRequireTls->isEnabled()) lRequireChosen = lOn;
  });
  connect(oTest, &QPushButton::clicked, this, [this] { runTest(); });
  connect(oOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(oCancel, &QPushButton::clicked, this, &QDialog::reject);

  setTabOrder(oName, oEmail);
  setTabOrder(oEmail, oServer);
  setTabOrder(oServer, oPort);
  setTabOrder(oPort, oAuth);
  setTabOrder(oAuth, oSsl);
  setTabOrder(oSsl, oRequireTls);
  setTabOrder(oRequireTls, oUser);
  setTabOrder(oUser, oPassword);
  setTabOrder(oPassword, oTest);
  setTabOrder(oTest, oOk);
  setTabOrder(oOk, oCancel);
  refreshButtons();
}

SmtpForm TSmtpDlg::Form() const {
  SmtpForm o;
  o.cName = text::trim(fromQ(oName->text()));
  o.cEmail = text::trim(fromQ(oEmail->text()));
  o.cServer = text::trim(fromQ(oServer->text()));
  const double nPort = text::VAL(fromQ(oPort->text()));
  o.nPort = nPort >= 1 && nPort <= 65535 ? static_cast<int>(nPort) : 25;
  o.lAuth = oAuth->isChecked();
  o.cUser = text::trim(fromQ(oUser->text()));
  o.cPassword = fromQ(oPassword->text());
  o.lSsl = oSsl->isChecked();
  return o;
}

void TSmtpDlg::senderLeft() {
  // The alert takes the focus away from the field: that is no second leaving to check.
  if (lChecking) return;
  lChecking = true;
  const std::string c = text::trim(CHECKEMAIL(fromQ(oEmail->text())));
  if (toQ(c) != oEmail->text()) oEmail->setText(toQ(c));
  lChecking = false;
  refreshButtons();
}

void TSmtpDlg::serverLeft() {
  if (!isWebMailServer(fromQ(oServer->text()))) return;
  // Off, then on: the effects of ticking run even when the box was already ticked.
  oAuth->setChecked(false);
  oAuth->setChecked(true);
  oSsl->setChecked(false);
  oSsl->setChecked(true);
}

void TSmtpDlg::authToggled(bool lOn) {
  if (lOn && text::isBlank(fromQ(oUser->text()))) oUser->setText(oEmail->text().trimmed());
  oUser->setEnabled(lOn);
  oPassword->setEnabled(lOn);
  // Enabled state first: only the user's own clicks count as a choice.
  oRequireTls->setEnabled(!lOn);
  oRequireTls->setChecked(lOn || lRequireChosen);
}

void TSmtpDlg::sslToggled(bool lOn) {
  oPort->setText(QString::number(lOn ? 465 : 25));
}

void TSmtpDlg::refreshButtons() {
  const bool lReady = !oEmail->text().trimmed().isEmpty() && !oServer->text().trimmed().isEmpty();
  oTest->setEnabled(lReady);
  oOk->setEnabled(lReady);
}

void TSmtpDlg::runTest() {
  const std::string cTitle = mainWindowTitle();
  const SmtpForm aForm = Form();
  MailOut oMail;
  oMail.cSubject = smtpTestSubject(cTitle);
  oMail.cBody = smtpTestBody(cTitle);
  oMail.aTo = {{aForm.cName, aForm.cEmail}};
  oMail.cMailer = cTitle.empty() ? kDefaultMailer : cTitle;
  oMail.lLogFile = lLogFile;
  oMail.lRequireTls = RequireTls();  // the box as it stands, not the option saved
  oTest->setEnabled(false);
  oTest->setText(toQ(LOADMESS(243)));
  // The result is the user's even when the dialog has closed meanwhile: the delivery runs on, and
  // only the button is left alone once it is gone.
  QPointer<TSmtpDlg> oSelf(this);
  const std::string cTo = aForm.cEmail;
  DELIVERMAIL(oMail, ASMTPTOCSMTP(aForm), [oSelf, cTo](const Delivery& oResult) {
    if (oSelf) {
      oSelf->oTest->setText(QStringLiteral("Test"));
      oSelf->refreshButtons();
    }
    if (oResult.Ok())
      prompt::MSGINFO(LOADMESS(241) + " " + cTo, LOADMESS(138));
    else
      prompt::MSGALERT(LOADMESS(242) + "\r\n" + oResult.cError, LOADMESS(138));
  });
}

}  // namespace

void MAILERSETTINGS(std::string& cMailMethod, int& nMethod, bool lForce, bool lLogFile, bool* lRequireTls) {
  if (nMethod != 3) return;
  if (!lForce && !noSmtpSettings(cMailMethod)) return;
  cMailMethod = SMTPSETTINGS(cMailMethod, lLogFile, lRequireTls);
  if (noSmtpSettings(cMailMethod)) nMethod = 1;
}

std::string SMTPSETTINGS(const std::string& cMailMethod, bool lLogFile, bool* lRequireTls) {
  // New settings start safe; existing ones show what is in force.
  const bool lRequire = noSmtpSettings(cMailMethod) || (lRequireTls ? *lRequireTls : config::lRequireTls);
  TSmtpDlg oDlg(smtpFormOf(cMailMethod, mainWindowTitle()), lLogFile, lRequire);
  if (oDlg.exec() != QDialog::Accepted) return cMailMethod;
  if (lRequireTls) *lRequireTls = oDlg.RequireTls();
  return ASMTPTOCSMTP(oDlg.Form());
}

}  // namespace pw::mail

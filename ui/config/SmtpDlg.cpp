/*
 * Edits a mail-method string as an SMTP form in a modal dialog and turns the answer back into such
 * a string. editSmtpSettings parses the text into a SmtpForm, fills the dialog with it and, on OK,
 * serialises form() again; applyMailMethodChoice wraps that for callers that hold a method number.
 * Inside the dialog the fields act on one another: the authentication box governs the credentials
 * and the encryption box, the SSL box sets the port, and a web mail server switches both on. The
 * Test button sends a message with the values on screen, before anything is handed back to the
 * caller.
 */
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

using config::msg;
using text::fromQ;
using text::toQ;

// The title of the program's hidden main window, "" when there is none (a one-shot mode, a test).
std::string mainWindowTitle() {
  // The whole caption is compared, version included, so this text has to stay equal to the one the
  // main window sets; one differing character makes the result "".
  const QString title = toQ("Postwarden rel. " + app::version);
  // topLevelWidgets also lists windows that are not on screen, which is how a hidden main window
  // is found.
  for (const QWidget* o : QApplication::topLevelWidgets())
    if (o->windowTitle() == title) return fromQ(title);
  return "";
}

// The buddy link sends the label's keyboard mnemonic to the field, and the same text becomes the
// field's accessible name, since a bare line edit has none to announce. The caller still has to
// put the returned label into a layout.
QLabel* labelFor(const std::string& text, QWidget* buddy, QWidget* parent) {
  auto* o = new QLabel(toQ(text), parent);
  o->setBuddy(buddy);
  buddy->setAccessibleName(toQ(text));
  return o;
}

// The widgets themselves hold the settings: form() and requireTls() read them on demand, so there
// is no second copy to keep in step. m_requireChosen is the one value kept beside its widget,
// because authentication can force the box to something the user did not choose.
class SmtpDialog : public QDialog {
 public:
  SmtpDialog(const SmtpForm& form, bool logFile, bool requireTls);
  SmtpForm form() const;
  // Also true when authentication has forced the box on, so the caller gets the rule in effect,
  // not the user's own choice.
  bool requireTls() const { return m_requireTls->isChecked(); }

 private:
  void senderLeft();
  void serverLeft();
  void authToggled(bool on);
  void sslToggled(bool on);
  void refreshButtons();
  void runTest();

  // Only passed on to the test mail; the dialog has no control for it.
  bool m_logFile = false;
  bool m_checking = false;
  bool m_requireChosen = true;  // the box as the user left it, back when authentication goes off
  QLineEdit* m_name = nullptr;
  QLineEdit* m_email = nullptr;
  QLineEdit* m_server = nullptr;
  QLineEdit* m_port = nullptr;
  QCheckBox* m_auth = nullptr;
  QCheckBox* m_ssl = nullptr;
  QCheckBox* m_requireTls = nullptr;
  QLineEdit* m_user = nullptr;
  QLineEdit* m_password = nullptr;
  QPushButton* m_test = nullptr;
  QPushButton* m_ok = nullptr;
};

// The width is counted in average characters of the field's own font, so it follows the user's
// font size. It is a minimum only: a layout may stretch the field further.
QLineEdit* makeEdit(const char* name, int chars, QWidget* parent) {
  auto* o = new QLineEdit(parent);
  o->setObjectName(QLatin1String(name));
  o->setMinimumWidth(o->fontMetrics().averageCharWidth() * chars);
  return o;
}

// requireTls goes into m_requireChosen even when form.auth forces the box on. Example: requireTls
// false with form.auth true shows a ticked, locked box, and unticking authentication later unticks
// it again, back to the value the caller passed.
SmtpDialog::SmtpDialog(const SmtpForm& form, bool logFileIn, bool requireTls)
    : m_logFile(logFileIn), m_requireChosen(requireTls) {
  setObjectName(QStringLiteral("SmtpDlg"));
  setWindowTitle(toQ(msg(config::Msg::SmtpSettings)));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  m_name = makeEdit("senderNameEdit", 20, this);
  m_email = makeEdit("senderEmailEdit", 26, this);
  m_server = makeEdit("serverEdit", 26, this);
  m_port = makeEdit("portEdit", 6, this);
  m_port->setMaxLength(5);
  // Zero digits are accepted so that the field can be cleared while typing. The pattern limits
  // length and characters only; the range is checked in form().
  m_port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,5}")), m_port));
  m_port->setMaximumWidth(m_port->fontMetrics().averageCharWidth() * 9);
  m_auth = new QCheckBox(toQ(msg(config::Msg::AuthorizationRequired)), this);
  m_auth->setObjectName(QStringLiteral("authCheck"));
  m_ssl = new QCheckBox(QStringLiteral("SSL"), this);
  m_ssl->setObjectName(QStringLiteral("sslCheck"));
  m_requireTls = new QCheckBox(toQ(msg(config::Msg::RequireEncryption)), this);
  m_requireTls->setObjectName(QStringLiteral("requireTlsCheck"));
  m_requireTls->setAccessibleName(toQ(msg(config::Msg::RequireEncryption)));
  m_requireTls->setToolTip(toQ(msg(config::Msg::RequireEncryptionTip)));
  m_user = makeEdit("userEdit", 30, this);
  m_password = makeEdit("passwordEdit", 30, this);
  // Always masked; a masked field also refuses copy and cut, and input methods learn nothing.
  m_password->setEchoMode(QLineEdit::Password);
  m_password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);

  auto* grid = new QGridLayout;
  auto* nameHead = labelFor(msg(config::Msg::Name), m_name, this);
  auto* emailHead = labelFor(msg(config::Msg::EmailAddress), m_email, this);
  grid->addWidget(nameHead, 0, 1);
  grid->addWidget(emailHead, 0, 2);
  // This label has no buddy because it heads a row of two fields, each of which already has its
  // own label above it.
  auto* sender = new QLabel(toQ(msg(config::Msg::Sender)), this);
  grid->addWidget(sender, 1, 0);
  grid->addWidget(m_name, 1, 1);
  grid->addWidget(m_email, 1, 2);
  grid->addWidget(labelFor(msg(config::Msg::Server), m_server, this), 2, 0);
  // Server and port share one nested row across columns 1 and 2; the stretch of 1 on the server
  // field gives it the spare width.
  auto* serverRow = new QHBoxLayout;
  serverRow->addWidget(m_server, 1);
  serverRow->addWidget(labelFor(msg(config::Msg::Port), m_port, this));
  serverRow->addWidget(m_port);
  grid->addLayout(serverRow, 2, 1, 1, 2);
  auto* flags = new QHBoxLayout;
  flags->addWidget(m_auth);
  flags->addStretch(1);
  flags->addWidget(m_ssl);
  grid->addLayout(flags, 3, 1, 1, 2);
  grid->addWidget(m_requireTls, 4, 1, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);

  // The group itself is never disabled: authToggled switches the two fields one by one.
  auto* group = new QGroupBox(toQ(msg(config::Msg::AuthorizationRequired)), this);
  group->setObjectName(QStringLiteral("authGroup"));
  auto* creds = new QGridLayout(group);
  creds->addWidget(labelFor(msg(config::Msg::UserName), m_user, group), 0, 0);
  creds->addWidget(m_user, 0, 1);
  creds->addWidget(labelFor(msg(config::Msg::Password), m_password, group), 1, 0);
  creds->addWidget(m_password, 1, 1);
  creds->setColumnStretch(1, 1);

  m_test = new QPushButton(QStringLiteral("Test"), this);
  m_test->setObjectName(QStringLiteral("testButton"));
  // Push buttons in a QDialog are auto-default, so a focused one would take the Enter key for
  // itself. Turning that off here and on Cancel leaves Enter in a field to OK.
  m_test->setAutoDefault(false);
  m_ok = new QPushButton(QStringLiteral("OK"), this);
  m_ok->setObjectName(QStringLiteral("okButton"));
  m_ok->setDefault(true);
  auto* cancel = new QPushButton(toQ(msg(config::Msg::Cancel)), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_test);
  buttons->addWidget(m_ok);
  buttons->addWidget(cancel);
  buttons->addStretch(1);

  auto* main = new QVBoxLayout(this);
  main->addLayout(grid);
  main->addWidget(group);
  main->addLayout(buttons);
  main->setSizeConstraint(QLayout::SetMinimumSize);

  // Values first, reactions after: opening the dialog must not run the click effects.
  m_name->setText(toQ(form.name));
  m_email->setText(toQ(form.email));
  m_server->setText(toQ(form.server));
  m_port->setText(QString::number(form.port));
  m_auth->setChecked(form.auth);
  m_ssl->setChecked(form.ssl);
  m_user->setText(toQ(form.user));
  m_password->setText(toQ(form.password));
  // Done by hand because authToggled is not connected yet. These lines must give the same state as
  // that method, apart from its filling in of the user name.
  m_user->setEnabled(form.auth);
  m_password->setEnabled(form.auth);
  // A password never goes over a plain connection: with authentication the box is on and fixed.
  m_requireTls->setChecked(form.auth || m_requireChosen);
  m_requireTls->setEnabled(!form.auth);

  connect(m_email, &QLineEdit::editingFinished, this, [this] { senderLeft(); });
  connect(m_server, &QLineEdit::editingFinished, this, [this] { serverLeft(); });
  connect(m_email, &QLineEdit::textChanged, this, [this] { refreshButtons(); });
  connect(m_server, &QLineEdit::textChanged, this, [this] { refreshButtons(); });
  connect(m_auth, &QCheckBox::toggled, this, [this](bool on) { authToggled(on); });
  connect(m_ssl, &QCheckBox::toggled, this, [this](bool on) { sslToggled(on); });
  // The enabled state tells a click from a forced tick: authToggled(true) disables the box before
  // ticking it, so that change is not recorded here. authToggled(false) enables it first and then
  // sets it to m_requireChosen, so recording that changes nothing.
  connect(m_requireTls, &QCheckBox::toggled, this, [this](bool on) {
    if (m_requireTls->isEnabled()) m_requireChosen = on;
  });
  connect(m_test, &QPushButton::clicked, this, [this] { runTest(); });
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  // Each call places its second widget right after its first, so the pairs have to stay in this
  // order; a new field must be linked in between its neighbours.
  setTabOrder(m_name, m_email);
  setTabOrder(m_email, m_server);
  setTabOrder(m_server, m_port);
  setTabOrder(m_port, m_auth);
  setTabOrder(m_auth, m_ssl);
  setTabOrder(m_ssl, m_requireTls);
  setTabOrder(m_requireTls, m_user);
  setTabOrder(m_user, m_password);
  setTabOrder(m_password, m_test);
  setTabOrder(m_test, m_ok);
  setTabOrder(m_ok, cancel);
  // The texts were set before textChanged was connected, so the first state of Test and OK has to
  // be worked out here.
  refreshButtons();
}

// Used for the test mail as well as for the final result, so both see the same trimming and the
// same port check.
SmtpForm SmtpDialog::form() const {
  SmtpForm o;
  o.name = text::trim(fromQ(m_name->text()));
  o.email = text::trim(fromQ(m_email->text()));
  o.server = text::trim(fromQ(m_server->text()));
  const double port = text::toNumber(fromQ(m_port->text()));
  // Five digits can be typed, so 0 or 70000 gets this far; whatever lies outside 1 to 65535
  // becomes 25 without a message, even with SSL ticked.
  o.port = port >= 1 && port <= 65535 ? static_cast<int>(port) : 25;
  o.auth = m_auth->isChecked();
  o.user = text::trim(fromQ(m_user->text()));
  // Taken exactly as typed: a space at either end may belong to the password.
  o.password = fromQ(m_password->text());
  o.ssl = m_ssl->isChecked();
  return o;
}

void SmtpDialog::senderLeft() {
  // The alert takes the focus away from the field: that is no second leaving to check.
  if (m_checking) return;
  m_checking = true;
  const std::string c = text::trim(checkAddress(fromQ(m_email->text())));
  // The checked address replaces the text only when they differ. If the check returns an empty
  // string, the field is emptied and refreshButtons then disables Test and OK.
  if (toQ(c) != m_email->text()) m_email->setText(toQ(c));
  m_checking = false;
  refreshButtons();
}

// Qt emits toggled only on a real change, hence the switch off first. For a web mail server this
// ends with authentication and SSL ticked, a blank user name filled from the sender address,
// encryption required and locked, and port 465 in place of whatever port was there.
void SmtpDialog::serverLeft() {
  if (!isWebMailServer(fromQ(m_server->text()))) return;
  // Off, then on: the effects of ticking run even when the box was already ticked.
  m_auth->setChecked(false);
  m_auth->setChecked(true);
  m_ssl->setChecked(false);
  m_ssl->setChecked(true);
}

void SmtpDialog::authToggled(bool on) {
  // Only a blank user name is filled in, so one typed earlier survives. Switching off disables the
  // credentials without clearing them, and form() still returns them.
  if (on && text::isBlank(fromQ(m_user->text()))) m_user->setText(m_email->text().trimmed());
  m_user->setEnabled(on);
  m_password->setEnabled(on);
  // Enabled state first: only the user's own clicks count as a choice.
  m_requireTls->setEnabled(!on);
  m_requireTls->setChecked(on || m_requireChosen);
}

// Each toggle overwrites the port, a typed one included: 587 becomes 465 on ticking and 25 on
// unticking. Another port therefore has to be entered after the SSL box is set.
void SmtpDialog::sslToggled(bool on) {
  m_port->setText(QString::number(on ? 465 : 25));
}

// Tests for presence only: the sender address and the server need something besides white space.
// Name, port and credentials do not hold back OK.
void SmtpDialog::refreshButtons() {
  const bool ready = !m_email->text().trimmed().isEmpty() && !m_server->text().trimmed().isEmpty();
  m_test->setEnabled(ready);
  m_ok->setEnabled(ready);
}

void SmtpDialog::runTest() {
  const std::string title = mainWindowTitle();
  const SmtpForm current = form();
  MailOut mail;
  mail.subject = smtpTestSubject(title);
  mail.body = smtpTestBody(title);
  // The message goes to the sender's own address, and the server settings are serialised as OK
  // would return them, so the test uses the text that would be saved.
  mail.to = {{current.name, current.email}};
  mail.mailer = title.empty() ? kDefaultMailer : title;
  mail.logFile = m_logFile;
  mail.requireTls = requireTls();  // the box as it stands, not the option saved
  // Done before deliverMail is called, so the reset in the callback comes after it however soon
  // the result arrives.
  m_test->setEnabled(false);
  m_test->setText(toQ(msg(config::Msg::Sending)));
  // The result is the user's even when the dialog has closed meanwhile: the delivery runs on, and
  // only the button is left alone once it is gone.
  QPointer<SmtpDialog> self(this);
  // Copied into the callback, which may run after this function and its locals are gone.
  const std::string to = current.email;
  deliverMail(mail, smtpSettingsText(current), [self, to](const Delivery& result) {
    if (self) {
      self->m_test->setText(QStringLiteral("Test"));
      // The state is worked out again rather than simply enabled, since the fields may have been
      // emptied during the sending.
      self->refreshButtons();
    }
    if (result.ok())
      prompt::information(msg(config::Msg::TestMessageAccepted) + " " + to, msg(config::Msg::SmtpSettings));
    else
      prompt::warning(msg(config::Msg::TestMessageNotSent) + "\r\n" + result.error, msg(config::Msg::SmtpSettings));
  });
}

}  // namespace

// Example: method 3 without settings opens the dialog; Cancel returns the same empty settings, so
// method becomes 1. With force and existing settings, Cancel keeps both the text and method 3. Any
// other method returns at once and leaves stored SMTP settings alone.
void applyMailMethodChoice(std::string& mailMethod, int& method, bool force, bool logFile, bool* requireTls) {
  if (method != 3) return;
  if (!force && !noSmtpSettings(mailMethod)) return;
  mailMethod = editSmtpSettings(mailMethod, logFile, requireTls);
  if (noSmtpSettings(mailMethod)) method = 1;
}

std::string editSmtpSettings(const std::string& mailMethod, bool logFile, bool* requireTls) {
  // New settings start safe; existing ones show what is in force.
  const bool require = noSmtpSettings(mailMethod) || (requireTls ? *requireTls : config::requireTls);
  SmtpDialog dlg(smtpFormOf(mailMethod, mainWindowTitle()), logFile, require);
  // Cancel leaves *requireTls untouched too, so the text and the option never change separately.
  if (dlg.exec() != QDialog::Accepted) return mailMethod;
  if (requireTls) *requireTls = dlg.requireTls();
  return smtpSettingsText(dlg.form());
}

}  // namespace pw::mail

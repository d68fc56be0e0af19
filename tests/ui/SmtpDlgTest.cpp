// The SMTP settings dialog driven through its controls: the click effects of SSL and authorization,
// the address repair on leaving the sender field, what OK returns, the method choice that opens it,
// and (when the SMTP suite starts a server for it) the Test button against a real server.

#include "config/Codec.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Text.h"
#include "mail/AddressCheck.h"
#include "ui/config/SmtpDlg.h"
#include "tests/support/Support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace pw::test {
namespace {

using text::fromQ;
using text::toQ;

// Acts on the modal windows as they open, one queued action per window, while it lives.
class TModalDriver {
 public:
  std::deque<std::function<void(QWidget*)>> aActions;
  int nSeen = 0;
  TModalDriver() {
    QObject::connect(&oTimer, &QTimer::timeout, [this] {
      QWidget* o = QApplication::activeModalWidget();
      if (!o || o == pLast || aActions.empty()) return;
      pLast = o;
      ++nSeen;
      auto bAct = std::move(aActions.front());
      aActions.pop_front();
      bAct(o);
    });
    oTimer.start(5);
  }

 private:
  QTimer oTimer;
  QPointer<QWidget> pLast;  // a window at the address of a closed one is a new window
};

template <class T>
T* ctl(QWidget* oDlg, const char* cName) {
  T* o = oDlg->findChild<T*>(QLatin1String(cName));
  EXPECT_NE(o, nullptr) << cName;
  return o;
}

// Types into a field and leaves it, as a user does.
void typeAndLeave(QLineEdit* o, const std::string& c) {
  o->setText(toQ(c));
  emit o->editingFinished();
}

class SmtpDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char cName[] = "test_ui";
      static char* argv[] = {cName, nullptr};
      oApp = std::make_unique<QApplication>(argc, argv);
    }
    cSavedMsgDir = app::cMsgDir;
    app::cMsgDir = oMsgDir.path();  // built-in English texts
  }
  void TearDown() override { app::cMsgDir = cSavedMsgDir; }

  std::unique_ptr<QApplication> oApp;
  TTempDir oMsgDir;
  std::string cSavedMsgDir;
  TScriptedPrompter oPrompts;
};

TEST_F(SmtpDlgTest, ClickEffectsAndTheReturnedSettingsText) {
  TModalDriver oDriver;
  oDriver.aActions.push_back([](QWidget* o) {
    auto* oEmail = ctl<QLineEdit>(o, "senderEmailEdit");
    auto* oServer = ctl<QLineEdit>(o, "serverEdit");
    auto* oPort = ctl<QLineEdit>(o, "portEdit");
    auto* oAuth = ctl<QCheckBox>(o, "authCheck");
    auto* oSsl = ctl<QCheckBox>(o, "sslCheck");
    auto* oUser = ctl<QLineEdit>(o, "userEdit");
    auto* oPassword = ctl<QLineEdit>(o, "passwordEdit");
    auto* oOk = ctl<QPushButton>(o, "okButton");
    auto* oTest = ctl<QPushButton>(o, "testButton");

    // Defaults of a text without SMTP settings: placeholder sender, port 25, credentials off.
    EXPECT_EQ(oEmail->text(), QStringLiteral("postwarden@localhost"));
    EXPECT_EQ(oPort->text(), QStringLiteral("25"));
    EXPECT_FALSE(oUser->isEnabled());
    EXPECT_FALSE(oPassword->isEnabled());
    EXPECT_FALSE(oOk->isEnabled());  // no server yet
    EXPECT_FALSE(oTest->isEnabled());
    EXPECT_EQ(oEmail->accessibleName(), QStringLiteral("E-mail address"));
    EXPECT_EQ(oPassword->accessibleName(), QStringLiteral("Password"));

    typeAndLeave(oEmail, "anna rossi");  // repaired on leaving, with an alert
    EXPECT_EQ(oEmail->text(), QStringLiteral("annarossi@example.com"));
    oServer->setText(QStringLiteral("mail.example.org"));
    EXPECT_TRUE(oOk->isEnabled());
    EXPECT_TRUE(oTest->isEnabled());

    oPort->setText(QStringLiteral("2525"));
    oSsl->click();
    EXPECT_EQ(oPort->text(), QStringLiteral("465"));
    oPort->setText(QStringLiteral("587"));
    oSsl->click();
    EXPECT_EQ(oPort->text(), QStringLiteral("25"));

    oAuth->click();
    EXPECT_EQ(oUser->text(), QStringLiteral("annarossi@example.com"));
    EXPECT_TRUE(oUser->isEnabled() && oPassword->isEnabled());
    oUser->setText(QStringLiteral("anna"));
    oPassword->setText(QStringLiteral("typed"));
    oAuth->click();  // off again: the typed credentials are not stored
    EXPECT_FALSE(oUser->isEnabled() || oPassword->isEnabled());
    oAuth->click();  // a user name already there stays
    EXPECT_EQ(oUser->text(), QStringLiteral("anna"));
    oAuth->click();

    oServer->setText(QString());
    EXPECT_FALSE(oOk->isEnabled());
    oServer->setText(QStringLiteral("mail.example.org"));
    oOk->click();
  });
  const std::string c = mail::SMTPSETTINGS("", false);
  EXPECT_EQ(oDriver.nSeen, 1);
  EXPECT_EQ(c, "SMTP|annarossi@example.com <annarossi@example.com>|mail.example.org|25|.F.|||.F.");
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cText, "Alert - Fix E-mail address: annarossi@example.com");
}

TEST_F(SmtpDlgTest, WebMailServerSwitchesOnAuthorizationAndSsl) {
  TModalDriver oDriver;
  oDriver.aActions.push_back([](QWidget* o) {
    typeAndLeave(ctl<QLineEdit>(o, "serverEdit"), "smtp.gmail.com");
    EXPECT_TRUE(ctl<QCheckBox>(o, "authCheck")->isChecked());
    EXPECT_TRUE(ctl<QCheckBox>(o, "sslCheck")->isChecked());
    EXPECT_EQ(ctl<QLineEdit>(o, "portEdit")->text(), QStringLiteral("465"));
    EXPECT_EQ(ctl<QLineEdit>(o, "userEdit")->text(), QStringLiteral("me@gmail.com"));
    ctl<QLineEdit>(o, "passwordEdit")->setText(QStringLiteral("app-pass"));
    ctl<QPushButton>(o, "okButton")->click();
  });
  const std::string c = mail::SMTPSETTINGS("SMTP|Me <me@gmail.com>||25|.F.|||.F.", false);
  const std::vector<std::string> a = text::split(c, '|');
  ASSERT_EQ(a.size(), 8u) << c;
  EXPECT_EQ(a[2] + "|" + a[3] + "|" + a[4] + "|" + a[5] + "|" + a[7], "smtp.gmail.com|465|.T.|me@gmail.com|.T.");
  EXPECT_EQ(config::decodeStoredPassword(a[6]), "app-pass");
  EXPECT_EQ(c.find("app-pass"), std::string::npos);
}

TEST_F(SmtpDlgTest, StoredPasswordIsNeverShownAndCancelKeepsTheText) {
  const std::string cMethod =
      "SMTP|Anna <anna@example.org>|mail.example.org|587|.T.|anna|" + config::encodeStoredPassword("hunter2") + "|.F.";
  TModalDriver oDriver;
  oDriver.aActions.push_back([](QWidget* o) {
    auto* oPassword = ctl<QLineEdit>(o, "passwordEdit");
    EXPECT_EQ(oPassword->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(oPassword->displayText().contains(QStringLiteral("hunter2")));
    EXPECT_EQ(ctl<QLineEdit>(o, "portEdit")->text(), QStringLiteral("587"));
    EXPECT_TRUE(ctl<QLineEdit>(o, "userEdit")->isEnabled());
    ctl<QLineEdit>(o, "serverEdit")->setText(QStringLiteral("changed.example.org"));
    ctl<QPushButton>(o, "cancelButton")->click();
  });
  EXPECT_EQ(mail::SMTPSETTINGS(cMethod, false), cMethod);
  EXPECT_EQ(oDriver.nSeen, 1);
}

TEST_F(SmtpDlgTest, SmtpChoiceOpensTheSettingsOnlyWhileThereAreNone) {
  TModalDriver oDriver;
  const auto cancel = [](QWidget* o) { ctl<QPushButton>(o, "cancelButton")->click(); };
  const auto fill = [](QWidget* o) {
    ctl<QLineEdit>(o, "serverEdit")->setText(QStringLiteral("mail.example.org"));
    ctl<QPushButton>(o, "okButton")->click();
  };

  std::string cMethod = "MAPI";
  int nMethod = 3;
  oDriver.aActions.push_back(cancel);
  mail::MAILERSETTINGS(cMethod, nMethod, false, false);
  EXPECT_EQ(oDriver.nSeen, 1);
  EXPECT_EQ(nMethod, 1);  // cancelled: back to Outlook
  EXPECT_EQ(cMethod, "MAPI");

  nMethod = 3;  // chosen again: opens again
  oDriver.aActions.push_back(fill);
  mail::MAILERSETTINGS(cMethod, nMethod, false, false);
  EXPECT_EQ(oDriver.nSeen, 2);
  EXPECT_EQ(nMethod, 3);
  EXPECT_TRUE(text::startsWith(cMethod, "SMTP|postwarden@localhost <postwarden@localhost>|mail.example.org|25|"));

  // Settings exist: the choice alone no longer opens the dialog; another method never does.
  const std::string cSaved = cMethod;
  mail::MAILERSETTINGS(cMethod, nMethod, false, false);
  int nOther = 2;
  mail::MAILERSETTINGS(cMethod, nOther, true, false);
  QElapsedTimer oWait;
  oWait.start();
  while (oWait.elapsed() < 100) QApplication::processEvents();
  EXPECT_EQ(oDriver.nSeen, 2);
  EXPECT_EQ(cMethod, cSaved);
  EXPECT_EQ(nOther, 2);

  // The button forces it open; Cancel there keeps the settings and the choice.
  oDriver.aActions.push_back(cancel);
  mail::MAILERSETTINGS(cMethod, nMethod, true, false);
  EXPECT_EQ(oDriver.nSeen, 3);
  EXPECT_EQ(nMethod, 3);
  EXPECT_EQ(cMethod, cSaved);
}

// "Require encryption": on for new settings, as the caller has it for existing ones, on and fixed
// while authentication is ticked, and the user's own choice back when it is unticked; OK hands the
// box back, Cancel leaves the caller's value alone.
TEST_F(SmtpDlgTest, RequireEncryptionBox) {
  const std::string cRelay = "SMTP|Anna <anna@example.org>|relay.example.org|25|.F.|||.F.";
  TModalDriver oDriver;
  oDriver.aActions.push_back([](QWidget* o) {  // new settings
    auto* oBox = ctl<QCheckBox>(o, "requireTlsCheck");
    EXPECT_EQ(oBox->text(), QStringLiteral("Require encryption"));
    EXPECT_EQ(oBox->accessibleName(), oBox->text());
    EXPECT_FALSE(oBox->toolTip().isEmpty());
    EXPECT_TRUE(oBox->isChecked() && oBox->isEnabled());
    ctl<QLineEdit>(o, "serverEdit")->setText(QStringLiteral("relay.example.org"));
    ctl<QPushButton>(o, "okButton")->click();
  });
  bool lRequire = false;
  mail::SMTPSETTINGS("", false, &lRequire);
  EXPECT_TRUE(lRequire);

  oDriver.aActions.push_back([](QWidget* o) {  // an existing relay without it
    auto* oBox = ctl<QCheckBox>(o, "requireTlsCheck");
    auto* oAuth = ctl<QCheckBox>(o, "authCheck");
    EXPECT_FALSE(oBox->isChecked());
    EXPECT_TRUE(oBox->isEnabled());
    oAuth->click();
    EXPECT_TRUE(oBox->isChecked());
    EXPECT_FALSE(oBox->isEnabled());
    oAuth->click();
    EXPECT_FALSE(oBox->isChecked()) << "the user's choice comes back";
    EXPECT_TRUE(oBox->isEnabled());
    oBox->click();
    oAuth->click();
    oAuth->click();
    EXPECT_TRUE(oBox->isChecked());
    ctl<QPushButton>(o, "cancelButton")->click();
  });
  lRequire = false;
  EXPECT_EQ(mail::SMTPSETTINGS(cRelay, false, &lRequire), cRelay);
  EXPECT_FALSE(lRequire);

  oDriver.aActions.push_back([](QWidget* o) {
    ctl<QCheckBox>(o, "authCheck")->click();
    ctl<QLineEdit>(o, "passwordEdit")->setText(QStringLiteral("pw"));
    ctl<QPushButton>(o, "okButton")->click();
  });
  mail::SMTPSETTINGS(cRelay, false, &lRequire);
  EXPECT_TRUE(lRequire) << "authentication keeps it on";
  EXPECT_EQ(oDriver.nSeen, 3);
}

TEST_F(SmtpDlgTest, Screenshots) {
  const char* pShots = std::getenv("PW_SHOTS");
  if (!pShots) GTEST_SKIP() << "PW_SHOTS names the folder for the pictures";
  for (const char* cLang : {"English", "Italiano"}) {
    QFile::copy(toQ(std::string(PW_BUILD_DIR) + "/" + cLang + ".msg"), toQ(oMsgDir.path() + "messages.dat"));
    TModalDriver oDriver;
    oDriver.aActions.push_back([&](QWidget* o) {
      ctl<QCheckBox>(o, "authCheck")->click();
      ctl<QLineEdit>(o, "passwordEdit")->setText(QStringLiteral("secret"));
      o->grab().save(toQ(std::string(pShots) + "/smtp-" + cLang + ".png"));
      ctl<QPushButton>(o, "cancelButton")->click();
    });
    mail::SMTPSETTINGS("SMTP|Anna Rossi <anna@example.org>|mail.example.org|587|.F.|||.F.", false);
    QFile::remove(toQ(oMsgDir.path() + "messages.dat"));
  }
}

// The Test button against a real server, started by tests/smtp/test_smtp_settings.py, which
// passes the settings text to try, the outcome it expects ("sent" or "failed") and how to set the
// "Require encryption" box ("on", "off"; as it opens when not given).
TEST_F(SmtpDlgTest, TestButtonAgainstAServer) {
  const char* pMethod = std::getenv("PW_TEST_SMTP_METHOD");
  const char* pExpect = std::getenv("PW_TEST_SMTP_EXPECT");
  const char* pRequire = std::getenv("PW_TEST_SMTP_REQUIRE_TLS");
  if (!pMethod || !pExpect) GTEST_SKIP() << "run by the SMTP suite against its own server";
  TModalDriver oDriver;
  oDriver.aActions.push_back([pRequire](QWidget* o) {
    auto* oBox = ctl<QCheckBox>(o, "requireTlsCheck");
    if (pRequire && oBox->isChecked() != (std::string(pRequire) == "on")) {
      ASSERT_TRUE(oBox->isEnabled());
      oBox->click();
    }
    auto* oTest = ctl<QPushButton>(o, "testButton");
    ASSERT_TRUE(oTest->isEnabled());
    oTest->click();
    // The dialog stays usable while the test runs; the result box closes the dialog afterwards.
  });
  const size_t nBefore = oPrompts.aCalls.size();
  QTimer oClose;
  QObject::connect(&oClose, &QTimer::timeout, [&] {
    if (oPrompts.aCalls.size() == nBefore) return;
    if (QWidget* o = QApplication::activeModalWidget()) ctl<QPushButton>(o, "cancelButton")->click();
  });
  oClose.start(20);
  QTimer::singleShot(60000, [] {
    if (QWidget* o = QApplication::activeModalWidget()) o->close();
  });
  mail::SMTPSETTINGS(pMethod, false);
  ASSERT_EQ(oPrompts.aCalls.size(), nBefore + 1) << "no result within a minute";
  const PromptCall& o = oPrompts.aCalls.back();
  std::printf("result: %s: %s\n", o.cWhat.c_str(), o.cText.c_str());
  EXPECT_EQ(o.cTitle, "SMTP settings");
  if (std::string(pExpect) == "sent") {
    EXPECT_EQ(o.cWhat, "info");
    EXPECT_TRUE(text::startsWith(o.cText, "The test message was accepted by the server for ")) << o.cText;
  } else {
    EXPECT_EQ(o.cWhat, "alert");
    EXPECT_TRUE(text::startsWith(o.cText, "The test message could not be sent:\r\n")) << o.cText;
  }
}

}  // namespace
}  // namespace pw::test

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
class ModalDriver {
 public:
  std::deque<std::function<void(QWidget*)>> m_actions;
  int m_seen = 0;
  ModalDriver() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      QWidget* o = QApplication::activeModalWidget();
      if (!o || o == m_last || m_actions.empty()) return;
      m_last = o;
      ++m_seen;
      auto onAct = std::move(m_actions.front());
      m_actions.pop_front();
      onAct(o);
    });
    m_timer.start(5);
  }

 private:
  QTimer m_timer;
  QPointer<QWidget> m_last;  // a window at the address of a closed one is a new window
};

template <class T>
T* ctl(QWidget* dlg, const char* name) {
  T* o = dlg->findChild<T*>(QLatin1String(name));
  EXPECT_NE(o, nullptr) << name;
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
      static char name[] = "test_ui";
      static char* argv[] = {name, nullptr};
      m_app = std::make_unique<QApplication>(argc, argv);
    }
    m_savedMsgDir = app::msgDir;
    app::msgDir = m_msgDir.path();  // built-in English texts
  }
  void TearDown() override { app::msgDir = m_savedMsgDir; }

  std::unique_ptr<QApplication> m_app;
  TempDir m_msgDir;
  std::string m_savedMsgDir;
  ScriptedPrompter m_prompts;
};

TEST_F(SmtpDlgTest, ClickEffectsAndTheReturnedSettingsText) {
  ModalDriver driver;
  driver.m_actions.push_back([](QWidget* o) {
    auto* email = ctl<QLineEdit>(o, "senderEmailEdit");
    auto* server = ctl<QLineEdit>(o, "serverEdit");
    auto* port = ctl<QLineEdit>(o, "portEdit");
    auto* auth = ctl<QCheckBox>(o, "authCheck");
    auto* ssl = ctl<QCheckBox>(o, "sslCheck");
    auto* user = ctl<QLineEdit>(o, "userEdit");
    auto* password = ctl<QLineEdit>(o, "passwordEdit");
    auto* ok = ctl<QPushButton>(o, "okButton");
    auto* test = ctl<QPushButton>(o, "testButton");

    // Defaults of a text without SMTP settings: placeholder sender, port 25, credentials off.
    EXPECT_EQ(email->text(), QStringLiteral("postwarden@localhost"));
    EXPECT_EQ(port->text(), QStringLiteral("25"));
    EXPECT_FALSE(user->isEnabled());
    EXPECT_FALSE(password->isEnabled());
    EXPECT_FALSE(ok->isEnabled());  // no server yet
    EXPECT_FALSE(test->isEnabled());
    EXPECT_EQ(email->accessibleName(), QStringLiteral("E-mail address"));
    EXPECT_EQ(password->accessibleName(), QStringLiteral("Password"));

    typeAndLeave(email, "anna rossi");  // repaired on leaving, with an alert
    EXPECT_EQ(email->text(), QStringLiteral("annarossi@example.com"));
    server->setText(QStringLiteral("mail.example.org"));
    EXPECT_TRUE(ok->isEnabled());
    EXPECT_TRUE(test->isEnabled());

    port->setText(QStringLiteral("2525"));
    ssl->click();
    EXPECT_EQ(port->text(), QStringLiteral("465"));
    port->setText(QStringLiteral("587"));
    ssl->click();
    EXPECT_EQ(port->text(), QStringLiteral("25"));

    auth->click();
    EXPECT_EQ(user->text(), QStringLiteral("annarossi@example.com"));
    EXPECT_TRUE(user->isEnabled() && password->isEnabled());
    user->setText(QStringLiteral("anna"));
    password->setText(QStringLiteral("typed"));
    auth->click();  // off again: the typed credentials are not stored
    EXPECT_FALSE(user->isEnabled() || password->isEnabled());
    auth->click();  // a user name already there stays
    EXPECT_EQ(user->text(), QStringLiteral("anna"));
    auth->click();

    server->setText(QString());
    EXPECT_FALSE(ok->isEnabled());
    server->setText(QStringLiteral("mail.example.org"));
    ok->click();
  });
  const std::string c = mail::editSmtpSettings("", false);
  EXPECT_EQ(driver.m_seen, 1);
  EXPECT_EQ(c, "SMTP|annarossi@example.com <annarossi@example.com>|mail.example.org|25|.F.|||.F.");
  ASSERT_EQ(m_prompts.m_calls.size(), 1u);
  EXPECT_EQ(m_prompts.m_calls[0].text, "Alert - Fix E-mail address: annarossi@example.com");
}

TEST_F(SmtpDlgTest, WebMailServerSwitchesOnAuthorizationAndSsl) {
  ModalDriver driver;
  driver.m_actions.push_back([](QWidget* o) {
    typeAndLeave(ctl<QLineEdit>(o, "serverEdit"), "smtp.gmail.com");
    EXPECT_TRUE(ctl<QCheckBox>(o, "authCheck")->isChecked());
    EXPECT_TRUE(ctl<QCheckBox>(o, "sslCheck")->isChecked());
    EXPECT_EQ(ctl<QLineEdit>(o, "portEdit")->text(), QStringLiteral("465"));
    EXPECT_EQ(ctl<QLineEdit>(o, "userEdit")->text(), QStringLiteral("me@gmail.com"));
    ctl<QLineEdit>(o, "passwordEdit")->setText(QStringLiteral("app-pass"));
    ctl<QPushButton>(o, "okButton")->click();
  });
  const std::string c = mail::editSmtpSettings("SMTP|Me <me@gmail.com>||25|.F.|||.F.", false);
  const std::vector<std::string> a = text::split(c, '|');
  ASSERT_EQ(a.size(), 8u) << c;
  EXPECT_EQ(a[2] + "|" + a[3] + "|" + a[4] + "|" + a[5] + "|" + a[7], "smtp.gmail.com|465|.T.|me@gmail.com|.T.");
  EXPECT_EQ(config::decodeStoredPassword(a[6]), "app-pass");
  EXPECT_EQ(c.find("app-pass"), std::string::npos);
}

TEST_F(SmtpDlgTest, StoredPasswordIsNeverShownAndCancelKeepsTheText) {
  const std::string methodText =
      "SMTP|Anna <anna@example.org>|mail.example.org|587|.T.|anna|" + config::encodeStoredPassword("hunter2") + "|.F.";
  ModalDriver driver;
  driver.m_actions.push_back([](QWidget* o) {
    auto* password = ctl<QLineEdit>(o, "passwordEdit");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(password->displayText().contains(QStringLiteral("hunter2")));
    EXPECT_EQ(ctl<QLineEdit>(o, "portEdit")->text(), QStringLiteral("587"));
    EXPECT_TRUE(ctl<QLineEdit>(o, "userEdit")->isEnabled());
    ctl<QLineEdit>(o, "serverEdit")->setText(QStringLiteral("changed.example.org"));
    ctl<QPushButton>(o, "cancelButton")->click();
  });
  EXPECT_EQ(mail::editSmtpSettings(methodText, false), methodText);
  EXPECT_EQ(driver.m_seen, 1);
}

TEST_F(SmtpDlgTest, SmtpChoiceOpensTheSettingsOnlyWhileThereAreNone) {
  ModalDriver driver;
  const auto cancel = [](QWidget* o) { ctl<QPushButton>(o, "cancelButton")->click(); };
  const auto fill = [](QWidget* o) {
    ctl<QLineEdit>(o, "serverEdit")->setText(QStringLiteral("mail.example.org"));
    ctl<QPushButton>(o, "okButton")->click();
  };

  std::string methodText = "MAPI";
  int method = 3;
  driver.m_actions.push_back(cancel);
  mail::applyMailMethodChoice(methodText, method, false, false);
  EXPECT_EQ(driver.m_seen, 1);
  EXPECT_EQ(method, 1);  // cancelled: back to Outlook
  EXPECT_EQ(methodText, "MAPI");

  method = 3;  // chosen again: opens again
  driver.m_actions.push_back(fill);
  mail::applyMailMethodChoice(methodText, method, false, false);
  EXPECT_EQ(driver.m_seen, 2);
  EXPECT_EQ(method, 3);
  EXPECT_TRUE(text::startsWith(methodText, "SMTP|postwarden@localhost <postwarden@localhost>|mail.example.org|25|"));

  // Settings exist: the choice alone no longer opens the dialog; another method never does.
  const std::string saved = methodText;
  mail::applyMailMethodChoice(methodText, method, false, false);
  int other = 2;
  mail::applyMailMethodChoice(methodText, other, true, false);
  QElapsedTimer wait;
  wait.start();
  while (wait.elapsed() < 100) QApplication::processEvents();
  EXPECT_EQ(driver.m_seen, 2);
  EXPECT_EQ(methodText, saved);
  EXPECT_EQ(other, 2);

  // The button forces it open; Cancel there keeps the settings and the choice.
  driver.m_actions.push_back(cancel);
  mail::applyMailMethodChoice(methodText, method, true, false);
  EXPECT_EQ(driver.m_seen, 3);
  EXPECT_EQ(method, 3);
  EXPECT_EQ(methodText, saved);
}

// "Require encryption": on for new settings, as the caller has it for existing ones, on and fixed
// while authentication is ticked, and the user's own choice back when it is unticked; OK hands the
// box back, Cancel leaves the caller's value alone.
TEST_F(SmtpDlgTest, RequireEncryptionBox) {
  const std::string relay = "SMTP|Anna <anna@example.org>|relay.example.org|25|.F.|||.F.";
  ModalDriver driver;
  driver.m_actions.push_back([](QWidget* o) {  // new settings
    auto* box = ctl<QCheckBox>(o, "requireTlsCheck");
    EXPECT_EQ(box->text(), QStringLiteral("Require encryption"));
    EXPECT_EQ(box->accessibleName(), box->text());
    EXPECT_FALSE(box->toolTip().isEmpty());
    EXPECT_TRUE(box->isChecked() && box->isEnabled());
    ctl<QLineEdit>(o, "serverEdit")->setText(QStringLiteral("relay.example.org"));
    ctl<QPushButton>(o, "okButton")->click();
  });
  bool require = false;
  mail::editSmtpSettings("", false, &require);
  EXPECT_TRUE(require);

  driver.m_actions.push_back([](QWidget* o) {  // an existing relay without it
    auto* box = ctl<QCheckBox>(o, "requireTlsCheck");
    auto* auth = ctl<QCheckBox>(o, "authCheck");
    EXPECT_FALSE(box->isChecked());
    EXPECT_TRUE(box->isEnabled());
    auth->click();
    EXPECT_TRUE(box->isChecked());
    EXPECT_FALSE(box->isEnabled());
    auth->click();
    EXPECT_FALSE(box->isChecked()) << "the user's choice comes back";
    EXPECT_TRUE(box->isEnabled());
    box->click();
    auth->click();
    auth->click();
    EXPECT_TRUE(box->isChecked());
    ctl<QPushButton>(o, "cancelButton")->click();
  });
  require = false;
  EXPECT_EQ(mail::editSmtpSettings(relay, false, &require), relay);
  EXPECT_FALSE(require);

  driver.m_actions.push_back([](QWidget* o) {
    ctl<QCheckBox>(o, "authCheck")->click();
    ctl<QLineEdit>(o, "passwordEdit")->setText(QStringLiteral("pw"));
    ctl<QPushButton>(o, "okButton")->click();
  });
  mail::editSmtpSettings(relay, false, &require);
  EXPECT_TRUE(require) << "authentication keeps it on";
  EXPECT_EQ(driver.m_seen, 3);
}

TEST_F(SmtpDlgTest, Screenshots) {
  const char* shots = std::getenv("PW_SHOTS");
  if (!shots) GTEST_SKIP() << "PW_SHOTS names the folder for the pictures";
  for (const char* lang : {"English", "Italiano"}) {
    QFile::copy(toQ(std::string(PW_BUILD_DIR) + "/" + lang + ".msg"), toQ(m_msgDir.path() + "messages.dat"));
    ModalDriver driver;
    driver.m_actions.push_back([&](QWidget* o) {
      ctl<QCheckBox>(o, "authCheck")->click();
      ctl<QLineEdit>(o, "passwordEdit")->setText(QStringLiteral("secret"));
      o->grab().save(toQ(std::string(shots) + "/smtp-" + lang + ".png"));
      ctl<QPushButton>(o, "cancelButton")->click();
    });
    mail::editSmtpSettings("SMTP|Anna Rossi <anna@example.org>|mail.example.org|587|.F.|||.F.", false);
    QFile::remove(toQ(m_msgDir.path() + "messages.dat"));
  }
}

// The Test button against a real server, started by tests/smtp/test_smtp_settings.py, which
// passes the settings text to try, the outcome it expects ("sent" or "failed") and how to set the
// "Require encryption" box ("on", "off"; as it opens when not given).
TEST_F(SmtpDlgTest, TestButtonAgainstAServer) {
  const char* method = std::getenv("PW_TEST_SMTP_METHOD");
  const char* expect = std::getenv("PW_TEST_SMTP_EXPECT");
  const char* require = std::getenv("PW_TEST_SMTP_REQUIRE_TLS");
  if (!method || !expect) GTEST_SKIP() << "run by the SMTP suite against its own server";
  ModalDriver driver;
  driver.m_actions.push_back([require](QWidget* o) {
    auto* box = ctl<QCheckBox>(o, "requireTlsCheck");
    if (require && box->isChecked() != (std::string(require) == "on")) {
      ASSERT_TRUE(box->isEnabled());
      box->click();
    }
    auto* test = ctl<QPushButton>(o, "testButton");
    ASSERT_TRUE(test->isEnabled());
    test->click();
    // The dialog stays usable while the test runs; the result box closes the dialog afterwards.
  });
  const size_t before = m_prompts.m_calls.size();
  QTimer close;
  QObject::connect(&close, &QTimer::timeout, [&] {
    if (m_prompts.m_calls.size() == before) return;
    if (QWidget* o = QApplication::activeModalWidget()) ctl<QPushButton>(o, "cancelButton")->click();
  });
  close.start(20);
  QTimer::singleShot(60000, [] {
    if (QWidget* o = QApplication::activeModalWidget()) o->close();
  });
  mail::editSmtpSettings(method, false);
  ASSERT_EQ(m_prompts.m_calls.size(), before + 1) << "no result within a minute";
  const PromptCall& o = m_prompts.m_calls.back();
  std::printf("result: %s: %s\n", o.what.c_str(), o.text.c_str());
  EXPECT_EQ(o.title, "SMTP settings");
  if (std::string(expect) == "sent") {
    EXPECT_EQ(o.what, "info");
    EXPECT_TRUE(text::startsWith(o.text, "The test message was accepted by the server for ")) << o.text;
  } else {
    EXPECT_EQ(o.what, "alert");
    EXPECT_TRUE(text::startsWith(o.text, "The test message could not be sent:\r\n")) << o.text;
  }
}

}  // namespace
}  // namespace pw::test

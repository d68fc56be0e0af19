// The address repair and the SMTP settings rules the settings dialog relies on.

#include "config/Codec.h"
#include "base/Text.h"
#include "mail/AddressCheck.h"
#include "mail/Dispatch.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

namespace pw::test {
namespace {

using namespace pw::mail;

struct CheckCase {
  const char* cIn;
  std::string cOut;
  bool lAlert;
};

TEST(CheckEmail, RepairsAndWarnsAsTheTableSays) {
  const std::string cLong65(65, 'a');
  const std::string cLong64(64, 'a');
  const std::string cHost(250, 'h');
  const CheckCase aCases[] = {
      {"", "", false},
      {"   ", "", false},
      {"anna@example.org", "anna@example.org", false},
      {" anna @ example.org ", "anna@example.org", false},
      {"john smith", "johnsmith@example.com", true},
      {"a@b@c.org", "a@b@c.org", true},
      {"a @b@ c", "a@b@c", true},                    // two at signs: blanks go, nothing else changes
      {"first.last@host", "first.last@host", true},  // the only dot is before the at sign
      {"anna@host", "anna@host.com", true},
  };
  for (const CheckCase& o : aCases) {
    TScriptedPrompter oPrompts;
    const std::string c = CHECKEMAIL(o.cIn);
    EXPECT_EQ(c.size(), 254u) << o.cIn;
    EXPECT_EQ(text::rtrim(c), o.cOut) << o.cIn;
    ASSERT_EQ(oPrompts.aCalls.size(), o.lAlert ? 1u : 0u) << o.cIn;
    if (o.lAlert) {
      EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
      EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Alert");
      EXPECT_EQ(oPrompts.aCalls[0].cText, "Alert - Fix E-mail address: " + o.cOut);
    }
  }
  {
    TScriptedPrompter oPrompts;
    EXPECT_EQ(text::rtrim(CHECKEMAIL(cLong65 + "@x.org")), cLong64 + "@x.org");
    EXPECT_EQ(oPrompts.aCalls.size(), 1u);
  }
  {
    TScriptedPrompter oPrompts;
    const std::string c = CHECKEMAIL("a@" + cHost + ".org");  // 256 characters
    EXPECT_EQ(c, ("a@" + cHost + ".org").substr(0, 254));
    EXPECT_EQ(oPrompts.aCalls.size(), 1u);
  }
}

TEST(SmtpForm, OpensWithTheStoredValuesOrTheDefaults) {
  const std::string cStored = config::encodeStoredPassword("pw|x");
  SmtpForm o = smtpFormOf("SMTP|Anna Rossi <anna@example.org>|mail.example.org|587|.t.|anna|" + cStored + "|.F.",
                          "Postwarden rel. 2.6");
  EXPECT_EQ(o.cName, "Anna Rossi");
  EXPECT_EQ(o.cEmail, "anna@example.org");
  EXPECT_EQ(o.cServer, "mail.example.org");
  EXPECT_EQ(o.nPort, 587);
  EXPECT_TRUE(o.lAuth);
  EXPECT_EQ(o.cUser, "anna");
  EXPECT_EQ(o.cPassword, "pw|x");
  EXPECT_FALSE(o.lSsl);

  for (const char* cMethod : {"", "MAPI", "SMTP", "SMTP||srv|0|.F.|||.T.", "SMTP||srv|99999|||"}) {
    o = smtpFormOf(cMethod, "Postwarden rel. 2.6");
    EXPECT_EQ(o.cName, "Postwarden rel.") << cMethod;
    EXPECT_EQ(o.cEmail, "postwarden@localhost") << cMethod;
    EXPECT_EQ(o.nPort, 25) << cMethod;
    EXPECT_FALSE(o.lAuth) << cMethod;
  }
  EXPECT_TRUE(smtpFormOf("SMTP||srv|0|.F.|||.T.", "").lSsl);
  EXPECT_EQ(smtpFormOf("", "").cName, "");  // no main window: no name
}

TEST(SmtpForm, SettingsTextRoundTripsThroughTheDispatch) {
  SmtpForm o;
  o.cName = "Anna Rossi";
  o.cEmail = "anna@example.org";
  o.cServer = " smtp.example.org ";
  o.nPort = 465;
  o.lAuth = true;
  o.cUser = "anna";
  o.cPassword = "  s3cr|t  ";
  o.lSsl = true;
  const std::string c = ASMTPTOCSMTP(o);
  const std::vector<std::string> a = text::split(c, '|');
  ASSERT_EQ(a.size(), 8u) << c;
  EXPECT_EQ(a[0], "SMTP");
  EXPECT_EQ(a[1], "Anna Rossi <anna@example.org>");
  EXPECT_EQ(a[2], "smtp.example.org");
  EXPECT_EQ(a[3], "465");
  EXPECT_EQ(a[4], ".T.");
  EXPECT_EQ(a[5], "anna");
  // Stored scrambled in percent-hex form: a "%" in every third position, never the clear text.
  ASSERT_FALSE(a[6].empty());
  for (size_t i = 0; i < a[6].size(); i += 3) EXPECT_EQ(a[6][i], '%') << a[6];
  EXPECT_EQ(a[6].find("s3cr"), std::string::npos);
  EXPECT_EQ(a[7], ".T.");

  const SmtpSettings oParsed = parseSmtpMethod(c, false);
  EXPECT_EQ(oParsed.cPassword, "s3cr|t");
  EXPECT_EQ(oParsed.cServer, "smtp.example.org");
  EXPECT_EQ(oParsed.nPort, 465);
  EXPECT_TRUE(oParsed.lAuth && oParsed.lSsl);
  const SmtpForm oBack = smtpFormOf(c, "");
  EXPECT_EQ(oBack.cPassword, "s3cr|t");
  EXPECT_EQ(oBack.cName, "Anna Rossi");
}

TEST(SmtpForm, AuthenticationOffDropsCredentialsAndSeparatorsCannotShiftFields) {
  SmtpForm o;
  o.cName = "Doe; John <x>|y";
  o.cEmail = "john@example.org";
  o.cServer = "mail|host";
  o.nPort = 25;
  o.cUser = "typed anyway";
  o.cPassword = "typed too";
  const std::string c = ASMTPTOCSMTP(o);
  EXPECT_EQ(c, "SMTP|Doe  John  x  y <john@example.org>|mail host|25|.F.|||.F.");
  EXPECT_EQ(smtpFormOf(c, "").cEmail, "john@example.org");
}

TEST(SmtpForm, MethodTextsWithoutSettings) {
  for (const char* c : {"", "SMTP", "SMTP|", "SMTP|   ", "MAPI"}) EXPECT_TRUE(noSmtpSettings(c)) << c;
  EXPECT_FALSE(noSmtpSettings("SMTP|a <b@c.d>|srv|25|.F.|||.F."));
  EXPECT_TRUE(isWebMailServer("smtp.Gmail.com"));
  EXPECT_FALSE(isWebMailServer("smtp.example.org"));
}

TEST(SmtpForm, TestMessageNamesTheProgram) {
  EXPECT_EQ(smtpTestSubject("Postwarden rel. 2.6"), "Postwarden test");
  EXPECT_EQ(smtpTestSubject(""), "test");
  EXPECT_EQ(smtpTestBody("Postwarden rel. 2.6"), "This is a test message generated by Postwarden rel. 2.6");
  EXPECT_EQ(smtpTestBody(""), "This is a test message");
}

}  // namespace
}  // namespace pw::test

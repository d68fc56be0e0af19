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

// Runs the address repair and the "|"-separated SMTP method text against fixed expectations.
// Address cases come from a table, and a ScriptedPrompter created before each call records the
// alerts that call raises, so the repaired text and the warning are checked together. The settings
// cases turn an SmtpForm into a method text and read it back both as a form and through
// parseSmtpMethod, which ties the dialog and the dispatch to one field order.
struct CheckCase {
  const char* in;
  // The repaired address without its padding; the alert text must end with the same value.
  std::string out;
  bool alert;
};

TEST(CheckEmail, RepairsAndWarnsAsTheTableSays) {
  const std::string long65(65, 'a');
  const std::string long64(64, 'a');
  // With "a@" (2) and ".org" (4) this host makes 256 characters, two more than the 254 the result
  // holds.
  const std::string host(250, 'h');
  const CheckCase cases[] = {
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
  for (const CheckCase& o : cases) {
    // A fresh prompter per row keeps alerts of earlier rows out of the count.
    ScriptedPrompter prompts;
    const std::string c = checkAddress(o.in);
    // The result is filled with blanks to 254 characters even for empty input, so the comparison
    // below trims the right side first.
    EXPECT_EQ(c.size(), 254u) << o.in;
    EXPECT_EQ(text::rtrim(c), o.out) << o.in;
    // This has to stop the test on a mismatch, because m_calls[0] is read next.
    ASSERT_EQ(prompts.m_calls.size(), o.alert ? 1u : 0u) << o.in;
    if (o.alert) {
      EXPECT_EQ(prompts.m_calls[0].what, "alert");
      EXPECT_EQ(prompts.m_calls[0].title, "Alert");
      EXPECT_EQ(prompts.m_calls[0].text, "Alert - Fix E-mail address: " + o.out);
    }
  }
  {
    ScriptedPrompter prompts;
    // The part before the at sign is cut from 65 to 64 characters, the domain stays whole, and the
    // cut raises an alert.
    EXPECT_EQ(text::rtrim(checkAddress(long65 + "@x.org")), long64 + "@x.org");
    EXPECT_EQ(prompts.m_calls.size(), 1u);
  }
  {
    ScriptedPrompter prompts;
    const std::string c = checkAddress("a@" + host + ".org");  // 256 characters
    // The cut drops the final "rg" and leaves "....o"; the field is then full, so there is no
    // padding to trim.
    EXPECT_EQ(c, ("a@" + host + ".org").substr(0, 254));
    EXPECT_EQ(prompts.m_calls.size(), 1u);
  }
}

TEST(SmtpForm, OpensWithTheStoredValuesOrTheDefaults) {
  // Encoding hides the "|" of the password, which would otherwise add a field and shift the SSL
  // flag.
  const std::string stored = config::encodeStoredPassword("pw|x");
  SmtpForm o = smtpFormOf("SMTP|Anna Rossi <anna@example.org>|mail.example.org|587|.t.|anna|" + stored + "|.F.",
                          "Postwarden rel. 2.6");
  EXPECT_EQ(o.name, "Anna Rossi");
  EXPECT_EQ(o.email, "anna@example.org");
  EXPECT_EQ(o.server, "mail.example.org");
  EXPECT_EQ(o.port, 587);
  EXPECT_TRUE(o.auth);
  EXPECT_EQ(o.user, "anna");
  EXPECT_EQ(o.password, "pw|x");
  EXPECT_FALSE(o.ssl);

  // An empty sender takes its name from the window title without the last word, here "2.6", and a
  // fixed local address. Ports 0 and 99999 both become 25.
  for (const char* method : {"", "MAPI", "SMTP", "SMTP||srv|0|.F.|||.T.", "SMTP||srv|99999|||"}) {
    o = smtpFormOf(method, "Postwarden rel. 2.6");
    EXPECT_EQ(o.name, "Postwarden rel.") << method;
    EXPECT_EQ(o.email, "postwarden@localhost") << method;
    EXPECT_EQ(o.port, 25) << method;
    EXPECT_FALSE(o.auth) << method;
  }
  // Falling back for sender and port leaves the SSL flag as the text gives it.
  EXPECT_TRUE(smtpFormOf("SMTP||srv|0|.F.|||.T.", "").ssl);
  EXPECT_EQ(smtpFormOf("", "").name, "");  // no main window: no name
}

TEST(SmtpForm, SettingsTextRoundTripsThroughTheDispatch) {
  SmtpForm o;
  o.name = "Anna Rossi";
  o.email = "anna@example.org";
  // The blanks around server and password must go, while the "|" inside the password must survive.
  o.server = " smtp.example.org ";
  o.port = 465;
  o.auth = true;
  o.user = "anna";
  o.password = "  s3cr|t  ";
  o.ssl = true;
  const std::string c = smtpSettingsText(o);
  const std::vector<std::string> a = text::split(c, '|');
  // A password written in clear would split at its own "|" and give nine fields.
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

  const SmtpSettings parsed = parseSmtpMethod(c, false);
  // Both readers decode the password, and the outer blanks do not come back.
  EXPECT_EQ(parsed.password, "s3cr|t");
  EXPECT_EQ(parsed.server, "smtp.example.org");
  EXPECT_EQ(parsed.port, 465);
  EXPECT_TRUE(parsed.auth && parsed.ssl);
  const SmtpForm back = smtpFormOf(c, "");
  EXPECT_EQ(back.password, "s3cr|t");
  EXPECT_EQ(back.name, "Anna Rossi");
}

TEST(SmtpForm, AuthenticationOffDropsCredentialsAndSeparatorsCannotShiftFields) {
  SmtpForm o;
  // Each of ";", "<", ">" and "|" becomes one blank, so ">|y" turns into two blanks and "y".
  o.name = "Doe; John <x>|y";
  o.email = "john@example.org";
  o.server = "mail|host";
  o.port = 25;
  // auth is not set here, so the text carries ".F." and both credential fields are expected empty.
  o.user = "typed anyway";
  o.password = "typed too";
  const std::string c = smtpSettingsText(o);
  EXPECT_EQ(c, "SMTP|Doe  John  x  y <john@example.org>|mail host|25|.F.|||.F.");
  EXPECT_EQ(smtpFormOf(c, "").email, "john@example.org");
}

TEST(SmtpForm, MethodTextsWithoutSettings) {
  // Blanks after the separator count as nothing, and a method other than SMTP has no SMTP settings
  // either.
  for (const char* c : {"", "SMTP", "SMTP|", "SMTP|   ", "MAPI"}) EXPECT_TRUE(noSmtpSettings(c)) << c;
  EXPECT_FALSE(noSmtpSettings("SMTP|a <b@c.d>|srv|25|.F.|||.F."));
  EXPECT_TRUE(isWebMailServer("smtp.Gmail.com"));
  EXPECT_FALSE(isWebMailServer("smtp.example.org"));
}

TEST(SmtpForm, TestMessageNamesTheProgram) {
  // The subject takes just the first word of the title, the body takes all of it; an empty title
  // leaves no stray blank.
  EXPECT_EQ(smtpTestSubject("Postwarden rel. 2.6"), "Postwarden test");
  EXPECT_EQ(smtpTestSubject(""), "test");
  EXPECT_EQ(smtpTestBody("Postwarden rel. 2.6"), "This is a test message generated by Postwarden rel. 2.6");
  EXPECT_EQ(smtpTestBody(""), "This is a test message");
}

}  // namespace
}  // namespace pw::test

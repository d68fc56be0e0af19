// The mail dispatch: address list conversions, the method text and its routing, the SMTP job it
// prepares, and what the user learns when a background delivery fails.

#include "config/Codec.h"
#include "base/App.h"
#include "base/Sys.h"
#include "base/Text.h"
#include "mail/Address.h"
#include "mail/Dispatch.h"
#include "tests/support/RecordingDesktop.h"
#include "mail/SysMail.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace pw::test {
namespace {

using namespace pw::mail;

// Sends mails through dispatchMail and deliverMail with a recording transport in place of the real
// routes, and checks what reaches it. The fixture also installs a scripted prompter and a
// recording desktop, so alerts and notices can be read after a send. SMTP completions are held
// back until a test fires them, while the MAPI route answers before it returns. The recorders live
// as long as one test, so a test that sends repeatedly clears the calls in between. Parsing and
// list helpers are called directly.
struct Call {
  std::string way;
  std::vector<AddrPair> to;
  std::vector<AttachPair> files;
  bool show = false;
  SmtpJob job;
};

// Registers itself as the transport for its lifetime. The order of m_calls is the order in which
// the routes were tried, which is what the routing tests compare.
class Recorder : public Transport {
 public:
  std::vector<Call> m_calls;
  // One entry per SMTP call, in call order. Clearing m_calls does not clear this list, so the
  // indexes match only while neither is reset.
  std::vector<bDoneFn> m_done;
  // False means the desktop client declines, which sends the dispatch on to the MAPI route.
  bool m_outlookWorks = false;
  int m_mapiResult = 0;
  std::string m_mapiError;
  bool m_mapiTransient = false;
  Recorder() { setTransport(this); }
  // Unregisters, so that no pointer to the destroyed recorder stays behind.
  ~Recorder() override { setTransport(nullptr); }
  bCancelFn smtp(const SmtpJob& job, bDoneFn onDone) override {
    // The outer recipient and file lists stay empty for SMTP; tests read them from the job.
    m_calls.push_back({"smtp", {}, {}, job.smtp.show, job});
    // Kept, not called: the test decides when the delivery ends and with what result.
    m_done.push_back(std::move(onDone));
    return {};
  }
  bool outlook(const std::string&, const std::string&, const std::vector<AddrPair>& to,
               const std::vector<AttachPair>& files, bool show) override {
    m_calls.push_back({"outlook", to, files, show, {}});
    return m_outlookWorks;
  }
  bCancelFn mapi(const std::string&, const std::string&, const std::vector<AddrPair>& to,
                 const std::vector<AttachPair>& files, bool show, bDoneFn onDone) override {
    m_calls.push_back({"mapi", to, files, show, {}});
    // The scripted code passes through mapiResult, so the sorting into sent, transient and
    // permanent is under test too. The call is recorded before the answer, as onDone runs right
    // here.
    onDone(mapiResult(m_mapiResult, m_mapiError, m_mapiTransient));
    return {};
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  TempDir m_dir;
  ScriptedPrompter m_prompter;
  Recorder m_mail;
  RecordingDesktop m_desktop;  // notices recorded
  void SetUp() override {
    app::msgDir = m_dir.path();  // built-in English texts
  }

  // Builds pairs directly, without the padding parseAddressList adds, so expectations can use
  // short strings.
  static std::vector<AddrPair> to(std::initializer_list<std::pair<const char*, const char*>> a) {
    std::vector<AddrPair> v;
    for (const auto& [cName, cEmail] : a) v.push_back({cName, cEmail});
    return v;
  }
  void send(const std::string& method, std::vector<AddrPair> to, bool show = false,
            std::vector<AttachPair> files = {{"/sent/a.txt", "a.txt"}}, const std::string& mailer = "",
            bool logFile = false) {
    // Subject and body end in blanks on purpose; SmtpJobPreparation checks which of them are
    // removed.
    dispatchMail("Subject  ", "Body\r\n  ", std::move(to), std::move(files), show, method, mailer, {}, logFile);
  }
};

TEST_F(DispatchTest, ListAsArray) {
  using V = std::vector<std::string>;
  // One empty or blank item at the end is dropped, inner ones stay: "a;;b;" gives "a", "" and "b".
  // A lone ";" therefore leaves one empty item, and empty text gives none.
  EXPECT_EQ(splitList("a;b", ';'), (V{"a", "b"}));
  EXPECT_EQ(splitList("a;;b;", ';'), (V{"a", "", "b"}));
  EXPECT_EQ(splitList("a;  ", ';'), (V{"a"}));
  EXPECT_EQ(splitList("", ';'), V{});
  EXPECT_EQ(splitList(";", ';'), V{""});
  EXPECT_EQ(splitList("SMTP|x||", '|'), (V{"SMTP", "x", ""}));
}

TEST_F(DispatchTest, AddressTextToPairsAndBack) {
  const std::vector<AddrPair> a = parseAddressList("Anna <a@x.org>; b@y.org;  <CC:c@z.org> ; <>");
  ASSERT_EQ(a.size(), 3u);  // the last one has neither name nor address
  // Names are filled with blanks to 50 characters (4 + 46 here) and addresses to 254.
  EXPECT_EQ(a[0].name, std::string("Anna") + std::string(46, ' '));
  EXPECT_EQ(a[0].email.size(), 254u);
  // An entry without angle brackets serves as both name and address.
  EXPECT_EQ(text::trim(a[1].name), "b@y.org");
  EXPECT_EQ(text::trim(a[1].email), "b@y.org");
  // An entry with only a bracketed address uses it as the name as well, copy marker included.
  EXPECT_EQ(text::trim(a[2].name), "CC:c@z.org");
  EXPECT_EQ(text::trim(a[2].email), "CC:c@z.org");

  const std::vector<AddrPair> none = parseAddressList("");
  // Empty text yields one blank pair, not an empty list.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].name, std::string(50, ' '));
  EXPECT_EQ(none[0].email, std::string(254, ' '));
  EXPECT_EQ(parseAddressList(std::string(60, 'n') + " <a>")[0].name, std::string(50, 'n'));
  // A cut that would split a two-byte character leaves the whole character out.
  const AddrPair cut = parseAddressList(std::string(49, 'n') + "\xC3\xA9 <" + std::string(253, 'a') + "\xC3\xA9>")[0];
  // The two-byte character would end at byte 51 of 50, so it is left out and a blank fills
  // position 50. The address does the same at 255 of 254.
  EXPECT_EQ(cut.name, std::string(49, 'n') + " ");
  EXPECT_EQ(cut.email, std::string(253, 'a') + " ");

  std::vector<AddrPair> back = to({{"", "CC:c@z.org"}, {"Dan", ""}});
  // A missing name is filled from the address without its marker, while the address keeps it.
  // "Dan" has no address and drops out.
  EXPECT_EQ(addressListText(back), "c@z.org <CC:c@z.org>");
  EXPECT_EQ(back[0].name, "c@z.org");  // named in the caller's list

  std::vector<AddrPair> two = parseAddressList("Anna <a@x.org>; Bob <BCC:b@y.org>");
  EXPECT_EQ(addressListText(two), "Anna <a@x.org>; Bob <BCC:b@y.org>");
  // With the flag the entries come as a list; the second keeps the blank that follows ";" in the
  // joined text.
  EXPECT_EQ(addressListText(two, true), (std::vector<std::string>{"Anna <a@x.org>", " Bob <BCC:b@y.org>"}));
}

TEST_F(DispatchTest, SmtpAttachLeavesOutEmptyPaths) {
  // A path made only of blanks counts as empty, and the display name plays no part in the choice.
  EXPECT_EQ(attachmentPaths({{"/a", "a"}, {"", ""}, {std::string(50, ' '), ""}, {"/b", "x"}}),
            (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(DispatchTest, MethodTextRoutesTheJob) {
  struct Case {
    std::string method;
    std::vector<std::string> ways;
  };
  // The method name is compared without regard to case, "MAPIxyz" still counts as MAPI, and
  // unknown names take the same route as an empty method. Two entries mean the first route was
  // asked and declined.
  const std::vector<Case> cases = {
      {"smtp|S <s@x.org>|mail.example.org|0|.F.|||.F.", {"smtp"}},
      {"SMTP|S <s@x.org>||25|.F.|||.F.", {"outlook", "mapi"}},  // no server: the desktop client route
      {"SMTP", {"outlook", "mapi"}},
      {"Mapi", {"mapi"}},
      {"MAPIxyz", {"mapi"}},
      {"", {"outlook", "mapi"}},
      {"Thunderbird", {"outlook", "mapi"}},
  };
  for (const Case& o : cases) {
    m_mail.m_calls.clear();
    send(o.method, to({{"Anna", "a@x.org"}}));
    std::vector<std::string> ways;
    for (const Call& d : m_mail.m_calls) ways.push_back(d.way);
    EXPECT_EQ(ways, o.ways) << o.method;
  }
  // A desktop client that works ends the route; the MAPI stand-in is not asked.
  m_mail.m_outlookWorks = true;
  m_mail.m_calls.clear();
  send("", to({{"Anna", "a@x.org"}}));
  // The send must stop after the outlook call, since asking MAPI as well could deliver the mail
  // twice.
  EXPECT_EQ(m_mail.m_calls.size(), 1u);
}

TEST_F(DispatchTest, SmtpJobPreparation) {
  // Covers the lenient side of the parser: empty sender, port 0, a lower-case flag between blanks,
  // an encoded password and an empty attachment pair.
  send("smtp||mail.example.org|0| .t. |user|" + config::encodeStoredPassword("s3cret") + "|.T.",
       to({{"Anna", "a@x.org"}}), false, {{"/sent/a.txt", "a.txt"}, {"", ""}}, "", true);
  ASSERT_EQ(m_mail.m_calls.size(), 1u);
  const SmtpJob& o = m_mail.m_calls[0].job;
  EXPECT_EQ(o.smtp.server, "mail.example.org");
  EXPECT_EQ(o.smtp.port, 25);
  EXPECT_TRUE(o.smtp.auth);
  EXPECT_EQ(o.smtp.user, "user");
  EXPECT_EQ(o.smtp.password, "s3cret");
  EXPECT_TRUE(o.smtp.ssl);
  const std::string mailer = std::string("Postwarden ") + app::kVersion;
  EXPECT_EQ(o.mailer, mailer);
  // Without a sender in the method text, the mailer name and a fixed local address stand in.
  EXPECT_EQ(o.smtp.sender, mailer + " <postwarden@localhost>");
  EXPECT_EQ(o.client, text::lower(sys::computerName()) + ".localdomain");
  EXPECT_EQ(o.to, std::vector<std::string>{"Anna <a@x.org>"});
  EXPECT_EQ(o.files, std::vector<std::string>{"/sent/a.txt"});
  EXPECT_EQ(o.subject, "Subject");
  // Blanks after the last line break go, but the line break itself stays.
  EXPECT_EQ(o.body, "Body\r\n");
  EXPECT_TRUE(o.writeLog);
  // Guards the next line: for a shorter string size() - 4 would wrap around and substr would
  // throw.
  ASSERT_GT(o.logFile.size(), 4u);
  EXPECT_EQ(o.logFile.substr(o.logFile.size() - 4), ".log");
  EXPECT_EQ(o.logFile, sys::programDataDir() + "test_mail.log");  // named like the executable

  // A given mailer names the placeholder sender; a password typed by hand is used as it stands.
  m_mail.m_calls.clear();
  send("SMTP||h.example.org|2525|.F.||%ab|.F.", to({{"Anna", "a@x.org"}}), true, {}, "Tool 1");
  ASSERT_EQ(m_mail.m_calls.size(), 1u);
  EXPECT_EQ(m_mail.m_calls[0].job.smtp.sender, "Tool 1 <postwarden@localhost>");
  EXPECT_EQ(m_mail.m_calls[0].job.smtp.port, 2525);
  // The password is still read when authentication is off, and the leading "%" alone does not make
  // it count as encoded.
  EXPECT_EQ(m_mail.m_calls[0].job.smtp.password, "%ab");
  EXPECT_TRUE(m_mail.m_calls[0].show);  // asked to be shown: there is no mail window, it goes out unseen
  EXPECT_TRUE(m_mail.m_calls[0].job.files.empty());
  EXPECT_TRUE(m_mail.m_calls[0].job.logFile.empty());
}

// Without a display (the headless desktop) a mail to be shown goes out unseen, says so on standard
// error, and counts as not shown where the caller could keep it waiting instead.
TEST_F(DispatchTest, WithoutADisplayAMailToBeShownGoesOutUnseenAndSaysSo) {
  desktop::HeadlessDesktop headless;
  // The headless desktop is a local object, so the fixture's desktop has to be put back before it
  // goes out of scope. That happens ahead of the checks, because a failed ASSERT leaves the test
  // at once.
  desktop::setDesktop(&headless);
  const std::string method = "SMTP|Post <post@example.org>|mail.example.org|25|.T.|||.F.";
  testing::internal::CaptureStderr();
  send(method, to({{"Anna", "a@x.org"}}), true);
  // Capturing ends here, so that output of the two calls below cannot mix into the compared text.
  const std::string err = testing::internal::GetCapturedStderr();
  const bool canShow = canShowMail(method);
  const bool shown = showMail(MailWindowJob{}, method);
  desktop::setDesktop(&m_desktop);
  EXPECT_EQ(err, "postwarden: mail window: no display; the mail \"Subject\" goes out unseen\n");
  ASSERT_EQ(m_mail.m_calls.size(), 1u);
  EXPECT_TRUE(m_mail.m_calls[0].show);
  EXPECT_FALSE(canShow);
  EXPECT_FALSE(shown);
}

TEST_F(DispatchTest, PortFieldThatNamesNoPortMeans25) {
  // 65535 is the highest port accepted. 65536 must give 25 and not wrap to 0, and the last value
  // does not fit a 32-bit int, so the parser has to cope with overflow.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 25},         {"0", 25},     {"abc", 25},   {"587", 587}, {" 465 ", 465},
      {"65535", 65535}, {"65536", 25}, {"70000", 25}, {"-5", 25},   {"99999999999", 25},
  };
  for (const auto& [cPort, nPort] : cases)
    EXPECT_EQ(parseSmtpMethod("SMTP|S <s@x.org>|mail.example.org|" + cPort + "|.F.|||.F.", false).port, nPort) << cPort;
}

TEST_F(DispatchTest, CopyMarkersSplitForSmtpAndTravelToTheDesktopTools) {
  const auto recipients = to({{"A", "a@x.org"}, {"B", "BCC:b@x.org"}, {"C", "CC:c@x.org"}, {"D", "bcc:d@x.org"}});
  send("SMTP|S <s@x.org>|mail.example.org|25|.F.|||.F.", recipients);
  ASSERT_EQ(m_mail.m_calls.size(), 1u);
  const SmtpJob& o = m_mail.m_calls[0].job;
  EXPECT_EQ(o.to, std::vector<std::string>{"A <a@x.org>"});
  EXPECT_EQ(o.cc, std::vector<std::string>{"C <c@x.org>"});
  EXPECT_EQ(o.bcc, (std::vector<std::string>{"B <b@x.org>", "D <d@x.org>"}));

  // Thunderbird, xdg-email and sendmail tell copies and blind copies apart: the markers go along
  // (a blind copy that became a plain recipient would show in the headers). Grid blanks go.
  m_mail.m_calls.clear();
  send("MAPI",
       std::vector<AddrPair>{
           {"A  ", " a@x.org "}, {"B", "BCC:b@x.org"}, {"", std::string(254, ' ')}, {"C", "CC:c@x.org"}},
       true, {{"/a", "a"}, {std::string(50, ' '), ""}});
  ASSERT_EQ(m_mail.m_calls.size(), 1u);
  std::vector<std::string> got;
  for (const AddrPair& p : m_mail.m_calls[0].to) got.push_back(p.name + "|" + p.email);
  // Four pairs go in and three arrive: the one whose address is all blanks is dropped, the order
  // of the others holds.
  EXPECT_EQ(got, (std::vector<std::string>{"A|a@x.org", "B|BCC:b@x.org", "C|CC:c@x.org"}));
  EXPECT_EQ(m_mail.m_calls[0].files.size(), 1u);
}

TEST_F(DispatchTest, CopyMarkerHelpers) {
  struct Case {
    std::string entry;
    CopyKind kind;
    std::string left;
  };
  const std::vector<Case> cases = {
      {" Anna <a@x.org> ", CopyKind::Main, "Anna <a@x.org>"},
      {"Bob <bcc:b@y.org>", CopyKind::BlindCopy, "Bob <b@y.org>"},
      {" Carla <Cc:c@z.org>", CopyKind::Copy, "Carla <c@z.org>"},
      {"<BCC:d@x.org>", CopyKind::BlindCopy, "<d@x.org>"},
      {"Dan CC:d@x.org", CopyKind::Main, "Dan CC:d@x.org"},  // in an entry only right after "<"
  };
  for (const Case& o : cases) {
    // Blanks around the entry are trimmed, and only the marker is taken out; the name and the
    // brackets stay.
    const RecipientEntry r = readRecipientEntry(o.entry);
    EXPECT_EQ(r.kind, o.kind) << o.entry;
    EXPECT_EQ(r.entry, o.left) << o.entry;
  }
  // This helper works on a bare address, where the marker stands at the very start instead of
  // after "<".
  for (const auto& [cIn, cOut] : std::vector<std::pair<std::string, std::string>>{
           {"CC:c@z.org", "c@z.org"}, {"bcc:b@y.org", "b@y.org"}, {"a@x.org", "a@x.org"}, {"", ""}})
    EXPECT_EQ(withoutCopyMarker(cIn), cOut) << cIn;
}

TEST_F(DispatchTest, NoRecipientsAlwaysShowOrAskForAnAddress) {
  send("MAPI", {});
  ASSERT_EQ(m_mail.m_calls.size(), 1u);
  // send passes show as false, yet true arrives: with nobody to send to, the client has to open so
  // that the user can enter an address.
  EXPECT_TRUE(m_mail.m_calls[0].show);
  EXPECT_TRUE(m_mail.m_calls[0].to.empty());

  // The built-in client cannot ask: it says what is missing and sends nothing.
  m_mail.m_calls.clear();
  // The empty port field is no obstacle; the missing recipient alone stops the mail.
  send("SMTP||mail.example.org||.F.|||.F.", {}, false, {}, "Mailer");
  EXPECT_TRUE(m_mail.m_calls.empty());
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  EXPECT_EQ(m_prompter.m_calls[0].what, "alert");
  EXPECT_EQ(m_prompter.m_calls[0].title, "Mailer");
  EXPECT_EQ(m_prompter.m_calls[0].text, "Alert - Fix E-mail address");
}

TEST_F(DispatchTest, MapiErrorsAboveOneAreShown) {
  // Only codes above 1 raise an alert on this path. -1 stays silent here, although deliverMail
  // reports it as a permanent failure.
  for (const int result : {-1, 0, 1, 2, 17}) {
    m_prompter.m_calls.clear();
    m_mail.m_mapiResult = result;
    send("MAPI", to({{"Anna", "a@x.org"}}), false, {{"/a", "a"}}, "Mailer");
    if (result > 1) {
      ASSERT_EQ(m_prompter.m_calls.size(), 1u) << result;
      EXPECT_EQ(m_prompter.m_calls[0].text, "MAPI E-Mail error " + std::to_string(result));
      EXPECT_EQ(m_prompter.m_calls[0].title, "Mailer");
    } else {
      EXPECT_TRUE(m_prompter.m_calls.empty()) << result;
    }
  }
}

TEST_F(DispatchTest, MapiAlertCarriesWhatTheToolSaid) {
  m_mail.m_mapiResult = 69;
  m_mail.m_mapiError = "sendmail exit status 69: no relay";
  send("MAPI", to({{"Anna", "a@x.org"}}), true, {}, "Mailer");
  ASSERT_EQ(m_prompter.m_calls.size(), 1u);
  // The tool's own words follow the code on a new line; deliverMail joins the same two parts with
  // ": " instead.
  EXPECT_EQ(m_prompter.m_calls[0].text, "MAPI E-Mail error 69\r\nsendmail exit status 69: no relay");
}

// The outbox's unseen path: what the MAPI stand-in reports decides whether the job is done, tried
// again later or waits for the user.
TEST_F(DispatchTest, DeliverMailSortsTheMapiResult) {
  struct Case {
    int code;
    bool transient;
    Delivery::Result result;
    std::string reason;
    std::string error;
  };
  // The transient flag decides between a retry and a final failure. A reason is given just for the
  // permanent ones, and -1 has its own. In the first row the scripted text "said" must not turn up
  // as an error, since code 0 means sent.
  const std::vector<Case> cases = {
      {0, false, Delivery::Result::Sent, "", ""},
      {-1, false, Delivery::Result::Permanent, "no mail method available", "MAPI E-Mail error -1: said"},
      {75, true, Delivery::Result::Transient, "", "MAPI E-Mail error 75: said"},
      {69, false, Delivery::Result::Permanent, "refused", "MAPI E-Mail error 69: said"},
  };
  for (const std::string method : {"MAPI", ""}) {
    for (const Case& c : cases) {
      m_mail.m_calls.clear();
      m_mail.m_mapiResult = c.code;
      m_mail.m_mapiTransient = c.transient;
      m_mail.m_mapiError = "said";
      MailOut out;
      out.subject = "S";
      out.to = to({{"A", "a@x.org"}, {"B", "BCC:b@x.org"}});
      std::vector<Delivery> got;
      // The callback has run by the time this returns, because the recorder answers MAPI calls at
      // once; got can be checked without waiting.
      deliverMail(out, method, [&](const Delivery& o) { got.push_back(o); });
      ASSERT_EQ(got.size(), 1u) << c.code;
      EXPECT_EQ(got[0].result, c.result) << c.code;
      EXPECT_EQ(got[0].reason, c.reason) << c.code;
      EXPECT_EQ(got[0].error, c.error) << c.code;
      // Unseen: the desktop client is asked (and says no) only for the Outlook method.
      ASSERT_FALSE(m_mail.m_calls.empty());
      // The last call is the one to check: for the empty method the declined outlook call comes
      // first, for "MAPI" there is just one.
      EXPECT_FALSE(m_mail.m_calls.back().show);
      EXPECT_EQ(m_mail.m_calls.back().to[1].email, "BCC:b@x.org");
    }
  }
  EXPECT_TRUE(m_prompter.m_calls.empty());  // nothing is shown on this path
}

// The mail tools are found the way a shell would run them: the first executable file on PATH; a
// file without the execute bit or a folder of that name is passed over, then the fixed folders.
TEST_F(DispatchTest, MailToolsAreFoundOnPathThenInTheFixedFolders) {
  // Folder a holds a file without the execute bit, b a folder of the wanted name, and c and fixed
  // a runnable script each.
  TempDir a, b, c, fixed;
  a.write("tool", "not executable");
  ASSERT_EQ(::mkdir((b.path() + "tool").c_str(), 0755), 0);
  ::chmod(c.write("tool", "#!/bin/sh\n").c_str(), 0755);
  ::chmod(fixed.write("tool", "#!/bin/sh\n").c_str(), 0755);
  const char* old = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed PATH.
  const std::string saved = old ? old : "";
  const auto strip = [](std::string c) { return c.substr(0, c.size() - 1); };  // no trailing "/" on PATH
  ::setenv("PATH", (strip(a.path()) + "::" + strip(b.path()) + ":" + strip(c.path())).c_str(), 1);
  // The search passes over a, the empty PATH entry and b, and stops at c before it looks at the
  // fixed folder.
  EXPECT_EQ(sysmail::findProgram("tool", {fixed.path()}), c.path() + "tool");
  ::setenv("PATH", strip(a.path()).c_str(), 1);
  // The fixed folders follow the same rule: b is passed over there too, as its "tool" is a
  // directory.
  EXPECT_EQ(sysmail::findProgram("tool", {b.path(), fixed.path()}), fixed.path() + "tool");
  // With no usable file on PATH and no fixed folders the result is an empty string.
  EXPECT_EQ(sysmail::findProgram("tool"), "");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST_F(DispatchTest, FailedBackgroundDeliveryIsNotSilentlyLost) {
  const std::string method = "SMTP|S <s@x.org>|mail.example.org|25|.F.|||.F.";
  // The two mails differ in their attachments, so the notice below shows which of them it belongs
  // to.
  send(method, to({{"Anna", "a@x.org"}}), false, {{"/sent/a.txt", "a.txt"}, {"/sent/b.txt", "b.txt"}});
  send(method, to({{"Anna", "a@x.org"}}));
  ASSERT_EQ(m_mail.m_done.size(), 2u);
  // Completions are fired in reverse order to show that each one remembers its own mail. A default
  // Delivery reports no failure and leaves no notice.
  m_mail.m_done[1]({});
  EXPECT_TRUE(m_desktop.m_notices.empty());
  m_mail.m_done[0]({Delivery::Result::Permanent, "550 mailbox unavailable", "refused"});
  ASSERT_EQ(m_desktop.m_notices.size(), 1u);
  // The notice gives the server's answer, the trimmed subject and the full attachment paths,
  // enough to send the mail again by hand. The text "refused" does not appear in it.
  EXPECT_EQ(m_desktop.m_notices[0],
            "Error sending message\r\n550 mailbox unavailable\r\n\r\nSubject: Subject\r\n"
            "Attachments: /sent/a.txt, /sent/b.txt");
}

}  // namespace
}  // namespace pw::test

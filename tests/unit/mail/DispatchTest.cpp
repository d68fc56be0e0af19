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

struct Call {
  std::string cWay;
  std::vector<AddrPair> aTo;
  std::vector<AttachPair> aFiles;
  bool lShow = false;
  SmtpJob oJob;
};

class TRecorder : public TTransport {
 public:
  std::vector<Call> aCalls;
  std::vector<bDoneFn> aDone;
  bool lOutlookWorks = false;
  int nMapiResult = 0;
  std::string cMapiError;
  bool lMapiTransient = false;
  TRecorder() { setTransport(this); }
  ~TRecorder() override { setTransport(nullptr); }
  bCancelFn Smtp(const SmtpJob& oJob, bDoneFn bDone) override {
    aCalls.push_back({"smtp", {}, {}, oJob.aSmtp.lShow, oJob});
    aDone.push_back(std::move(bDone));
    return {};
  }
  bool Outlook(const std::string&, const std::string&, const std::vector<AddrPair>& aTo,
               const std::vector<AttachPair>& aFiles, bool lShow) override {
    aCalls.push_back({"outlook", aTo, aFiles, lShow, {}});
    return lOutlookWorks;
  }
  bCancelFn Mapi(const std::string&, const std::string&, const std::vector<AddrPair>& aTo,
                 const std::vector<AttachPair>& aFiles, bool lShow, bDoneFn bDone) override {
    aCalls.push_back({"mapi", aTo, aFiles, lShow, {}});
    bDone(mapiResult(nMapiResult, cMapiError, lMapiTransient));
    return {};
  }
};

class DispatchTest : public ::testing::Test {
 protected:
  TTempDir oDir;
  TScriptedPrompter oPrompter;
  TRecorder oMail;
  TRecordingDesktop oDesktop;  // notices recorded
  void SetUp() override {
    app::cMsgDir = oDir.path();  // built-in English texts
  }

  static std::vector<AddrPair> to(std::initializer_list<std::pair<const char*, const char*>> a) {
    std::vector<AddrPair> v;
    for (const auto& [cName, cEmail] : a) v.push_back({cName, cEmail});
    return v;
  }
  void send(const std::string& cMethod, std::vector<AddrPair> aTo, bool lShow = false,
            std::vector<AttachPair> aFiles = {{"/sent/a.txt", "a.txt"}}, const std::string& cMailer = "",
            bool lLogFile = false) {
    QVRSENDMAIL("Subject  ", "Body\r\n  ", std::move(aTo), std::move(aFiles), lShow, cMethod, cMailer, {}, lLogFile);
  }
};

TEST_F(DispatchTest, ListAsArray) {
  using V = std::vector<std::string>;
  EXPECT_EQ(LISTASARRAY("a;b", ';'), (V{"a", "b"}));
  EXPECT_EQ(LISTASARRAY("a;;b;", ';'), (V{"a", "", "b"}));
  EXPECT_EQ(LISTASARRAY("a;  ", ';'), (V{"a"}));
  EXPECT_EQ(LISTASARRAY("", ';'), V{});
  EXPECT_EQ(LISTASARRAY(";", ';'), V{""});
  EXPECT_EQ(LISTASARRAY("SMTP|x||", '|'), (V{"SMTP", "x", ""}));
}

TEST_F(DispatchTest, AddressTextToPairsAndBack) {
  const std::vector<AddrPair> a = CADDRTOAADDR("Anna <a@x.org>; b@y.org;  <CC:c@z.org> ; <>");
  ASSERT_EQ(a.size(), 3u);  // the last one has neither name nor address
  EXPECT_EQ(a[0].cName, std::string("Anna") + std::string(46, ' '));
  EXPECT_EQ(a[0].cEmail.size(), 254u);
  EXPECT_EQ(text::trim(a[1].cName), "b@y.org");
  EXPECT_EQ(text::trim(a[1].cEmail), "b@y.org");
  EXPECT_EQ(text::trim(a[2].cName), "CC:c@z.org");
  EXPECT_EQ(text::trim(a[2].cEmail), "CC:c@z.org");

  const std::vector<AddrPair> aNone = CADDRTOAADDR("");
  ASSERT_EQ(aNone.size(), 1u);
  EXPECT_EQ(aNone[0].cName, std::string(50, ' '));
  EXPECT_EQ(aNone[0].cEmail, std::string(254, ' '));
  EXPECT_EQ(CADDRTOAADDR(std::string(60, 'n') + " <a>")[0].cName, std::string(50, 'n'));
  // A cut that would split a two-byte character leaves the whole character out.
  const AddrPair oCut = CADDRTOAADDR(std::string(49, 'n') + "\xC3\xA9 <" + std::string(253, 'a') + "\xC3\xA9>")[0];
  EXPECT_EQ(oCut.cName, std::string(49, 'n') + " ");
  EXPECT_EQ(oCut.cEmail, std::string(253, 'a') + " ");

  std::vector<AddrPair> aBack = to({{"", "CC:c@z.org"}, {"Dan", ""}});
  EXPECT_EQ(AADDRTOCADDR(aBack), "c@z.org <CC:c@z.org>");
  EXPECT_EQ(aBack[0].cName, "c@z.org");  // named in the caller's list

  std::vector<AddrPair> aTwo = CADDRTOAADDR("Anna <a@x.org>; Bob <BCC:b@y.org>");
  EXPECT_EQ(AADDRTOCADDR(aTwo), "Anna <a@x.org>; Bob <BCC:b@y.org>");
  EXPECT_EQ(AADDRTOCADDR(aTwo, true), (std::vector<std::string>{"Anna <a@x.org>", " Bob <BCC:b@y.org>"}));
}

TEST_F(DispatchTest, SmtpAttachLeavesOutEmptyPaths) {
  EXPECT_EQ(SMTPATTACH({{"/a", "a"}, {"", ""}, {std::string(50, ' '), ""}, {"/b", "x"}}),
            (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(DispatchTest, MethodTextRoutesTheJob) {
  struct Case {
    std::string cMethod;
    std::vector<std::string> aWays;
  };
  const std::vector<Case> aCases = {
      {"smtp|S <s@x.org>|mail.example.org|0|.F.|||.F.", {"smtp"}},
      {"SMTP|S <s@x.org>||25|.F.|||.F.", {"outlook", "mapi"}},  // no server: the desktop client route
      {"SMTP", {"outlook", "mapi"}},
      {"Mapi", {"mapi"}},
      {"MAPIxyz", {"mapi"}},
      {"", {"outlook", "mapi"}},
      {"Thunderbird", {"outlook", "mapi"}},
  };
  for (const Case& o : aCases) {
    oMail.aCalls.clear();
    send(o.cMethod, to({{"Anna", "a@x.org"}}));
    std::vector<std::string> aWays;
    for (const Call& d : oMail.aCalls) aWays.push_back(d.cWay);
    EXPECT_EQ(aWays, o.aWays) << o.cMethod;
  }
  // A desktop client that works ends the route; the MAPI stand-in is not asked.
  oMail.lOutlookWorks = true;
  oMail.aCalls.clear();
  send("", to({{"Anna", "a@x.org"}}));
  EXPECT_EQ(oMail.aCalls.size(), 1u);
}

TEST_F(DispatchTest, SmtpJobPreparation) {
  send("smtp||mail.example.org|0| .t. |user|" + config::encodeStoredPassword("s3cret") + "|.T.",
       to({{"Anna", "a@x.org"}}), false, {{"/sent/a.txt", "a.txt"}, {"", ""}}, "", true);
  ASSERT_EQ(oMail.aCalls.size(), 1u);
  const SmtpJob& o = oMail.aCalls[0].oJob;
  EXPECT_EQ(o.aSmtp.cServer, "mail.example.org");
  EXPECT_EQ(o.aSmtp.nPort, 25);
  EXPECT_TRUE(o.aSmtp.lAuth);
  EXPECT_EQ(o.aSmtp.cUser, "user");
  EXPECT_EQ(o.aSmtp.cPassword, "s3cret");
  EXPECT_TRUE(o.aSmtp.lSsl);
  const std::string cMailer = std::string("Postwarden ") + app::kVersion;
  EXPECT_EQ(o.cMailer, cMailer);
  EXPECT_EQ(o.aSmtp.cSender, cMailer + " <postwarden@localhost>");
  EXPECT_EQ(o.cClient, text::lower(sys::computerName()) + ".localdomain");
  EXPECT_EQ(o.aTo, std::vector<std::string>{"Anna <a@x.org>"});
  EXPECT_EQ(o.aFiles, std::vector<std::string>{"/sent/a.txt"});
  EXPECT_EQ(o.cSubject, "Subject");
  EXPECT_EQ(o.cBody, "Body\r\n");
  EXPECT_TRUE(o.lLogFile);
  ASSERT_GT(o.cLogFile.size(), 4u);
  EXPECT_EQ(o.cLogFile.substr(o.cLogFile.size() - 4), ".log");
  EXPECT_EQ(o.cLogFile, sys::programDataDir() + "test_mail.log");  // named like the executable

  // A given mailer names the placeholder sender; a password typed by hand is used as it stands.
  oMail.aCalls.clear();
  send("SMTP||h.example.org|2525|.F.||%ab|.F.", to({{"Anna", "a@x.org"}}), true, {}, "Tool 1");
  ASSERT_EQ(oMail.aCalls.size(), 1u);
  EXPECT_EQ(oMail.aCalls[0].oJob.aSmtp.cSender, "Tool 1 <postwarden@localhost>");
  EXPECT_EQ(oMail.aCalls[0].oJob.aSmtp.nPort, 2525);
  EXPECT_EQ(oMail.aCalls[0].oJob.aSmtp.cPassword, "%ab");
  EXPECT_TRUE(oMail.aCalls[0].lShow);  // asked to be shown: there is no mail window, it goes out unseen
  EXPECT_TRUE(oMail.aCalls[0].oJob.aFiles.empty());
  EXPECT_TRUE(oMail.aCalls[0].oJob.cLogFile.empty());
}

// Without a display (the headless desktop) a mail to be shown goes out unseen, says so on standard
// error, and counts as not shown where the caller could keep it waiting instead.
TEST_F(DispatchTest, WithoutADisplayAMailToBeShownGoesOutUnseenAndSaysSo) {
  desktop::THeadlessDesktop oHeadless;
  desktop::setDesktop(&oHeadless);
  const std::string cMethod = "SMTP|Post <post@example.org>|mail.example.org|25|.T.|||.F.";
  testing::internal::CaptureStderr();
  send(cMethod, to({{"Anna", "a@x.org"}}), true);
  const std::string cErr = testing::internal::GetCapturedStderr();
  const bool lCanShow = canShowMail(cMethod);
  const bool lShown = SHOWMAIL(MailWindowJob{}, cMethod);
  desktop::setDesktop(&oDesktop);
  EXPECT_EQ(cErr, "postwarden: mail window: no display; the mail \"Subject\" goes out unseen\n");
  ASSERT_EQ(oMail.aCalls.size(), 1u);
  EXPECT_TRUE(oMail.aCalls[0].lShow);
  EXPECT_FALSE(lCanShow);
  EXPECT_FALSE(lShown);
}

TEST_F(DispatchTest, PortFieldThatNamesNoPortMeans25) {
  const std::vector<std::pair<std::string, int>> aCases = {
      {"", 25},         {"0", 25},     {"abc", 25},   {"587", 587}, {" 465 ", 465},
      {"65535", 65535}, {"65536", 25}, {"70000", 25}, {"-5", 25},   {"99999999999", 25},
  };
  for (const auto& [cPort, nPort] : aCases)
    EXPECT_EQ(parseSmtpMethod("SMTP|S <s@x.org>|mail.example.org|" + cPort + "|.F.|||.F.", false).nPort, nPort)
        << cPort;
}

TEST_F(DispatchTest, CopyMarkersSplitForSmtpAndTravelToTheDesktopTools) {
  const auto aTo = to({{"A", "a@x.org"}, {"B", "BCC:b@x.org"}, {"C", "CC:c@x.org"}, {"D", "bcc:d@x.org"}});
  send("SMTP|S <s@x.org>|mail.example.org|25|.F.|||.F.", aTo);
  ASSERT_EQ(oMail.aCalls.size(), 1u);
  const SmtpJob& o = oMail.aCalls[0].oJob;
  EXPECT_EQ(o.aTo, std::vector<std::string>{"A <a@x.org>"});
  EXPECT_EQ(o.aCC, std::vector<std::string>{"C <c@x.org>"});
  EXPECT_EQ(o.aBCC, (std::vector<std::string>{"B <b@x.org>", "D <d@x.org>"}));

  // Thunderbird, xdg-email and sendmail tell copies and blind copies apart: the markers go along
  // (a blind copy that became a plain recipient would show in the headers). Grid blanks go.
  oMail.aCalls.clear();
  send("MAPI",
       std::vector<AddrPair>{
           {"A  ", " a@x.org "}, {"B", "BCC:b@x.org"}, {"", std::string(254, ' ')}, {"C", "CC:c@x.org"}},
       true, {{"/a", "a"}, {std::string(50, ' '), ""}});
  ASSERT_EQ(oMail.aCalls.size(), 1u);
  std::vector<std::string> aGot;
  for (const AddrPair& p : oMail.aCalls[0].aTo) aGot.push_back(p.cName + "|" + p.cEmail);
  EXPECT_EQ(aGot, (std::vector<std::string>{"A|a@x.org", "B|BCC:b@x.org", "C|CC:c@x.org"}));
  EXPECT_EQ(oMail.aCalls[0].aFiles.size(), 1u);
}

TEST_F(DispatchTest, CopyMarkerHelpers) {
  struct Case {
    std::string cEntry;
    CopyKind eKind;
    std::string cLeft;
  };
  const std::vector<Case> aCases = {
      {" Anna <a@x.org> ", CopyKind::Main, "Anna <a@x.org>"},
      {"Bob <bcc:b@y.org>", CopyKind::BlindCopy, "Bob <b@y.org>"},
      {" Carla <Cc:c@z.org>", CopyKind::Copy, "Carla <c@z.org>"},
      {"<BCC:d@x.org>", CopyKind::BlindCopy, "<d@x.org>"},
      {"Dan CC:d@x.org", CopyKind::Main, "Dan CC:d@x.org"},  // in an entry only right after "<"
  };
  for (const Case& o : aCases) {
    const RecipientEntry r = readRecipientEntry(o.cEntry);
    EXPECT_EQ(r.eKind, o.eKind) << o.cEntry;
    EXPECT_EQ(r.cEntry, o.cLeft) << o.cEntry;
  }
  for (const auto& [cIn, cOut] : std::vector<std::pair<std::string, std::string>>{
           {"CC:c@z.org", "c@z.org"}, {"bcc:b@y.org", "b@y.org"}, {"a@x.org", "a@x.org"}, {"", ""}})
    EXPECT_EQ(withoutCopyMarker(cIn), cOut) << cIn;
}

TEST_F(DispatchTest, NoRecipientsAlwaysShowOrAskForAnAddress) {
  send("MAPI", {});
  ASSERT_EQ(oMail.aCalls.size(), 1u);
  EXPECT_TRUE(oMail.aCalls[0].lShow);
  EXPECT_TRUE(oMail.aCalls[0].aTo.empty());

  // The built-in client cannot ask: it says what is missing and sends nothing.
  oMail.aCalls.clear();
  send("SMTP||mail.example.org||.F.|||.F.", {}, false, {}, "Mailer");
  EXPECT_TRUE(oMail.aCalls.empty());
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Mailer");
  EXPECT_EQ(oPrompter.aCalls[0].cText, "Alert - Fix E-mail address");
}

TEST_F(DispatchTest, MapiErrorsAboveOneAreShown) {
  for (const int nResult : {-1, 0, 1, 2, 17}) {
    oPrompter.aCalls.clear();
    oMail.nMapiResult = nResult;
    send("MAPI", to({{"Anna", "a@x.org"}}), false, {{"/a", "a"}}, "Mailer");
    if (nResult > 1) {
      ASSERT_EQ(oPrompter.aCalls.size(), 1u) << nResult;
      EXPECT_EQ(oPrompter.aCalls[0].cText, "MAPI E-Mail error " + std::to_string(nResult));
      EXPECT_EQ(oPrompter.aCalls[0].cTitle, "Mailer");
    } else {
      EXPECT_TRUE(oPrompter.aCalls.empty()) << nResult;
    }
  }
}

TEST_F(DispatchTest, MapiAlertCarriesWhatTheToolSaid) {
  oMail.nMapiResult = 69;
  oMail.cMapiError = "sendmail exit status 69: no relay";
  send("MAPI", to({{"Anna", "a@x.org"}}), true, {}, "Mailer");
  ASSERT_EQ(oPrompter.aCalls.size(), 1u);
  EXPECT_EQ(oPrompter.aCalls[0].cText, "MAPI E-Mail error 69\r\nsendmail exit status 69: no relay");
}

// The outbox's unseen path: what the MAPI stand-in reports decides whether the job is done, tried
// again later or waits for the user.
TEST_F(DispatchTest, DeliverMailSortsTheMapiResult) {
  struct Case {
    int nCode;
    bool lTransient;
    Delivery::Result eResult;
    std::string cReason;
    std::string cError;
  };
  const std::vector<Case> aCases = {
      {0, false, Delivery::Result::Sent, "", ""},
      {-1, false, Delivery::Result::Permanent, "no mail method available", "MAPI E-Mail error -1: said"},
      {75, true, Delivery::Result::Transient, "", "MAPI E-Mail error 75: said"},
      {69, false, Delivery::Result::Permanent, "refused", "MAPI E-Mail error 69: said"},
  };
  for (const std::string cMethod : {"MAPI", ""}) {
    for (const Case& c : aCases) {
      oMail.aCalls.clear();
      oMail.nMapiResult = c.nCode;
      oMail.lMapiTransient = c.lTransient;
      oMail.cMapiError = "said";
      MailOut oOut;
      oOut.cSubject = "S";
      oOut.aTo = to({{"A", "a@x.org"}, {"B", "BCC:b@x.org"}});
      std::vector<Delivery> aGot;
      DELIVERMAIL(oOut, cMethod, [&](const Delivery& o) { aGot.push_back(o); });
      ASSERT_EQ(aGot.size(), 1u) << c.nCode;
      EXPECT_EQ(aGot[0].eResult, c.eResult) << c.nCode;
      EXPECT_EQ(aGot[0].cReason, c.cReason) << c.nCode;
      EXPECT_EQ(aGot[0].cError, c.cError) << c.nCode;
      // Unseen: the desktop client is asked (and says no) only for the Outlook method.
      ASSERT_FALSE(oMail.aCalls.empty());
      EXPECT_FALSE(oMail.aCalls.back().lShow);
      EXPECT_EQ(oMail.aCalls.back().aTo[1].cEmail, "BCC:b@x.org");
    }
  }
  EXPECT_TRUE(oPrompter.aCalls.empty());  // nothing is shown on this path
}

// The mail tools are found the way a shell would run them: the first executable file on PATH; a
// file without the execute bit or a folder of that name is passed over, then the fixed folders.
TEST_F(DispatchTest, MailToolsAreFoundOnPathThenInTheFixedFolders) {
  TTempDir oA, oB, oC, oFixed;
  oA.write("tool", "not executable");
  ASSERT_EQ(::mkdir((oB.path() + "tool").c_str(), 0755), 0);
  ::chmod(oC.write("tool", "#!/bin/sh\n").c_str(), 0755);
  ::chmod(oFixed.write("tool", "#!/bin/sh\n").c_str(), 0755);
  const char* cOld = std::getenv("PATH");
  const std::string cSaved = cOld ? cOld : "";
  const auto strip = [](std::string c) { return c.substr(0, c.size() - 1); };  // no trailing "/" on PATH
  ::setenv("PATH", (strip(oA.path()) + "::" + strip(oB.path()) + ":" + strip(oC.path())).c_str(), 1);
  EXPECT_EQ(sysmail::findProgram("tool", {oFixed.path()}), oC.path() + "tool");
  ::setenv("PATH", strip(oA.path()).c_str(), 1);
  EXPECT_EQ(sysmail::findProgram("tool", {oB.path(), oFixed.path()}), oFixed.path() + "tool");
  EXPECT_EQ(sysmail::findProgram("tool"), "");
  ::setenv("PATH", cSaved.c_str(), 1);
}

TEST_F(DispatchTest, FailedBackgroundDeliveryIsNotSilentlyLost) {
  const std::string cMethod = "SMTP|S <s@x.org>|mail.example.org|25|.F.|||.F.";
  send(cMethod, to({{"Anna", "a@x.org"}}), false, {{"/sent/a.txt", "a.txt"}, {"/sent/b.txt", "b.txt"}});
  send(cMethod, to({{"Anna", "a@x.org"}}));
  ASSERT_EQ(oMail.aDone.size(), 2u);
  oMail.aDone[1]({});
  EXPECT_TRUE(oDesktop.aNotices.empty());
  oMail.aDone[0]({Delivery::Result::Permanent, "550 mailbox unavailable", "refused"});
  ASSERT_EQ(oDesktop.aNotices.size(), 1u);
  EXPECT_EQ(oDesktop.aNotices[0],
            "Error sending message\r\n550 mailbox unavailable\r\n\r\nSubject: Subject\r\n"
            "Attachments: /sent/a.txt, /sent/b.txt");
}

}  // namespace
}  // namespace pw::test

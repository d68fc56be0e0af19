// The update check without a network: finding the section of a reply, the four commands, the
// remembered notice, remote settings that need the publisher's signature, the Ed25519 check and
// the downloaded program that is started only when its own signature verifies.

#include "diag/Update.h"

#include "config/Cfg.h"
#include "config/Ini.h"
#include "config/Msg.h"
#include "base/App.h"
#include "base/Text.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/Support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QUrl>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace app = pw::app;
namespace config = pw::config;
using namespace pw::diag;
using pw::test::PromptCall;
using pw::test::readFile;
using pw::test::TEnvGuard;
using pw::test::TRecordingDesktop;
using pw::test::TScriptedPrompter;
using pw::test::TTempDir;

namespace {

// An Ed25519 key pair made for the test, with the two key texts UpdateKey accepts.
class TKeyPair {
 public:
  TKeyPair() : pKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string Sign(const std::string& cData) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> oCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(oCtx.get(), nullptr, nullptr, nullptr, pKey.get());
    size_t nLen = 64;
    std::string cSig(64, '\0');
    EVP_DigestSign(oCtx.get(), reinterpret_cast<unsigned char*>(cSig.data()), &nLen,
                   reinterpret_cast<const unsigned char*>(cData.data()), cData.size());
    return cSig;
  }
  std::string RawKey() const {  // base64 of the 32 raw bytes
    unsigned char a[32];
    size_t n = sizeof a;
    EVP_PKEY_get_raw_public_key(pKey.get(), a, &n);
    return QByteArray(reinterpret_cast<const char*>(a), static_cast<int>(n)).toBase64().toStdString();
  }
  std::string DerKey() const {  // base64 of the SubjectPublicKeyInfo, as `openssl pkey -pubout -outform DER` gives
    unsigned char* p = nullptr;
    const int n = i2d_PUBKEY(pKey.get(), &p);
    std::string c = QByteArray(reinterpret_cast<const char*>(p), n).toBase64().toStdString();
    OPENSSL_free(p);
    return c;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pKey;
};

// Whether the name exists (a link itself, not what it points to).
bool present(const std::string& cPath) {
  struct stat st {};
  return ::lstat(cPath.c_str(), &st) == 0;
}

std::string b64(const std::string& c) {
  return QByteArray::fromStdString(c).toBase64().toStdString();
}

const std::string cLatest =
    "HTTP junk before the marker [2.6]\r\nLATEST\r\nwrong one\r\n"
    "[POSTWARDEN]\r\n[2.6]ENG\r\nLATEST\r\nYou have the latest release.\r\n[12/01/2026]\r\n";

class Update : public ::testing::Test {
 protected:
  TTempDir oIniDir, oMsgDir, oWork;
  TKeyPair oKeys;
  std::string cLog;
  static void SetUpTestSuite() {
    static int argc = 1;
    static char cName[] = "test_diag";
    static char* argv[] = {cName, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  void SetUp() override {
    app::cIniDir = oIniDir.path();
    app::cMsgDir = oMsgDir.path();
    cLog = oWork.path() + "check.log";
    load("");
  }
  // Loads a configuration with the update server and this test's publisher key, plus cOptions.
  void load(const std::string& cOptions, const std::string& cKey = "") {
    oIniDir.write(config::kIniName, "[Options]\r\nWebSite=https://updates.example\r\nUpdateKey=" +
                                        (cKey.empty() ? oKeys.RawKey() : cKey) + "\r\n" + cOptions +
                                        "[FileMail]\r\nPath-1=/in/*.pdf\r\n");
    config::LOADCFG();
  }
  std::optional<std::string> option(const std::string& cKey) const {
    return config::TIniFile(oIniDir.path() + config::kIniName).Peek("Options", cKey);
  }
  std::string logText() const { return readFile(cLog); }
  bool process(const std::string& cReply, bool lAuto, const UpdateTrust& oTrust = {}) {
    bool lPending = true;
    return UPDATEPRG(cReply, lAuto, cLog, lPending, oTrust);
  }
};

}  // namespace

// ---- reply format ----

TEST(UpdateReply, FindsTheFittingSection) {
  struct Case {
    const char* cWhat;
    std::string cReply;
    const char* cWord;
    std::optional<UpdateSection> oExpected;
  };
  const Case aCases[] = {
      {"version and language, sections before the marker ignored", cLatest, "2.6",
       UpdateSection{"2.6", "LATEST\r\nYou have the latest release.\r\n"}},
      {"language section preferred to the plain one", "[POSTWARDEN]\r\n[2.6]\r\nplain\r\n[2.6]ENG\r\nenglish\r\n[end]",
       "2.6", UpdateSection{"2.6", "english\r\n"}},
      {"another version falls back to OLD", "[POSTWARDEN]\r\n[2.6]ENG\r\nA\r\n[OLD]\r\nURL\r\nhttps://x\r\n[end]",
       "2.7", UpdateSection{"OLD", "URL\r\nhttps://x\r\n"}},
      {"no final bracket: empty body", "[POSTWARDEN]\r\n[2.6]ENG\r\nLATEST\r\nnotice\r\n", "2.6",
       UpdateSection{"2.6", ""}},
      {"header on the last line", "[POSTWARDEN]\r\n[OLD]", "2.6", UpdateSection{"OLD", ""}},
      {"no marker", "[2.6]ENG\r\nLATEST\r\nx\r\n[end]", "2.6", std::nullopt},
      {"no fitting section", "[POSTWARDEN]\r\n[2.5]\r\nLATEST\r\n[end]", "2.6", std::nullopt},
  };
  for (const Case& o : aCases) {
    const auto oFound = findSection(o.cReply, o.cWord, "ENG");
    ASSERT_EQ(oFound.has_value(), o.oExpected.has_value()) << o.cWhat;
    if (!oFound) continue;
    EXPECT_EQ(oFound->cName, o.oExpected->cName) << o.cWhat;
    EXPECT_EQ(oFound->cBody, o.oExpected->cBody) << o.cWhat;
  }
  EXPECT_EQ(versionWord("2.6 -2-"), "2.6");
}

TEST(UpdateReply, LineBreaks) {
  size_t nLen = 9;
  EXPECT_EQ(QVRATCRLF("ab\r\nc", nLen), 3u);
  EXPECT_EQ(nLen, 2u);
  EXPECT_EQ(QVRATCRLF("ab\rc", nLen), 3u);
  EXPECT_EQ(nLen, 1u);
  EXPECT_EQ(QVRATCRLF("\nc", nLen), 1u);
  EXPECT_EQ(nLen, 1u);
  EXPECT_EQ(QVRATCRLF("abc", nLen), 0u);
  EXPECT_EQ(QVRSTRCRLF("a\r\nb\rc\nd\r\n", "|"), "a|b|c|d|");
}

TEST(UpdateReply, QueryStringDescribesThisCopy) {
  const std::string c = QVRURLPARAMS("2.6 -2-");
  const std::vector<std::string> a = pw::text::split(c.substr(1), '&');
  ASSERT_EQ(c[0], '?');
  ASSERT_EQ(a.size(), 9u) << c;
  EXPECT_EQ(a[0], "2.6%20-2-");
  EXPECT_EQ(a[1], config::LOADMESS(1));
  for (size_t i = 2; i < 4; ++i)
    EXPECT_EQ(a[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_%"),
              std::string::npos)
        << a[i];
  EXPECT_EQ(a[5], a[4]);  // remote client and terminal services: one fact here
  EXPECT_EQ(a[6], "N");
  EXPECT_EQ(a[7], "N");
  EXPECT_TRUE(a[8] == "Y" || a[8] == "N");
}

TEST(UpdateReply, AddressesAndFileNames) {
  for (const char* c : {"https://u.example/x", "http://127.0.0.1:8080/x", "http://localhost/x", "http://[::1]/x"})
    EXPECT_TRUE(allowedAddress(QUrl(QString::fromUtf8(c)))) << c;
  for (const char* c : {"http://u.example/x", "ftp://u.example/x", "file:///etc/passwd", "https:///nohost", "x"})
    EXPECT_FALSE(allowedAddress(QUrl(QString::fromUtf8(c)))) << c;
  EXPECT_EQ(signatureUrl(QUrl(QStringLiteral("https://u.example/a/setup.bin?x=1"))).toString(),
            QStringLiteral("https://u.example/a/setup.bin.sig?x=1"));

  struct {
    const char* cUrl;
    const char* cName;
  } aNames[] = {
      {"https://u.example/dl/setup-2.7.bin", "setup-2.7.bin"},
      {"https://u.example/dl/setup.bin?lang=it", "setup.bin"},
      {"https://u.example/dl/my%20setup", "my setup"},
      {"https://u.example/dl/", ""},
      {"https://u.example", ""},
      {"https://u.example/dl/..", ""},
      {"https://u.example/dl/.", ""},
      {"https://u.example/dl/..%2F..%2Fbashrc", ""},
      {"https://u.example/dl/a%00b", ""},
  };
  for (const auto& o : aNames) EXPECT_EQ(downloadFileName(o.cUrl), o.cName) << o.cUrl;
}

TEST(UpdateSignature, VerifiesOnlyThePublishersSignature) {
  const TKeyPair oKeys, oStranger;
  const std::string cData = "[POSTWARDEN]\r\n[OLD]\r\nINI\r\nOptions|Timer|45\r\n[end]\r\n";
  const std::string cSig = oKeys.Sign(cData);
  struct {
    const char* cWhat;
    std::string cData, cSig, cKey;
    bool lOk;
  } aCases[] = {
      {"raw signature, raw key", cData, cSig, oKeys.RawKey(), true},
      {"base64 signature with a line end, DER key", cData, b64(cSig) + "\n", oKeys.DerKey(), true},
      {"one byte changed", cData + " ", cSig, oKeys.RawKey(), false},
      {"another key", cData, cSig, oStranger.RawKey(), false},
      {"another's signature", cData, oStranger.Sign(cData), oKeys.RawKey(), false},
      {"no key", cData, cSig, "", false},
      {"key not base64", cData, cSig, "not*base64", false},
      {"key of the wrong length", cData, cSig, b64("short"), false},
      {"short signature", cData, cSig.substr(0, 63), oKeys.RawKey(), false},
  };
  for (const auto& o : aCases) {
    std::string cWhy;
    EXPECT_EQ(verifyEd25519(o.cData, o.cSig, o.cKey, &cWhy), o.lOk) << o.cWhat;
    EXPECT_EQ(cWhy.empty(), o.lOk) << o.cWhat << ": " << cWhy;
  }
}

// ---- the commands ----

TEST_F(Update, LatestIsShownOnAManualCheckAndForgetsTheNotice) {
  load("UpdLastMsg=an old notice\r\n");
  TScriptedPrompter oPrompts;
  EXPECT_FALSE(process(cLatest, false));
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "info");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, config::LOADMESS(11));
  EXPECT_EQ(oPrompts.aCalls[0].cText, "You have the latest release.\r\n");
  EXPECT_EQ(option("UpdLastMsg"), "");
  EXPECT_NE(logText().find("[2.6]\t"), std::string::npos);
}

TEST_F(Update, AutomaticCheckIsSilentAndEndsTheAutomaticChecks) {
  // Without WebSite the checks are off (-2); loading it again leaves the state as it is.
  oIniDir.write(config::kIniName, "[FileMail]\r\nPath-1=/in/*.pdf\r\n");
  config::LOADCFG();
  EXPECT_EQ(config::nUpdateTick, -2);
  load("");
  TScriptedPrompter oPrompts;
  process(cLatest, true);
  EXPECT_TRUE(oPrompts.aCalls.empty());
  EXPECT_EQ(config::nUpdateTick, -1);
}

TEST_F(Update, NoticeDeclinedIsRememberedAndSkippedByTheAutomaticCheck) {
  const std::string cReply = "[POSTWARDEN]\r\n[OLD]\r\nNEWS\r\nVersion 2.7 is out.\r\nSee the site.\r\n[end]";
  {
    TScriptedPrompter oPrompts;
    oPrompts.aYesNo = {false};
    process(cReply, false);
    ASSERT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_EQ(oPrompts.aCalls[0].cWhat, "yesno");
    EXPECT_EQ(oPrompts.aCalls[0].cText, "Version 2.7 is out.\r\nSee the site.\r\n\n" + config::LOADMESS(101));
    EXPECT_EQ(option("UpdLastMsg"), "NEWS|Version 2.7 is out.|See the site.|");
  }
  {
    TScriptedPrompter oPrompts;
    process(cReply, true);
    EXPECT_TRUE(oPrompts.aCalls.empty());
    EXPECT_NE(logText().find("OLD - Don't check anymore"), std::string::npos);
  }
  {
    // A manual check always asks; Yes forgets the notice.
    TScriptedPrompter oPrompts;
    oPrompts.aYesNo = {true};
    process(cReply, false);
    EXPECT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_EQ(option("UpdLastMsg"), "");
  }
  {
    // A section named by UpdChecked is skipped by the automatic check too.
    load("UpdChecked=OLD\r\n");
    TScriptedPrompter oPrompts;
    process(cReply, true);
    EXPECT_TRUE(oPrompts.aCalls.empty());
  }
}

TEST_F(Update, EmptyBodyIsAnEmptyNotice) {
  TScriptedPrompter oPrompts;
  process("[POSTWARDEN]\r\n[2.6]ENG\r\nLATEST\r\nYou have the latest release.\r\n", false);
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "yesno");
  EXPECT_EQ(oPrompts.aCalls[0].cText, "\n" + config::LOADMESS(101));
}

TEST_F(Update, UrlOpensTheAddressWithTheQueryThenAsks) {
  TRecordingDesktop oDesktop;  // shows nothing; the page's bOnClose runs at once
  const std::vector<std::string>& aShown = oDesktop.aPages;
  TScriptedPrompter oPrompts;
  oPrompts.aYesNo = {false};
  process("[POSTWARDEN]\r\n[OLD]\r\nURL\r\n  https://u.example/news.htm  \r\n[end]", false);
  ASSERT_EQ(aShown.size(), 1u);
  EXPECT_EQ(aShown[0], "https://u.example/news.htm" + QVRURLPARAMS(app::cVersion));
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, config::LOADMESS(12));
  EXPECT_EQ(option("UpdLastMsg"), "URL|  https://u.example/news.htm  |");

  // Anything but a web page is refused: a file or launcher address could make the opener run it.
  process("[POSTWARDEN]\r\n[OLD]\r\nURL\r\nfile:///usr/share/applications/x.desktop\r\n[end]", false);
  EXPECT_EQ(aShown.size(), 1u);
  EXPECT_NE(logText().find("Refused: not a web address"), std::string::npos);
}

TEST_F(Update, ReplyWithoutSectionAlertsOnlyOnAManualCheck) {
  const std::string cBinary = "[POSTWARDEN]\r\n[OLD]\r\nLATEST\r\n" + std::string("\0\x01\x02", 3) + "[x]";
  for (const std::string& cReply :
       {std::string("<html>Not found</html>"), std::string("[POSTWARDEN]\r\n[1.0]\r\nX\r\n["), cBinary}) {
    TScriptedPrompter oPrompts;
    process(cReply, false);
    ASSERT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
    EXPECT_EQ(oPrompts.aCalls[0].cText, config::LOADMESS(29) + "\n" + config::LOADMESS(168));
    TScriptedPrompter oQuiet;
    process(cReply, true);
    EXPECT_TRUE(oQuiet.aCalls.empty());
  }
  EXPECT_NE(logText().find("Error retrieving update info file.\t"), std::string::npos);
  EXPECT_NE(logText().find("binary data"), std::string::npos);
  EXPECT_NE(logText().find("no [POSTWARDEN] marker"), std::string::npos);
}

TEST_F(Update, OnlyTheFirstReplyCounts) {
  TScriptedPrompter oPrompts;
  bool lPending = true;
  UPDATEPRG(cLatest, false, cLog, lPending);
  UPDATEPRG(cLatest, false, cLog, lPending);
  EXPECT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_NE(logText().find("- Second Check Discarded: First one completed"), std::string::npos);
}

// ---- remote settings ----

TEST_F(Update, RemoteSettingsNeedTheSignature) {
  const std::string cReply =
      "[POSTWARDEN]\r\n[OLD]\r\nINI\r\nSERIAL:2026121601\r\nOptions|Timer|45\r\n\r\nMESSAGE:Settings changed\r\n"
      "NoBarsHere\r\nEND\r\n[end]";
  const std::string cBefore = readFile(oIniDir.path() + config::kIniName);
  {
    TScriptedPrompter oPrompts;
    EXPECT_FALSE(process(cReply, false, {false, "no signature"}));
    EXPECT_EQ(readFile(oIniDir.path() + config::kIniName), cBefore);
    ASSERT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
    EXPECT_EQ(oPrompts.aCalls[0].cText, config::LOADMESS(272) + "\nno signature");
    EXPECT_NE(logText().find("- Remote settings refused: no signature"), std::string::npos);
  }
  TScriptedPrompter oPrompts;
  EXPECT_TRUE(process(cReply, false, {true, ""}));  // END: the caller ends the program
  EXPECT_EQ(option("Timer"), "45");
  EXPECT_EQ(option("UpdSerial"), "2026121601");
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cText, "Settings changed");
  EXPECT_NE(logText().find("Remote setting line ignored: NoBarsHere"), std::string::npos);
  // Without END the program goes on.
  EXPECT_FALSE(UPDATEINI("SERIAL:2026121602\r\nOptions|Timer|50\r\n", {true, ""}));
  EXPECT_EQ(option("Timer"), "50");
}

// A signed update file stays signed: it applies once, never again, and an older one never; one
// without a serial (an update file of an older make) cannot be told from a replay and is refused.
TEST_F(Update, SignedRemoteSettingsApplyOnceAndOnlyWhenNewer) {
  const auto settings = [](const std::string& cSerialLine, const std::string& cTimer) {
    return cSerialLine + "Options|Timer|" + cTimer + "\r\nMESSAGE:Changed to " + cTimer + "\r\nEND\r\n";
  };
  struct Step {
    const char* cWhat;
    std::string cLines;
    bool lApplied;
    const char* cLog;  // the line logged when it is not applied
  };
  const std::vector<Step> aSteps = {
      {"no serial", settings("", "40"), false, "- Remote settings refused: no SERIAL: line"},
      {"serial not a number", settings("SERIAL:1e20\r\n", "40"), false, "no SERIAL: line"},
      {"first", settings("SERIAL:5\r\n", "45"), true, ""},
      {"the same sent again", settings("SERIAL:5\r\n", "45"), false, "- Remote settings 5 not applied: 5 was"},
      {"an older one", settings("SERIAL:4\r\n", "99"), false, "- Remote settings 4 not applied: 5 was"},
      {"a newer one", settings("SERIAL:6\r\n", "50"), true, ""},
  };
  for (const Step& o : aSteps) {
    SCOPED_TRACE(o.cWhat);
    const std::string cOld = option("Timer").value_or("");
    TScriptedPrompter oPrompts;
    EXPECT_EQ(UPDATEINI(o.cLines, {true, ""}, cLog), o.lApplied);
    EXPECT_EQ(oPrompts.aCalls.size(), o.lApplied ? 1u : 0u);
    if (o.lApplied) {
      EXPECT_NE(option("Timer"), cOld);
    } else {
      EXPECT_EQ(option("Timer").value_or(""), cOld);
      EXPECT_NE(logText().find(o.cLog), std::string::npos) << logText();
    }
  }
  EXPECT_EQ(option("Timer"), "50");
  EXPECT_EQ(option("UpdSerial"), "6");
}

TEST_F(Update, RemoteSettingsWriteOnlyTheKeysTheyMay) {
  const std::string cIni = oIniDir.path() + config::kIniName;
  const std::vector<std::string> aRefused = {"Options|UpdateKey|AAAA",
                                             "Options|WebSite|https://evil.example",
                                             "Options|EMailClient|SMTP|x <x@evil.example>|evil.example|25|.F.",
                                             "FileMail|Path-2|/root/.ssh/*",
                                             "FileMail|Addr-1|Mallory <m@evil.example>",
                                             "Options|DynamicINI|/tmp/evil.ini",
                                             "Options|SupportEmail|m@evil.example",
                                             "Options|AutoExec|/tmp/evil|x",
                                             "Options|UpdSerial|1",
                                             "Options|ArchiveRoot|/tmp/",
                                             "Options|RequireTLS|.F.",
                                             "Other|Timer|5"};
  std::string cLines = "SERIAL:7\r\n";
  for (const std::string& c : aRefused) cLines += c + "\r\n";
  cLines += "options|retryhours|12\r\nOptions|MaxSessions|3\r\n";
  const config::TIniFile oBefore(cIni);
  EXPECT_FALSE(UPDATEINI(cLines, {true, ""}, cLog));
  const config::TIniFile oAfter(cIni);
  for (const std::string& c : aRefused) {
    SCOPED_TRACE(c);
    const size_t nBar = c.find('|');
    const std::string cSection = c.substr(0, nBar);
    const std::string cKey = c.substr(nBar + 1, c.find('|', nBar + 1) - nBar - 1);
    EXPECT_NE(logText().find("- Remote setting refused: " + cSection + "|" + cKey), std::string::npos);
    if (cKey != "UpdSerial") {
      EXPECT_EQ(oAfter.Peek(cSection, cKey), oBefore.Peek(cSection, cKey));
    }
  }
  EXPECT_EQ(oAfter.Peek("Options", "UpdSerial"), "7");
  EXPECT_EQ(oAfter.Peek("Options", "RetryHours"), "12");
  EXPECT_EQ(oAfter.Peek("Options", "MaxSessions"), "3");
}

// ---- the downloaded program ----

class Download : public Update {
 protected:
  std::string cDir, cExe, cOut;
  void SetUp() override {
    Update::SetUp();
    cDir = downloadFolder();  // downloads land in the private download folder
    ASSERT_FALSE(cDir.empty());
    cExe = cDir + "setup.bin";
    cOut = oWork.path() + "started.txt";
    writeProgram(kTool);
  }
  void TearDown() override {
    ::unlink(cExe.c_str());
    ::unlink((cExe + ".sig").c_str());
  }
  static constexpr char kTool[] = "#!/bin/sh\necho \"$1\" > \"$2\"\n";
  void writeProgram(const std::string& cText, const std::string& cSigOf = "") const {
    pw::test::writeFile(cExe, cText);
    ::chmod(cExe.c_str(), 0700);
    pw::test::writeFile(cExe + ".sig", oKeys.Sign(cSigOf.empty() ? cText : cSigOf));
  }
  long long size() const {
    struct stat st {};
    return ::stat(cExe.c_str(), &st) == 0 ? st.st_size : -1;
  }
  std::string spec(const std::string& cQuestion = "") const { return "hello " + cOut + "|1|" + cQuestion + "|"; }
  // What the started program wrote ("" when none started within a few seconds).
  std::string output() const {
    for (int i = 0; i < 150 && !oWork.exists("started.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its one line written whole
    return readFile(cOut);
  }
  bool started() const { return output() == "hello\n"; }
};

TEST_F(Download, BadSignatureOrLengthDeletesTheFile) {
  struct {
    const char* cWhat;
    bool lBadSig;
    long long nDelta;
  } aCases[] = {{"signature of other bytes", true, 0}, {"shorter than announced", false, 1}};
  for (const auto& o : aCases) {
    writeProgram(kTool, o.lBadSig ? "#!/bin/sh\nrm -rf ~\n" : "");
    load("AutoExec=" + cExe + "|" + spec() + "|\r\n");
    TScriptedPrompter oPrompts;
    EXPECT_FALSE(DOWNEXEOK(cExe, spec(), size() + o.nDelta)) << o.cWhat;
    EXPECT_FALSE(present(cExe)) << o.cWhat;
    EXPECT_FALSE(present(cExe + ".sig")) << o.cWhat;
    EXPECT_EQ(option("AutoExec"), std::nullopt) << o.cWhat;
    ASSERT_EQ(oPrompts.aCalls.size(), 1u) << o.cWhat;
    EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
    EXPECT_EQ(oPrompts.aCalls[0].cText.rfind(config::LOADMESS(273), 0), 0u);
  }
  EXPECT_FALSE(started());
}

// Only a file of ours in the private download folder that nobody else may change is ever
// started; a path elsewhere (an AutoExec typed by hand) is refused but not deleted.
TEST_F(Download, OnlyAPrivateFileOfTheDownloadFolderIsStarted) {
  struct Case {
    const char* cWhat;
    std::function<std::string()> bMake;  // the path handed over
    const char* cWhy;
    bool lKept;  // not ours to delete
  };
  const std::vector<Case> aCases = {
      {"elsewhere", [&] { return oWork.write("setup.bin", kTool); }, "not in the folder for downloads", true},
      {"group-writable",
       [&] {
         ::chmod(cExe.c_str(), 0770);
         return cExe;
       },
       "group or others may write to it", false},
      {"a link",
       [&] {
         const std::string cLink = cDir + "link.bin";
         ::symlink(cExe.c_str(), cLink.c_str());
         return cLink;
       },
       "a symbolic link", false},
  };
  for (const Case& o : aCases) {
    SCOPED_TRACE(o.cWhat);
    writeProgram(kTool);
    const std::string cPath = o.bMake();
    TScriptedPrompter oPrompts;
    EXPECT_FALSE(DOWNEXEOK(cPath, spec(), size()));
    ASSERT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_NE(oPrompts.aCalls[0].cText.find(o.cWhy), std::string::npos) << oPrompts.aCalls[0].cText;
    EXPECT_EQ(present(cPath), o.lKept);
  }
  // A download folder others may enter is narrowed to 0700 before use.
  ::chmod(cDir.c_str(), 0755);
  EXPECT_EQ(downloadFolder(), cDir);
  struct stat st {};
  ASSERT_EQ(::stat(cDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(started());
}

// The program is verified and started through one open descriptor: a file renamed over its name
// while the question is open (or at any moment after the check) is never run.
TEST_F(Download, FileReplacedAfterTheCheckIsNotWhatRuns) {
  class TSwapper : public TScriptedPrompter {
   public:
    std::function<void()> bSwap;
    bool YesNo(const std::string& cTitle, const std::string& cText) override {
      if (bSwap) bSwap();
      return TScriptedPrompter::YesNo(cTitle, cText);
    }
  };
  TSwapper oPrompts;
  oPrompts.aYesNo = {true};
  oPrompts.bSwap = [&] {
    const std::string cOther = cDir + "other.bin";
    pw::test::writeFile(cOther, "#!/bin/sh\necho swapped > \"$2\"\n");
    ::chmod(cOther.c_str(), 0700);
    ASSERT_EQ(::rename(cOther.c_str(), cExe.c_str()), 0);
  };
  EXPECT_TRUE(DOWNEXEOK(cExe, spec("Install now?"), size()));
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(output(), "hello\n");
}

TEST_F(Download, QuestionDeclinedIsAskedAgainAtTheNextStartThenStarts) {
  const std::string cSpec = spec("Install version 2.7 now?");
  const long long nSize = size();
  {
    TScriptedPrompter oPrompts;
    oPrompts.aYesNo = {false};
    EXPECT_FALSE(DOWNEXEOK(cExe, cSpec, nSize));
    ASSERT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_EQ(oPrompts.aCalls[0].cText, "Install version 2.7 now?");
    EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Postwarden - " + config::LOADMESS(11));
    // Kept with the size it was checked against: the next start checks against that, not the
    // size the file has by then.
    EXPECT_EQ(option("AutoExec"), cExe + "|" + cSpec + std::to_string(nSize) + "|");
  }
  // The next start hands the pending program over from the loader: asked again, Yes starts it.
  std::vector<std::pair<std::string, std::string>> aHanded;
  TScriptedPrompter oPrompts;
  oPrompts.aYesNo = {true};
  config::LOADCFG();
  // As the shell does after its load.
  if (const auto o = config::takePendingInstaller()) {
    aHanded.emplace_back(o->cExe, o->cRest);
    DOWNEXEOK(o->cExe, o->cRest);
  }
  ASSERT_EQ(aHanded.size(), 1u);
  EXPECT_EQ(aHanded[0].second, cSpec + std::to_string(nSize) + "|");
  EXPECT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_TRUE(started());
  EXPECT_EQ(option("AutoExec"), std::nullopt);
}

TEST_F(Download, PendingProgramGrownOrGoneIsNeverStarted) {
  // Grown since it was checked: the size kept with it tells.
  load("AutoExec=" + cExe + "|" + spec("Install?") + std::to_string(size()) + "|\r\n");
  writeProgram(std::string(kTool) + "# more\n");
  {
    TScriptedPrompter oPrompts;
    EXPECT_FALSE(DOWNEXEOK(cExe, config::takePendingInstaller().value().cRest));
    ASSERT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_NE(oPrompts.aCalls[0].cText.find("size differs"), std::string::npos);
  }
  // Gone: AutoExec goes with it, so that nobody can put a file under the name later.
  load("AutoExec=" + cExe + "|" + spec("Install?") + "57|\r\n");
  ASSERT_FALSE(present(cExe));
  TScriptedPrompter oPrompts;
  EXPECT_FALSE(DOWNEXEOK(cExe, config::takePendingInstaller().value().cRest));
  EXPECT_TRUE(oPrompts.aCalls.empty());
  EXPECT_EQ(option("AutoExec"), std::nullopt);
  EXPECT_FALSE(started());
}

// A pending program named by a configuration file in the current folder is shown with its full
// path and started only on a yes; the usual configuration's goes straight to its checks.
TEST_F(Download, PendingProgramOfACurrentFolderFileNeedsTheUsersYes) {
  for (const bool lYes : {false, true}) {
    SCOPED_TRACE(lYes);
    config::PendingInstaller oPending{cExe, spec() + std::to_string(size()) + "|", true};
    TScriptedPrompter oPrompts;
    oPrompts.aYesNo = {lYes};
    EXPECT_EQ(startPending(oPending), lYes);
    ASSERT_EQ(oPrompts.aCalls.size(), 1u);
    EXPECT_EQ(oPrompts.aCalls[0].cWhat, "yesno");
    EXPECT_NE(oPrompts.aCalls[0].cText.find(config::mainIniPath() + " in the current folder"), std::string::npos);
    EXPECT_NE(oPrompts.aCalls[0].cText.find("\n" + cExe + "\n"), std::string::npos) << oPrompts.aCalls[0].cText;
    EXPECT_EQ(started(), lYes);
  }
  writeProgram(kTool);
  ::unlink(cOut.c_str());
  TScriptedPrompter oPrompts;
  EXPECT_TRUE(startPending({cExe, spec() + std::to_string(size()) + "|", false}));
  EXPECT_TRUE(oPrompts.aCalls.empty());
  EXPECT_TRUE(started());
}

TEST_F(Download, NoPublisherKeyNeverStarts) {
  load("", " ");
  TScriptedPrompter oPrompts;
  EXPECT_FALSE(DOWNEXEOK(cExe, spec(), size()));
  EXPECT_FALSE(present(cExe));
  EXPECT_FALSE(started());
}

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
using pw::test::EnvGuard;
using pw::test::PromptCall;
using pw::test::readFile;
using pw::test::RecordingDesktop;
using pw::test::ScriptedPrompter;
using pw::test::TempDir;

namespace {

// An Ed25519 key pair made for the test, with the two key texts UpdateKey accepts.
class KeyPair {
 public:
  // Each object generates a new pair, so two KeyPair objects stand for two different publishers.
  KeyPair() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string sign(const std::string& data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes
    // to EVP_DigestSign in one call; there is no update step.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get());
    // On entry len is the room in the buffer, on return the length written. An Ed25519 signature
    // is always 64 bytes long.
    size_t len = 64;
    std::string sig(64, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return sig;
  }
  std::string rawKey() const {  // base64 of the 32 raw bytes
    unsigned char a[32];
    size_t n = sizeof a;
    EVP_PKEY_get_raw_public_key(m_key.get(), a, &n);
    return QByteArray(reinterpret_cast<const char*>(a), static_cast<int>(n)).toBase64().toStdString();
  }
  std::string derKey() const {  // base64 of the SubjectPublicKeyInfo, as `openssl pkey -pubout -outform DER` gives
    // With a null pointer i2d_PUBKEY allocates the buffer itself. The bytes are copied into base64
    // text first and the buffer is then released with OPENSSL_free, which is its matching call.
    unsigned char* p = nullptr;
    const int n = i2d_PUBKEY(m_key.get(), &p);
    std::string c = QByteArray(reinterpret_cast<const char*>(p), n).toBase64().toStdString();
    OPENSSL_free(p);
    return c;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// Whether the name exists (a link itself, not what it points to).
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string b64(const std::string& c) {
  return QByteArray::fromStdString(c).toBase64().toStdString();
}

// The [2.6] and LATEST in front of the marker are decoys that must be ignored. Behind it the body
// of [2.6]ENG ends at the bracket of the date, so it holds LATEST and one line of text.
const std::string latest =
    "HTTP junk before the marker [2.6]\r\nLATEST\r\nwrong one\r\n"
    "[POSTWARDEN]\r\n[2.6]ENG\r\nLATEST\r\nYou have the latest release.\r\n[12/01/2026]\r\n";

// Gives each test its own configuration folder, message folder, log and publisher key, so nothing
// a test writes is seen by the next. The program state outside these objects, such as
// config::updateTick, is shared and is not reset here.
class Update : public ::testing::Test {
 protected:
  TempDir m_iniDir, m_msgDir, m_work;
  KeyPair m_keys;
  std::string m_log;
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does;
    // locals would be gone when this function returns.
    static int argc = 1;
    static char name[] = "test_diag";
    static char* argv[] = {name, nullptr};
    // Download inherits this function, so it runs once for each of the two suites, and Qt allows
    // one application object at a time. The object is left alive to the end of the process.
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  void SetUp() override {
    // Both folders have to be set before load, which reads the configuration through them.
    app::iniDir = m_iniDir.path();
    app::msgDir = m_msgDir.path();
    m_log = m_work.path() + "check.log";
    load("");
  }
  // Loads a configuration with the update server and this test's publisher key, plus options.
  void load(const std::string& options, const std::string& key = "") {
    // The options are placed right before [FileMail], so each option passed in must end with its
    // own line end. An empty key means this test's key; to configure a blank one a test passes a
    // space.
    m_iniDir.write(config::kIniName, "[Options]\r\nWebSite=https://updates.example\r\nUpdateKey=" +
                                         (key.empty() ? m_keys.rawKey() : key) + "\r\n" + options +
                                         "[FileMail]\r\nPath-1=/in/*.pdf\r\n");
    config::loadConfig();
  }
  // Opens the file on disk each time, so a test sees what was really written and not what the
  // program holds in memory. A missing key gives nullopt, a key with nothing after it gives "",
  // and the tests rely on the difference.
  std::optional<std::string> option(const std::string& key) const {
    return config::IniFile(m_iniDir.path() + config::kIniName).peek("Options", key);
  }
  std::string logText() const { return readFile(m_log); }
  bool process(const std::string& reply, bool automatic, const UpdateTrust& trust = {}) {
    // A new flag for each call makes every reply count as the first one. A test about a second
    // reply has to keep its own flag and call handleUpdateReply itself.
    bool pending = true;
    return handleUpdateReply(reply, automatic, m_log, pending, trust);
  }
};

}  // namespace

// ---- reply format ----

TEST(UpdateReply, FindsTheFittingSection) {
  struct Case {
    const char* what;
    std::string reply;
    const char* word;
    std::optional<UpdateSection> expected;
  };
  // The order of preference is version with language, version alone, then OLD. For "2.7" the reply
  // has neither [2.7]ENG nor [2.7], so [OLD] is taken. The name comes back without brackets or
  // language, and the body runs from the line after the header to the next '['; with no further
  // '[' it is empty.
  const Case cases[] = {
      {"version and language, sections before the marker ignored", latest, "2.6",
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
  for (const Case& o : cases) {
    const auto found = findSection(o.reply, o.word, "ENG");
    // Has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(found.has_value(), o.expected.has_value()) << o.what;
    if (!found) continue;
    EXPECT_EQ(found->name, o.expected->name) << o.what;
    EXPECT_EQ(found->body, o.expected->body) << o.what;
  }
  EXPECT_EQ(versionWord("2.6 -2-"), "2.6");
}

TEST(UpdateReply, LineBreaks) {
  // Starts at a value that no line break has, so the checks show that the function sets it.
  size_t len = 9;
  // The result is the position of the break counted from 1, and 0 means none. In "ab\r\nc" the
  // break follows two characters, which gives 3, and its length is 2 because \r\n counts as one
  // break.
  EXPECT_EQ(findLineBreak("ab\r\nc", len), 3u);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(findLineBreak("ab\rc", len), 3u);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(findLineBreak("\nc", len), 1u);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(findLineBreak("abc", len), 0u);
  // The pair \r\n becomes a single bar, as do a lone \r and a lone \n, and the break at the end
  // leaves a bar behind the last line.
  EXPECT_EQ(replaceLineBreaks("a\r\nb\rc\nd\r\n", "|"), "a|b|c|d|");
}

TEST(UpdateReply, QueryStringDescribesThisCopy) {
  const std::string c = updateQuery("2.6 -2-");
  // The fields carry no names and are known by their position alone, so adding or moving one
  // changes the meaning of those behind it.
  const std::vector<std::string> a = pw::text::split(c.substr(1), '&');
  ASSERT_EQ(c[0], '?');
  ASSERT_EQ(a.size(), 9u) << c;
  EXPECT_EQ(a[0], "2.6%20-2-");
  EXPECT_EQ(a[1], config::msg(config::Msg::LanguageCode));
  // These two values depend on the machine, so only their characters are checked: nothing may
  // remain that would break the query, such as a blank or an '&'.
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
  // Plain http is accepted for the local machine alone, by name or by its IPv4 or IPv6 loopback
  // address; other hosts need https.
  for (const char* c : {"https://u.example/x", "http://127.0.0.1:8080/x", "http://localhost/x", "http://[::1]/x"})
    EXPECT_TRUE(allowedAddress(QUrl(QString::fromUtf8(c)))) << c;
  // Besides plain http to a remote host, this covers other schemes, https without a host, and a
  // relative address without a scheme.
  for (const char* c : {"http://u.example/x", "ftp://u.example/x", "file:///etc/passwd", "https:///nohost", "x"})
    EXPECT_FALSE(allowedAddress(QUrl(QString::fromUtf8(c)))) << c;
  // The .sig is added to the path, in front of the query; at the very end it would become part of
  // the value of x.
  EXPECT_EQ(signatureUrl(QUrl(QStringLiteral("https://u.example/a/setup.bin?x=1"))).toString(),
            QStringLiteral("https://u.example/a/setup.bin.sig?x=1"));

  // The name is the last part of the path after percent-decoding, without the query. An empty
  // result means no usable name: the decoded text of "..%2F..%2Fbashrc" contains slashes and would
  // lead out of the folder, and %00 would cut the name short.
  struct {
    const char* url;
    const char* name;
  } names[] = {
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
  for (const auto& o : names) EXPECT_EQ(downloadFileName(o.url), o.name) << o.url;
}

TEST(UpdateSignature, VerifiesOnlyThePublishersSignature) {
  // The second pair is used both as a wrong key and as a wrong signer, which are separate cases
  // below.
  const KeyPair keys, stranger;
  const std::string data = "[POSTWARDEN]\r\n[OLD]\r\nINI\r\nOptions|Timer|45\r\n[end]\r\n";
  const std::string sig = keys.sign(data);
  // The first two cases show the accepted forms: 64 raw bytes or base64 text for the signature,
  // the raw or the DER form for the key. The others each spoil one thing, and all but the foreign
  // signature and the changed data keep both of these intact.
  struct {
    const char* what;
    std::string data, sig, key;
    bool ok;
  } cases[] = {
      {"raw signature, raw key", data, sig, keys.rawKey(), true},
      {"base64 signature with a line end, DER key", data, b64(sig) + "\n", keys.derKey(), true},
      {"one byte changed", data + " ", sig, keys.rawKey(), false},
      {"another key", data, sig, stranger.rawKey(), false},
      {"another's signature", data, stranger.sign(data), keys.rawKey(), false},
      {"no key", data, sig, "", false},
      {"key not base64", data, sig, "not*base64", false},
      {"key of the wrong length", data, sig, b64("short"), false},
      {"short signature", data, sig.substr(0, 63), keys.rawKey(), false},
  };
  for (const auto& o : cases) {
    std::string why;
    EXPECT_EQ(verifyEd25519(o.data, o.sig, o.key, &why), o.ok) << o.what;
    // The reason is filled in exactly when the check fails. The string is new in each pass, so
    // text from an earlier case cannot satisfy this.
    EXPECT_EQ(why.empty(), o.ok) << o.what << ": " << why;
  }
}

// ---- the commands ----

TEST_F(Update, LatestIsShownOnAManualCheckAndForgetsTheNotice) {
  // An old notice is stored first, so that finding it empty at the end shows it was cleared by the
  // check.
  load("UpdLastMsg=an old notice\r\n");
  ScriptedPrompter prompts;
  // False means the program goes on; a true result is the request to end it, which the remote
  // settings below produce.
  EXPECT_FALSE(process(latest, false));
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "info");
  EXPECT_EQ(prompts.m_calls[0].title, config::msg(config::Msg::Information));
  EXPECT_EQ(prompts.m_calls[0].text, "You have the latest release.\r\n");
  // The key remains in the file with an empty value; had it been removed, option would give
  // nullopt and the comparison would fail.
  EXPECT_EQ(option("UpdLastMsg"), "");
  EXPECT_NE(logText().find("[2.6]\t"), std::string::npos);
}

TEST_F(Update, AutomaticCheckIsSilentAndEndsTheAutomaticChecks) {
  // Without WebSite the checks are off (-2); loading it again leaves the state as it is.
  m_iniDir.write(config::kIniName, "[FileMail]\r\nPath-1=/in/*.pdf\r\n");
  config::loadConfig();
  EXPECT_EQ(config::updateTick, -2);
  load("");
  ScriptedPrompter prompts;
  process(latest, true);
  EXPECT_TRUE(prompts.m_calls.empty());
  // The value was -2 before the call, so -1 can only come from handling the reply.
  EXPECT_EQ(config::updateTick, -1);
}

TEST_F(Update, NoticeDeclinedIsRememberedAndSkippedByTheAutomaticCheck) {
  // Traced through: the body is NEWS and two lines of text. The first line is left out of the box,
  // but the remembered notice keeps it, with each line break turned into a bar.
  const std::string reply = "[POSTWARDEN]\r\n[OLD]\r\nNEWS\r\nVersion 2.7 is out.\r\nSee the site.\r\n[end]";
  {
    ScriptedPrompter prompts;
    // No to the question whether to show the notice again is what stores it.
    prompts.m_yesNo = {false};
    process(reply, false);
    ASSERT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_EQ(prompts.m_calls[0].what, "yesno");
    EXPECT_EQ(prompts.m_calls[0].text,
              "Version 2.7 is out.\r\nSee the site.\r\n\n" + config::msg(config::Msg::ShowAtNextCheck));
    EXPECT_EQ(option("UpdLastMsg"), "NEWS|Version 2.7 is out.|See the site.|");
  }
  {
    ScriptedPrompter prompts;
    // The same reply again: its text equals the stored notice, so the automatic check asks nothing
    // and leaves only a log line.
    process(reply, true);
    EXPECT_TRUE(prompts.m_calls.empty());
    EXPECT_NE(logText().find("OLD - Don't check anymore"), std::string::npos);
  }
  {
    // A manual check always asks; Yes forgets the notice.
    ScriptedPrompter prompts;
    prompts.m_yesNo = {true};
    process(reply, false);
    EXPECT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_EQ(option("UpdLastMsg"), "");
  }
  {
    // A section named by UpdChecked is skipped by the automatic check too.
    load("UpdChecked=OLD\r\n");
    ScriptedPrompter prompts;
    // load wrote the whole file anew and the stored notice was gone already, so the silence here
    // comes from UpdChecked alone.
    process(reply, true);
    EXPECT_TRUE(prompts.m_calls.empty());
  }
}

TEST_F(Update, EmptyBodyIsAnEmptyNotice) {
  ScriptedPrompter prompts;
  // No bracket follows the section, so its body is empty and the word LATEST in it is not seen.
  // The reply is then handled as a notice without text instead of as a confirmation.
  process("[POSTWARDEN]\r\n[2.6]ENG\r\nLATEST\r\nYou have the latest release.\r\n", false);
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "yesno");
  EXPECT_EQ(prompts.m_calls[0].text, "\n" + config::msg(config::Msg::ShowAtNextCheck));
}

TEST_F(Update, UrlOpensTheAddressWithTheQueryThenAsks) {
  RecordingDesktop desktop;  // shows nothing; the page's bOnClose runs at once
  const std::vector<std::string>& shown = desktop.m_pages;
  ScriptedPrompter prompts;
  prompts.m_yesNo = {false};
  // The blanks around the address are dropped before it is opened, yet the remembered notice
  // further down keeps them, because it is made from the body as received.
  process("[POSTWARDEN]\r\n[OLD]\r\nURL\r\n  https://u.example/news.htm  \r\n[end]", false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "https://u.example/news.htm" + updateQuery(app::version));
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].title, config::msg(config::Msg::SelectAnOption));
  EXPECT_EQ(option("UpdLastMsg"), "URL|  https://u.example/news.htm  |");

  // Anything but a web page is refused: a file or launcher address could make the opener run it.
  process("[POSTWARDEN]\r\n[OLD]\r\nURL\r\nfile:///usr/share/applications/x.desktop\r\n[end]", false);
  // Still one page, the one from the first reply: the refused address was not handed to the
  // desktop.
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_NE(logText().find("Refused: not a web address"), std::string::npos);
}

TEST_F(Update, ReplyWithoutSectionAlertsOnlyOnAManualCheck) {
  // The length is given explicitly because the bytes start with a zero, at which a plain C string
  // would end. Without the binary bytes this reply would have a fitting section.
  const std::string binary = "[POSTWARDEN]\r\n[OLD]\r\nLATEST\r\n" + std::string("\0\x01\x02", 3) + "[x]";
  // One reply without the marker, one with the marker but only a section for another version, and
  // one with binary bytes. On a manual check all three give the same box; the log tells them
  // apart.
  for (const std::string& reply :
       {std::string("<html>Not found</html>"), std::string("[POSTWARDEN]\r\n[1.0]\r\nX\r\n["), binary}) {
    ScriptedPrompter prompts;
    process(reply, false);
    ASSERT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_EQ(prompts.m_calls[0].what, "alert");
    EXPECT_EQ(prompts.m_calls[0].text,
              config::msg(config::Msg::UpdateInfoError) + "\n" + config::msg(config::Msg::CheckConnection));
    ScriptedPrompter quiet;
    process(reply, true);
    EXPECT_TRUE(quiet.m_calls.empty());
  }
  // The log grows from one call to the next, so the reasons can be looked for together after the
  // loop.
  EXPECT_NE(logText().find("Error retrieving update info file.\t"), std::string::npos);
  EXPECT_NE(logText().find("binary data"), std::string::npos);
  EXPECT_NE(logText().find("no [POSTWARDEN] marker"), std::string::npos);
}

TEST_F(Update, OnlyTheFirstReplyCounts) {
  ScriptedPrompter prompts;
  // Both calls share this flag by reference: the first reply clears it, and the second finds it
  // cleared and is only logged.
  bool pending = true;
  handleUpdateReply(latest, false, m_log, pending);
  handleUpdateReply(latest, false, m_log, pending);
  EXPECT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_NE(logText().find("- Second Check Discarded: First one completed"), std::string::npos);
}

// ---- remote settings ----

TEST_F(Update, RemoteSettingsNeedTheSignature) {
  // The lines after INI cover each kind: the serial, a setting as section|key|value, an empty
  // line, a message, a line without bars, and END.
  const std::string reply =
      "[POSTWARDEN]\r\n[OLD]\r\nINI\r\nSERIAL:2026121601\r\nOptions|Timer|45\r\n\r\nMESSAGE:Settings changed\r\n"
      "NoBarsHere\r\nEND\r\n[end]";
  // The whole file is kept for comparison, so any change made by a refused reply is noticed and
  // not just a change of Timer.
  const std::string before = readFile(m_iniDir.path() + config::kIniName);
  {
    ScriptedPrompter prompts;
    // The second member of the trust value is the reason, which must reach both the alert and the
    // log.
    EXPECT_FALSE(process(reply, false, {false, "no signature"}));
    EXPECT_EQ(readFile(m_iniDir.path() + config::kIniName), before);
    ASSERT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_EQ(prompts.m_calls[0].what, "alert");
    EXPECT_EQ(prompts.m_calls[0].text, config::msg(config::Msg::UpdateInfoNotSigned) + "\nno signature");
    EXPECT_NE(logText().find("- Remote settings refused: no signature"), std::string::npos);
  }
  ScriptedPrompter prompts;
  EXPECT_TRUE(process(reply, false, {true, ""}));  // END: the caller ends the program
  EXPECT_EQ(option("Timer"), "45");
  EXPECT_EQ(option("UpdSerial"), "2026121601");
  // The message is the only box. The malformed line is skipped with a log entry and does not stop
  // the lines around it from being applied.
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].text, "Settings changed");
  EXPECT_NE(logText().find("Remote setting line ignored: NoBarsHere"), std::string::npos);
  // Without END the program goes on.
  EXPECT_FALSE(applyRemoteSettings("SERIAL:2026121602\r\nOptions|Timer|50\r\n", {true, ""}));
  // The serial 2026121602 is above the stored 2026121601, so the setting is written even though
  // the call returned false; the result tells of END, not of success.
  EXPECT_EQ(option("Timer"), "50");
}

// A signed update file stays signed: it applies once, never again, and an older one never; one
// without a serial (an update file of an older make) cannot be told from a replay and is refused.
TEST_F(Update, SignedRemoteSettingsApplyOnceAndOnlyWhenNewer) {
  // Every text ends in END, so here the returned value is true exactly when the settings were
  // applied.
  const auto settings = [](const std::string& serialLine, const std::string& timer) {
    return serialLine + "Options|Timer|" + timer + "\r\nMESSAGE:Changed to " + timer + "\r\nEND\r\n";
  };
  struct Step {
    const char* what;
    std::string lines;
    bool applied;
    const char* log;  // the line logged when it is not applied
  };
  // The steps build on each other and must keep this order. After "first" the stored serial is 5;
  // 5 again is not newer, 4 is older, and 6 passes. The value 1e20 is refused because a serial has
  // to be plain digits, and nothing is stored for it.
  const std::vector<Step> steps = {
      {"no serial", settings("", "40"), false, "- Remote settings refused: no SERIAL: line"},
      {"serial not a number", settings("SERIAL:1e20\r\n", "40"), false, "no SERIAL: line"},
      {"first", settings("SERIAL:5\r\n", "45"), true, ""},
      {"the same sent again", settings("SERIAL:5\r\n", "45"), false, "- Remote settings 5 not applied: 5 was"},
      {"an older one", settings("SERIAL:4\r\n", "99"), false, "- Remote settings 4 not applied: 5 was"},
      {"a newer one", settings("SERIAL:6\r\n", "50"), true, ""},
  };
  for (const Step& o : steps) {
    SCOPED_TRACE(o.what);
    // Read before each step. The applied steps use a new Timer value each time, so a change or the
    // lack of one shows whether anything was written.
    const std::string old = option("Timer").value_or("");
    ScriptedPrompter prompts;
    EXPECT_EQ(applyRemoteSettings(o.lines, {true, ""}, m_log), o.applied);
    // The message inside the settings is shown only when they are applied; a replayed file stays
    // silent and leaves a log line.
    EXPECT_EQ(prompts.m_calls.size(), o.applied ? 1u : 0u);
    if (o.applied) {
      EXPECT_NE(option("Timer"), old);
    } else {
      EXPECT_EQ(option("Timer").value_or(""), old);
      EXPECT_NE(logText().find(o.log), std::string::npos) << logText();
    }
  }
  EXPECT_EQ(option("Timer"), "50");
  EXPECT_EQ(option("UpdSerial"), "6");
}

TEST_F(Update, RemoteSettingsWriteOnlyTheKeysTheyMay) {
  const std::string ini = m_iniDir.path() + config::kIniName;
  // Settings that decide whom the program trusts, where it connects, what it sends or runs, and
  // where it writes. The last entry has a permitted key under a section that is not permitted, so
  // the two are judged together.
  const std::vector<std::string> refused = {"Options|UpdateKey|AAAA",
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
  std::string lines = "SERIAL:7\r\n";
  for (const std::string& c : refused) lines += c + "\r\n";
  // These permitted lines come after all the refused ones, so they also show that a refusal does
  // not end the run. The first is in lower case and must still reach RetryHours.
  lines += "options|retryhours|12\r\nOptions|MaxSessions|3\r\n";
  const config::IniFile before(ini);
  // False only because there is no END line; the permitted settings are written all the same.
  EXPECT_FALSE(applyRemoteSettings(lines, {true, ""}, m_log));
  const config::IniFile after(ini);
  for (const std::string& c : refused) {
    SCOPED_TRACE(c);
    const size_t bar = c.find('|');
    const std::string section = c.substr(0, bar);
    // For "Options|AutoExec|/tmp/evil|x" the bars are at 7 and 16, so the key is the 16 - 7 - 1 =
    // 8 characters between them. Further bars belong to the value.
    const std::string key = c.substr(bar + 1, c.find('|', bar + 1) - bar - 1);
    EXPECT_NE(logText().find("- Remote setting refused: " + section + "|" + key), std::string::npos);
    // UpdSerial does change, through the SERIAL line, so it can't be compared with its old value;
    // it is checked below.
    if (key != "UpdSerial") {
      EXPECT_EQ(after.peek(section, key), before.peek(section, key));
    }
  }
  // The stored serial is 7 from the SERIAL line and not the 1 from the setting line, so a settings
  // file cannot wind its own serial back.
  EXPECT_EQ(after.peek("Options", "UpdSerial"), "7");
  EXPECT_EQ(after.peek("Options", "RetryHours"), "12");
  EXPECT_EQ(after.peek("Options", "MaxSessions"), "3");
}

// ---- the downloaded program ----

class Download : public Update {
 protected:
  std::string m_dir, m_exe, m_out;
  void SetUp() override {
    // The base has to come first: it sets the folders and loads the configuration with the key
    // that writeProgram signs for.
    Update::SetUp();
    m_dir = downloadFolder();  // downloads land in the private download folder
    ASSERT_FALSE(m_dir.empty());
    m_exe = m_dir + "setup.bin";
    m_out = m_work.path() + "started.txt";
    writeProgram(kTool);
  }
  // unlink just fails for a file that the program has already deleted, and the result is not
  // looked at, so this works after every test.
  void TearDown() override {
    ::unlink(m_exe.c_str());
    ::unlink((m_exe + ".sig").c_str());
  }
  // Writes its first argument to the file named by its second. Started with the arguments from
  // entry, it leaves "hello" in m_out, which is how the tests know that it ran.
  static constexpr char kTool[] = "#!/bin/sh\necho \"$1\" > \"$2\"\n";
  // Writes a program with a matching signature; with sigOf the signature covers those other bytes
  // instead. The mode 0700 is set each time, which also undoes the group-write bit that one test
  // adds.
  void writeProgram(const std::string& text, const std::string& sigOf = "") const {
    pw::test::writeFile(m_exe, text);
    ::chmod(m_exe.c_str(), 0700);
    pw::test::writeFile(m_exe + ".sig", m_keys.sign(sigOf.empty() ? text : sigOf));
  }
  long long size() const {
    struct stat st {};
    return ::stat(m_exe.c_str(), &st) == 0 ? st.st_size : -1;
  }
  // The form is arguments, a 1, and a question, each closed by a bar. With an empty question
  // nothing is asked before the start. A size and another bar may follow, as they do once the
  // entry is stored in AutoExec.
  std::string entry(const std::string& question = "") const { return "hello " + m_out + "|1|" + question + "|"; }
  // What the started program wrote ("" when none started within a few seconds).
  std::string output() const {
    // Waits up to 150 times 20 ms, about three seconds. A test that expects no start always spends
    // the full time, so such checks are best made once, after a loop.
    for (int i = 0; i < 150 && !m_work.exists("started.txt"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its one line written whole
    return readFile(m_out);
  }
  bool started() const { return output() == "hello\n"; }
};

TEST_F(Download, BadSignatureOrLengthDeletesTheFile) {
  struct {
    const char* what;
    bool badSig;
    // What is added to the real size to get the announced one: with 1 the file is one byte shorter
    // than promised although its signature is good.
    long long delta;
  } cases[] = {{"signature of other bytes", true, 0}, {"shorter than announced", false, 1}};
  for (const auto& o : cases) {
    writeProgram(kTool, o.badSig ? "#!/bin/sh\nrm -rf ~\n" : "");
    // AutoExec is set beforehand so that its removal can be seen; a bad program must not stay
    // registered for the next start.
    load("AutoExec=" + m_exe + "|" + entry() + "|\r\n");
    ScriptedPrompter prompts;
    EXPECT_FALSE(finishDownload(m_exe, entry(), size() + o.delta)) << o.what;
    EXPECT_FALSE(present(m_exe)) << o.what;
    EXPECT_FALSE(present(m_exe + ".sig")) << o.what;
    EXPECT_EQ(option("AutoExec"), std::nullopt) << o.what;
    ASSERT_EQ(prompts.m_calls.size(), 1u) << o.what;
    EXPECT_EQ(prompts.m_calls[0].what, "alert");
    // The box starts with the general message and may give the reason after it, so only its
    // beginning is compared.
    EXPECT_EQ(prompts.m_calls[0].text.rfind(config::msg(config::Msg::DownloadNotSigned), 0), 0u);
  }
  EXPECT_FALSE(started());
}

// Only a file of ours in the private download folder that nobody else may change is ever
// started; a path elsewhere (an AutoExec typed by hand) is refused but not deleted.
TEST_F(Download, OnlyAPrivateFileOfTheDownloadFolderIsStarted) {
  struct Case {
    const char* what;
    // A function and not a finished path, because it must run after writeProgram has put a good
    // program in place; run earlier, its change of mode would be undone.
    std::function<std::string()> onMake;  // the path handed over
    const char* why;
    bool kept;  // not ours to delete
  };
  const std::vector<Case> cases = {
      {"elsewhere", [&] { return m_work.write("setup.bin", kTool); }, "not in the folder for downloads", true},
      {"group-writable",
       [&] {
         ::chmod(m_exe.c_str(), 0770);
         return m_exe;
       },
       "group or others may write to it", false},
      {"a link",
       [&] {
         // The link points to a program with a good signature and the right length, so being a
         // link is the only thing wrong with it.
         const std::string link = m_dir + "link.bin";
         ::symlink(m_exe.c_str(), link.c_str());
         return link;
       },
       "a symbolic link", false},
  };
  for (const Case& o : cases) {
    SCOPED_TRACE(o.what);
    // Needed in each pass, since a refusal may have deleted the program or changed its mode.
    writeProgram(kTool);
    const std::string path = o.onMake();
    ScriptedPrompter prompts;
    // The copy made elsewhere has the same text and so the same size; the length therefore fits in
    // every case and cannot be the reason for the refusal.
    EXPECT_FALSE(finishDownload(path, entry(), size()));
    ASSERT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_NE(prompts.m_calls[0].text.find(o.why), std::string::npos) << prompts.m_calls[0].text;
    // present looks at the link itself. A refused link has to go, while the file outside the
    // download folder has to stay.
    EXPECT_EQ(present(path), o.kept);
  }
  // A download folder others may enter is narrowed to 0700 before use.
  ::chmod(m_dir.c_str(), 0755);
  // Asking for the folder again is what corrects its mode; the path must stay the same.
  EXPECT_EQ(downloadFolder(), m_dir);
  struct stat st {};
  ASSERT_EQ(::stat(m_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(started());
}

// The program is verified and started through one open descriptor: a file renamed over its name
// while the question is open (or at any moment after the check) is never run.
TEST_F(Download, FileReplacedAfterTheCheckIsNotWhatRuns) {
  class Swapper : public ScriptedPrompter {
   public:
    std::function<void()> m_onSwap;
    // Swaps the file before answering, so the change falls between the check of the program and
    // its start.
    bool yesNo(const std::string& title, const std::string& text) override {
      if (m_onSwap) m_onSwap();
      return ScriptedPrompter::yesNo(title, text);
    }
  };
  Swapper prompts;
  prompts.m_yesNo = {true};
  prompts.m_onSwap = [&] {
    const std::string other = m_dir + "other.bin";
    // The replacement writes another word to the same output file, so the content of the file
    // tells which of the two programs ran.
    pw::test::writeFile(other, "#!/bin/sh\necho swapped > \"$2\"\n");
    ::chmod(other.c_str(), 0700);
    // rename puts the new file under the old name in one step. The file that was there loses its
    // name but lives on as long as a descriptor to it is open.
    ASSERT_EQ(::rename(other.c_str(), m_exe.c_str()), 0);
  };
  // The entry must contain a question: without one yesNo is not called and the swap does not
  // happen.
  EXPECT_TRUE(finishDownload(m_exe, entry("Install now?"), size()));
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(output(), "hello\n");
}

TEST_F(Download, QuestionDeclinedIsAskedAgainAtTheNextStartThenStarts) {
  const std::string installerEntry = entry("Install version 2.7 now?");
  // Taken now, so that the stored entry is compared with the size the file had when it was
  // checked.
  const long long installerSize = size();
  {
    ScriptedPrompter prompts;
    prompts.m_yesNo = {false};
    EXPECT_FALSE(finishDownload(m_exe, installerEntry, installerSize));
    ASSERT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_EQ(prompts.m_calls[0].text, "Install version 2.7 now?");
    EXPECT_EQ(prompts.m_calls[0].title, "Postwarden - " + config::msg(config::Msg::Information));
    // Kept with the size it was checked against: the next start checks against that, not the
    // size the file has by then.
    EXPECT_EQ(option("AutoExec"), m_exe + "|" + installerEntry + std::to_string(installerSize) + "|");
  }
  // The next start hands the pending program over from the loader: asked again, Yes starts it.
  std::vector<std::pair<std::string, std::string>> handed;
  ScriptedPrompter prompts;
  prompts.m_yesNo = {true};
  // Stands for the next program start: the loader reads AutoExec from the file that the declined
  // question left behind.
  config::loadConfig();
  // As the shell does after its load.
  if (const auto o = config::takePendingInstaller()) {
    handed.emplace_back(o->exe, o->rest);
    // No size is passed this time; it comes from the last field of the stored entry.
    finishDownload(o->exe, o->rest);
  }
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].second, installerEntry + std::to_string(installerSize) + "|");
  EXPECT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_TRUE(started());
  // Removed once the program has been started, so a later start does not offer it again.
  EXPECT_EQ(option("AutoExec"), std::nullopt);
}

TEST_F(Download, PendingProgramGrownOrGoneIsNeverStarted) {
  // Grown since it was checked: the size kept with it tells.
  load("AutoExec=" + m_exe + "|" + entry("Install?") + std::to_string(size()) + "|\r\n");
  // writeProgram signs the longer text as well, so the signature is good and only the stored size
  // gives the change away.
  writeProgram(std::string(kTool) + "# more\n");
  {
    ScriptedPrompter prompts;
    EXPECT_FALSE(finishDownload(m_exe, config::takePendingInstaller().value().rest));
    ASSERT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_NE(prompts.m_calls[0].text.find("size differs"), std::string::npos);
  }
  // Gone: AutoExec goes with it, so that nobody can put a file under the name later.
  load("AutoExec=" + m_exe + "|" + entry("Install?") + "57|\r\n");
  // The refusal above deleted the program, which is the state this half needs; the 57 in the entry
  // is never compared with anything.
  ASSERT_FALSE(present(m_exe));
  ScriptedPrompter prompts;
  EXPECT_FALSE(finishDownload(m_exe, config::takePendingInstaller().value().rest));
  // A program that is gone is dropped without a box, because there is nothing for the user to
  // decide.
  EXPECT_TRUE(prompts.m_calls.empty());
  EXPECT_EQ(option("AutoExec"), std::nullopt);
  EXPECT_FALSE(started());
}

// A pending program named by a configuration file in the current folder is shown with its full
// path and started only on a yes; the usual configuration's goes straight to its checks.
TEST_F(Download, PendingProgramOfACurrentFolderFileNeedsTheUsersYes) {
  // The No pass comes first and the program is not written again between the passes, so a No must
  // leave the file in place for the Yes pass to start.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    // The entry holds no question of its own, so the single prompt counted below is the one about
    // where the configuration came from. The last member marks that origin.
    config::PendingInstaller pending{m_exe, entry() + std::to_string(size()) + "|", true};
    ScriptedPrompter prompts;
    prompts.m_yesNo = {yes};
    EXPECT_EQ(startPending(pending), yes);
    ASSERT_EQ(prompts.m_calls.size(), 1u);
    EXPECT_EQ(prompts.m_calls[0].what, "yesno");
    EXPECT_NE(prompts.m_calls[0].text.find(config::mainIniPath() + " in the current folder"), std::string::npos);
    EXPECT_NE(prompts.m_calls[0].text.find("\n" + m_exe + "\n"), std::string::npos) << prompts.m_calls[0].text;
    EXPECT_EQ(started(), yes);
  }
  // Both files are put back to their starting state. With the output of the Yes pass still there,
  // started would be true even if nothing ran.
  writeProgram(kTool);
  ::unlink(m_out.c_str());
  ScriptedPrompter prompts;
  EXPECT_TRUE(startPending({m_exe, entry() + std::to_string(size()) + "|", false}));
  EXPECT_TRUE(prompts.m_calls.empty());
  EXPECT_TRUE(started());
}

TEST_F(Download, NoPublisherKeyNeverStarts) {
  // A space is not an empty string, so load writes it instead of falling back to the test's key,
  // and the setting ends up blank.
  load("", " ");
  ScriptedPrompter prompts;
  // The program and its signature are good and the size fits, so the refusal is due to the missing
  // key alone.
  EXPECT_FALSE(finishDownload(m_exe, entry(), size()));
  EXPECT_FALSE(present(m_exe));
  EXPECT_FALSE(started());
}

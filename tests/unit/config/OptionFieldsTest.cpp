// What the options page accepts in its number fields, and what OK does when the file cannot be
// written.

#include "config/Cfg.h"
#include "base/App.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace app = pw::app;
using namespace pw::config;
using pw::test::ScriptedPrompter;
using pw::test::TempDir;

namespace {

// One text typed into a number field. decimals tells whether a fraction is allowed, and an empty
// value means that the text is refused.
struct NumberCase {
  const char* text;
  bool decimals;
  std::optional<double> value;
};

class OptionNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(OptionNumber, ReadsOrRefuses) {
  const std::optional<double> n = optionNumber(GetParam().text, GetParam().decimals);
  // Stops on a mismatch, so that below both optionals are known to hold a number before they are
  // read.
  ASSERT_EQ(n.has_value(), GetParam().value.has_value()) << "'" << GetParam().text << "'";
  if (n) {
    EXPECT_DOUBLE_EQ(*n, *GetParam().value) << GetParam().text;
  }
}

// Surrounding blanks are dropped, and a comma or a point may separate decimals, but not more than
// once. Signs, exponents and trailing letters are refused. Nine digits pass and ten do not,
// although 1234567890 would still fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(Texts, OptionNumber,
                         testing::Values(NumberCase{"30", true, 30}, NumberCase{" 60 ", false, 60},
                                         NumberCase{"0", false, 0}, NumberCase{"4.5", true, 4.5},
                                         NumberCase{"2,5", true, 2.5}, NumberCase{".5", true, 0.5},
                                         NumberCase{"7.", true, 7}, NumberCase{"123456789", false, 123456789},
                                         NumberCase{"", true, std::nullopt}, NumberCase{"   ", false, std::nullopt},
                                         NumberCase{"abc", true, std::nullopt}, NumberCase{"12 s", true, std::nullopt},
                                         NumberCase{"2.5", false, std::nullopt}, NumberCase{"-1", false, std::nullopt},
                                         NumberCase{"+1", true, std::nullopt}, NumberCase{"1e3", true, std::nullopt},
                                         NumberCase{"1.2.3", true, std::nullopt},
                                         NumberCase{"1,2.3", true, std::nullopt}, NumberCase{".", true, std::nullopt},
                                         NumberCase{"1234567890", false, std::nullopt}));

TEST(OptionFields, RefusalNamesTheFieldAndTheValue) {
  TempDir noCatalogue;
  const std::string saved = app::msgDir;
  // The folder holds no catalogue, so the expected sentences are the built-in English ones.
  app::msgDir = noCatalogue.path();
  // The value is shown without its blanks, and the last argument chooses between "a number" and "a
  // whole number".
  EXPECT_EQ(numberRefusal("Timer (seconds):", " abc ", true),
            "Please enter a number in this field:\r\nTimer (seconds): abc");
  EXPECT_EQ(numberRefusal("Delay programs's startup (seconds)", "2.5", false),
            "Please enter a whole number in this field:\r\nDelay programs's startup (seconds) 2.5");
  app::msgDir = saved;
}

TEST(OptionFields, FailedSaveIsToldAndKeepsTheValues) {
  TempDir iniDirGuard;
  TempDir noCatalogue;
  const std::string savedIni = app::iniDir;
  const std::string savedMsg = app::msgDir;
  app::iniDir = iniDirGuard.path();
  app::msgDir = noCatalogue.path();
  iniDirGuard.write(kIniName, "[FileMail]\r\nPath-1=/in/*\r\n[Options]\r\nTimer=30\r\n");
  // Must run while iniDir still points at the real folder. The path is broken afterwards, so
  // loading succeeds and just the save fails.
  loadConfig();
  const std::string bytes = iniDirGuard.read(kIniName);
  OptionsRecord a = currentOptions();
  a.delayStartup = 42;
  app::iniDir = iniDirGuard.path() + "missing/";  // nowhere to write
  ScriptedPrompter prompts;
  EXPECT_FALSE(checkOptions(a));
  ASSERT_EQ(prompts.m_calls.size(), 1u);
  EXPECT_EQ(prompts.m_calls[0].what, "alert");
  EXPECT_EQ(prompts.m_calls[0].title, "Error");
  EXPECT_EQ(prompts.m_calls[0].text.rfind("The configuration could not be saved:\r\n", 0), 0u);
  // The sum is the length of the fixed parts: heading, line breaks and closing sentence. A longer
  // text means that a reason stands between them.
  EXPECT_GT(prompts.m_calls[0].text.size(), std::string("The configuration could not be saved:\r\n\r\n\r\n").size() +
                                                std::string("The changes stay in force until the program ends.").size())
      << "the reason is missing";
  // The new value is in force in memory although the file still has its old bytes.
  EXPECT_EQ(delayStartup, 42);
  EXPECT_EQ(iniDirGuard.read(kIniName), bytes);

  app::iniDir = iniDirGuard.path();
  // Once the folder is reachable again, the same record is saved without a further prompt.
  EXPECT_TRUE(checkOptions(a));
  EXPECT_EQ(prompts.m_calls.size(), 1u);
  app::iniDir = savedIni;
  app::msgDir = savedMsg;
}

}  // namespace

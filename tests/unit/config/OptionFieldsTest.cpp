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
using pw::test::TScriptedPrompter;
using pw::test::TTempDir;

namespace {

struct NumberCase {
  const char* cText;
  bool lDecimals;
  std::optional<double> nValue;
};

class OptionNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(OptionNumber, ReadsOrRefuses) {
  const std::optional<double> n = optionNumber(GetParam().cText, GetParam().lDecimals);
  ASSERT_EQ(n.has_value(), GetParam().nValue.has_value()) << "'" << GetParam().cText << "'";
  if (n) {
    EXPECT_DOUBLE_EQ(*n, *GetParam().nValue) << GetParam().cText;
  }
}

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
  TTempDir oNoCatalogue;
  const std::string cSaved = app::cMsgDir;
  app::cMsgDir = oNoCatalogue.path();
  EXPECT_EQ(numberRefusal("Timer (seconds):", " abc ", true),
            "Please enter a number in this field:\r\nTimer (seconds): abc");
  EXPECT_EQ(numberRefusal("Delay programs's startup (seconds)", "2.5", false),
            "Please enter a whole number in this field:\r\nDelay programs's startup (seconds) 2.5");
  app::cMsgDir = cSaved;
}

TEST(OptionFields, FailedSaveIsToldAndKeepsTheValues) {
  TTempDir oIniDir;
  TTempDir oNoCatalogue;
  const std::string cSavedIni = app::cIniDir;
  const std::string cSavedMsg = app::cMsgDir;
  app::cIniDir = oIniDir.path();
  app::cMsgDir = oNoCatalogue.path();
  oIniDir.write(kIniName, "[FileMail]\r\nPath-1=/in/*\r\n[Options]\r\nTimer=30\r\n");
  LOADCFG();
  const std::string cBytes = oIniDir.read(kIniName);
  OptionsRecord a = CONFARRAY();
  a.nDelayStartup = 42;
  app::cIniDir = oIniDir.path() + "missing/";  // nowhere to write
  TScriptedPrompter oPrompts;
  EXPECT_FALSE(CONFDIAGOK(a));
  ASSERT_EQ(oPrompts.aCalls.size(), 1u);
  EXPECT_EQ(oPrompts.aCalls[0].cWhat, "alert");
  EXPECT_EQ(oPrompts.aCalls[0].cTitle, "Error");
  EXPECT_EQ(oPrompts.aCalls[0].cText.rfind("The configuration could not be saved:\r\n", 0), 0u);
  EXPECT_GT(oPrompts.aCalls[0].cText.size(),
            std::string("The configuration could not be saved:\r\n\r\n\r\n").size() +
                std::string("The changes stay in force until the program ends.").size())
      << "the reason is missing";
  EXPECT_EQ(nDelayStartup, 42);
  EXPECT_EQ(oIniDir.read(kIniName), cBytes);

  app::cIniDir = oIniDir.path();
  EXPECT_TRUE(CONFDIAGOK(a));
  EXPECT_EQ(oPrompts.aCalls.size(), 1u);
  app::cIniDir = cSavedIni;
  app::cMsgDir = cSavedMsg;
}

}  // namespace

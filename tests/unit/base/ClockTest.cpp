// The clock tests can move: advance() shifts every reading and adds up; reset() returns to real
// time.

#include "base/Clock.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

using namespace pw;

namespace {

constexpr int64_t msNs = 1'000'000;
constexpr int64_t slackNs = 10'000 * msNs;  // generous room for a slow, shared machine

int64_t realWallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t realMonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Clock : public testing::Test {
 protected:
  void SetUp() override { clk::reset(); }
  void TearDown() override { clk::reset(); }
};

}  // namespace

TEST_F(Clock, AdvanceMovesEveryClockAndAddsUp) {
  const int64_t wall = clk::wallNs();
  const int64_t mono = clk::monoNs();
  const QDateTime now = clk::now();

  clk::advance(1500);
  clk::advance(86'400'000);  // a day later: dates in markers and templates move too

  const int64_t moved = (1500 + 86'400'000) * msNs;
  for (const int64_t gone :
       {clk::wallNs() - wall, clk::monoNs() - mono, static_cast<int64_t>(now.msecsTo(clk::now())) * msNs}) {
    EXPECT_GE(gone, moved);
    EXPECT_LT(gone, moved + slackNs);
  }

  clk::reset();
  EXPECT_LT(std::abs(clk::wallNs() - realWallNs()), slackNs);
  EXPECT_LT(std::abs(clk::monoNs() - realMonoNs()), slackNs);
  EXPECT_LT(std::abs(clk::now().msecsTo(QDateTime::currentDateTime())), slackNs / msNs);
}

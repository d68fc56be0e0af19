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

constexpr int64_t nMsNs = 1'000'000;
constexpr int64_t nSlackNs = 10'000 * nMsNs;  // generous room for a slow, shared machine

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
  const int64_t nWall = clk::wallNs();
  const int64_t nMono = clk::monoNs();
  const QDateTime dNow = clk::now();

  clk::advance(1500);
  clk::advance(86'400'000);  // a day later: dates in markers and templates move too

  const int64_t nMoved = (1500 + 86'400'000) * nMsNs;
  for (const int64_t nGone :
       {clk::wallNs() - nWall, clk::monoNs() - nMono, static_cast<int64_t>(dNow.msecsTo(clk::now())) * nMsNs}) {
    EXPECT_GE(nGone, nMoved);
    EXPECT_LT(nGone, nMoved + nSlackNs);
  }

  clk::reset();
  EXPECT_LT(std::abs(clk::wallNs() - realWallNs()), nSlackNs);
  EXPECT_LT(std::abs(clk::monoNs() - realMonoNs()), nSlackNs);
  EXPECT_LT(std::abs(clk::now().msecsTo(QDateTime::currentDateTime())), nSlackNs / nMsNs);
}

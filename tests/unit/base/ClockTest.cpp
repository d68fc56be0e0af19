// The clock tests can move: advance() shifts every reading and adds up; reset() returns to real
// time.

#include "base/Clock.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using namespace pw;

namespace {

constexpr int64_t msNs = 1'000'000;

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
  // Each reading is taken between two readings of the real clocks, so what moved is bounded by
  // what was asked for plus the real time between them, however slow the machine.
  const int64_t realWall0 = realWallNs();
  const int64_t realMono0 = realMonoNs();
  const QDateTime realNow0 = QDateTime::currentDateTime();
  const int64_t wall = clk::wallNs();
  const int64_t mono = clk::monoNs();
  const QDateTime now = clk::now();

  clk::advance(1500);
  clk::advance(86'400'000);  // a day later: dates in markers and templates move too

  const int64_t wallGone = clk::wallNs() - wall;
  const int64_t monoGone = clk::monoNs() - mono;
  const int64_t nowGone = now.msecsTo(clk::now()) * msNs;
  const int64_t realWall1 = realWallNs();
  const int64_t realMono1 = realMonoNs();
  const QDateTime realNow1 = QDateTime::currentDateTime();

  const int64_t moved = (1500 + 86'400'000) * msNs;
  EXPECT_GE(wallGone, moved);
  EXPECT_LE(wallGone, moved + (realWall1 - realWall0));
  EXPECT_GE(monoGone, moved);
  EXPECT_LE(monoGone, moved + (realMono1 - realMono0));
  EXPECT_GE(nowGone, moved);
  EXPECT_LE(nowGone, moved + (realNow0.msecsTo(realNow1) + 1) * msNs);  // the date counts whole ms

  // Back to real time: each reading lies between two real ones.
  clk::reset();
  const int64_t wallBefore = realWallNs();
  const int64_t wallNow = clk::wallNs();
  EXPECT_LE(wallBefore, wallNow);
  EXPECT_LE(wallNow, realWallNs());
  const int64_t monoBefore = realMonoNs();
  const int64_t monoNow = clk::monoNs();
  EXPECT_LE(monoBefore, monoNow);
  EXPECT_LE(monoNow, realMonoNs());
  const QDateTime dateBefore = QDateTime::currentDateTime();
  const QDateTime dateNow = clk::now();
  EXPECT_LE(dateBefore, dateNow);
  EXPECT_LE(dateNow, QDateTime::currentDateTime());
}

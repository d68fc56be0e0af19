/*
 * Adds two adjustable offsets to the system's clocks: one moves wall and monotonic time together,
 * the other wall time alone.
 */
#include "base/Clock.h"

#include <atomic>
#include <chrono>

namespace pw::clk {

namespace {
std::atomic<int64_t> offsetNs{0};
std::atomic<int64_t> wallJumpNs{0};

template <class Clock>
int64_t sinceEpochNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

QDateTime now() {
  // The offsets are in nanoseconds, Qt adds milliseconds: after advance(1500) the sum
  // 1'500'000'000 becomes 1500 again.
  return QDateTime::currentDateTime().addMSecs((offsetNs.load() + wallJumpNs.load()) / 1'000'000);
}

int64_t wallNs() {
  return sinceEpochNs<std::chrono::system_clock>() + offsetNs.load() + wallJumpNs.load();
}

int64_t monoNs() {
  return sinceEpochNs<std::chrono::steady_clock>() + offsetNs.load();
}

void advance(int64_t ms) {
  offsetNs += ms * 1'000'000;
}

void jumpWall(int64_t ms) {
  wallJumpNs += ms * 1'000'000;
}

void reset() {
  offsetNs = 0;
  wallJumpNs = 0;
}

}  // namespace pw::clk

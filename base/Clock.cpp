#include "base/Clock.h"

#include <atomic>
#include <chrono>

namespace pw::clk {

namespace {
std::atomic<int64_t> nOffsetNs{0};
std::atomic<int64_t> nWallJumpNs{0};

template <class Clock>
int64_t sinceEpochNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

QDateTime now() {
  return QDateTime::currentDateTime().addMSecs((nOffsetNs.load() + nWallJumpNs.load()) / 1'000'000);
}

int64_t wallNs() {
  return sinceEpochNs<std::chrono::system_clock>() + nOffsetNs.load() + nWallJumpNs.load();
}

int64_t monoNs() {
  return sinceEpochNs<std::chrono::steady_clock>() + nOffsetNs.load();
}

void advance(int64_t nMs) {
  nOffsetNs += nMs * 1'000'000;
}

void jumpWall(int64_t nMs) {
  nWallJumpNs += nMs * 1'000'000;
}

void reset() {
  nOffsetNs = 0;
  nWallJumpNs = 0;
}

}  // namespace pw::clk

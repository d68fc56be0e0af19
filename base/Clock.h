#pragma once
// The program's clocks. Whatever reads the time of day (dates in markers and templates) or measures
// how long something has been quiet asks here, so that a test moves time forward instead of
// sleeping.

#include <QDateTime>

#include <cstdint>

namespace pw::clk {

QDateTime now();   // local date and time
int64_t wallNs();  // wall clock, nanoseconds since the epoch
int64_t monoNs();  // monotonic clock, nanoseconds

// Tests only: moves both clocks forward by ms (it adds up); reset() returns to real time.
void advance(int64_t ms);
// Tests only: sets the wall clock forward (or back, ms < 0) alone, as a user, a time server or a
// machine waking from sleep does; the monotonic clock runs on.
void jumpWall(int64_t ms);
void reset();

}  // namespace pw::clk

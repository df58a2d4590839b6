// A report that may repeat at a high rate (clients turned away, calls refused) is logged at most
// once per interval; the reports held back meanwhile are counted, so that the next line logged
// can say how many there were.
#pragma once

#include <cstdint>

namespace vt::daemon {

class LogRate {
  public:
    explicit LogRate(int64_t interval_ms) : interval_ms_(interval_ms) {}

    // True when a report at now_ms (any monotonic clock in milliseconds) may be logged; then
    // *held_back is the number of reports held back since the last one logged, and the count
    // starts again. False when it is held back (and counted).
    bool allow(int64_t now_ms, uint64_t* held_back)
    {
        if (last_ms_ >= 0 && now_ms - last_ms_ < interval_ms_) {
            ++held_back_;
            return false;
        }
        *held_back = held_back_;
        held_back_ = 0;
        last_ms_ = now_ms;
        return true;
    }

  private:
    int64_t interval_ms_;
    int64_t last_ms_ = -1; // none logged yet
    uint64_t held_back_ = 0;
};

} // namespace vt::daemon

#ifndef REELSIFT_SCAN_TIMEOUT_CLOCK_H_
#define REELSIFT_SCAN_TIMEOUT_CLOCK_H_

#include <chrono>
#include <functional>
#include <utility>

namespace reelsift::scan {

// The clock the timeouts read: real time less the time that counts against
// no input (the output blocked, the process stopped, the sink busy), which
// is kept here and nowhere else. Tests give it a fake real clock.
class TimeoutClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimeoutClock(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  // The real time.
  Clock::time_point Real() const { return now_(); }
  // The time timeouts count, which stands still while paused.
  Clock::time_point Now() const { return now_() - paused_; }
  // A time of Now() as the real clock will show it, for a wait's end.
  Clock::time_point ToReal(Clock::time_point t) const { return t + paused_; }
  // `d` counts against nothing, from now on and for every time taken so far.
  void Pause(Clock::duration d) { paused_ += d; }
  // Runs `work`; however long it takes counts against nothing.
  template <typename Work>
  decltype(auto) Excluding(Work&& work) {
    struct Credit {
      TimeoutClock& clock;
      Clock::time_point before;
      ~Credit() { clock.Pause(clock.Real() - before); }
    } credit{*this, Real()};
    return std::forward<Work>(work)();
  }

 private:
  std::function<Clock::time_point()> now_;
  Clock::duration paused_{};
};

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_TIMEOUT_CLOCK_H_

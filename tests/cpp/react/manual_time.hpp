// A clock that moves only when told to, for the guards and the engine's retry
// pauses. A sleep is recorded; by default it moves the clock forward by its
// duration and returns at once. With `hold_sleeps` it waits (cancellably)
// until `advance` moves the clock past its end.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/runtime.hpp"
#include "react/resilience/resilience.hpp"

namespace scripted {

class ManualTime : public react::resilience::TimeSource {
 public:
  using Clock = react::resilience::Clock;
  using Duration = react::resilience::Duration;

  static std::shared_ptr<ManualTime> make(bool hold_sleeps = false) {
    auto t = std::make_shared<ManualTime>();
    t->hold_ = hold_sleeps;
    return t;
  }

  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  core::rt::Task<void> sleep(Duration d) const override {
    Clock::time_point end;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(d);
      end = react::resilience::saturating_add(now_, d);
      if (!hold_) {
        now_ = end;
        co_return;
      }
    }
    while (now() < end) co_await core::rt::sleep(std::chrono::milliseconds(1));
  }

  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    now_ = react::resilience::saturating_add(now_, d);
  }

  // Every sleep asked for, in order.
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  mutable std::vector<Duration> sleeps_;
  bool hold_ = false;
};

}  // namespace scripted

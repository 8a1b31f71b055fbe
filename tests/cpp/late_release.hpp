// A part of a blocking job that lets go late: once the job has run, its
// destruction waits (bounded) until the test says the job's caller has
// returned, so whatever else the job holds is dropped after that.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace late_release {

using namespace std::chrono_literals;

// `released` is set once it has let go.
struct LateRelease {
  std::shared_ptr<std::atomic<bool>> gone;
  std::shared_ptr<std::atomic<bool>> released;
  LateRelease(std::shared_ptr<std::atomic<bool>> g, std::shared_ptr<std::atomic<bool>> r)
      : gone(std::move(g)), released(std::move(r)) {}
  LateRelease(LateRelease&&) noexcept = default;
  LateRelease(const LateRelease&) = default;
  ~LateRelease() {
    if (!gone) return;
    for (int i = 0; i < 10000 && !gone->load(); ++i) std::this_thread::sleep_for(1ms);
    released->store(true);
  }
};

struct Release {
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  LateRelease part() const { return LateRelease(gone, released); }
  // The caller has returned: the job may let go, and does so now.
  void finish() const {
    gone->store(true);
    for (int i = 0; i < 10000 && !released->load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(released->load());
    // The job drops what it holds right after this part.
    std::this_thread::sleep_for(50ms);
  }
};

}  // namespace late_release

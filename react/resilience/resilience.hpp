// Guards of the engine's model calls: a sliding-window rate limiter and a
// circuit breaker. Copies of a ReActResilience share all state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace react::resilience {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

struct RateLimitConfig {
  Duration window = std::chrono::seconds(60);
  Duration retry_backoff = std::chrono::seconds(1);
  std::uint32_t capacity = 40;
  std::uint32_t max_retries = 3;  // attempts per model call
  bool auto_wait = true;
};

struct CircuitBreakerConfig {
  std::size_t max_failures = 5;
  Duration cooldown = std::chrono::seconds(30);
};

// Where the guards and the engine's retries read the time and wait: the steady
// clock and the runtime's timer unless another source is given.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const { return Clock::now(); }
  // A duration beyond the clock waits until cancelled.
  virtual core::rt::Task<void> sleep(Duration d) const;

  static const std::shared_ptr<const TimeSource>& system();
};

using Time = std::shared_ptr<const TimeSource>;

enum class CircuitState { Closed, Open, HalfOpen };

// "Closed", "Open", "HalfOpen".
const char* debug_text(CircuitState state);

// What the guards refuse with; Inner carries an error of the guarded call.
struct NoInner {
  std::string display() const { return {}; }
  std::string debug() const { return {}; }
  bool operator==(const NoInner&) const = default;
};

template <class E>
class ResilienceError {
 public:
  enum class Kind { RateLimited, CircuitOpen, Inner };

  static ResilienceError RateLimited() { return ResilienceError(Kind::RateLimited); }
  static ResilienceError CircuitOpen() { return ResilienceError(Kind::CircuitOpen); }
  static ResilienceError Inner(E e) {
    ResilienceError r(Kind::Inner);
    r.inner_.emplace(std::move(e));
    return r;
  }
  // A refusal of the guards (never Inner) as an error over E.
  template <class F>
  static ResilienceError from_refusal(const ResilienceError<F>& refusal) {
    return ResilienceError(refusal.kind() == ResilienceError<F>::Kind::RateLimited ? Kind::RateLimited
                                                                                    : Kind::CircuitOpen);
  }

  Kind kind() const { return kind_; }
  const E& inner_error() const { return *inner_; }

  std::string display() const {
    switch (kind_) {
      case Kind::RateLimited: return "Rate limit exceeded";
      case Kind::CircuitOpen: return "Circuit breaker is open";
      case Kind::Inner: return "Inner error: " + inner_->display();
    }
    return {};
  }
  std::string debug() const {
    switch (kind_) {
      case Kind::RateLimited: return "RateLimited";
      case Kind::CircuitOpen: return "CircuitOpen";
      case Kind::Inner: return "Inner(" + inner_->debug() + ")";
    }
    return {};
  }
  bool operator==(const ResilienceError& o) const { return kind_ == o.kind_ && inner_ == o.inner_; }

 private:
  explicit ResilienceError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<E> inner_;
};

using Refusal = ResilienceError<NoInner>;

class RateLimiter {
 public:
  explicit RateLimiter(RateLimitConfig config, Time time = TimeSource::system())
      : config_(config), timestamps_(std::make_shared<Queue>()), time_(std::move(time)) {}

  const RateLimitConfig& config() const { return config_; }
  // Takes a slot in the window, waiting up to three times; RateLimited after that.
  core::rt::Task<core::Status<Refusal>> acquire() const;
  // capacity minus admissions younger than the window, not below 0 (no pruning).
  std::uint32_t remaining() const;

 private:
  // Admission times, oldest first, from `head` on. A vector with a moving
  // head: a limiter that admitted nothing holds no storage.
  struct Queue {
    core::sync::Mutex mutex;
    std::vector<Clock::time_point> times;
    std::size_t head = 0;

    bool empty() const { return head == times.size(); }
    std::size_t size() const { return times.size() - head; }
    Clock::time_point front() const { return times[head]; }
    void pop_front();
    void push_back(Clock::time_point t);
  };
  RateLimitConfig config_;
  std::shared_ptr<Queue> timestamps_;
  Time time_;
};

class CircuitBreaker {
 public:
  explicit CircuitBreaker(CircuitBreakerConfig config, Time time = TimeSource::system());

  const CircuitBreakerConfig& config() const { return config_; }
  core::Status<Refusal> check() const;
  void record_success() const;
  void record_failure() const;
  CircuitState state() const;
  std::size_t failure_count() const { return shared_->failure_count.load(); }

 private:
  // The state every copy shares, in one block.
  struct Shared {
    core::sync::Mutex mutex;  // guards state and last_failure
    CircuitState state = CircuitState::Closed;
    std::optional<Clock::time_point> last_failure;
    std::atomic<std::size_t> failure_count{0};
    std::atomic<std::size_t> half_open_calls{0};
  };
  std::shared_ptr<Shared> shared_;
  CircuitBreakerConfig config_;
  Time time_;
};

class ReActResilience {
 public:
  // Settings only: no limiter, no breaker.
  explicit ReActResilience(RateLimitConfig rate_limit = {}) : rate_limit_(rate_limit) {}
  // Both guards, made from the settings.
  static ReActResilience with_guards(RateLimitConfig rate_limit, CircuitBreakerConfig breaker,
                                     const Time& time = TimeSource::system()) {
    ReActResilience r(rate_limit);
    r.rate_limiter_.emplace(rate_limit, time);
    r.circuit_breaker_.emplace(breaker, time);
    return r;
  }
  ReActResilience& set_rate_limiter(std::optional<RateLimiter> limiter) {
    rate_limiter_ = std::move(limiter);
    return *this;
  }
  ReActResilience& set_circuit_breaker(std::optional<CircuitBreaker> breaker) {
    circuit_breaker_ = std::move(breaker);
    return *this;
  }

  const RateLimitConfig& rate_limit() const { return rate_limit_; }
  const std::optional<RateLimiter>& rate_limiter() const { return rate_limiter_; }
  const std::optional<CircuitBreaker>& circuit_breaker() const { return circuit_breaker_; }

  core::rt::Task<core::Status<Refusal>> acquire() const;
  core::Status<Refusal> check_circuit() const;
  void record_success() const;
  void record_failure() const;
  std::optional<CircuitState> circuit_state() const;
  std::optional<std::uint32_t> rate_limit_remaining() const;

 private:
  RateLimitConfig rate_limit_;
  std::optional<RateLimiter> rate_limiter_;
  std::optional<CircuitBreaker> circuit_breaker_;
};

// t + d, or the clock's last point when that would overflow.
Clock::time_point saturating_add(Clock::time_point t, Duration d);
// a - b, or zero when b is later than a.
Duration elapsed_between(Clock::time_point earlier, Clock::time_point now);

}  // namespace react::resilience

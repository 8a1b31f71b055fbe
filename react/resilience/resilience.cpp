/*
 * Decides whether a call may go ahead, by counting recent admissions and by tracking failures. The
 * limiter records admission times in a shared queue and sleeps between attempts while the window
 * is full. The breaker moves from Closed to Open on failures, to HalfOpen after a cooldown, and
 * back to Closed on a success; it relies on the caller to report each outcome after check lets a
 * call through. The bundle forwards to whichever guards are present and admits everything when one
 * is absent.
 */
#include "react/resilience/resilience.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "react/resilience/duration_text.hpp"

namespace react::resilience {

namespace {
constexpr const char* kTarget = "react::resilience";
constexpr std::uint32_t kAttempts = 3;
}  // namespace

const char* debug_text(CircuitState state) {
  switch (state) {
    case CircuitState::Closed: return "Closed";
    case CircuitState::Open: return "Open";
    case CircuitState::HalfOpen: return "HalfOpen";
  }
  // Reached only for a value outside the enumerators.
  return "Closed";
}

// Compares d with the room left before the clock's maximum instead of adding first, because signed
// overflow is undefined. A zero or negative d leaves t unchanged.
Clock::time_point saturating_add(Clock::time_point t, Duration d) {
  if (d <= Duration::zero()) return t;
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

Duration elapsed_between(Clock::time_point earlier, Clock::time_point now) {
  if (now <= earlier) return Duration::zero();
  return now - earlier;
}

core::rt::Task<void> TimeSource::sleep(Duration d) const { co_await core::rt::sleep(d); }

// The static local is built once, even under concurrent first calls, so guards created with the
// default argument share one clock object.
const std::shared_ptr<const TimeSource>& TimeSource::system() {
  static const std::shared_ptr<const TimeSource> steady = std::make_shared<const TimeSource>();
  return steady;
}

// ---- rate limiter -------------------------------------------------------------

void RateLimiter::Queue::pop_front() {
  // Popping only moves head; the vector is emptied once the last live entry is gone, which brings
  // head back to 0.
  if (++head == times.size()) {
    times.clear();
    head = 0;
  }
}

void RateLimiter::Queue::push_back(Clock::time_point t) {
  // Drop the popped prefix once it is half the vector: amortised O(1).
  if (head != 0 && head >= times.size() / 2) {
    times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  times.push_back(t);
}

// Makes up to three attempts, sleeping only between them, so a refusal comes after two waits. The
// mutex is held in short blocks and released before logging and before each co_await, so a
// sleeping caller never blocks the others.
core::rt::Task<core::Status<Refusal>> RateLimiter::acquire() const {
  auto queue = timestamps_;
  auto time = time_;
  for (std::uint32_t i = 0; i < kAttempts; ++i) {
    {
      std::lock_guard lock(queue->mutex);
      const auto now = time->now();
      // Entries are oldest first, so pruning stops at the first one still young. An entry aged
      // exactly one window is dropped; a caller that wakes at front + window therefore finds that
      // slot free.
      while (!queue->empty() && elapsed_between(queue->front(), now) >= config_.window) {
        queue->pop_front();
      }
      if (queue->size() < config_.capacity) {
        queue->push_back(now);
        co_return core::ok();
      }
    }
    TVKO_WARN(kTarget, "[RateLimiter] Rate limit exceeded (capacity: {}, window: {})", config_.capacity,
              duration_text(config_.window));
    if (i + 1 == kAttempts) break;

    // Used when the queue gives no future target. The last attempt has already left the loop, so i
    // is 0 or 1 here and the wait is 500 ms, then 1 s.
    const Duration fallback = std::chrono::milliseconds(500) * std::min<std::uint32_t>(1u << i, 6);
    std::optional<Clock::time_point> target;
    {
      // The lock was released after the failed attempt, so other callers may have changed the
      // queue and front is read afresh. With capacity 0 the queue stays empty and the fallback
      // applies.
      std::lock_guard lock(queue->mutex);
      if (!queue->empty()) target = saturating_add(queue->front(), config_.window);
    }
    const auto now = time->now();
    const Duration wait = (target && *target > now) ? *target - now : fallback;
    TVKO_INFO(kTarget, "[RateLimiter] Waiting {} for rate limit reset (attempt {}/{})", duration_text(wait), i + 1,
              kAttempts);
    co_await time->sleep(wait);
  }
  co_return core::Err{Refusal::RateLimited()};
}

// Counts young entries without removing expired ones, so expired entries still stored do not lower
// the result. With capacity 40 and 45 stored entries of which 10 have expired, 35 are young and 5
// slots remain.
std::uint32_t RateLimiter::remaining() const {
  std::lock_guard lock(timestamps_->mutex);
  const auto now = time_->now();
  const auto young = static_cast<std::size_t>(std::count_if(
      timestamps_->times.begin() + static_cast<std::ptrdiff_t>(timestamps_->head), timestamps_->times.end(),
      [&](Clock::time_point t) { return elapsed_between(t, now) < config_.window; }));
  if (young >= config_.capacity) return 0;
  return config_.capacity - static_cast<std::uint32_t>(young);
}

// ---- circuit breaker ------------------------------------------------------------

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig config, Time time)
    : shared_(std::make_shared<Shared>()), config_(config), time_(std::move(time)) {}

CircuitState CircuitBreaker::state() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state;
}

// Not a pure query: it can open the circuit, move it to half-open, or use up a half-open turn.
// Call it once for each guarded call.
core::Status<Refusal> CircuitBreaker::check() const {
  std::lock_guard lock(shared_->mutex);
  const auto now = time_->now();
  switch (shared_->state) {
    case CircuitState::Closed: {
      const auto failures = shared_->failure_count.load();
      // record_failure already opens the circuit at the threshold, so this test matters when
      // max_failures is 0: the first check then opens it with no failure recorded. Stamping
      // last_failure starts the cooldown; without a stamp the Open case would refuse every call.
      if (failures >= config_.max_failures) {
        shared_->last_failure = now;
        shared_->state = CircuitState::Open;
        TVKO_WARN(kTarget, "[CircuitBreaker] Too many failures ({}), opening circuit", failures);
        return core::Err{Refusal::CircuitOpen()};
      }
      return core::ok();
    }
    case CircuitState::Open: {
      const std::optional<Clock::time_point> last = shared_->last_failure;
      if (!last) return core::Err{Refusal::CircuitOpen()};
      // The caller that finds the cooldown over makes the transition and is admitted as a probe,
      // without advancing half_open_calls.
      if (elapsed_between(*last, now) >= config_.cooldown) {
        shared_->state = CircuitState::HalfOpen;
        TVKO_INFO(kTarget, "[CircuitBreaker] Cooldown elapsed, entering half-open state");
        return core::ok();
      }
      return core::Err{Refusal::CircuitOpen()};
    }
    case CircuitState::HalfOpen: {
      // fetch_add returns the value before the increment, so counts 0, 3 and 6 pass while 1, 2, 4
      // and 5 are refused. Probes keep flowing at one in three until an outcome is recorded.
      const auto k = shared_->half_open_calls.fetch_add(1);
      if (k % 3 == 0) return core::ok();
      return core::Err{Refusal::CircuitOpen()};
    }
  }
  return core::ok();
}

void CircuitBreaker::record_success() const {
  std::lock_guard lock(shared_->mutex);
  switch (shared_->state) {
    case CircuitState::Closed:
      // Any success while closed clears the count, so only consecutive failures add up to the
      // threshold.
      shared_->failure_count.store(0);
      break;
    // A late success from a call admitted before the circuit opened does not close it; recovery
    // has to go through HalfOpen.
    case CircuitState::Open:
      break;
    case CircuitState::HalfOpen:
      shared_->failure_count.store(0);
      shared_->half_open_calls.store(0);
      shared_->state = CircuitState::Closed;
      TVKO_INFO(kTarget, "[CircuitBreaker] Recovery successful, circuit closed");
      break;
  }
}

void CircuitBreaker::record_failure() const {
  std::lock_guard lock(shared_->mutex);
  const auto now = time_->now();
  auto stamp = [&] { shared_->last_failure = now; };
  switch (shared_->state) {
    case CircuitState::Closed: {
      // Adding 1 to the old value gives the count including this failure: with max_failures 5, the
      // fifth failure in a row sees n = 5 and opens the circuit.
      const auto n = shared_->failure_count.fetch_add(1) + 1;
      stamp();
      if (n >= config_.max_failures) {
        shared_->state = CircuitState::Open;
        TVKO_WARN(kTarget, "[CircuitBreaker] Failure threshold reached ({}), opening circuit", n);
      }
      break;
    }
    case CircuitState::Open:
      // A late failure while open moves the stamp forward, which restarts the cooldown.
      stamp();
      break;
    case CircuitState::HalfOpen:
      // One failed probe is enough to reopen, whatever max_failures is, and a full cooldown must
      // pass again.
      stamp();
      shared_->state = CircuitState::Open;
      TVKO_WARN(kTarget, "[CircuitBreaker] Probe failed, reopening circuit");
      break;
  }
}

// ---- bundle -----------------------------------------------------------------------

core::rt::Task<core::Status<Refusal>> ReActResilience::acquire() const {
  if (!rate_limiter_) co_return core::ok();
  co_return co_await rate_limiter_->acquire();
}

core::Status<Refusal> ReActResilience::check_circuit() const {
  if (!circuit_breaker_) return core::ok();
  return circuit_breaker_->check();
}

void ReActResilience::record_success() const {
  if (circuit_breaker_) circuit_breaker_->record_success();
}

void ReActResilience::record_failure() const {
  if (circuit_breaker_) circuit_breaker_->record_failure();
}

// nullopt means no breaker is set, which differs from a breaker that is Closed.
std::optional<CircuitState> ReActResilience::circuit_state() const {
  if (!circuit_breaker_) return std::nullopt;
  return circuit_breaker_->state();
}

std::optional<std::uint32_t> ReActResilience::rate_limit_remaining() const {
  if (!rate_limiter_) return std::nullopt;
  return rate_limiter_->remaining();
}

}  // namespace react::resilience

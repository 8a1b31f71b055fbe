// Rate limiter, circuit breaker and the duration texts of their log lines.
#include <gtest/gtest.h>

#include "cpp/react/manual_time.hpp"
#include "cpp/react/scripted_llm.hpp"
#include "react/resilience/duration_text.hpp"
#include "react/resilience/resilience.hpp"

namespace {

using namespace scripted;
using namespace react::resilience;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Captured log lines are filtered by this target, so lines logged under other targets can't upset
// the exact comparisons below.
constexpr const char* kTarget = "react::resilience";

TEST(EngineResilience, DurationTexts) {
  struct Case {
    nanoseconds d;
    std::string text;
  };
  // The unit is the largest one in which the value is at least 1, with seconds as the top: 60 s
  // stays "60s". The rest becomes a fraction without trailing zeros, so 1,020,000 ns is "1.02ms"
  // and 1,000,000,001 ns keeps all nine digits. Zero falls through to "0ns".
  const std::vector<Case> cases = {
      {seconds(60), "60s"},
      {seconds(1), "1s"},
      {std::chrono::milliseconds(500), "500ms"},
      {nanoseconds(59'998'213'000), "59.998213s"},
      {nanoseconds(1'500), "1.5µs"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {nanoseconds(1'020'000), "1.02ms"},
      {nanoseconds::max(), "9223372036.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.d), c.text);
  // Durations beyond the nanosecond range saturate instead of wrapping.
  EXPECT_EQ(duration_text(std::chrono::hours::max()), "9223372036.854775807s");
}

TEST(EngineResilience, ErrorTexts) {
  using E = ResilienceError<react::llm::types::LlmError>;
  EXPECT_EQ(E::RateLimited().display(), "Rate limit exceeded");
  EXPECT_EQ(E::RateLimited().debug(), "RateLimited");
  EXPECT_EQ(E::CircuitOpen().display(), "Circuit breaker is open");
  EXPECT_EQ(E::CircuitOpen().debug(), "CircuitOpen");
  // Each layer adds its own prefix to the display text: "Inner error: " from the wrapper, then
  // "HTTP error: " from the LLM error, then the message. The debug form nests the variant names
  // and quotes the message instead.
  const auto inner = E::Inner(react::llm::types::LlmError::Http("HTTP 503: busy"));
  EXPECT_EQ(inner.display(), "Inner error: HTTP error: HTTP 503: busy");
  EXPECT_EQ(inner.debug(), R"(Inner(Http("HTTP 503: busy")))");
  EXPECT_EQ(debug_text(CircuitState::HalfOpen), std::string("HalfOpen"));
}

// Absent guards report no value, which differs from a closed circuit or zero admissions left.
// Recording failures has no effect either, so the third round passes like the first.
TEST(EngineResilience, WithoutGuardsEverythingPasses) {
  ReActResilience r;
  EXPECT_FALSE(r.circuit_state().has_value());
  EXPECT_FALSE(r.rate_limit_remaining().has_value());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(run(r.acquire()).ok());
    EXPECT_TRUE(r.check_circuit().ok());
    r.record_failure();
  }
}

// A rate limit of `capacity` admissions per `window`, read on `time`.
ReActResilience limited(std::uint32_t capacity, nanoseconds window, std::shared_ptr<ManualTime> time) {
  RateLimitConfig cfg;
  cfg.capacity = capacity;
  cfg.window = window;
  return ReActResilience::with_guards(cfg, {}, std::move(time));
}

TEST(EngineResilience, RemainingCountsYoungAdmissionsOnly) {
  RateLimitConfig cfg;
  cfg.capacity = 40;
  // No time source is passed here, so this part runs on the default clock. Three quick admissions
  // leave 40 - 3 = 37, as long as the default window is far longer than the loop.
  auto r = ReActResilience::with_guards(cfg, {});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(r.acquire()).ok());
  EXPECT_EQ(r.rate_limit_remaining(), std::optional<std::uint32_t>(37));

  auto time = ManualTime::make();
  // The admissions fall at 0 and 100 ms in a 300 ms window. Both still count one nanosecond before
  // 300 ms; at exactly 300 ms the first is out, and at 400 ms the second. An admission as old as
  // the window thus no longer counts.
  auto small = limited(2, milliseconds(300), time);
  ASSERT_TRUE(run(small.acquire()).ok());
  time->advance(milliseconds(100));
  ASSERT_TRUE(run(small.acquire()).ok());
  EXPECT_EQ(small.rate_limit_remaining(), std::optional<std::uint32_t>(0));
  time->advance(milliseconds(200) - nanoseconds(1));
  EXPECT_EQ(small.rate_limit_remaining(), std::optional<std::uint32_t>(0));
  time->advance(nanoseconds(1));  // the first is exactly one window old
  EXPECT_EQ(small.rate_limit_remaining(), std::optional<std::uint32_t>(1));
  time->advance(milliseconds(100));
  EXPECT_EQ(small.rate_limit_remaining(), std::optional<std::uint32_t>(2));
  // Neither admission had to wait, and asking for the remaining count doesn't sleep.
  EXPECT_TRUE(time->sleeps().empty());
}

// No admission can ever fit, so without a bound on attempts the caller would wait forever. There
// is no oldest admission to wait for either, so the waits come from a back-off that doubles from
// 500 ms to 1 s.
TEST(EngineResilience, ZeroCapacityGivesUpAfterThreeAttempts) {
  LogCapture::Scope capture(LogCapture::instance());
  RateLimitConfig cfg;
  cfg.capacity = 0;
  auto time = ManualTime::make();
  auto r = ReActResilience::with_guards(cfg, {}, time);
  auto result = run(r.acquire());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Rate limit exceeded");
  // Three attempts have two waits between them. The third refusal returns the error at once,
  // without a last pointless sleep.
  EXPECT_EQ(time->sleeps(), (std::vector<nanoseconds>{milliseconds(500), seconds(1)}));
  std::vector<std::string> lines;
  for (const auto& l : LogCapture::instance().of(kTarget)) lines.push_back(l.message);
  // A refusal is logged before its wait, and the final one has no waiting line after it. The 60 s
  // window is the default, as the test sets just the capacity.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[RateLimiter] Rate limit exceeded (capacity: 0, window: 60s)",
                       "[RateLimiter] Waiting 500ms for rate limit reset (attempt 1/3)",
                       "[RateLimiter] Rate limit exceeded (capacity: 0, window: 60s)",
                       "[RateLimiter] Waiting 1s for rate limit reset (attempt 2/3)",
                       "[RateLimiter] Rate limit exceeded (capacity: 0, window: 60s)",
                   }));
}

TEST(EngineResilience, FullWindowWaitsUntilTheOldestAdmissionAgesOut) {
  auto time = ManualTime::make();
  auto r = limited(2, milliseconds(300), time);
  ASSERT_TRUE(run(r.acquire()).ok());
  time->advance(milliseconds(120));
  ASSERT_TRUE(run(r.acquire()).ok());
  // The clock now reads 150 ms, with admissions at 0 and 120 ms. The oldest leaves at 300 ms, so
  // the third caller must sleep 150 ms, not a whole window and not a fixed back-off step.
  time->advance(milliseconds(30));
  ASSERT_TRUE(run(r.acquire()).ok());
  // It waited exactly until the first admission was one window old.
  EXPECT_EQ(time->sleeps(), (std::vector<nanoseconds>{milliseconds(150)}));
  // After the wait the window holds the admissions made at 120 and 300 ms, which fills its
  // capacity of 2 again.
  EXPECT_EQ(r.rate_limit_remaining(), std::optional<std::uint32_t>(0));
}

// A window that slides on for many admissions keeps its oldest admission in
// front: every step ages exactly one out, so nothing waits until the window
// is full, and then the wait ends when the oldest is one window old.
TEST(EngineResilience, SlidingWindowKeepsItsOldestAdmissionInFront) {
  auto time = ManualTime::make();
  auto r = limited(3, milliseconds(300), time);
  for (int i = 0; i < 50; ++i) {
    // With steps of 100 ms and a window of 300 ms, the admission from three steps back is exactly
    // one window old and makes room. Were the limit to keep it one moment longer, the fourth round
    // would already sleep.
    time->advance(milliseconds(100));
    ASSERT_TRUE(run(r.acquire()).ok()) << i;
  }
  EXPECT_TRUE(time->sleeps().empty());
  time->advance(milliseconds(50));  // the admissions are 50, 150 and 250 ms old
  EXPECT_EQ(r.rate_limit_remaining(), std::optional<std::uint32_t>(0));
  // The oldest admission is 250 ms old, so 50 ms are left to wait. Picking another entry as the
  // oldest would show up here as a sleep of 150 or 250 ms.
  ASSERT_TRUE(run(r.acquire()).ok());
  EXPECT_EQ(time->sleeps(), (std::vector<nanoseconds>{milliseconds(50)}));
  EXPECT_EQ(r.rate_limit_remaining(), std::optional<std::uint32_t>(0));
  // After the wait the ages were 0, 100 and 200 ms; adding 250 makes them 250, 350 and 450. One is
  // still younger than 300 ms, leaving 3 - 1 = 2.
  time->advance(milliseconds(250));  // all but the newest have aged out
  EXPECT_EQ(r.rate_limit_remaining(), std::optional<std::uint32_t>(2));
}

// A window too large to add to a clock reading saturates: the caller waits
// (cancellably) instead of overflowing the clock.
TEST(EngineResilience, HugeWindowWaitsWithoutOverflow) {
  RateLimitConfig cfg;
  // With a capacity of 1 the first admission fills the window, so the second caller must take the
  // waiting path where the huge window is added to a clock reading.
  cfg.capacity = 1;
  cfg.window = nanoseconds::max();
  auto r = ReActResilience::with_guards(cfg, {});
  ASSERT_TRUE(run(r.acquire()).ok());
  EXPECT_EQ(r.rate_limit_remaining(), std::optional<std::uint32_t>(0));
  // This limiter runs on the default clock, so the 200 ms time-out has to end the wait. A sum that
  // wrapped into the past would let the caller through at once and produce a value.
  auto waited = run(core::rt::timeout(std::chrono::milliseconds(200), as_optional(r.acquire())));
  EXPECT_FALSE(waited.has_value());  // still waiting when the time-out cancelled it
}

TEST(EngineResilience, CircuitOpensAtTheFailureThreshold) {
  LogCapture::Scope capture(LogCapture::instance());
  CircuitBreakerConfig cfg;
  cfg.max_failures = 5;
  auto r = ReActResilience::with_guards({}, cfg);
  // Four failures stay below the threshold of 5, and calls keep passing; the fifth, recorded after
  // the loop, opens the circuit.
  for (int i = 0; i < 4; ++i) {
    r.record_failure();
    EXPECT_EQ(r.circuit_state(), CircuitState::Closed);
    EXPECT_TRUE(r.check_circuit().ok());
  }
  r.record_failure();
  EXPECT_EQ(r.circuit_state(), CircuitState::Open);
  EXPECT_EQ(r.check_circuit().error().display(), "Circuit breaker is open");
  auto logged = LogCapture::instance().of(kTarget);
  // The refused check above comes before the log is read, so a single line shows that opening is
  // logged and refusing is not.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, core::log::Level::Warn);
  EXPECT_EQ(logged[0].message, "[CircuitBreaker] Failure threshold reached (5), opening circuit");
}

TEST(EngineResilience, ZeroMaxFailuresOpensOnTheFirstCheck) {
  LogCapture::Scope capture(LogCapture::instance());
  CircuitBreakerConfig cfg;
  cfg.max_failures = 0;
  auto r = ReActResilience::with_guards({}, cfg);
  // No failure was recorded, so it is the check that finds a count of 0 at a limit of 0. It opens
  // the circuit and refuses the same call. The log text differs from the one written when a
  // recorded failure reaches the threshold.
  EXPECT_FALSE(r.check_circuit().ok());
  EXPECT_EQ(r.circuit_state(), CircuitState::Open);
  auto logged = LogCapture::instance().of(kTarget);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "[CircuitBreaker] Too many failures (0), opening circuit");
}

TEST(EngineResilience, SuccessResetsTheCountWhileClosed) {
  CircuitBreakerConfig cfg;
  cfg.max_failures = 2;
  auto r = ReActResilience::with_guards({}, cfg);
  r.record_failure();
  // The success sets the count back to 0, so the next failure makes it 1, below the limit of 2.
  // Without the reset this would be the second failure and open the circuit. Failures must
  // therefore be consecutive to add up.
  r.record_success();
  r.record_failure();
  EXPECT_EQ(r.circuit_state(), CircuitState::Closed);
  EXPECT_EQ(r.circuit_breaker()->failure_count(), 1u);
}

TEST(EngineResilience, HalfOpenLetsEveryThirdProbeThroughAndCloses) {
  CircuitBreakerConfig cfg;
  cfg.max_failures = 1;
  cfg.cooldown = milliseconds(30);
  auto time = ManualTime::make();
  auto r = ReActResilience::with_guards({}, cfg, time);
  r.record_failure();
  ASSERT_EQ(r.circuit_state(), CircuitState::Open);
  EXPECT_FALSE(r.check_circuit().ok());
  r.record_success();  // no effect while open
  EXPECT_EQ(r.circuit_state(), CircuitState::Open);

  // One nanosecond short of the cool-down the call is still refused; at exactly 30 ms it passes.
  // The change to half-open happens inside check_circuit, so time passing alone doesn't change the
  // reported state.
  time->advance(milliseconds(30) - nanoseconds(1));
  EXPECT_FALSE(r.check_circuit().ok());
  time->advance(nanoseconds(1));
  EXPECT_TRUE(r.check_circuit().ok());  // first probe, enters half-open
  EXPECT_EQ(r.circuit_state(), CircuitState::HalfOpen);
  std::vector<bool> passes;
  // The probe that entered half-open isn't part of this count. The six calls after it are k = 0 to
  // 5 and pass when k is a multiple of 3, so k = 0 and k = 3 get through.
  for (int i = 0; i < 6; ++i) passes.push_back(r.check_circuit().ok());
  EXPECT_EQ(passes, (std::vector<bool>{true, false, false, true, false, false}));

  // One success is enough to close the circuit from half-open, and it clears the failure count.
  // With a limit of 1, a leftover count would open the circuit again at the next check.
  r.record_success();
  EXPECT_EQ(r.circuit_state(), CircuitState::Closed);
  EXPECT_EQ(r.circuit_breaker()->failure_count(), 0u);
}

TEST(EngineResilience, FailuresRestartTheCooldownAndAFailedProbeReopens) {
  LogCapture::Scope capture(LogCapture::instance());
  CircuitBreakerConfig cfg;
  cfg.max_failures = 1;
  cfg.cooldown = milliseconds(300);
  auto time = ManualTime::make();
  auto r = ReActResilience::with_guards({}, cfg, time);
  r.record_failure();
  // Failures at 0 and 200 ms put the end of the cool-down at 500 ms instead of 300. The check at
  // 350 ms is therefore refused, and the one at 500 ms passes.
  time->advance(milliseconds(200));
  r.record_failure();  // while open: the cool-down starts again
  time->advance(milliseconds(150));
  EXPECT_FALSE(r.check_circuit().ok());  // past the first cool-down, not the second
  time->advance(milliseconds(150));
  EXPECT_TRUE(r.check_circuit().ok());
  EXPECT_EQ(r.circuit_state(), CircuitState::HalfOpen);
  EXPECT_TRUE(r.check_circuit().ok());  // half-open call k=0
  // One failed probe reopens the circuit and starts a full new cool-down at 500 ms: a call at 799
  // ms is refused, and one at 800 ms passes.
  r.record_failure();
  EXPECT_EQ(r.circuit_state(), CircuitState::Open);
  time->advance(milliseconds(299));
  EXPECT_FALSE(r.check_circuit().ok());
  time->advance(milliseconds(1));
  EXPECT_TRUE(r.check_circuit().ok());  // cool-down over again
  // The half-open count goes on from where it stopped (k=1, 2: refused; 3: passes).
  EXPECT_FALSE(r.check_circuit().ok());
  EXPECT_FALSE(r.check_circuit().ok());
  EXPECT_TRUE(r.check_circuit().ok());

  std::vector<std::string> lines;
  for (const auto& l : LogCapture::instance().of(kTarget)) lines.push_back(l.message);
  // Four state changes give four lines. The failure recorded while open moved the cool-down
  // without a line of its own, and refused calls leave none either.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[CircuitBreaker] Failure threshold reached (1), opening circuit",
                       "[CircuitBreaker] Cooldown elapsed, entering half-open state",
                       "[CircuitBreaker] Probe failed, reopening circuit",
                       "[CircuitBreaker] Cooldown elapsed, entering half-open state",
                   }));
}

TEST(EngineResilience, CopiesShareTheWindowAndTheBreaker) {
  RateLimitConfig rl;
  rl.capacity = 3;
  CircuitBreakerConfig cb;
  cb.max_failures = 2;
  auto a = ReActResilience::with_guards(rl, cb);
  // The copy refers to the same guards instead of getting its own counters. One admission through
  // each object leaves 3 - 2 = 1, and one failure through each reaches the limit of 2, which opens
  // the circuit for both. Separate counters would leave 2 admissions and two closed circuits.
  auto b = a;
  ASSERT_TRUE(run(a.acquire()).ok());
  ASSERT_TRUE(run(b.acquire()).ok());
  EXPECT_EQ(a.rate_limit_remaining(), std::optional<std::uint32_t>(1));
  a.record_failure();
  b.record_failure();
  EXPECT_EQ(a.circuit_state(), CircuitState::Open);
  EXPECT_EQ(b.circuit_state(), CircuitState::Open);
}

}  // namespace

// The guarded model call: retries of transient errors, back-off, time-out,
// rate limiter and circuit breaker, and cancellation of a run.
#include <gtest/gtest.h>

#include "cpp/react/engine_harness.hpp"
#include "cpp/react/manual_time.hpp"

namespace {

using namespace scripted;
using react::engine::detail::backoff_ms;
using react::engine::detail::is_transient;
using react::resilience::CircuitBreakerConfig;
using react::resilience::CircuitState;
using react::resilience::RateLimitConfig;
using react::resilience::ReActResilience;

// Builds a rate limiter and a breaker whose defaults are too generous to interfere, so a test
// tightens only the guard it is about. `attempts` counts all tries, the first one included.
ReActResilience guards(std::uint32_t attempts, std::uint32_t capacity = 1000, std::size_t max_failures = 100,
                       const react::resilience::Time& time = react::resilience::TimeSource::system()) {
  RateLimitConfig rl;
  rl.max_retries = attempts;
  rl.capacity = capacity;
  CircuitBreakerConfig cb;
  cb.max_failures = max_failures;
  return ReActResilience::with_guards(rl, cb, time);
}

TEST(EngineLlmCall, TransientErrorsAreFoundInTheDebugText) {
  struct Case {
    LlmError error;
    bool transient;
  };
  // The match is on the debug text and is case-sensitive: "service unavailable" is transient,
  // "Service Unavailable" is not, and "503 Service Unavailable" is because of its code. That is
  // also why the Timeout and RateLimited variants do not count: their debug names lack the
  // lower-case phrases.
  const std::vector<Case> cases = {
      {LlmError::Http("HTTP 503: busy"), true},
      {LlmError::Http("status 502"), true},
      {LlmError::Http("504 gateway"), true},
      {LlmError::Http("429"), true},
      {LlmError::Other("Too Many Requests"), true},
      {LlmError::Other("hit the rate limit"), true},
      {LlmError::Other("read timeout"), true},
      {LlmError::Other("operation timed out"), true},
      {LlmError::Http("connection refused"), true},
      {LlmError::Http("service unavailable"), true},
      {LlmError::Http("Service Unavailable"), false},
      {LlmError::Http("503 Service Unavailable"), true},
      {LlmError::Timeout(), false},       // debug text "Timeout"
      {LlmError::RateLimited(), false},  // debug text "RateLimited"
      {LlmError::ApiKeyMissing(), false},
      {LlmError::Parse("bad json"), false},
      {LlmError::Http("HTTP 400: Rate Limit"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(c.error), c.transient) << c.error.debug();
}

TEST(EngineLlmCall, BackoffDoublesAndSaturates) {
  EXPECT_EQ(backoff_ms(0), 500u);
  EXPECT_EQ(backoff_ms(1), 1000u);
  EXPECT_EQ(backoff_ms(2), 2000u);
  EXPECT_EQ(backoff_ms(40), 500ull << 40);
  // The last exact value: 500 is below 512, or 2^9, so 500 * 2^55 still fits in 64 bits. One more
  // doubling would overflow, hence the maximum from 56 on. From 64 on the shift itself would be
  // undefined in C++, so the count has to be checked before shifting.
  EXPECT_EQ(backoff_ms(55), 500ull << 55);
  EXPECT_EQ(backoff_ms(56), UINT64_MAX);
  EXPECT_EQ(backoff_ms(64), UINT64_MAX);
  EXPECT_EQ(backoff_ms(UINT32_MAX), UINT64_MAX);
}

TEST(EngineLlmCall, TransientErrorsAreRetriedWithBackoffUpToTheLimit) {
  LogCapture::Scope capture(LogCapture::instance());
  auto time = ManualTime::make();
  // The manual clock records the pauses and moves on without really waiting.
  Harness<> h([&](auto& b) { b.resilience(guards(3)).time(time); });
  // Numbering the errors shows which one is reported: the last.
  for (int i = 1; i <= 3; ++i) h.llm->push_error(LlmError::Http("HTTP 503: busy #" + std::to_string(i)));
  auto r = h.react();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "LLM error: HTTP error: HTTP 503: busy #3");
  EXPECT_EQ(r.error().debug(), R"(Llm(Http("HTTP 503: busy #3")))");
  EXPECT_EQ(h.llm->request_count(), 3u);
  // Three attempts have two pauses between them; there is none after the final failure.
  EXPECT_EQ(time->sleeps(), (std::vector<std::chrono::nanoseconds>{Ms(500), Ms(1000)}));
  // Every failed attempt counts in the breaker, not just the failed run as a whole.
  EXPECT_EQ(h.engine->resilience()->circuit_breaker()->failure_count(), 3u);
  // A failed run leaves the user's message in the session, with no assistant reply after it.
  EXPECT_EQ(h.messages(), (std::vector<std::string>{"User:hi"}));

  std::vector<std::string> lines;
  for (const auto& l : LogCapture::instance().of("react::engine")) {
    // Drops the timing lines of single attempts and keeps those about retries and the total.
    if (l.message.rfind("[TIMING]", 0) == 0 && l.message.rfind("[TIMING] call_llm attempt", 0) != 0) {
      lines.push_back(l.message);
    }
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[TIMING] call_llm retrying after 500ms delay");
  EXPECT_EQ(lines[1], "[TIMING] call_llm retrying after 1000ms delay");
  // The total comes from the manual clock: 500 ms and 1000 ms of pauses make 1.5 s.
  EXPECT_EQ(lines[2], "[TIMING] call_llm total (max retries): 1.5s");
}

TEST(EngineLlmCall, WithoutResilienceThreeAttemptsAreMade) {
  auto time = ManualTime::make();
  // No guards are set, so the engine falls back on its own limit of three attempts and the same
  // back-off.
  Harness<> h([&](auto& b) { b.time(time); });
  h.llm->push_error(LlmError::Http("502"));
  h.llm->push_error(LlmError::Http("504"));
  h.llm->push(text_reply("third time"));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "third time");
  EXPECT_EQ(h.llm->request_count(), 3u);
  EXPECT_EQ(time->sleeps(), (std::vector<std::chrono::nanoseconds>{Ms(500), Ms(1000)}));
}

TEST(EngineLlmCall, AttemptLimitsAndNonTransientErrorsMakeOneAttempt) {
  struct Case {
    std::uint32_t limit;
    LlmError error;
    std::size_t attempts;
  };
  // A limit of 0 still makes one attempt. The non-transient errors stop after the first try
  // although the limit allows three.
  const std::vector<Case> cases = {
      {0, LlmError::Http("503"), 1},
      {1, LlmError::Http("503"), 1},
      {3, LlmError::Timeout(), 1},
      {3, LlmError::RateLimited(), 1},
      {3, LlmError::Http("Service Unavailable"), 1},
      {2, LlmError::Http("503 Service Unavailable"), 2},
  };
  for (const auto& c : cases) {
    Harness<> h([&](auto& b) { b.resilience(guards(c.limit)); });
    // Three errors are queued even where fewer attempts are expected, so a surplus attempt would
    // get an answer and show up in the request count.
    for (int i = 0; i < 3; ++i) h.llm->push_error(c.error);
    auto r = h.react();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "LLM error: " + c.error.display());
    EXPECT_EQ(h.llm->request_count(), c.attempts) << c.error.debug() << " limit " << c.limit;
    // Non-transient errors are recorded as failures too, although they are not retried.
    EXPECT_EQ(h.engine->resilience()->circuit_breaker()->failure_count(), c.attempts);
  }
}

TEST(EngineLlmCall, SuccessIsRecordedInTheBreaker) {
  Harness<> h([](auto& b) { b.resilience(guards(3)); });
  // A parse error is not retried, so the first run uses only this entry and leaves the good reply
  // for the second run.
  h.llm->push_error(LlmError::Parse("x"));
  h.llm->push(text_reply("ok"));
  ASSERT_FALSE(h.react().ok());
  EXPECT_EQ(h.engine->resilience()->circuit_breaker()->failure_count(), 1u);
  ASSERT_TRUE(h.react().ok());
  // One success clears the failure count completely.
  EXPECT_EQ(h.engine->resilience()->circuit_breaker()->failure_count(), 0u);
}

TEST(EngineLlmCall, DeadlineDuringBackoffTimesTheStepOut) {
  // The pauses never end by themselves: the deadline ends the first one.
  auto time = ManualTime::make(/*hold_sleeps=*/true);
  // Five attempts are allowed, so only the deadline can end this run after the first one.
  Harness<> h([&](auto& b) { b.resilience(guards(5)).llm_timeout_secs(1).time(time); });
  for (int i = 0; i < 5; ++i) h.llm->push_error(LlmError::Http("503"));
  auto r = h.react();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Engine timeout: LLM prediction timed out");
  EXPECT_EQ(r.error().debug(), R"(Timeout("LLM prediction timed out"))");
  // The time limit covers the whole step, pauses included, not each attempt separately: no second
  // request is sent once it has passed.
  EXPECT_EQ(h.llm->request_count(), 1u);
  EXPECT_EQ(time->sleeps(), (std::vector<std::chrono::nanoseconds>{Ms(500)}));
}

TEST(EngineLlmCall, AbandonedAttemptIsNeitherSuccessNorFailure) {
  Harness<> h([](auto& b) { b.resilience(guards(3)).llm_timeout_secs(1); });
  // The reply is an hour away, far beyond the one-second limit, so the call is dropped in flight.
  h.llm->push(text_reply("too late"), std::chrono::hours(1));
  auto r = h.react();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Engine timeout: LLM prediction timed out");
  EXPECT_EQ(h.llm->cancelled.load(), 1);
  EXPECT_EQ(h.llm->finished.load(), 0);
  // A call that was abandoned says nothing about the service's health, so the breaker must not
  // count it.
  EXPECT_EQ(h.engine->resilience()->circuit_breaker()->failure_count(), 0u);
  EXPECT_EQ(h.engine->resilience()->circuit_state(), CircuitState::Closed);
}

TEST(EngineLlmCall, TimeoutBeyondTheClockMeansNoDeadline) {
  // Adding this many seconds to the current time would overflow the clock. A wrapped deadline
  // would lie in the past and end the call at once; the delay of the reply gives such a deadline
  // time to show.
  Harness<> h([](auto& b) { b.llm_timeout_secs(UINT64_MAX); });
  h.llm->push(text_reply("fine"), Ms(20));
  auto r = h.react();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "fine");
}

TEST(EngineLlmCall, GuardRefusalsSendNothingAndAreNotRetried) {
  struct Case {
    ReActResilience resilience;
    std::string display;
    std::string debug;
  };
  // A capacity of 0 leaves no room for even one call, and a failure limit of 0 makes the breaker
  // refuse from the start.
  const std::vector<Case> cases = {
      {guards(3, /*capacity=*/0), "Resilience error: Rate limit exceeded", "Resilience(RateLimited)"},
      {guards(3, 1000, /*max_failures=*/0), "Resilience error: Circuit breaker is open", "Resilience(CircuitOpen)"},
  };
  for (const auto& c : cases) {
    Harness<> h([&](auto& b) { b.resilience(c.resilience); });
    h.llm->push(text_reply("never"));
    auto r = h.react();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().debug(), c.debug);
    // The guards are asked before anything is sent, so the queued reply stays unused.
    EXPECT_EQ(h.llm->request_count(), 0u);
    // A refusal by a guard is not a failure of the model and must not push the breaker further
    // open.
    EXPECT_EQ(c.resilience.circuit_breaker()->failure_count(), 0u);
  }
}

// The guards as an agent builds them when its settings say nothing: five
// failed calls in a row open the breaker, which then refuses every call for
// 30 seconds, although the service answers again; the first call after that
// goes through, and its success closes the breaker.
TEST(EngineLlmCall, DefaultBreakerRefusesEveryCallForThirtySeconds) {
  // The guards and the engine get the same clock, so advancing it moves the breaker's waiting
  // period as well.
  auto time = ManualTime::make();
  Harness<> h([&](auto& b) { b.resilience(ReActResilience::with_guards({}, {}, time)).time(time); });
  // HTTP 400 is not transient, so each run makes exactly one attempt and five runs give the five
  // failures in a row.
  for (int i = 0; i < 5; ++i) h.llm->push_error(LlmError::Http("HTTP 400 Bad Request: no"));
  h.llm->push(text_reply("recovered"));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(h.react().ok());
  ASSERT_EQ(h.llm->request_count(), 5u);

  // Each check is a full run of the engine, so refused calls happen during the waiting period; the
  // steps below show that they do not prolong it.
  auto refused = [&] {
    auto r = h.react();
    return !r.ok() && r.error().display() == "Resilience error: Circuit breaker is open";
  };
  EXPECT_TRUE(refused());
  time->advance(std::chrono::seconds(29));
  EXPECT_TRUE(refused());
  // The clock now stands one nanosecond short of 30 seconds, the last moment at which the breaker
  // must still refuse.
  time->advance(std::chrono::seconds(1) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(refused());
  EXPECT_EQ(h.llm->request_count(), 5u);  // nothing reached the service
  // At exactly 30 seconds a call is let through again, so the boundary itself belongs to the
  // recovered side.
  time->advance(std::chrono::nanoseconds(1));
  auto r = h.react();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r.value(), "recovered");
  EXPECT_EQ(h.engine->resilience()->circuit_state(), CircuitState::Closed);
}

// Awaits `task` and raises the flag when its frame is gone, however it ended.
template <class T>
core::rt::Task<void> flagged(core::rt::Task<T> task, std::shared_ptr<std::atomic<bool>> done) {
  // A cancelled coroutine may never get past its co_await, so a statement after it could be
  // skipped. A local object's destructor runs whenever the frame is destroyed, whichever way that
  // happens. The flag is shared because the frame and the test may end in either order.
  struct Raise {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Raise() { flag->store(true); }
  } raise{std::move(done)};
  co_await std::move(task);
}

// Dropping a run (its task cancelled, or its awaitable abandoned by a
// time-out) ends its waits at once: a model call in flight, a rate-limiter
// sleep, a back-off pause.
TEST(EngineLlmCall, CancellingARunCancelsItsPendingWaits) {
  {  // the task is aborted while the model call is in flight
    Harness<> h;
    h.llm->push(text_reply("never"), std::chrono::hours(1));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = core::rt::spawn(flagged(h.engine->react(request_of("hi"), std::nullopt, h.session, h.context), done));
    // Without this wait the abort could come before the request had started, and no call in flight
    // would be tested.
    ASSERT_TRUE(eventually([&] { return h.llm->request_count() == 1; }));
    task.abort();
    EXPECT_TRUE(eventually([&] { return done->load(); }));
    EXPECT_EQ(h.llm->cancelled.load(), 1);
  }
  {  // the awaitable is abandoned while the rate limiter sleeps
    RateLimitConfig rl;
    // One call per hour: the acquire below takes the only slot, so the engine's own call has to
    // wait in the limiter.
    rl.capacity = 1;
    rl.window = std::chrono::hours(1);
    auto shared = ReActResilience::with_guards(rl, {});
    ASSERT_TRUE(run(shared.acquire()).ok());  // the window is now full for an hour
    // The guards passed to the builder share their state with `shared`; otherwise the engine would
    // find a free slot and send its request.
    Harness<> h([&](auto& b) { b.resilience(shared); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The outer task is not cancelled here. The time-out drops the inner run after 100 ms and the
    // outer task then ends normally, which raises the flag.
    core::rt::spawn_detached(flagged(
        core::rt::timeout(Ms(100), as_optional(h.engine->react(request_of("hi"), std::nullopt, h.session, h.context))),
        done));
    EXPECT_TRUE(eventually([&] { return done->load(); }));
    // The run was still waiting for its slot, so the model was never called.
    EXPECT_EQ(h.llm->request_count(), 0u);
  }
  {  // the task is aborted during a long back-off pause
    RateLimitConfig rl;
    // With so many attempts allowed, the run cannot end by exhausting its limit.
    rl.max_retries = 100;
    auto time = ManualTime::make(/*hold_sleeps=*/true);
    Harness<> h([&](auto& b) { b.resilience(ReActResilience(rl)).time(time); });
    for (int i = 0; i < 12; ++i) h.llm->push_error(LlmError::Http("503"));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = core::rt::spawn(flagged(h.engine->react(request_of("hi"), std::nullopt, h.session, h.context), done));
    // The pause is recorded when it begins, and held sleeps do not end by themselves, so the run
    // is certain to be inside its first back-off when it is aborted.
    ASSERT_TRUE(eventually([&] { return time->sleeps().size() == 1; }));  // pausing until the clock moves
    task.abort();
    EXPECT_TRUE(eventually([&] { return done->load(); }));
    // Still a single request: the abort ended the pause without starting the next attempt.
    EXPECT_EQ(h.llm->request_count(), 1u);
  }
}

}  // namespace

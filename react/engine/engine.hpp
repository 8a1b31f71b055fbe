// The reason-and-act engine: runs one conversation turn to its answer, calling
// tools between model calls, and its streaming variant.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/concurrent_map.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "react/engine/app.hpp"
#include "react/engine/error.hpp"
#include "react/engine/react_app.hpp"
#include "react/llm/client.hpp"
#include "react/llm/response.hpp"
#include "react/llm/types.hpp"
#include "react/resilience/duration_text.hpp"
#include "react/resilience/resilience.hpp"
#include "react/telemetry/telemetry.hpp"
#include "react/tool/registry.hpp"

namespace react::engine {

using core::json::Value;
using react::llm::client::LlmClient;
using react::llm::client::StreamItem;
using react::llm::client::TokenStream;
using react::llm::response::LlmResponse;
using react::llm::response::StreamToken;
using react::llm::types::LlmMessage;
using react::llm::types::LlmRequest;
using react::llm::types::ReactContext;
using react::llm::types::ReactSession;
using react::resilience::ReActResilience;
using react::runtime::app::HookDecision;
using react::runtime::app::ReActApp;
using react::runtime::app::ToolOutcome;
using ChatCompletionResponse = react::llm::vendor::openaicompatible::ChatCompletionResponse;
using OpenAiToolCall = react::llm::vendor::openaicompatible::ToolCall;
using Usage = react::llm::vendor::openaicompatible::Usage;
using Clock = std::chrono::steady_clock;

// One loaded skill; counts as present while younger than the engine's TTL.
struct CachedSkill {
  std::string instructions;
  std::string skill_dir;
  Clock::time_point loaded_at;
};

namespace detail {
inline constexpr const char* kTarget = "react::engine";

// Whether an LLM error's debug text looks like a passing failure.
bool is_transient(const LlmError& error);
// The pause before the next attempt after the k-th transient failure: 500 ms
// shifted left by k, saturating.
std::uint64_t backoff_ms(std::uint32_t k);
// Milliseconds as nanoseconds, the largest duration when they do not fit.
inline std::chrono::nanoseconds saturating_ns(std::uint64_t ms) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000;
  return ms > kMax ? std::chrono::nanoseconds::max() : std::chrono::milliseconds(ms);
}
// The answer of a reply's content: the trimmed text after "Final Answer:"
// when the marker is there, else the content unchanged.
std::string extract_answer(const std::string& content);
// Arguments text read as JSON; an empty object when it does not read.
Value parse_args(std::string_view text);
// The "name" member of load_skill arguments when it is a string, else "".
std::string skill_name_of(const Value& args);
// The tool-result text given for a skill that is already loaded.
std::string skill_loaded_text(const std::string& name, const std::string& skill_dir,
                              const std::string& instructions);
// "call_" and 32 lower-case hexadecimal digits of a random UUID v4.
std::string new_call_id();
// Debug text of an optional value: Some(x) or None.
std::string some_or_none(const std::optional<std::string>& v);
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);
// The error that ends the run after a hook's decision: `aborted` for Abort,
// the hook's text for Error; none for Continue.
std::optional<ReactError> hook_stop(const HookDecision& decision, const char* aborted);
}  // namespace detail

struct EngineCounters {
  std::atomic<std::uint64_t> llm_calls{0};
  std::atomic<std::uint64_t> tool_runs{0};
  std::atomic<std::uint32_t> last_prompt_tokens{0};
  std::atomic<std::uint32_t> last_completion_tokens{0};
  std::atomic<std::uint32_t> last_total_tokens{0};
};

template <ReActApp App>
class ReActEngineBuilder;
template <ReActApp App>
class ReactStream;

template <ReActApp App>
class ReActEngine {
 public:
  using Answer = core::Result<std::string, ReactError>;
  using Reply = core::Result<LlmResponse, ReactError>;

  ReActEngine(ReActEngine&&) noexcept = default;
  ReActEngine& operator=(ReActEngine&&) noexcept = default;

  // Runs one turn: records the user turn, asks the model, runs the tools it
  // asks for, and returns the final answer (empty when the step limit is used
  // up). The session and context must outlive the returned task.
  core::rt::Task<Answer> react(LlmRequest request, std::optional<std::string> persona, ReactSession& session,
                               ReactContext& context) {
    model_ = request.model;
    context.tools.push_back(react::llm::types::load_skill_tool());
    auto loop = react_loop(std::move(request), std::move(persona), session, context);
    co_return co_await std::move(loop);
  }

  core::rt::Task<Answer> react_loop(LlmRequest request, std::optional<std::string> persona, ReactSession& session,
                                    ReactContext& context) {
    std::string answer;
    session.push(LlmMessage::user(request.content));
    std::uint64_t step = 0;
    while (step < max_steps_) {
      ++step;
      auto before_call = app_.before_llm_call(request);
      const HookDecision decision = co_await std::move(before_call);
      if (auto stop = detail::hook_stop(decision, "before_llm_call aborted")) co_return core::Err{std::move(*stop)};

      auto call = timed_call_llm(persona, request, session, context);
      auto reply = co_await std::move(call);
      if (!reply.ok()) co_return core::Err{std::move(reply).error()};
      ChatCompletionResponse response = std::move(reply).value().openai;
      auto after_response = app_.after_llm_response(response);
      co_await std::move(after_response);

      bool had_tool_call = false;
      for (const auto& choice : response.choices) {
        if (choice.message.tool_calls) {
          for (const auto& call : *choice.message.tool_calls) {
            had_tool_call = true;
            auto handled = co_await handle_tool_call(call, session);
            if (!handled.ok()) co_return core::Err{std::move(handled).error()};
          }
        }
        const auto& content = choice.message.content;
        if (!had_tool_call && content && !content->empty()) {
          answer = detail::extract_answer(*content);
          auto thought = app_.on_thought(answer);
          co_await std::move(thought);
          session.push(LlmMessage::assistant(*content));
        }
        const auto& reason = choice.finish_reason;
        if ((reason && *reason != "tool_calls") || !had_tool_call) {
          auto finishing = finish(std::move(answer), session);
          co_return co_await std::move(finishing);
        }
      }
    }
    auto finishing = finish(std::move(answer), session);
    co_return co_await std::move(finishing);
  }

  // Runs one tool of the registry; a tool's failure becomes ToolError with the
  // tool error's debug text.
  core::rt::Task<ToolOutcome> call_tool(std::string name, Value args) const {
    core::rt::throw_if_cancel_asked();
    auto call = tools_.call(std::move(name), std::move(args));
    auto result = co_await std::move(call);
    if (result.ok()) co_return std::move(result).value();
    co_return core::Err{ReactError::ToolError(result.error().debug())};
  }

  // One guarded model call: rate limiter, circuit breaker and retries of
  // transient errors with exponential back-off (no time-out of its own).
  core::rt::Task<Reply> call_llm(std::optional<std::string> persona, LlmRequest request, const ReactSession& session,
                                 const ReactContext& context) {
    const auto call_start = time_->now();
    std::uint32_t attempt = 0;
    const std::uint32_t limit = resilience_ ? resilience_->rate_limit().max_retries : 3;
    for (;;) {
      const auto attempt_start = time_->now();
      auto admission = admit();
      auto admitted = co_await std::move(admission);
      if (!admitted.ok()) co_return core::Err{std::move(admitted).error()};
      // A run whose cancellation was asked for (its event loop closed) sends
      // nothing more, though the cancellation has not reached it yet.
      core::rt::throw_if_cancel_asked();
      auto call = llm_->complete(persona, request, session, context);
      auto reply = co_await std::move(call);
      TVKO_INFO(detail::kTarget, "[TIMING] call_llm attempt {}: {}", attempt,
                duration_text(time_->now() - attempt_start));
      record_outcome(reply.ok());
      if (reply.ok()) {
        if (const auto& usage = reply.value().openai.usage) record_usage(*usage);
        TVKO_INFO(detail::kTarget, "[TIMING] call_llm total (attempt {}): {}", attempt,
                  duration_text(time_->now() - call_start));
        co_return std::move(reply).value();
      }
      LlmError error = std::move(reply).error();
      if (!detail::is_transient(error)) {
        TVKO_INFO(detail::kTarget, "[TIMING] call_llm total (non-retry error): {}",
                  duration_text(time_->now() - call_start));
        co_return core::Err{ReactError::Llm(std::move(error))};
      }
      const std::uint32_t k = attempt;
      attempt = detail::saturating_add(attempt, 1);
      if (attempt >= limit) {
        TVKO_INFO(detail::kTarget, "[TIMING] call_llm total (max retries): {}",
                  duration_text(time_->now() - call_start));
        co_return core::Err{ReactError::Llm(std::move(error))};
      }
      const std::uint64_t pause = detail::backoff_ms(k);
      TVKO_INFO(detail::kTarget, "[TIMING] call_llm retrying after {}ms delay", pause);
      auto sleeping = time_->sleep(detail::saturating_ns(pause));
      co_await std::move(sleeping);
    }
  }

  // The guarded call under the engine's time-out, which covers limiter waits,
  // every attempt and every pause. An abandoned attempt is not recorded.
  core::rt::Task<Reply> timed_call_llm(const std::optional<std::string>& persona, const LlmRequest& request,
                                       const ReactSession& session, const ReactContext& context) {
    auto guarded = call_llm(persona, request, session, context);
    auto timed = core::rt::timeout(std::chrono::duration<std::uint64_t>(llm_timeout_secs_), std::move(guarded));
    auto reply = co_await std::move(timed);
    if (!reply) co_return core::Err{ReactError::Timeout("LLM prediction timed out")};
    co_return std::move(*reply);
  }

  // The streamed model call of one step: limiter and breaker, then the client's
  // stream, with no time-out and no second attempt.
  core::rt::Task<core::Result<TokenStream, ReactError>> call_llm_stream(std::optional<std::string> persona,
                                                                        LlmRequest request,
                                                                        const ReactSession& session,
                                                                        const ReactContext& context) {
    auto admission = admit();
    auto admitted = co_await std::move(admission);
    if (!admitted.ok()) co_return core::Err{std::move(admitted).error()};
    core::rt::throw_if_cancel_asked();
    auto call = llm_->stream_complete(std::move(persona), std::move(request), session, context);
    auto stream = co_await std::move(call);
    record_outcome(stream.ok());
    if (!stream.ok()) co_return core::Err{ReactError::Llm(std::move(stream).error())};
    co_return std::move(stream).value();
  }

  // Records the user turn at once; everything else happens while the consumer
  // pulls items. The engine, session and context must outlive the stream.
  ReactStream<App> react_stream(std::optional<std::string> persona, LlmRequest request, ReactSession& session,
                                ReactContext& context) {
    session.push(LlmMessage::user(request.content));
    return ReactStream<App>(*this, std::move(persona), std::move(request), session, context);
  }

  // ---- state ------------------------------------------------------------------
  const std::string& model() const { return model_; }
  App& app() { return app_; }
  const App& app() const { return app_; }
  LlmClient& llm() { return *llm_; }
  react::tool::registry::ToolRegistry& tools() { return tools_; }
  const std::optional<ReActResilience>& resilience() const { return resilience_; }
  std::uint64_t max_steps() const { return max_steps_; }
  std::uint64_t llm_timeout_secs() const { return llm_timeout_secs_; }
  std::chrono::nanoseconds skill_cache_ttl() const { return skill_cache_ttl_; }
  bool telemetry_enabled() const { return telemetry_.enabled(); }
  std::uint64_t llm_calls() const { return counters_->llm_calls.load(std::memory_order_relaxed); }
  std::uint64_t tool_runs() const { return counters_->tool_runs.load(std::memory_order_relaxed); }
  std::uint32_t last_prompt_tokens() const { return counters_->last_prompt_tokens.load(std::memory_order_relaxed); }
  std::uint32_t last_completion_tokens() const {
    return counters_->last_completion_tokens.load(std::memory_order_relaxed);
  }
  std::uint32_t last_total_tokens() const { return counters_->last_total_tokens.load(std::memory_order_relaxed); }
  const std::shared_ptr<core::ConcurrentMap<std::string, CachedSkill>>& skill_cache() const { return skill_cache_; }

 private:
  friend class ReActEngineBuilder<App>;
  friend class ReactStream<App>;

  ReActEngine(App app, std::unique_ptr<LlmClient> llm)
      : app_(std::move(app)),
        llm_(std::move(llm)),
        skill_cache_(std::make_shared<core::ConcurrentMap<std::string, CachedSkill>>()),
        counters_(std::make_unique<EngineCounters>()) {}

  static std::string duration_text(Clock::duration d) { return react::resilience::duration_text(d); }

  // Admission of one model call: the rate limiter's token, then the circuit
  // breaker (nothing to pass without resilience).
  core::rt::Task<core::Status<ReactError>> admit() {
    if (!resilience_) co_return core::ok();
    auto acquiring = resilience_->acquire();
    auto admitted = co_await std::move(acquiring);
    if (!admitted.ok()) co_return core::Err{ReactError::Resilience(ResilienceError::RateLimited())};
    auto closed = resilience_->check_circuit();
    if (!closed.ok()) co_return core::Err{ReactError::Resilience(ResilienceError::CircuitOpen())};
    co_return core::ok();
  }

  // The outcome of an admitted call, for the circuit breaker.
  void record_outcome(bool ok) {
    if (!resilience_) return;
    if (ok) {
      resilience_->record_success();
    } else {
      resilience_->record_failure();
    }
  }

  void record_usage(const Usage& usage) {
    counters_->last_prompt_tokens.store(usage.prompt_tokens, std::memory_order_relaxed);
    counters_->last_completion_tokens.store(usage.completion_tokens, std::memory_order_relaxed);
    counters_->last_total_tokens.store(detail::saturating_add(usage.prompt_tokens, usage.completion_tokens),
                                       std::memory_order_relaxed);
    counters_->llm_calls.fetch_add(1, std::memory_order_relaxed);
  }

  // A cached skill younger than the TTL; an older entry is removed.
  std::optional<CachedSkill> present_skill(const std::string& name) {
    auto entry = skill_cache_->get(name);
    if (!entry) return std::nullopt;
    const auto now = Clock::now();
    const auto age = now > entry->loaded_at ? now - entry->loaded_at : Clock::duration::zero();
    if (age >= skill_cache_ttl_) {
      skill_cache_->remove(name);
      return std::nullopt;
    }
    return entry;
  }

  core::rt::Task<core::Status<ReactError>> handle_tool_call(const OpenAiToolCall& call, ReactSession& session) {
    std::string id = call.id;
    std::string name = call.function.name.value_or(std::string());
    Value args = detail::parse_args(call.function.arguments.value_or(std::string()));

    std::string skill;
    if (name == "load_skill") {
      skill = detail::skill_name_of(args);
      if (auto cached = present_skill(skill)) {
        session.push(LlmMessage::assistant_tool_call(id, name, args));
        session.push(LlmMessage::tool_result(
            id, detail::skill_loaded_text(skill, cached->skill_dir, cached->instructions)));
        co_return core::ok();
      }
    }

    auto before_call = app_.before_tool_call(name, args);
    const HookDecision before = co_await std::move(before_call);
    if (auto stop = detail::hook_stop(before, "before_tool_call aborted")) co_return core::Err{std::move(*stop)};

    auto running = call_tool(name, args);
    ToolOutcome result = co_await std::move(running);
    counters_->tool_runs.fetch_add(1, std::memory_order_relaxed);

    auto after_result = app_.after_tool_result(name, result);
    const HookDecision after = co_await std::move(after_result);
    if (auto stop = detail::hook_stop(after, "after_tool_call aborted")) co_return core::Err{std::move(*stop)};

    if (result.ok()) {
      const Value& value = result.value();
      if (name == "load_skill" && value.is_object()) {
        auto it = value.find("instructions");
        if (it != value.end() && it->is_string() && !it->template get_ref<const std::string&>().empty() &&
            !present_skill(skill)) {
          auto dir = value.find("skill_dir");
          std::string skill_dir =
              (dir != value.end() && dir->is_string()) ? dir->template get<std::string>() : std::string();
          skill_cache_->insert(skill, CachedSkill{it->template get<std::string>(), std::move(skill_dir), Clock::now()});
        }
      }
      telemetry_.emit({react::telemetry::TelemetryEvent::ToolIo{name, args, value}});
      session.push(LlmMessage::assistant_tool_call(id, name, args));
      session.push(LlmMessage::tool_result(id, core::json::to_string(value)));
    } else {
      session.push(LlmMessage::assistant_tool_call(id, name, args));
      session.push(LlmMessage::tool_result(id, "Error: Err(" + result.error().debug() + ")"));
    }
    co_return core::ok();
  }

  core::rt::Task<Answer> finish(std::string answer, ReactSession& session) {
    session.push(LlmMessage::assistant(answer));
    auto final_answer = app_.on_final_answer(answer);
    co_await std::move(final_answer);
    telemetry_.emit({react::telemetry::TelemetryEvent::FinalAnswer{answer}});
    co_return std::move(answer);
  }

  std::string model_;
  App app_;
  std::unique_ptr<LlmClient> llm_;
  react::tool::registry::ToolRegistry tools_;
  std::optional<ReActResilience> resilience_;
  react::resilience::Time time_ = react::resilience::TimeSource::system();  // of the retry pauses
  std::shared_ptr<core::ConcurrentMap<std::string, CachedSkill>> skill_cache_;
  std::chrono::nanoseconds skill_cache_ttl_ = std::chrono::seconds(300);
  std::uint64_t max_steps_ = 10;
  std::uint64_t llm_timeout_secs_ = 120;
  react::telemetry::Telemetry telemetry_{true};
  std::unique_ptr<EngineCounters> counters_;
};

}  // namespace react::engine

// The builder and the streamed run come with the engine.
#include "react/engine/builder.hpp"
#include "react/engine/stream.hpp"

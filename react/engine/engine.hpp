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
#include <unordered_map>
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
    co_return co_await react_loop(std::move(request), std::move(persona), session, context);
  }

  core::rt::Task<Answer> react_loop(LlmRequest request, std::optional<std::string> persona, ReactSession& session,
                                    ReactContext& context) {
    std::string answer;
    session.push(LlmMessage::user(request.content));
    std::uint64_t step = 0;
    while (step < max_steps_) {
      ++step;
      const HookDecision decision = co_await app_.before_llm_call(request);
      if (decision.is_abort()) co_return core::Err{ReactError::hook_abort("before_llm_call aborted")};
      if (decision.is_error()) co_return core::Err{ReactError::hook_abort(decision.text())};

      auto reply = co_await timed_call_llm(persona, request, session, context);
      if (!reply.ok()) co_return core::Err{std::move(reply).error()};
      ChatCompletionResponse response = std::move(reply).value().openai;
      co_await app_.after_llm_response(response);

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
          co_await app_.on_thought(answer);
          session.push(LlmMessage::assistant(*content));
        }
        const auto& reason = choice.finish_reason;
        if ((reason && *reason != "tool_calls") || !had_tool_call) {
          co_return co_await finish(std::move(answer), session);
        }
      }
    }
    co_return co_await finish(std::move(answer), session);
  }

  // Runs one tool of the registry; a tool's failure becomes ToolError with the
  // tool error's debug text.
  core::rt::Task<ToolOutcome> call_tool(std::string name, Value args) const {
    auto result = co_await tools_.call(std::move(name), std::move(args));
    if (result.ok()) co_return std::move(result).value();
    co_return core::Err{ReactError::tool_error(result.error().debug())};
  }

  // One guarded model call: rate limiter, circuit breaker and retries of
  // transient errors with exponential back-off (no time-out of its own).
  core::rt::Task<Reply> call_llm(std::optional<std::string> persona, LlmRequest request, const ReactSession& session,
                                 const ReactContext& context) {
    using namespace react::resilience;
    const auto call_start = Clock::now();
    std::uint32_t attempt = 0;
    const std::uint32_t limit = resilience_ ? resilience_->rate_limit().max_retries : 3;
    for (;;) {
      const auto attempt_start = Clock::now();
      if (resilience_) {
        auto admitted = co_await resilience_->acquire();
        if (!admitted.ok()) co_return core::Err{ReactError::resilience(ResilienceError::rate_limited())};
        auto closed = resilience_->check_circuit();
        if (!closed.ok()) co_return core::Err{ReactError::resilience(ResilienceError::circuit_open())};
      }
      auto reply = co_await llm_->complete(persona, request, session, context);
      TVKO_INFO(detail::kTarget, "[TIMING] call_llm attempt {}: {}", attempt,
                duration_text(Clock::now() - attempt_start));
      if (resilience_) {
        if (reply.ok()) {
          resilience_->record_success();
        } else {
          resilience_->record_failure();
        }
      }
      if (reply.ok()) {
        if (const auto& usage = reply.value().openai.usage) record_usage(*usage);
        TVKO_INFO(detail::kTarget, "[TIMING] call_llm total (attempt {}): {}", attempt,
                  duration_text(Clock::now() - call_start));
        co_return std::move(reply).value();
      }
      LlmError error = std::move(reply).error();
      if (!detail::is_transient(error)) {
        TVKO_INFO(detail::kTarget, "[TIMING] call_llm total (non-retry error): {}",
                  duration_text(Clock::now() - call_start));
        co_return core::Err{ReactError::llm(std::move(error))};
      }
      const std::uint32_t k = attempt;
      attempt = detail::saturating_add(attempt, 1);
      if (attempt >= limit) {
        TVKO_INFO(detail::kTarget, "[TIMING] call_llm total (max retries): {}",
                  duration_text(Clock::now() - call_start));
        co_return core::Err{ReactError::llm(std::move(error))};
      }
      const std::uint64_t pause = detail::backoff_ms(k);
      TVKO_INFO(detail::kTarget, "[TIMING] call_llm retrying after {}ms delay", pause);
      co_await core::rt::sleep(std::chrono::duration<std::uint64_t, std::milli>(pause));
    }
  }

  // The guarded call under the engine's time-out, which covers limiter waits,
  // every attempt and every pause. An abandoned attempt is not recorded.
  core::rt::Task<Reply> timed_call_llm(const std::optional<std::string>& persona, const LlmRequest& request,
                                       const ReactSession& session, const ReactContext& context) {
    auto reply = co_await core::rt::timeout(std::chrono::duration<std::uint64_t>(llm_timeout_secs_),
                                            call_llm(persona, request, session, context));
    if (!reply) co_return core::Err{ReactError::timeout("LLM prediction timed out")};
    co_return std::move(*reply);
  }

  // The streamed model call of one step: limiter and breaker, then the client's
  // stream, with no time-out and no second attempt.
  core::rt::Task<core::Result<TokenStream, ReactError>> call_llm_stream(std::optional<std::string> persona,
                                                                        LlmRequest request,
                                                                        const ReactSession& session,
                                                                        const ReactContext& context) {
    using namespace react::resilience;
    if (resilience_) {
      auto admitted = co_await resilience_->acquire();
      if (!admitted.ok()) co_return core::Err{ReactError::resilience(ResilienceError::rate_limited())};
      auto closed = resilience_->check_circuit();
      if (!closed.ok()) co_return core::Err{ReactError::resilience(ResilienceError::circuit_open())};
    }
    auto stream = co_await llm_->stream_complete(std::move(persona), std::move(request), session, context);
    if (resilience_) {
      if (stream.ok()) {
        resilience_->record_success();
      } else {
        resilience_->record_failure();
      }
    }
    if (!stream.ok()) co_return core::Err{ReactError::llm(std::move(stream).error())};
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

    const HookDecision before = co_await app_.before_tool_call(name, args);
    if (before.is_abort()) co_return core::Err{ReactError::hook_abort("before_tool_call aborted")};
    if (before.is_error()) co_return core::Err{ReactError::hook_abort(before.text())};

    ToolOutcome result = co_await call_tool(name, args);
    counters_->tool_runs.fetch_add(1, std::memory_order_relaxed);

    const HookDecision after = co_await app_.after_tool_result(name, result);
    if (after.is_abort()) co_return core::Err{ReactError::hook_abort("after_tool_call aborted")};
    if (after.is_error()) co_return core::Err{ReactError::hook_abort(after.text())};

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
    co_await app_.on_final_answer(answer);
    telemetry_.emit({react::telemetry::TelemetryEvent::FinalAnswer{answer}});
    co_return std::move(answer);
  }

  std::string model_;
  App app_;
  std::unique_ptr<LlmClient> llm_;
  react::tool::registry::ToolRegistry tools_;
  std::optional<ReActResilience> resilience_;
  std::shared_ptr<core::ConcurrentMap<std::string, CachedSkill>> skill_cache_;
  std::chrono::nanoseconds skill_cache_ttl_ = std::chrono::seconds(300);
  std::uint64_t max_steps_ = 10;
  std::uint64_t llm_timeout_secs_ = 120;
  react::telemetry::Telemetry telemetry_{true};
  std::unique_ptr<EngineCounters> counters_;
};

// Pull stream of one streamed run: each item is a token or an engine error.
// Work (model calls, tool runs, callbacks) happens only inside next().
template <ReActApp App>
class ReactStream {
 public:
  using Item = core::Result<StreamToken, ReactError>;

  ReactStream(ReactStream&&) noexcept = default;
  ReactStream& operator=(ReactStream&&) noexcept = default;

  // The next item, or nullopt once the stream has ended. A call that was
  // cancelled part-way ends the stream.
  core::rt::Task<std::optional<Item>> next() {
    if (busy_) phase_ = Phase::Finished;
    busy_ = true;
    auto item = co_await advance();
    busy_ = false;
    co_return item;
  }

 private:
  friend class ReActEngine<App>;
  enum class Phase { Start, StepBegin, Reading, ToolPending, StepEnd, Finished };

  ReactStream(ReActEngine<App>& engine, std::optional<std::string> persona, LlmRequest request,
              ReactSession& session, ReactContext& context)
      : engine_(&engine),
        persona_(std::move(persona)),
        request_(std::move(request)),
        session_(&session),
        context_(&context) {}

  core::rt::Task<std::optional<Item>> advance() {
    auto& app = engine_->app_;
    for (;;) {
      switch (phase_) {
        case Phase::Start:
          context_->tools.push_back(react::llm::types::load_skill_tool());
          phase_ = Phase::StepBegin;
          break;

        case Phase::StepBegin: {
          const HookDecision decision = co_await app.before_llm_call(request_);
          if (decision.is_abort()) co_return end_with(ReactError::hook_abort("before_llm_call aborted"));
          if (decision.is_error()) co_return end_with(ReactError::hook_abort(decision.text()));
          auto stream = co_await engine_->call_llm_stream(persona_, request_, *session_, *context_);
          if (!stream.ok()) co_return end_with(std::move(stream).error());
          tokens_.emplace(std::move(stream).value());
          answer_.clear();
          had_tool_call_ = false;
          phase_ = Phase::Reading;
          break;
        }

        case Phase::Reading: {
          auto item = co_await tokens_->recv();
          if (!item) {
            phase_ = Phase::StepEnd;
            break;
          }
          if (!item->ok()) {
            phase_ = Phase::StepEnd;
            co_return Item(core::Err{ReactError::llm(std::move(*item).error())});
          }
          StreamToken token = std::move(*item).value();
          if (const auto* text = token.template get_if<StreamToken::Text>()) {
            answer_ += text->text;
            co_return Item(std::move(token));
          }
          if (token.template is<StreamToken::Thinking>()) co_return Item(std::move(token));
          if (const auto* usage = token.template get_if<StreamToken::Usage>()) {
            engine_->record_usage(usage->usage);
            co_return Item(std::move(token));
          }
          if (const auto* call = token.template get_if<StreamToken::ToolCall>()) {
            had_tool_call_ = true;
            pending_call_ = *call;
            phase_ = Phase::ToolPending;
            co_return Item(std::move(token));
          }
          if (token.template is<StreamToken::Stopped>()) {
            phase_ = Phase::StepEnd;
            co_return Item(std::move(token));
          }
          phase_ = Phase::StepEnd;  // Done
          break;
        }

        case Phase::ToolPending: {
          StreamToken::ToolCall call = std::move(*pending_call_);
          pending_call_.reset();
          phase_ = Phase::Reading;
          auto handled = co_await run_tool_call(std::move(call));
          if (!handled.ok()) co_return end_with(std::move(handled).error());
          break;
        }

        case Phase::StepEnd: {
          tokens_.reset();
          co_await app.after_llm_response_step(answer_, had_tool_call_);
          if (!answer_.empty()) {
            co_await app.on_thought(answer_);
            if (!had_tool_call_) session_->push(LlmMessage::assistant(answer_));
          }
          if (had_tool_call_) {
            phase_ = Phase::StepBegin;
            break;
          }
          co_await app.on_final_answer(answer_);
          engine_->telemetry_.emit({react::telemetry::TelemetryEvent::FinalAnswer{answer_}});
          phase_ = Phase::Finished;
          co_return Item(StreamToken::done());
        }

        case Phase::Finished:
          co_return std::nullopt;
      }
    }
  }

  std::optional<Item> end_with(ReactError error) {
    phase_ = Phase::Finished;
    tokens_.reset();
    return Item(core::Err{std::move(error)});
  }

  core::rt::Task<core::Status<ReactError>> run_tool_call(StreamToken::ToolCall call) {
    auto& app = engine_->app_;
    std::string id = call.id ? *call.id : detail::new_call_id();
    std::string name = std::move(call.name);
    Value args = std::move(call.args);

    const HookDecision before = co_await app.before_tool_call(name, args);
    if (before.is_abort()) co_return core::Err{ReactError::hook_abort("before_tool_call aborted")};
    if (before.is_error()) co_return core::Err{ReactError::hook_abort(before.text())};

    std::string skill;
    std::optional<ToolOutcome> result;
    if (name == "load_skill") {
      skill = detail::skill_name_of(args);
      auto it = loaded_skills_.find(skill);
      if (it != loaded_skills_.end()) {
        result.emplace(Value{{"cached", true},
                             {"instructions", it->second.first},
                             {"name", skill},
                             {"skill_dir", it->second.second}});
      }
    }
    if (!result) result.emplace(co_await engine_->call_tool(name, args));
    engine_->counters_->tool_runs.fetch_add(1, std::memory_order_relaxed);

    const HookDecision after = co_await app.after_tool_result(name, *result);
    if (after.is_abort()) co_return core::Err{ReactError::hook_abort("after_tool_call aborted")};
    if (after.is_error()) co_return core::Err{ReactError::hook_abort(after.text())};

    if (result->ok()) {
      const Value& value = result->value();
      if (name == "load_skill" && value.is_object()) {
        auto ins = value.find("instructions");
        auto cached = value.find("cached");
        const bool was_cached = cached != value.end() && cached->is_boolean() && cached->template get<bool>();
        if (ins != value.end() && ins->is_string() && !ins->template get_ref<const std::string&>().empty() &&
            !was_cached) {
          auto dir = value.find("skill_dir");
          std::string skill_dir =
              (dir != value.end() && dir->is_string()) ? dir->template get<std::string>() : std::string();
          loaded_skills_.insert_or_assign(skill, std::make_pair(ins->template get<std::string>(), std::move(skill_dir)));
        }
      }
      engine_->telemetry_.emit({react::telemetry::TelemetryEvent::ToolIo{name, args, value}});
      session_->push(LlmMessage::assistant_tool_call(id, name, args));
      session_->push(LlmMessage::tool_result(id, core::json::to_string(value)));
    } else {
      session_->push(LlmMessage::assistant_tool_call(id, name, args));
      session_->push(LlmMessage::tool_result(id, "Error: " + result->error().display()));
    }
    co_return core::ok();
  }

  ReActEngine<App>* engine_;
  std::optional<std::string> persona_;
  LlmRequest request_;
  ReactSession* session_;
  ReactContext* context_;
  Phase phase_ = Phase::Start;
  bool busy_ = false;
  std::optional<TokenStream> tokens_;
  std::string answer_;
  bool had_tool_call_ = false;
  std::optional<StreamToken::ToolCall> pending_call_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> loaded_skills_;
};

// Builds an engine; the LLM client is required.
template <ReActApp App>
class ReActEngineBuilder {
 public:
  ReActEngineBuilder() = default;

  ReActEngineBuilder& app(App app) {
    app_ = std::move(app);
    return *this;
  }
  ReActEngineBuilder& llm(std::unique_ptr<LlmClient> llm) {
    llm_ = std::move(llm);
    return *this;
  }
  ReActEngineBuilder& model(std::string model) {
    model_ = std::move(model);
    return *this;
  }
  ReActEngineBuilder& max_steps(std::uint64_t steps) {
    max_steps_ = steps;
    return *this;
  }
  ReActEngineBuilder& llm_timeout_secs(std::uint64_t secs) {
    llm_timeout_secs_ = secs;
    return *this;
  }
  ReActEngineBuilder& resilience(ReActResilience resilience) {
    auto state = resilience.circuit_state();
    auto remaining = resilience.rate_limit_remaining();
    TVKO_DEBUG(detail::kTarget, "[ReActEngine] Resilience enabled: circuit_state={}, rate_limit_remaining={}",
               detail::some_or_none(state ? std::optional<std::string>(react::resilience::debug_text(*state))
                                          : std::nullopt),
               detail::some_or_none(remaining ? std::optional<std::string>(std::to_string(*remaining))
                                              : std::nullopt));
    resilience_ = std::move(resilience);
    return *this;
  }
  ReActEngineBuilder& tool(react::tool::registry::ToolVariant tool) {
    tools_.register_tool(std::move(tool));
    return *this;
  }

  core::Result<ReActEngine<App>, BuilderError> build() {
    if (!llm_) return core::Err{BuilderError{}};
    ReActEngine<App> engine(std::move(app_), std::move(llm_));
    engine.model_ = std::move(model_);
    engine.tools_ = std::move(tools_);
    engine.resilience_ = std::move(resilience_);
    engine.max_steps_ = max_steps_;
    engine.llm_timeout_secs_ = llm_timeout_secs_;
    tools_ = react::tool::registry::ToolRegistry();
    return engine;
  }

 private:
  App app_{};
  std::unique_ptr<LlmClient> llm_;
  std::string model_;
  std::uint64_t max_steps_ = 10;
  std::uint64_t llm_timeout_secs_ = 120;
  std::optional<ReActResilience> resilience_;
  react::tool::registry::ToolRegistry tools_;
};

}  // namespace react::engine

// The engine's streamed run: a pull stream of tokens whose model calls, tool
// runs and callbacks happen inside next().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "react/engine/engine.hpp"

namespace react::engine {

// Pull stream of one streamed run: each item is a token or an engine error.
// Work (model calls, tool runs, callbacks) happens only inside next().
template <ReActApp App>
class ReactStream {
 public:
  using Item = core::Result<StreamToken, ReactError>;

  // Move a stream only between calls of next(): a running task holds `this` of the old object.
  ReactStream(ReactStream&&) noexcept = default;
  ReactStream& operator=(ReactStream&&) noexcept = default;

  // Awaited before each model call after the first. A consumer that keeps
  // items for a reader of its own holds the run here until that reader has
  // taken the items of the step before, so the run stays at most one step
  // ahead of it.
  using StepGate = std::function<core::rt::Task<void>()>;
  void set_step_gate(StepGate gate) { step_gate_ = std::move(gate); }

  // The next item, or nullopt once the stream has ended. A call that was
  // cancelled part-way ends the stream.
  core::rt::Task<std::optional<Item>> next() {
    // busy_ still being set means an earlier next() was destroyed or threw before it got its item.
    // The phase may then be half done, so the run is not resumed: this call and later ones give
    // nullopt.
    if (busy_) phase_ = Phase::Finished;
    busy_ = true;
    auto item = co_await advance();
    busy_ = false;
    co_return item;
  }

 private:
  friend class ReActEngine<App>;
  enum class Phase { Start, StepBegin, Reading, ToolPending, StepEnd, Finished };

  // Persona and request are owned here; engine, session and context are borrowed, so they must
  // outlive the stream.
  ReactStream(ReActEngine<App>& engine, std::optional<std::string> persona, LlmRequest request,
              ReactSession& session, ReactContext& context)
      : engine_(&engine),
        persona_(std::move(persona)),
        request_(std::move(request)),
        session_(&session),
        context_(&context) {}

  // Runs phases until one has something to hand out. A phase that yields an item sets phase_
  // before returning, since the next call resumes from there; one with nothing to yield breaks and
  // the loop goes on.
  core::rt::Task<std::optional<Item>> advance() {
    auto& app = engine_->app_;
    for (;;) {
      switch (phase_) {
        case Phase::Start:
          context_->tools.push_back(react::llm::types::load_skill_tool());
          phase_ = Phase::StepBegin;
          break;

        case Phase::StepBegin: {
          if (step_gate_ && stepped_) {
            auto gate = step_gate_();
            co_await std::move(gate);
          }
          stepped_ = true;
          auto before_call = app.before_llm_call(request_);
          const HookDecision decision = co_await std::move(before_call);
          if (auto stop = detail::hook_stop(decision, "before_llm_call aborted")) co_return end_with(std::move(*stop));
          // The same request_ serves each step. What grows between steps is the session, where
          // run_tool_call puts the calls and their results.
          auto call = engine_->call_llm_stream(persona_, request_, *session_, *context_);
          auto stream = co_await std::move(call);
          // A stream that fails to open ends the run without StepEnd, so neither the step callback
          // nor on_final_answer is called.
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
            // Unlike a failed open, an error part-way is not the last item: the next call runs
            // StepEnd on what arrived. With "Hel" received and no tool call, "Hel" is pushed to
            // the session, given to on_final_answer, and then done follows.
            phase_ = Phase::StepEnd;
            co_return Item(core::Err{ReactError::Llm(std::move(*item).error())});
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
            // Copied, because the token itself moves to the consumer. The tool runs only at the
            // following next(), so the consumer sees the call before it takes effect.
            pending_call_ = *call;
            phase_ = Phase::ToolPending;
            co_return Item(std::move(token));
          }
          if (token.template is<StreamToken::Stopped>()) {
            phase_ = Phase::StepEnd;
            co_return Item(std::move(token));
          }
          // The model's own Done is not passed on: it ends one step, not the run. The consumer
          // gets the single done made in StepEnd.
          phase_ = Phase::StepEnd;  // Done
          break;
        }

        case Phase::ToolPending: {
          StreamToken::ToolCall call = std::move(*pending_call_);
          pending_call_.reset();
          // Back to the same model stream once the tool has run, so several calls in one reply are
          // run one after another, in order.
          phase_ = Phase::Reading;
          auto running = run_tool_call(std::move(call));
          auto handled = co_await std::move(running);
          if (!handled.ok()) co_return end_with(std::move(handled).error());
          break;
        }

        case Phase::StepEnd: {
          tokens_.reset();
          auto after_step = app.after_llm_response_step(answer_, had_tool_call_);
          co_await std::move(after_step);
          if (!answer_.empty()) {
            auto thought = app.on_thought(answer_);
            co_await std::move(thought);
            // Text beside a tool call goes to on_thought but not into the session; only the text
            // of a step without calls is stored as an assistant message.
            if (!had_tool_call_) session_->push(LlmMessage::assistant(answer_));
          }
          if (had_tool_call_) {
            phase_ = Phase::StepBegin;
            break;
          }
          auto final_answer = app.on_final_answer(answer_);
          co_await std::move(final_answer);
          engine_->telemetry_.emit({react::telemetry::TelemetryEvent::FinalAnswer{answer_}});
          phase_ = Phase::Finished;
          co_return Item(StreamToken::done());
        }

        case Phase::Finished:
          co_return std::nullopt;
      }
    }
  }

  // Hands out the error as the last item; later calls give nullopt.
  std::optional<Item> end_with(ReactError error) {
    phase_ = Phase::Finished;
    tokens_.reset();
    return Item(core::Err{std::move(error)});
  }

  // Fails only when a callback stops the run. A failed tool still returns ok: its error text goes
  // into the session as the tool's result and the run continues.
  core::rt::Task<core::Status<ReactError>> run_tool_call(StreamToken::ToolCall call) {
    auto& app = engine_->app_;
    // One id serves both session messages below, which ties the result to its call.
    std::string id = call.id ? *call.id : detail::new_call_id();
    std::string name = std::move(call.name);
    Value args = std::move(call.args);

    auto before_call = app.before_tool_call(name, args);
    const HookDecision before = co_await std::move(before_call);
    if (auto stop = detail::hook_stop(before, "before_tool_call aborted")) co_return core::Err{std::move(*stop)};

    std::string skill;
    std::optional<ToolOutcome> result;
    if (name == "load_skill") {
      skill = detail::skill_name_of(args);
      // Looked up after before_tool_call, so the name comes from the arguments as that callback
      // left them. A hit skips call_tool, but still counts as a tool run and passes through
      // after_tool_result.
      auto it = loaded_skills_.find(skill);
      if (it != loaded_skills_.end()) {
        result.emplace(Value{{"cached", true},
                             {"instructions", it->second.first},
                             {"name", skill},
                             {"skill_dir", it->second.second}});
      }
    }
    if (!result) {
      auto running = engine_->call_tool(name, args);
      result.emplace(co_await std::move(running));
    }
    engine_->counters_->tool_runs.fetch_add(1, std::memory_order_relaxed);

    auto after_result = app.after_tool_result(name, *result);
    const HookDecision after = co_await std::move(after_result);
    // A stop here comes after the tool has run and been counted, yet leaves neither the call nor
    // its result in the session.
    if (auto stop = detail::hook_stop(after, "after_tool_call aborted")) co_return core::Err{std::move(*stop)};

    if (result->ok()) {
      const Value& value = result->value();
      if (name == "load_skill" && value.is_object()) {
        auto ins = value.find("instructions");
        auto cached = value.find("cached");
        const bool was_cached = cached != value.end() && cached->is_boolean() && cached->template get<bool>();
        // Stores the outcome as after_tool_result left it. Empty or non-string instructions are
        // not kept, so the next load of that skill calls the tool again.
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
  bool stepped_ = false;  // a step has begun
  StepGate step_gate_;
  // Holds a value throughout Reading and ToolPending; Reading dereferences it unchecked, so only
  // StepBegin may lead into that phase from outside a step.
  std::optional<TokenStream> tokens_;
  std::string answer_;
  bool had_tool_call_ = false;
  std::optional<StreamToken::ToolCall> pending_call_;
  // Skill name to instructions and directory (empty when the result named none); lasts as long as
  // this stream.
  std::unordered_map<std::string, std::pair<std::string, std::string>> loaded_skills_;
};

}  // namespace react::engine

// Test fixtures for the engine: a scripted LLM client (a queue of replies,
// errors, delays and token scripts that records every request), fake tools,
// a recording app and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "cpp/task_run.hpp"
#include "react/engine/app.hpp"
#include "react/engine/react_app.hpp"
#include "react/llm/client.hpp"
#include "react/llm/response.hpp"
#include "react/llm/types.hpp"
#include "react/llm/vendor/openaicompatible.hpp"
#include "react/tool/registry.hpp"

namespace scripted {

namespace oac = react::llm::vendor::openaicompatible;
using core::json::Value;
using react::llm::client::LlmClient;
using react::llm::client::StreamItem;
using react::llm::client::TokenStream;
using react::llm::response::LlmResponse;
using react::llm::response::StreamToken;
using react::llm::types::LlmError;
using react::llm::types::LlmMessage;
using react::llm::types::LlmRequest;
using react::llm::types::ReactContext;
using react::llm::types::ReactSession;
using HookDecision = react::runtime::app::HookDecision;
using Ms = std::chrono::milliseconds;

// ---- reply builders ------------------------------------------------------------

struct Call {
  // Each field is copied into the tool call as given, so an absent `name` or `arguments` stays
  // absent and a test can build a partial call.
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// Builds an assistant choice. Leaving out `calls` keeps `tool_calls` unset, while an empty vector
// sets it to an empty list, so the two cases stay distinct.
inline oac::Choice choice(std::optional<std::string> content, std::optional<std::string> finish_reason,
                          std::optional<std::vector<Call>> calls = std::nullopt, std::uint32_t index = 0) {
  oac::Choice c;
  c.index = index;
  c.message.role = "assistant";
  c.message.content = std::move(content);
  if (calls) {
    std::vector<oac::ToolCall> list;
    for (auto& call : *calls) {
      oac::ToolCall tc;
      tc.id = call.id;
      tc.type = "function";
      tc.function.name = call.name;
      tc.function.arguments = call.arguments;
      list.push_back(std::move(tc));
    }
    c.message.tool_calls = std::move(list);
  }
  c.finish_reason = std::move(finish_reason);
  return c;
}

// Wraps the choices in a reply with fixed id, time and model, so two replies built from the same
// arguments match. An empty `choices` is passed on as it is.
inline LlmResponse response(std::vector<oac::Choice> choices, std::optional<oac::Usage> usage = std::nullopt) {
  oac::ChatCompletionResponse r;
  r.id = "chatcmpl-test";
  r.object = "chat.completion";
  r.created = 1;
  r.model = "scripted";
  r.choices = std::move(choices);
  r.usage = std::move(usage);
  return LlmResponse::OpenAI(std::move(r));
}

// A reply with content only.
inline LlmResponse text_reply(std::string content, std::optional<std::string> finish = "stop") {
  // The content is set even when the text is empty, so `text_reply("")` yields an empty string and
  // not an absent content.
  return response({choice(std::move(content), std::move(finish))});
}

// A reply asking for one tool call.
inline LlmResponse tool_reply(std::string id, std::string name, std::string arguments,
                              std::optional<std::string> finish = "tool_calls") {
  // The inner braces build one `Call`. Content is absent rather than empty, and the choice keeps
  // index 0.
  return response({choice(std::nullopt, std::move(finish), std::vector<Call>{{std::move(id), std::move(name),
                                                                              std::move(arguments)}})});
}

// The total is stored as passed and not summed: `usage(1, 2, 10)` reports 10.
inline oac::Usage usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t total) {
  oac::Usage u;
  u.prompt_tokens = prompt;
  u.completion_tokens = completion;
  u.total_tokens = total;
  return u;
}

// ---- the scripted client ----------------------------------------------------------

// One scripted answer to complete(): a reply or an error, after a delay.
struct Step {
  // Index 0 is the reply and index 1 the error. `push` and `push_error` choose the alternative by
  // these indexes, so the order here must match theirs.
  std::variant<LlmResponse, LlmError> outcome;
  Ms delay{0};
};

// One scripted stream: the call fails, or yields items (each after its delay).
struct StreamScript {
  struct Item {
    StreamItem item;
    Ms delay{0};
  };
  // Checked before the items: when set, the call itself fails and `items` is not sent. An error in
  // the middle of a stream is an item made by `token_error` instead.
  std::optional<LlmError> call_error;
  std::vector<Item> items;
};

inline StreamScript::Item token(StreamToken t, Ms delay = Ms(0)) { return {StreamItem(std::move(t)), delay}; }
inline StreamScript::Item token_error(LlmError e) { return {StreamItem(core::Err{std::move(e)}), Ms(0)}; }

// Holds copies made when the call arrives, so later changes to the session or context don't alter
// what a test reads.
struct Recorded {
  std::optional<std::string> persona;
  LlmRequest request;
  std::vector<LlmMessage> messages;  // the session as the client saw it
  ReactContext context;
  // Real steady time, not the time of a `ManualTime`.
  std::chrono::steady_clock::time_point at;
  bool streamed = false;
};

// Shared between the test and the client. The mutex guards the two queues and `requests`; the
// counters are atomic and are changed outside it. Plain and streamed calls draw from separate
// queues, but both are recorded in `requests` in the order they arrived.
struct ScriptState {
  std::mutex mutex;
  std::deque<Step> steps;
  std::deque<StreamScript> streams;
  std::vector<Recorded> requests;
  // Raised in `complete()` alone, when its delay ends with a system error. Streams don't touch it.
  std::atomic<int> cancelled{0};  // calls abandoned while waiting
  // A scripted error counts here as well as a reply. A call that found the script empty does not.
  std::atomic<int> finished{0};   // complete() calls that returned

  // The step is built before the lock is taken, so the mutex is held just for the queue insertion.
  void push(LlmResponse r, Ms delay = Ms(0)) {
    Step step{std::variant<LlmResponse, LlmError>(std::in_place_index<0>, std::move(r)), delay};
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  void push_error(LlmError e, Ms delay = Ms(0)) {
    Step step{std::variant<LlmResponse, LlmError>(std::in_place_index<1>, std::move(e)), delay};
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  void push_stream(StreamScript s) {
    std::lock_guard lock(mutex);
    streams.push_back(std::move(s));
  }
  // Returns a copy, so the test can walk it while further calls are being recorded.
  std::vector<Recorded> recorded() {
    std::lock_guard lock(mutex);
    return requests;
  }
  std::size_t request_count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

class ScriptedLlm : public LlmClient {
 public:
  explicit ScriptedLlm(std::shared_ptr<ScriptState> state) : state_(std::move(state)) {}

  core::rt::Task<core::Result<LlmResponse, LlmError>> complete(std::optional<std::string> persona, LlmRequest request,
                                                               const ReactSession& session,
                                                               const ReactContext& context) override {
    // A local share of the state keeps it alive through the delay, and nothing after this line
    // uses the client object.
    auto state = state_;
    std::optional<Step> step;
    {
      // Recording the request and taking its step happen under one lock, so with concurrent calls
      // the order of the plain requests matches the order in which steps were handed out. The
      // block ends before the wait below, because a `std::mutex` must not stay locked across a
      // suspension.
      std::lock_guard lock(state->mutex);
      state->requests.push_back(
          {persona, request, session.messages(), context, std::chrono::steady_clock::now(), false});
      if (!state->steps.empty()) {
        step.emplace(std::move(state->steps.front()));
        state->steps.pop_front();
      }
    }
    // An unplanned call gets an error result instead of waiting, and its request is already
    // recorded, so `request_count()` still includes it.
    if (!step) co_return core::Err{LlmError::Other("script exhausted")};
    if (step->delay.count() > 0) {
      try {
        // Cancelling the wait surfaces here as an exception. It is counted and then thrown on, so
        // the caller still sees the cancellation. A step without delay skips this wait.
        co_await core::rt::sleep(step->delay);
      } catch (const boost::system::system_error&) {
        state->cancelled.fetch_add(1);
        throw;
      }
    }
    // Runs before the outcome is looked at, which is why scripted errors count as finished.
    state->finished.fetch_add(1);
    if (auto* r = std::get_if<LlmResponse>(&step->outcome)) co_return *r;
    co_return core::Err{std::get<LlmError>(step->outcome)};
  }

  core::rt::Task<core::Result<TokenStream, LlmError>> stream_complete(std::optional<std::string> persona,
                                                                      LlmRequest request, const ReactSession& session,
                                                                      const ReactContext& context) override {
    // Same pattern as in `complete()`: record and take the script under the lock, release it, then
    // act on the script.
    auto state = state_;
    std::optional<StreamScript> script;
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(
          {persona, request, session.messages(), context, std::chrono::steady_clock::now(), true});
      if (!state->streams.empty()) {
        script.emplace(std::move(state->streams.front()));
        state->streams.pop_front();
      }
    }
    if (!script) co_return core::Err{LlmError::Other("script exhausted")};
    if (script->call_error) co_return core::Err{*script->call_error};
    auto [tx, rx] = core::rt::channel<StreamItem>(react::llm::client::kStreamCapacity);
    // The feeder runs on its own so that the receiver can be returned before the items are sent.
    // It takes over the sender and the items, and needs neither the client nor the state.
    core::rt::spawn_detached(feed(std::move(tx), std::move(script->items)));
    co_return std::move(rx);
  }

  bool supports_streaming() const override { return true; }
  std::string_view provider_name() const override { return "scripted"; }

 private:
  // Parameters are taken by value so they live in the coroutine frame after `stream_complete` has
  // returned. Delays add up: items with 10 ms and 20 ms go out after about 10 and 30 ms. An error
  // item does not stop the loop.
  static core::rt::Task<void> feed(core::rt::Sender<StreamItem> tx, std::vector<StreamScript::Item> items) {
    for (auto& item : items) {
      if (item.delay.count() > 0) co_await core::rt::sleep(item.delay);
      // A failed send ends the feed and drops the remaining items.
      if (!co_await tx.send(std::move(item.item))) co_return;
    }
  }
  std::shared_ptr<ScriptState> state_;
};

// The client and the returned state share one script, so the test can add steps and read requests
// after handing the client over.
inline std::pair<std::unique_ptr<LlmClient>, std::shared_ptr<ScriptState>> scripted_llm() {
  auto state = std::make_shared<ScriptState>();
  return {std::make_unique<ScriptedLlm>(state), state};
}

// ---- fake tools ------------------------------------------------------------------

struct ToolLog {
  std::mutex mutex;
  std::vector<Value> calls;
  // Raised by the tools' destructors. The tools share ownership of the log, so it can be read
  // after they are gone.
  std::atomic<int> destroyed{0};
  void record(const Value& args) {
    std::lock_guard lock(mutex);
    calls.push_back(args);
  }
  std::vector<Value> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

using react::tool::registry::AsyncTool;
using react::tool::registry::Tool;
using react::tool::registry::ToolDefinition;
using react::tool::registry::ToolError;
using react::tool::registry::ToolResult;

// Sync tool: records its arguments and answers with a function of them.
class RecordingTool : public Tool {
 public:
  RecordingTool(std::string name, std::shared_ptr<ToolLog> log, std::function<ToolResult(const Value&)> answer)
      : name_(std::move(name)), log_(std::move(log)), answer_(std::move(answer)) {}
  ~RecordingTool() override { log_->destroyed.fetch_add(1); }
  std::string_view name() const override { return name_; }
  std::string description() const override { return "records " + name_; }
  ToolResult run(const Value& args) const override {
    // Recorded before answering, so a call whose answer is an error is logged too.
    log_->record(args);
    return answer_(args);
  }
  ToolDefinition to_openai_definition() const override { return ToolDefinition::make(name_, description()); }

 private:
  std::string name_;
  std::shared_ptr<ToolLog> log_;
  std::function<ToolResult(const Value&)> answer_;
};

// Async tool: records, waits `delay`, then answers.
class SlowTool : public AsyncTool {
 public:
  SlowTool(std::string name, std::shared_ptr<ToolLog> log, Ms delay, std::function<ToolResult(const Value&)> answer)
      : name_(std::move(name)), log_(std::move(log)), delay_(delay), answer_(std::move(answer)) {}
  ~SlowTool() override { log_->destroyed.fetch_add(1); }
  std::string_view name() const override { return name_; }
  std::string description() const override { return "slow " + name_; }
  // `args` is a copy held by the coroutine, as it must survive the wait. The tool must outlive the
  // run, because `answer_` is read after the delay. A run cancelled while waiting leaves its call
  // in the log but gives no answer.
  core::rt::Task<ToolResult> run(Value args) const override {
    log_->record(args);
    if (delay_.count() > 0) co_await core::rt::sleep(delay_);
    co_return answer_(args);
  }
  Value json_schema() const override { return Value::object(); }
  ToolDefinition to_openai_definition() const override { return ToolDefinition::make(name_, description()); }

 private:
  std::string name_;
  std::shared_ptr<ToolLog> log_;
  Ms delay_;
  std::function<ToolResult(const Value&)> answer_;
};

// The value is captured by copy, so every call gives the same result whatever its arguments.
inline std::function<ToolResult(const Value&)> answer_with(Value v) {
  return [v](const Value&) -> ToolResult { return v; };
}
inline std::function<ToolResult(const Value&)> fail_with(ToolError e) {
  return [e](const Value&) -> ToolResult { return core::Err{e}; };
}
inline std::function<ToolResult(const Value&)> echo() {
  return [](const Value& args) -> ToolResult { return args; };
}

// ---- recording app -----------------------------------------------------------------

using react::runtime::app::ToolOutcome;

// The default hooks let the run continue unchanged. They are called without the mutex held, so a
// hook may use `add` or `seen` itself, but should be assigned before the run starts.
struct AppLog {
  std::mutex mutex;
  std::vector<std::string> events;  // "thought:x", "final:x", "before_llm", "after_llm", "step:text:1", ...
  std::function<HookDecision(LlmRequest&)> before_llm = [](LlmRequest&) { return HookDecision::Continue(); };
  std::function<void(oac::ChatCompletionResponse&)> after_llm = [](oac::ChatCompletionResponse&) {};
  std::function<HookDecision(const std::string&, Value&)> before_tool = [](const std::string&, Value&) {
    return HookDecision::Continue();
  };
  std::function<HookDecision(const std::string&, ToolOutcome&)> after_tool = [](const std::string&, ToolOutcome&) {
    return HookDecision::Continue();
  };
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Copies of the app share one log, so a test can keep `log` and hand the app away. Each event is
// added before its hook runs, so it is there even if the hook throws.
struct RecordingApp {
  std::shared_ptr<AppLog> log = std::make_shared<AppLog>();

  core::rt::Task<void> on_thought(const std::string& text) {
    log->add("thought:" + text);
    co_return;
  }
  core::rt::Task<HookDecision> before_llm_call(LlmRequest& request) {
    log->add("before_llm");
    // The hook gets the request by reference and may edit it as well as decide.
    co_return log->before_llm(request);
  }
  core::rt::Task<void> after_llm_response(oac::ChatCompletionResponse& reply) {
    log->add("after_llm");
    log->after_llm(reply);
    co_return;
  }
  core::rt::Task<void> after_llm_response_step(const std::string& text, bool had_tool_call) {
    // For text "hi" with a tool call this adds "step:hi:1", without one "step:hi:0".
    log->add("step:" + text + ":" + (had_tool_call ? "1" : "0"));
    co_return;
  }
  core::rt::Task<void> on_final_answer(const std::string& text) {
    log->add("final:" + text);
    co_return;
  }
  core::rt::Task<HookDecision> before_tool_call(const std::string& name, Value& args) {
    log->add("before_tool:" + name);
    co_return log->before_tool(name, args);
  }
  core::rt::Task<HookDecision> after_tool_result(const std::string& name, ToolOutcome& outcome) {
    log->add("after_tool:" + name);
    co_return log->after_tool(name, outcome);
  }
};
// Makes a mismatch with the engine's app concept fail here, at compile time.
static_assert(react::runtime::app::ReActApp<RecordingApp>);

// ---- log capture -------------------------------------------------------------------

struct Logged {
  core::log::Level level;
  std::string target;
  std::string message;
};

// Collects records while a Capture is alive. The backend object itself is
// never destroyed, so late writers from other threads stay safe.
class LogCapture : public core::log::Backend {
 public:
  class Scope {
   public:
    // The previous backend is read before this one is installed, so it can be put back. Clearing
    // first drops the records of earlier scopes; a nested scope would clear the outer one's too.
    explicit Scope(LogCapture& c) : c_(c), previous_(core::log::backend()) {
      c_.clear();
      core::log::install(&c_);
    }
    // Records stay readable after the scope ends, until the next one clears them.
    ~Scope() { core::log::install(previous_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LogCapture& c_;
    core::log::Backend* previous_;
  };

  static LogCapture& instance() {
    static auto* c = new LogCapture();
    return *c;
  }
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void write(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    // The texts are copied into owned strings, so the stored entry doesn't depend on the record
    // passed in.
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // Records of one target, in order.
  std::vector<Logged> of(std::string_view target) {
    std::lock_guard lock(mutex_);
    std::vector<Logged> out;
    for (const auto& r : records_) {
      // Targets must match exactly; a shared prefix is not enough.
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Logged> records_;
};

// ---- helpers -------------------------------------------------------------------------

using task_run::as_optional;
using task_run::run;
// Spawns the task; join() yields an optional of its result.
template <class T>
core::rt::JoinHandle<std::optional<T>> start(core::rt::Task<T> task) {
  // `T` must not be void, since the result travels in a `std::optional<T>`.
  return core::rt::spawn(as_optional(std::move(task)));
}

inline std::string case_name(const LlmMessage& m) { return std::string(m.case_name()); }

// Waits (bounded) until `pred` holds; true when it did.
inline bool eventually(const std::function<bool()>& pred, Ms limit = Ms(5000)) {
  // Blocks the calling thread between checks, and `pred` runs on that thread, so it must do its
  // own locking when it reads shared state.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(Ms(5));
  }
  // One last check catches a condition that came true during the final sleep, and lets a zero
  // limit still test once.
  return pred();
}

}  // namespace scripted

// An engine over the scripted client, the recording app and a set of fake tools.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cpp/react/scripted_llm.hpp"
#include "react/engine/engine.hpp"

namespace scripted {

using react::engine::ReActEngine;
using react::engine::ReActEngineBuilder;
using react::engine::ReactError;
using react::llm::types::MessageList;

// One line per message: "User:hi", "Assistant:x", "Call:id:name:{args}", "Result:id:text".
inline std::vector<std::string> describe(const std::vector<LlmMessage>& messages) {
  // Tries each message kind in turn and flattens the match to one line, so a whole conversation
  // can be compared with a list of strings. User content that is not plain text shows as
  // "<parts>".
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (auto* u = m.get_if<LlmMessage::User>()) {
      out.push_back("User:" + (u->content.is_text() ? u->content.text() : std::string("<parts>")));
    } else if (auto* s = m.get_if<LlmMessage::System>()) {
      out.push_back("System:" + s->content);
    } else if (auto* a = m.get_if<LlmMessage::Assistant>()) {
      out.push_back("Assistant:" + a->content);
    } else if (auto* c = m.get_if<LlmMessage::AssistantToolCall>()) {
      out.push_back("Call:" + c->tool_call_id + ":" + c->name + ":" + core::json::to_string(c->args));
    } else if (auto* r = m.get_if<LlmMessage::ToolResult>()) {
      out.push_back("Result:" + r->tool_call_id + ":" + r->content);
    }
  }
  return out;
}

// The default model differs from the "configured" one the harness gives the engine, so the two can
// be told apart.
inline LlmRequest request_of(std::string task, std::string model = "vendor/model") {
  LlmRequest r;
  r.content = std::move(task);
  r.model = std::move(model);
  return r;
}

template <class App = RecordingApp>
class Harness {
 public:
  using Builder = ReActEngineBuilder<App>;

  // Sets up the defaults first and calls `configure` last, just before the build, so a test can
  // add to the builder or replace settings.
  explicit Harness(const std::function<void(Builder&)>& configure = {}, App app = App()) {
    // The client moves into the engine, while `llm` keeps the shared state through which a test
    // queues replies and reads counts.
    auto [client, state] = scripted_llm();
    llm = state;
    Builder b;
    b.app(std::move(app)).llm(std::move(client)).model("configured");
    // The tools share one log, which its member initialiser creates before this body runs.
    b.tool(std::make_unique<RecordingTool>("echo", tools, echo()));
    b.tool(std::make_unique<RecordingTool>("fail", tools, fail_with(ToolError::Failed("boom"))));
    b.tool(std::make_unique<RecordingTool>("str", tools, answer_with("ok")));
    b.tool(std::make_unique<SlowTool>("slow", tools, Ms(5), answer_with(Value{{"slow", true}})));
    // A skill named "x" answers with instructions "do x" and directory "/skills/x"; "empty" gives
    // blank instructions and no directory.
    b.tool(std::make_unique<RecordingTool>("load_skill", tools, [](const Value& args) -> ToolResult {
      const std::string name = args.value("name", "");
      if (name == "empty") return Value{{"name", name}, {"instructions", ""}};
      return Value{{"name", name}, {"instructions", "do " + name}, {"skill_dir", "/skills/" + name}};
    }));
    if (configure) configure(b);
    engine.emplace(std::move(b.build()).value());
  }

  // Runs one request to its end and returns the outcome. Calls share `session` and `context`, so a
  // second call continues the conversation.
  core::Result<std::string, ReactError> react(std::string task = "hi",
                                              std::optional<std::string> persona = std::string("persona")) {
    return run(engine->react(request_of(std::move(task)), std::move(persona), session, context));
  }
  std::vector<std::string> messages() const { return describe(session.messages()); }
  App& app() { return engine->app(); }

  std::shared_ptr<ScriptState> llm;
  std::shared_ptr<ToolLog> tools = std::make_shared<ToolLog>();
  // Optional because the engine can only be built once the builder has been configured in the
  // constructor body.
  std::optional<ReActEngine<App>> engine;
  MessageList session;
  ReactContext context;
};

}  // namespace scripted

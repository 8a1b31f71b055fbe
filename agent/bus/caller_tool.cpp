/*
 * Lets a synchronous tool call drive the asynchronous agent client. A run picks a method from the
 * JSON arguments, checks the argument that method needs, then blocks on the matching client task.
 * A missing argument or an unknown method is returned as a failed result before a remote call is
 * started.
 */
#include "agent/bus/caller_tool.hpp"

#include <fmt/format.h>

namespace agent::bus {

namespace {

// The pointer refers into `args`, so it is good only while `args` lives unchanged. A key holding
// null still gives a non-null pointer.
const Value* member(const Value& args, const char* name) {
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Value& args, const char* name) {
  const Value* v = member(args, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A string "method" is returned unchecked; `run` rejects the names it does not know. A "method" of
// another type is passed over, so {"method": 5, "task": "x"} gives llm/run.
std::string choose_method(const Value& args) {
  if (!args.is_object() || args.empty()) return std::string(kToolList);
  if (auto m = string_member(args, "method")) return *m;
  if (member(args, "tool_name") != nullptr) return std::string(kToolCall);
  if (member(args, "task") != nullptr) return std::string(kLlmRun);
  return std::string(kToolList);
}

// Runs the remote call to its end; the calling thread waits.
react::tool::registry::ToolResult wait_for(core::rt::Task<core::Result<Value, ToolError>> call) {
  // A std::exception thrown by the task becomes an ordinary failed result instead of leaving the
  // tool.
  try {
    return core::rt::block_on(std::move(call));
  } catch (const std::exception& e) {
    return core::Err{ToolError::Failed(e.what())};
  }
}

}  // namespace

std::string AgentCallerTool::description() const {
  return fmt::format("Call remote agent via bus endpoint '{}' using method=llm/run/stream/run/tool/list/tool/call",
                     client_.endpoint());
}

// The arguments `run` reads; none is required (no arguments lists the tools).
react::tool::descriptor::ToolDefinition AgentCallerTool::to_openai_definition() const {
  auto definition = react::tool::descriptor::ToolDefinition::make(name_, description());
  const auto text = [](const char* description) { return Value{{"type", "string"}, {"description", description}}; };
  Value method = text("what to ask the remote agent; without it, tool_name gives tool/call, task gives llm/run, "
                      "else tool/list");
  method["enum"] = Value::array({kLlmRun, kStreamRun, kToolList, kToolCall});
  definition.parameters = Value{
      {"type", "object"},
      {"properties",
       {{"method", std::move(method)},
        {"task", text("the task of llm/run and stream/run")},
        {"tool_name", text("the remote tool of tool/call")},
        {"args", {{"type", "object"}, {"description", "the arguments of tool/call"}}}}}};
  return definition;
}

react::tool::registry::ToolResult AgentCallerTool::run(const Value& args) const {
  const std::string method = choose_method(args);
  // The two run methods also match their underscore aliases; the tool methods below match only the
  // slash form.
  if (is_stream_run(method) || is_llm_run(method)) {
    auto task = args.is_object() ? string_member(args, "task") : std::nullopt;
    if (!task) return core::Err{ToolError::Failed("missing 'task'")};
    return wait_for(is_stream_run(method) ? stream_run(std::move(*task)) : llm_run(std::move(*task)));
  }
  if (method == kToolList) return wait_for(list_tools());
  if (method == kToolCall) {
    auto tool_name = string_member(args, "tool_name");
    if (!tool_name) return core::Err{ToolError::Failed("missing 'tool_name'")};
    // Absent "args" goes out as an empty object; a value that is present is passed on whatever its
    // type.
    const Value* remote_args = member(args, "args");
    return wait_for(call(std::move(*tool_name), remote_args != nullptr ? *remote_args : Value::object()));
  }
  return core::Err{ToolError::Failed("method must be one of: llm/run, stream/run, tool/list, tool/call")};
}

}  // namespace agent::bus

/*
 * Keeps sync and async tools under their names and runs them on request. A call looks among the
 * async tools first and hands a match to a new thread with its own io_context while the caller
 * blocks. Otherwise a sync tool runs on the calling thread once its arguments pass the validator.
 * Registration puts each tool's schema in a cache, which execution reads and fills on a miss.
 */
#include "agent/tools/registry.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "agent/tools/validator.hpp"

namespace agent::tools::registry {
namespace asio = boost::asio;
using core::json::Value;

// The maps hold shared pointers, so the copy gets its own tables but the same tool objects. The
// schema cache is rebuilt entry by entry from a snapshot.
ToolRegistry::ToolRegistry(const ToolRegistry& other)
    : tools(other.tools), async_tools(other.async_tools), mcp_tools(other.mcp_tools) {
  for (auto& [k, v] : other.schemas.snapshot()) schemas.insert(k, v);
}

core::Status<ToolError> ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name(tool->name());
  // Tested before anything is written, so a refused duplicate leaves both the table and the cached
  // schema as they were.
  if (tools.count(name) != 0) return core::Err{ToolError::Failed(fmt::format("duplicate tool: {}", name))};
  schemas.insert(name, tool->shared_schema());
  if (tools.empty()) tools.reserve(1);  // most agents hold a tool or two
  tools.emplace(std::move(name), std::move(tool));
  return core::ok();
}

core::Status<ToolError> ToolRegistry::register_async(std::shared_ptr<AsyncTool> tool) {
  std::string name(tool->name());
  if (async_tools.count(name) != 0) {
    return core::Err{ToolError::Failed(fmt::format("duplicate async tool: {}", name))};
  }
  schemas.insert(name, tool->shared_schema());
  if (async_tools.empty()) async_tools.reserve(1);
  async_tools.emplace(std::move(name), std::move(tool));
  return core::ok();
}

std::shared_ptr<AsyncTool> ToolRegistry::get_async(std::string_view name) const {
  auto it = async_tools.find(std::string(name));
  return it == async_tools.end() ? nullptr : it->second;
}

std::shared_ptr<AsyncTool> ToolRegistry::find_async(std::string_view name) const {
  if (auto exact = get_async(name)) return exact;
  for (const auto& [k, t] : async_tools) {
    // A request for "search" finds "web_search". Among several matches the winner depends on the
    // map's unspecified iteration order, and an empty name matches whichever entry comes first.
    if (std::string_view(k).ends_with(name)) return t;
  }
  return nullptr;
}

std::vector<std::string> ToolRegistry::async_tool_names() const {
  std::vector<std::string> out;
  out.reserve(async_tools.size());
  for (const auto& [k, _] : async_tools) out.push_back(k);
  return out;
}

namespace {

// Tool and arguments are taken by value so that they live in the coroutine's frame across
// suspensions; `out` must outlive the context's run.
core::rt::Task<void> run_into(std::shared_ptr<AsyncTool> tool, Value args, std::optional<ToolResult>* out) {
  auto call = tool->run(std::move(args));
  *out = co_await std::move(call);
}

// Runs an async tool to completion on a new thread with a private
// single-threaded context, and blocks until its result arrives.
ToolResult run_async_on_own_thread(std::shared_ptr<AsyncTool> tool, Value args) {
  auto promise = std::make_shared<std::promise<ToolResult>>();
  auto result = promise->get_future();
  try {
    std::thread([tool = std::move(tool), args = std::move(args), promise]() mutable {
      asio::io_context ctx(1);
      std::optional<ToolResult> out;
      asio::co_spawn(ctx, run_into(std::move(tool), std::move(args), &out), asio::detached);
      try {
        // Returns when the context has no work left; `out` is filled only if the tool's coroutine
        // finished normally.
        ctx.run();
      } catch (...) {
        // a failure inside the tool: no result is sent
      }
      if (out) {
        try {
          promise->set_value(std::move(*out));
        } catch (...) {
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    return core::Err{ToolError::Failed(fmt::format("failed to start tool thread: {}", e.what()))};
  }
  promise.reset();  // only the thread holds it now: its end without a result breaks the future
  try {
    return result.get();
  } catch (const std::future_error&) {
    // Reached when the thread ended without a result, for example because the tool threw:
    // destroying the last promise makes get() throw a broken-promise error.
    return core::Err{ToolError::Failed("Channel error: receiving on a closed channel")};
  }
}

}  // namespace

ToolResult ToolRegistry::execute(std::string_view name, const Value& args) const {
  // An async match wins even by suffix, so it is tried before a sync tool of the exact name.
  if (auto async = find_async(name)) return run_async_on_own_thread(std::move(async), args);

  auto it = tools.find(std::string(name));
  if (it == tools.end()) return core::Err{ToolError::NotFound(std::string(name))};
  const auto& tool = it->second;

  std::shared_ptr<const Value> cached;
  if (auto found = schemas.get(it->first)) {
    cached = std::move(*found);
  } else {
    cached = tool->shared_schema();
    // Serves tools put straight into the public table without registration; later calls then find
    // the schema cached.
    schemas.insert(it->first, cached);
  }
  const Value& schema = *cached;
  // A schema without a string "type" is treated as an object schema, while one declaring another
  // type skips validation.
  std::string type = "object";
  if (schema.is_object()) {
    if (auto t = schema.find("type"); t != schema.end() && t->is_string()) type = t->get<std::string>();
  }
  if (type == "object") {
    auto v = validator::validate_object(schema, args);
    if (!v.ok()) {
      const auto& e = v.error();
      using K = error::ToolError::Kind;
      // Bad arguments become InvalidInput: if "command" is required, calling with {} gives
      // "missing required field: command".
      switch (e.kind()) {
        case K::SchemaMismatch: return core::Err{ToolError::InvalidInput(e.text())};
        case K::NotFound: return core::Err{ToolError::NotFound(e.text())};
        case K::ExecutionFailed: return core::Err{ToolError::Failed(e.text())};
        case K::Timeout: return core::Err{ToolError::Failed("timeout")};
      }
    }
  }
  return tool->run(args);
}

}  // namespace agent::tools::registry

// Tool interfaces and the engine's tool table.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/concurrent_map.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "react/tool/descriptor.hpp"
#include "react/tool/error.hpp"

namespace react::tool::registry {

using error::ToolError;
using descriptor::ToolDefinition;
using ToolResult = core::Result<core::json::Value, ToolError>;

// One chunk of a streamed tool run.
using ToolChunk = core::Result<std::string, ToolError>;

// Asynchronous stream of chunks of a streamed tool run.
class ToolChunkStream {
 public:
  virtual ~ToolChunkStream() = default;
  // The next chunk, or nullopt at the end of the stream.
  virtual core::rt::Task<std::optional<ToolChunk>> next() = 0;
};
using ToolStream = std::unique_ptr<ToolChunkStream>;
using ToolStreamResult = core::Result<ToolStream, ToolError>;

// A tool whose run completes on the calling thread. Implementations are shared
// between threads and must be safe for concurrent use.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string_view name() const = 0;
  virtual std::string description() const = 0;
  virtual std::string category() const { return "builtin"; }
  virtual ToolResult run(const core::json::Value& args) const = 0;
  virtual core::json::Value json_schema() const { return core::json::Value::object(); }
  // The schema as an immutable shared value; a tool that keeps one hands it
  // out instead of a copy.
  virtual std::shared_ptr<const core::json::Value> shared_schema() const {
    return std::make_shared<const core::json::Value>(json_schema());
  }
  virtual ToolDefinition to_openai_definition() const = 0;
  virtual bool is_skill() const { return false; }
  // Whether `run` watches core::rt::CancelToken::current() and stops early once
  // its call is cancelled. Such a tool runs beside the calling task's strand,
  // so the cancellation can reach it; others run in place.
  virtual bool watches_cancellation() const { return false; }
};

// A tool whose run is awaited. Same sharing rules as Tool.
class AsyncTool {
 public:
  virtual ~AsyncTool() = default;
  virtual std::string_view name() const = 0;
  virtual std::string description() const = 0;
  virtual std::string category() const { return "async"; }
  virtual core::rt::Task<ToolResult> run(core::json::Value args) const = 0;
  virtual core::json::Value json_schema() const = 0;
  // As Tool::shared_schema.
  virtual std::shared_ptr<const core::json::Value> shared_schema() const {
    return std::make_shared<const core::json::Value>(json_schema());
  }
  virtual ToolDefinition to_openai_definition() const = 0;
  virtual bool is_skill() const { return false; }
  virtual bool supports_streaming() const { return false; }
  // Default: fails with Failed("Streaming not supported").
  virtual core::rt::Task<ToolStreamResult> run_streaming(core::json::Value args) const;
};

// One tool of either kind, owned by whoever holds the variant. A call in
// progress keeps the tool alive until it returns, even if the entry is replaced.
class ToolVariant {
 public:
  template <class T>
    requires std::derived_from<T, Tool>
  ToolVariant(std::unique_ptr<T> tool) : v_(std::shared_ptr<Tool>(std::move(tool))) {}  // NOLINT
  template <class T>
    requires std::derived_from<T, AsyncTool>
  ToolVariant(std::unique_ptr<T> tool) : v_(std::shared_ptr<AsyncTool>(std::move(tool))) {}  // NOLINT
  static ToolVariant sync(std::unique_ptr<Tool> tool) { return ToolVariant(std::move(tool)); }
  static ToolVariant async(std::unique_ptr<AsyncTool> tool) { return ToolVariant(std::move(tool)); }

  bool is_sync() const { return v_.index() == 0; }
  bool is_async() const { return v_.index() == 1; }
  std::string_view name() const;
  // The tool behind the variant; null when the variant holds the other kind.
  std::shared_ptr<const Tool> as_sync() const;
  std::shared_ptr<const AsyncTool> as_async() const;

 private:
  std::variant<std::shared_ptr<Tool>, std::shared_ptr<AsyncTool>> v_;
};

// Tool name to tool. Lookups, calls and registrations may come from several
// threads at once; a call does not hold any lock while its tool runs.
class ToolRegistry {
 public:
  ToolRegistry() : tools_(std::make_unique<core::ConcurrentMap<std::string, ToolVariant>>()) {}
  ToolRegistry(ToolRegistry&&) noexcept = default;
  ToolRegistry& operator=(ToolRegistry&&) noexcept = default;

  // Stores the tool under its own name; the last registration under a name wins.
  void register_tool(ToolVariant tool);
  // Runs the tool named exactly `name`; NotFound(name) when there is none.
  core::rt::Task<ToolResult> call(std::string name, core::json::Value args) const;

  bool contains(const std::string& name) const { return tools_->contains(name); }
  std::size_t size() const { return tools_->size(); }

 private:
  std::unique_ptr<core::ConcurrentMap<std::string, ToolVariant>> tools_;
};

}  // namespace react::tool::registry

// A tool made of a name, a description, a schema and a handler callable.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "react/tool/registry.hpp"

namespace agent::tools::function {

using react::tool::registry::ToolResult;
using Handler = std::function<ToolResult(const core::json::Value&)>;

// Everything a caller can ask about the tool is fixed at construction. The handler is held by
// shared pointer, so several tools can use one callable, which lives as long as the last of them.
class FunctionTool : public react::tool::registry::Tool {
 public:
  FunctionTool(std::string name, std::string description, core::json::Value schema,
               std::shared_ptr<const Handler> handler, std::string category, bool is_skill)
      : name_(std::move(name)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        handler_(std::move(handler)),
        category_(std::move(category)),
        is_skill_(is_skill) {}

  std::string_view name() const override { return name_; }
  std::string description() const override { return description_; }
  std::string category() const override { return category_; }
  // The handler pointer must not be null, and it must hold a callable: calling an empty
  // std::function throws std::bad_function_call.
  ToolResult run(const core::json::Value& args) const override { return (*handler_)(args); }
  core::json::Value json_schema() const override { return schema_; }
  // Sets no parameters on the definition itself; when the definition has none, offered_parameters
  // falls back to json_schema().
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return react::tool::descriptor::ToolDefinition::make(name_, description_);
  }
  bool is_skill() const override { return is_skill_; }

 private:
  std::string name_;
  std::string description_;
  core::json::Value schema_;
  std::shared_ptr<const Handler> handler_;
  std::string category_;
  bool is_skill_;
};

}  // namespace agent::tools::function

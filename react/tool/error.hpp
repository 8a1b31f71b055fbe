// Errors of the engine's tools.
#pragma once

#include <string>
#include <variant>

namespace react::tool::error {

class ToolError {
 public:
  enum class Kind { NotFound, Failed, InvalidInput };

  static ToolError NotFound(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static ToolError Failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static ToolError InvalidInput(std::string text) { return {Kind::InvalidInput, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "Tool not found: x", "Tool execution failed: x", "Invalid input: x".
  std::string display() const;
  // NotFound("x") with the text quoted and escaped.
  std::string debug() const;

  bool operator==(const ToolError&) const = default;

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace react::tool::error

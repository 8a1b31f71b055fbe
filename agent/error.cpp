/*
 * Turns the error types into text. Each `display` puts a prefix chosen by the kind before the
 * stored text, or gives a fixed sentence for kinds that carry none. AgentError renders its payload
 * first and then adds its own prefix, so the messages nest.
 */
#include "agent/error.hpp"

namespace agent::error {

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "Tool not found: " + text_;
    case Kind::SchemaMismatch: return "Schema mismatch: " + text_;
    case Kind::ExecutionFailed: return "Execution failed: " + text_;
    case Kind::Timeout: return "Tool execution timed out";
  }
  return {};
}

std::string LlmError::display() const {
  switch (kind_) {
    case Kind::Http: return "HTTP error: " + text_;
    case Kind::Parse: return "Parse error: " + text_;
    case Kind::Timeout: return "Request timed out";
    case Kind::ApiKeyMissing: return "API key is missing";
    case Kind::RateLimited: return "Rate limited";
  }
  return {};
}

std::string AgentError::display() const {
  std::string inner;
  // What is neither error type is the plain string. A tool time-out wrapped by `Tool` reads "Tool
  // error: Tool execution timed out".
  if (const auto* l = std::get_if<LlmError>(&payload_)) inner = l->display();
  else if (const auto* t = std::get_if<ToolError>(&payload_)) inner = t->display();
  else inner = std::get<std::string>(payload_);
  switch (kind_) {
    case Kind::Llm: return "LLM error: " + inner;
    case Kind::Tool: return "Tool error: " + inner;
    case Kind::Config: return "Configuration error: " + inner;
    case Kind::Session: return "Session error: " + inner;
    case Kind::Bus: return "Bus error: " + inner;
    case Kind::Serialization: return "Serialization error: " + inner;
  }
  return {};
}

}  // namespace agent::error

/*
 * Turns engine errors into text by switching on the kind and reading the matching payload.
 * display() puts a readable label first, while debug() also serves operator==, so a change to its
 * output can change which errors compare equal.
 */
#include "react/engine/error.hpp"

#include "core/utf8.hpp"

namespace react::engine {

const std::string& ReactError::text() const {
  // Static because a reference to it is returned and must outlive the call.
  static const std::string empty;
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  return empty;
}

std::string ReactError::display() const {
  switch (kind_) {
    // std::get throws on a mismatch; the static factories pair each kind with its payload type.
    case Kind::Llm: return "LLM error: " + std::get<LlmError>(payload_).display();
    case Kind::ToolError: return "Tool error: " + text();
    case Kind::Malformed: return "Malformed response: " + text();
    case Kind::Timeout: return "Engine timeout: " + text();
    case Kind::Resilience: return "Resilience error: " + std::get<ResilienceError>(payload_).display();
    case Kind::HookAbort: return "Hook abort: " + text();
  }
  return text();
}

std::string ReactError::debug() const {
  switch (kind_) {
    case Kind::Llm: return "Llm(" + std::get<LlmError>(payload_).debug() + ")";
    case Kind::ToolError: return "ToolError(" + core::utf8::debug_quote(text()) + ")";
    case Kind::Malformed: return "Malformed(" + core::utf8::debug_quote(text()) + ")";
    case Kind::Timeout: return "Timeout(" + core::utf8::debug_quote(text()) + ")";
    case Kind::Resilience: return "Resilience(" + std::get<ResilienceError>(payload_).debug() + ")";
    case Kind::HookAbort: return "HookAbort(" + core::utf8::debug_quote(text()) + ")";
  }
  return {};
}

}  // namespace react::engine

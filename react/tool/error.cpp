/*
 * Renders a tool error in two forms: display puts a readable prefix before the raw text, while
 * debug wraps the quoted text in the kind's name.
 */
#include "react/tool/error.hpp"

#include "core/utf8.hpp"

namespace react::tool::error {

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "Tool not found: " + text_;
    case Kind::Failed: return "Tool execution failed: " + text_;
    case Kind::InvalidInput: return "Invalid input: " + text_;
  }
  // Reached only for a kind outside the enumerators; the text is then returned without a prefix.
  return text_;
}

std::string ToolError::debug() const {
  const char* name = "NotFound";
  switch (kind_) {
    case Kind::NotFound: name = "NotFound"; break;
    case Kind::Failed: name = "Failed"; break;
    case Kind::InvalidInput: name = "InvalidInput"; break;
  }
  return std::string(name) + "(" + core::utf8::debug_quote(text_) + ")";
}

}  // namespace react::tool::error

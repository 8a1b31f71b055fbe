/*
 * Turns a hook's decision into debug text, in which only Error shows its reason, passed through
 * debug_quote.
 */
#include "react/engine/app.hpp"

#include "core/utf8.hpp"

namespace react::runtime::app {

std::string HookDecision::debug() const {
  switch (kind_) {
    case Kind::Continue: return "Continue";
    case Kind::Abort: return "Abort";
    case Kind::Error: return "Error(" + core::utf8::debug_quote(text_) + ")";
  }
  return "Continue";
}

}  // namespace react::runtime::app

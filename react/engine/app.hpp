// The engine's callback interface: the app that the reason-and-act loop tells
// about every step, and the decision that may stop a run.
#pragma once

#include <concepts>
#include <string>
#include <utility>

#include "core/runtime.hpp"

namespace react::runtime::app {

// Continue, Abort, or Error with a reason.
class HookDecision {
 public:
  enum class Kind { Continue, Abort, Error };

  // Continue.
  HookDecision() : HookDecision(Kind::Continue, {}) {}
  static HookDecision Continue() { return HookDecision(Kind::Continue, {}); }
  static HookDecision Abort() { return HookDecision(Kind::Abort, {}); }
  static HookDecision Error(std::string text) { return HookDecision(Kind::Error, std::move(text)); }

  Kind kind() const { return kind_; }
  bool is_continue() const { return kind_ == Kind::Continue; }
  bool is_abort() const { return kind_ == Kind::Abort; }
  bool is_error() const { return kind_ == Kind::Error; }
  // The reason of an Error; empty otherwise.
  const std::string& text() const { return text_; }

  // Continue, Abort, Error("text").
  std::string debug() const;

  bool operator==(const HookDecision&) const = default;

 private:
  HookDecision(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace react::runtime::app

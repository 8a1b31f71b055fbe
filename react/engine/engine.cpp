/*
 * Helpers without state of their own that the engine's coroutines lean on. After a failed model
 * call, is_transient decides whether another attempt may follow and backoff_ms sets the pause
 * before it. Tool calls pass through parse_args and skill_name_of, and hook_stop turns a hook's
 * verdict into the error that ends the run.
 */
#include "react/engine/engine.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "core/uuid.hpp"

namespace react::engine::detail {

bool is_transient(const LlmError& error) {
  static constexpr std::array<std::string_view, 10> kPatterns{
      "429", "Too Many Requests", "rate limit", "timeout", "timed out", "connection refused",
      "service unavailable", "502", "503", "504"};
  const std::string text = error.debug();
  // Searches the debug text for each pattern in turn; find compares exact bytes, so upper and
  // lower case count.
  for (auto pattern : kPatterns) {
    if (text.find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t backoff_ms(std::uint32_t k) {
  constexpr std::uint64_t kBase = 500;
  // Shifting a 64-bit value by 64 or more is undefined, so such k never reach the shift.
  if (k >= 64) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t shifted = kBase << k;
  // Shifting back reveals lost high bits: k = 1 gives 1000, k = 55 still fits, and k = 56
  // saturates.
  if ((shifted >> k) != kBase) return std::numeric_limits<std::uint64_t>::max();
  return shifted;
}

std::string extract_answer(const std::string& content) {
  static constexpr std::string_view kMarker = "Final Answer:";
  const auto at = content.find(kMarker);
  if (at == std::string::npos) return content;
  std::string_view rest(content);
  // Drops everything through the first marker, so "Hm. Final Answer: 42" yields "42".
  rest.remove_prefix(at + kMarker.size());
  return std::string(core::utf8::trim(rest));
}

Value parse_args(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed.ok()) return Value::object();
  return std::move(parsed).value();
}

std::string skill_name_of(const Value& args) {
  if (!args.is_object()) return {};
  auto it = args.find("name");
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string skill_loaded_text(const std::string& name, const std::string& skill_dir,
                              const std::string& instructions) {
  return fmt::format(
      "Skill '{}' is already loaded. DO NOT call load_skill again. Use the skill instructions below to answer the "
      "user's question directly.\n\nskill_dir: {}\n\n{}",
      name, skill_dir, instructions);
}

std::string new_call_id() { return "call_" + core::uuid::v4_hex(); }

std::string some_or_none(const std::optional<std::string>& v) {
  return v ? "Some(" + *v + ")" : std::string("None");
}

std::optional<ReactError> hook_stop(const HookDecision& decision, const char* aborted) {
  if (decision.is_abort()) return ReactError::HookAbort(aborted);
  if (decision.is_error()) return ReactError::HookAbort(decision.text());
  return std::nullopt;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Comparing with max - a keeps the test itself from wrapping.
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return b > max - a ? max : a + b;
}

}  // namespace react::engine::detail

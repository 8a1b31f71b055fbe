#include "react/engine/engine.hpp"

#include <array>
#include <limits>
#include <random>

#include <fmt/format.h>

namespace react::engine::detail {

bool is_transient(const LlmError& error) {
  static constexpr std::array<std::string_view, 10> kPatterns{
      "429", "Too Many Requests", "rate limit", "timeout", "timed out", "connection refused",
      "service unavailable", "502", "503", "504"};
  const std::string text = error.debug();
  for (auto pattern : kPatterns) {
    if (text.find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t backoff_ms(std::uint32_t k) {
  constexpr std::uint64_t kBase = 500;
  if (k >= 64) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t shifted = kBase << k;
  if ((shifted >> k) != kBase) return std::numeric_limits<std::uint64_t>::max();
  return shifted;
}

std::string extract_answer(const std::string& content) {
  static constexpr std::string_view kMarker = "Final Answer:";
  const auto at = content.find(kMarker);
  if (at == std::string::npos) return content;
  std::string_view rest(content);
  rest.remove_prefix(at + kMarker.size());
  // Unicode white space, as far as it appears in practice: ASCII blanks, NBSP,
  // and the other space and separator code points.
  auto space_at_front = [](std::string_view s) -> std::size_t {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0)) return 2;
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
      const auto c2 = static_cast<unsigned char>(s[2]);
      if (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
    }
    if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x81 && static_cast<unsigned char>(s[2]) == 0x9F) return 3;
    if (s.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) == 0x80) return 3;
    if (s.size() >= 3 && c == 0xE1 && static_cast<unsigned char>(s[1]) == 0x9A && static_cast<unsigned char>(s[2]) == 0x80) return 3;
    return 0;
  };
  auto space_at_back = [&](std::string_view s) -> std::size_t {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_at_front(s.substr(s.size() - n)) == n) return n;
    }
    return 0;
  };
  while (auto n = space_at_front(rest)) rest.remove_prefix(n);
  while (auto n = space_at_back(rest)) rest.remove_suffix(n);
  return std::string(rest);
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

std::string new_call_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng();
  std::uint64_t lo = rng();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                   // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  return fmt::format("call_{:016x}{:016x}", hi, lo);
}

std::string some_or_none(const std::optional<std::string>& v) {
  return v ? "Some(" + *v + ")" : std::string("None");
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return b > max - a ? max : a + b;
}

}  // namespace react::engine::detail

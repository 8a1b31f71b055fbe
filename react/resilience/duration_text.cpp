/*
 * Formats a duration by choosing the largest unit that fits and trimming trailing zeros from the
 * fraction; negative input is clamped to 0 and gives "0ns".
 */
#include "react/resilience/duration_text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace react::resilience {

std::string duration_text(std::chrono::nanoseconds d) {
  const std::int64_t raw = d.count();
  const std::uint64_t ns = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
  std::uint64_t unit = 1;
  int digits = 0;
  const char* suffix = "ns";
  if (ns >= 1'000'000'000ULL) {
    unit = 1'000'000'000ULL;
    digits = 9;
    suffix = "s";
  } else if (ns >= 1'000'000ULL) {
    unit = 1'000'000ULL;
    digits = 6;
    suffix = "ms";
  } else if (ns >= 1'000ULL) {
    unit = 1'000ULL;
    digits = 3;
    suffix = "µs";
  }
  const std::uint64_t whole = ns / unit;
  std::uint64_t frac = ns % unit;
  if (frac == 0) return fmt::format("{}{}", whole, suffix);
  // frac is nonzero here, so the loop ends. Dropping digits in step keeps leading zeros: 1.05s has
  // frac 50000000 with 9 digits, becomes 5 with 2, and prints "05".
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  return fmt::format("{}.{:0{}}{}", whole, frac, digits, suffix);
}

}  // namespace react::resilience

// Durations as log text: 60s, 1.5s, 500ms, 59.998213s, 12µs, 7ns.
#pragma once

#include <chrono>
#include <string>

namespace react::resilience {

// The duration in the largest of s, ms, µs, ns in which it is at least 1, with
// every significant fractional digit down to the nanosecond.
std::string duration_text(std::chrono::nanoseconds d);

template <class Rep, class Period>
std::string duration_text(std::chrono::duration<Rep, Period> d) {
  using namespace std::chrono;
  // Saturate durations that do not fit in nanoseconds.
  if (duration<long double, std::nano>(d).count() >= static_cast<long double>(nanoseconds::max().count())) {
    return duration_text(nanoseconds::max());
  }
  return duration_text(duration_cast<nanoseconds>(d));
}

}  // namespace react::resilience

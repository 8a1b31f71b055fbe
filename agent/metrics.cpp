/*
 * Keeps running totals of calls, errors, tokens and durations. Every method holds the one mutex
 * for its whole body, so a snapshot never shows a call half recorded.
 */
#include "agent/metrics.hpp"

#include <limits>

#include "core/panic.hpp"

namespace agent::metrics {
namespace {
MetricsCollector::Duration add_durations(MetricsCollector::Duration a, MetricsCollector::Duration b) {
  using Rep = MetricsCollector::Duration::rep;
  Rep out;
  // The count is signed, so a plain addition that overflowed would be undefined behaviour.
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    throw core::Panic("overflow when adding durations");
  }
  return MetricsCollector::Duration(out);
}
}  // namespace

void MetricsCollector::record_call(Duration total, Duration llm, std::uint64_t prompt_tokens,
                                   std::uint64_t completion_tokens) {
  std::lock_guard lock(mutex_);
  // Both sums are worked out before any field changes: if either throws, the totals stay as they
  // were and the guard releases the lock.
  auto t = add_durations(s_.total_duration, total);
  auto l = add_durations(s_.llm_duration, llm);
  s_.calls += 1;
  s_.total_duration = t;
  s_.llm_duration = l;
  s_.prompt_tokens += prompt_tokens;  // wraps
  s_.completion_tokens += completion_tokens;
}

void MetricsCollector::record_llm_error() {
  std::lock_guard lock(mutex_);
  s_.llm_errors += 1;
}

void MetricsCollector::record_tool_calls(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  s_.tool_calls += count;
}

MetricsCollector::Snapshot MetricsCollector::snapshot() const {
  std::lock_guard lock(mutex_);
  return s_;
}

}  // namespace agent::metrics

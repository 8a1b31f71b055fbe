// Counters of an agent's runs, shared by every copy of the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/sync.hpp"

namespace agent::metrics {

// Gathers totals that the record methods raise and snapshot copies out by value, all under one
// mutex, so a reader gets figures that belong together and can use them without holding the lock.
class MetricsCollector {
 public:
  using Duration = std::chrono::nanoseconds;

  struct Snapshot {
    std::uint64_t calls = 0;
    std::uint64_t llm_errors = 0;
    std::uint64_t tool_calls = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    Duration total_duration{0};
    Duration llm_duration{0};
  };

  void record_call(Duration total, Duration llm, std::uint64_t prompt_tokens,
                   std::uint64_t completion_tokens);
  void record_llm_error();
  void record_tool_calls(std::uint64_t count);
  Snapshot snapshot() const;

 private:
  // Mutable because snapshot is const and still has to lock.
  mutable core::sync::Mutex mutex_;
  Snapshot s_;
};

}  // namespace agent::metrics

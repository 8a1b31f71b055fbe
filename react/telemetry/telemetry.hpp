// Telemetry: events of an agent run written as log records (target
// "react::telemetry") when switched on.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/json.hpp"

namespace react::telemetry {

struct TelemetryEvent {
  struct LlmCall {
    std::string model;
    std::uint32_t tokens = 0;
  };
  struct ToolCallTiming {
    std::string tool_name;
    std::uint64_t duration_ms = 0;
  };
  struct TelemetryError {
    std::string message;
  };
  struct Checkpoint {
    core::json::Value value;
  };
  struct ToolIo {
    std::string tool_name;
    core::json::Value input;
    core::json::Value output;
  };
  struct FinalAnswer {
    std::string answer;
  };
  std::variant<LlmCall, ToolCallTiming, TelemetryError, Checkpoint, ToolIo, FinalAnswer> v;
};

class Telemetry {
 public:
  explicit Telemetry(bool enabled = false) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  // One log line for the event when enabled; never fails.
  void emit(const TelemetryEvent& event) const;

 private:
  bool enabled_;
};

}  // namespace react::telemetry

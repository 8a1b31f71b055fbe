// Telemetry lines through the logging facade.
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "react/telemetry/telemetry.hpp"

namespace {

using react::telemetry::Telemetry;
using react::telemetry::TelemetryEvent;

// Captures log records in memory to check which telemetry events become log lines, at which level
// and with what text. The test installs a Capture as the process-wide log backend, sends one event
// of each kind listed in all_events() through Telemetry, and compares the stored lines. Three
// rounds vary the telemetry flag and the capture's level, and the previous backend is put back at
// the end.
struct Capture : core::log::Backend {
  core::log::Level max = core::log::Level::Info;
  std::vector<std::string> lines;
  std::vector<std::string> targets;
  bool enabled(core::log::Level level, std::string_view) const override { return level <= max; }
  void write(const core::log::Record& r) override {
    lines.emplace_back(r.message);
    targets.emplace_back(r.target);
  }
};

std::vector<TelemetryEvent> all_events() {
  return {
      {TelemetryEvent::LlmCall{"m", 7}},
      {TelemetryEvent::ToolCallTiming{"bash", 12}},
      {TelemetryEvent::TelemetryError{"boom"}},
      {TelemetryEvent::Checkpoint{core::json::Value{{"b", 1}, {"a", "x"}}}},
      {TelemetryEvent::ToolIo{"bash", core::json::Value{{"command", "ls"}}, core::json::Value("ok")}},
      {TelemetryEvent::FinalAnswer{"42"}},
  };
}

TEST(LlmTelemetry, LinesByFlagAndLevel) {
  Capture cap;
  auto* previous = core::log::backend();
  core::log::install(&cap);

  cap.max = core::log::Level::Trace;
  // With the flag off nothing may be written, even at the most detailed level used here.
  for (const auto& e : all_events()) Telemetry(false).emit(e);
  EXPECT_TRUE(cap.lines.empty());

  cap.max = core::log::Level::Info;
  for (const auto& e : all_events()) Telemetry(true).emit(e);
  // At Info only the error event gets through; the other five need Debug.
  EXPECT_EQ(cap.lines, (std::vector<std::string>{"Telemetry error: boom"}));

  cap.lines.clear();
  cap.max = core::log::Level::Debug;
  for (const auto& e : all_events()) Telemetry(true).emit(e);
  // The backend is a raw pointer to a local, so it must be restored before cap goes out of scope.
  // The checks above are EXPECTs, which do not return early and skip this.
  core::log::install(previous);

  EXPECT_EQ(cap.lines, (std::vector<std::string>{
                           "LLM call: model=m, tokens=7",
                           "Tool call: tool=bash, duration_ms=12",
                           "Telemetry error: boom",
                           R"(Checkpoint: {"a":"x","b":1})",
                           R"(Tool: bash input={"command":"ls"} output="ok")",
                           "Final answer: 42",
                       }));
  for (const auto& t : cap.targets) EXPECT_EQ(t, "react::telemetry");
}

}  // namespace

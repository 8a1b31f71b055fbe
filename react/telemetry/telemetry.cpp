/*
 * Turns each telemetry event into a log record, choosing the level and wording by the alternative
 * held in the variant. emit returns at once when telemetry is off; otherwise std::visit picks the
 * matching lambda. Telemetry errors go out at error level and the other events at debug level.
 */
#include "react/telemetry/telemetry.hpp"

#include "core/log.hpp"
#include "core/json.hpp"

namespace react::telemetry {

namespace {
constexpr const char* kTarget = "react::telemetry";

// Merges several lambdas into one callable for std::visit. An event alternative that no lambda
// accepts fails to compile, so a new event type needs its own handler in emit.
template <class... T>
struct Overload : T... {
  using T::operator()...;
};
template <class... T>
Overload(T...) -> Overload<T...>;
// Lets emit skip turning JSON values into text when the record would be filtered out. A null
// backend counts as not admitted.
bool admitted(core::log::Level level) {
  auto* b = core::log::backend();
  return b != nullptr && b->enabled(level, kTarget);
}
}  // namespace

void Telemetry::emit(const TelemetryEvent& event) const {
  if (!enabled_) return;
  std::visit(Overload{
                 [](const TelemetryEvent::LlmCall& e) {
                   TVKO_DEBUG(kTarget, "LLM call: model={}, tokens={}", e.model, e.tokens);
                 },
                 [](const TelemetryEvent::ToolCallTiming& e) {
                   TVKO_DEBUG(kTarget, "Tool call: tool={}, duration_ms={}", e.tool_name, e.duration_ms);
                 },
                 [](const TelemetryEvent::TelemetryError& e) {
                   TVKO_ERROR(kTarget, "Telemetry error: {}", e.message);
                 },
                 [](const TelemetryEvent::Checkpoint& e) {
                   if (!admitted(core::log::Level::Debug)) return;
                   TVKO_DEBUG(kTarget, "Checkpoint: {}", core::json::to_string(e.value));
                 },
                 [](const TelemetryEvent::ToolIo& e) {
                   if (!admitted(core::log::Level::Debug)) return;
                   TVKO_DEBUG(kTarget, "Tool: {} input={} output={}", e.tool_name, core::json::to_string(e.input),
                              core::json::to_string(e.output));
                 },
                 [](const TelemetryEvent::FinalAnswer& e) { TVKO_DEBUG(kTarget, "Final answer: {}", e.answer); },
             },
             event.v);
}

}  // namespace react::telemetry

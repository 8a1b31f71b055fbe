// The builder of the reason-and-act engine.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "react/engine/engine.hpp"

namespace react::engine {

// Builds an engine; the LLM client is required.
template <ReActApp App>
class ReActEngineBuilder {
 public:
  ReActEngineBuilder() = default;

  ReActEngineBuilder& app(App app) {
    app_ = std::move(app);
    return *this;
  }
  ReActEngineBuilder& llm(std::unique_ptr<LlmClient> llm) {
    llm_ = std::move(llm);
    return *this;
  }
  // Lasts until the first react() call, which replaces the engine's model with the one in its
  // request.
  ReActEngineBuilder& model(std::string model) {
    model_ = std::move(model);
    return *this;
  }
  ReActEngineBuilder& max_steps(std::uint64_t steps) {
    max_steps_ = steps;
    return *this;
  }
  ReActEngineBuilder& llm_timeout_secs(std::uint64_t secs) {
    llm_timeout_secs_ = secs;
    return *this;
  }
  ReActEngineBuilder& resilience(ReActResilience resilience) {
    // Counting the limiter's window walks every recent call: only for the line.
    if (auto* log = core::log::backend(); log != nullptr && log->enabled(core::log::Level::Debug, detail::kTarget)) {
      // Read before the move below, which would leave nothing reliable to report.
      auto state = resilience.circuit_state();
      auto remaining = resilience.rate_limit_remaining();
      TVKO_DEBUG(detail::kTarget, "[ReActEngine] Resilience enabled: circuit_state={}, rate_limit_remaining={}",
                 detail::some_or_none(state ? std::optional<std::string>(react::resilience::debug_text(*state))
                                            : std::nullopt),
                 detail::some_or_none(remaining ? std::optional<std::string>(std::to_string(*remaining))
                                                : std::nullopt));
    }
    resilience_ = std::move(resilience);
    return *this;
  }
  // The clock and timer of the retry pauses (the steady clock by default).
  ReActEngineBuilder& time(react::resilience::Time time) {
    time_ = std::move(time);
    return *this;
  }
  ReActEngineBuilder& tool(react::tool::registry::ToolVariant tool) {
    tools_.register_tool(std::move(tool));
    return *this;
  }

  // Moves the app, client, model and tools into the engine, so a second build() fails until llm()
  // supplies another client.
  core::Result<ReActEngine<App>, BuilderError> build() {
    // Checked before anything is moved, so a failed build leaves the settings intact and can be
    // repeated after llm().
    if (!llm_) return core::Err{BuilderError{}};
    ReActEngine<App> engine(std::move(app_), std::move(llm_));
    engine.model_ = std::move(model_);
    engine.tools_ = std::move(tools_);
    engine.resilience_ = std::move(resilience_);
    // Copied, not moved, so the builder keeps its time source for another build.
    engine.time_ = time_;
    engine.max_steps_ = max_steps_;
    engine.llm_timeout_secs_ = llm_timeout_secs_;
    // A moved-from registry has no promised contents; a fresh one lets later tool() calls start
    // from empty.
    tools_ = react::tool::registry::ToolRegistry();
    return engine;
  }

 private:
  App app_{};
  std::unique_ptr<LlmClient> llm_;
  std::string model_;
  // Each step is one guarded model call plus the tools it asks for; with 0, react() skips the loop
  // and finishes with an empty answer.
  std::uint64_t max_steps_ = 10;
  std::uint64_t llm_timeout_secs_ = 120;
  // When empty, no limiter or breaker applies and call_llm makes at most 3 attempts.
  std::optional<ReActResilience> resilience_;
  react::resilience::Time time_ = react::resilience::TimeSource::system();
  react::tool::registry::ToolRegistry tools_;
};

}  // namespace react::engine

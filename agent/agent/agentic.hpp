// The agent: configuration, LLM provider, tools, skills, resilience, session,
// metrics, hooks and plugins, a one-slot cache of engine and context, and runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent/context.hpp"
#include "agent/agent/hooks.hpp"
#include "agent/agent/plugin.hpp"
#include "agent/agent/plugin_app.hpp"
#include "agent/agent/remote.hpp"
#include "agent/error.hpp"
#include "agent/metrics.hpp"
#include "agent/skills/skills.hpp"
#include "agent/tools/registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "react/engine/engine.hpp"
#include "react/llm/client.hpp"
#include "react/llm/vendor/router.hpp"
#include "react/resilience/resilience.hpp"
#include "react/tool/registry.hpp"

namespace agent::agent::agentic {

using ::agent::agent::context::AgentReactContext;
using ::agent::agent::context::AgentReActApp;
using ::agent::agent::context::AgentSession;
using ::agent::error::AgentError;
using react::llm::client::LlmClient;
using react::llm::client::LlmError;
using react::llm::client::LlmResponse;
using react::llm::client::TokenStream;
using react::llm::response::StreamToken;
using react::llm::types::Content;
using react::llm::types::LlmRequest;
using react::llm::types::ReactContext;
using react::llm::types::ReactSession;
using react::resilience::CircuitBreakerConfig;
using react::resilience::RateLimitConfig;
using react::resilience::ReActResilience;

using AgentEngine = react::engine::ReActEngine<AgentReActApp>;

struct AgentConfig {
  std::string name;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string system_prompt;
  float temperature = 0.0f;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t timeout_secs = 0;
  std::uint64_t max_steps = 0;
  std::optional<RateLimitConfig> rate_limit;
  std::optional<CircuitBreakerConfig> circuit_breaker;
};

// ---- LLM provider and engine adapters -----------------------------------------

// The agent's access to the models: a vendor router, shared by all copies.
class LlmProvider : public LlmClient {
 public:
  LlmProvider() = default;
  // Stores the client under `key`, replacing one stored there before.
  void register_vendor(std::string key, std::shared_ptr<LlmClient> client);

  core::rt::Task<core::Result<LlmResponse, LlmError>> complete(std::optional<std::string> persona, LlmRequest request,
                                                               const ReactSession& session,
                                                               const ReactContext& context) override;
  core::rt::Task<core::Result<TokenStream, LlmError>> stream_complete(std::optional<std::string> persona,
                                                                      LlmRequest request, const ReactSession& session,
                                                                      const ReactContext& context) override;
  bool supports_streaming() const override { return true; }
  std::string_view provider_name() const override { return "llm-provider"; }

 private:
  react::llm::vendor::router::LlmRouter router_;
};

// An engine's handle on the agent's provider.
class ArcLlmClient : public LlmClient {
 public:
  explicit ArcLlmClient(std::shared_ptr<LlmProvider> provider) : provider(std::move(provider)) {}

  core::rt::Task<core::Result<LlmResponse, LlmError>> complete(std::optional<std::string> persona, LlmRequest request,
                                                               const ReactSession& session,
                                                               const ReactContext& context) override;
  core::rt::Task<core::Result<TokenStream, LlmError>> stream_complete(std::optional<std::string> persona,
                                                                      LlmRequest request, const ReactSession& session,
                                                                      const ReactContext& context) override;
  bool supports_streaming() const override { return true; }
  std::string_view provider_name() const override { return "llm-router"; }

  std::shared_ptr<LlmProvider> provider;
};

// An engine-owned wrapper around a sync tool that stays registered with the agent.
class ExtensibleToolAdapter : public react::tool::registry::Tool {
 public:
  explicit ExtensibleToolAdapter(std::shared_ptr<react::tool::registry::Tool> inner) : inner(std::move(inner)) {}

  std::string_view name() const override { return inner->name(); }
  std::string description() const override { return inner->description(); }
  react::tool::registry::ToolResult run(const core::json::Value& args) const override;
  core::json::Value json_schema() const override { return inner->json_schema(); }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return react::tool::descriptor::ToolDefinition::make(inner->name(), inner->description());
  }
  bool is_skill() const override { return inner->is_skill(); }
  bool watches_cancellation() const override { return inner->watches_cancellation(); }

  std::shared_ptr<react::tool::registry::Tool> inner;
};

// The same for an async tool.
class AsyncExtensibleToolAdapter : public react::tool::registry::AsyncTool {
 public:
  explicit AsyncExtensibleToolAdapter(std::shared_ptr<react::tool::registry::AsyncTool> inner)
      : inner(std::move(inner)) {}

  std::string_view name() const override { return inner->name(); }
  std::string description() const override { return inner->description(); }
  std::string category() const override { return "async"; }
  core::rt::Task<react::tool::registry::ToolResult> run(core::json::Value args) const override;
  core::json::Value json_schema() const override { return inner->json_schema(); }
  react::tool::descriptor::ToolDefinition to_openai_definition() const override {
    return inner->to_openai_definition();
  }
  bool is_skill() const override { return inner->is_skill(); }

  std::shared_ptr<react::tool::registry::AsyncTool> inner;
};

// ---- the agent -------------------------------------------------------------------

// A value behind a held lock.
template <class T>
class LockedRef {
 public:
  LockedRef(std::unique_lock<core::sync::Mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  std::unique_lock<core::sync::Mutex> lock_;
  T* value_;
};

// What a run lends out and gives back: the session and the two cache slots.
// Held through a shared handle so runs and streams keep it alive. The slots
// stay empty (and take no room) until a run gives its engine back.
struct AgentSlots {
  core::sync::Mutex session_mutex;
  AgentSession session;
  core::sync::Mutex engine_mutex;
  std::unique_ptr<AgentEngine> cached_engine;
  core::sync::Mutex context_mutex;
  std::unique_ptr<AgentReactContext> cached_context;
};

class AgentStream;

// The input of a run: content as given, or a text turned into content by
// `Content::from` (a JSON list of parts, or one part, becomes parts).
struct RunInput {
  Content content;
  RunInput(Content c) : content(std::move(c)) {}  // NOLINT: content as given
  RunInput(std::string_view text) : content(Content::from(text)) {}  // NOLINT
  RunInput(const std::string& text) : RunInput(std::string_view(text)) {}  // NOLINT
  RunInput(const char* text) : RunInput(std::string_view(text)) {}  // NOLINT
};

class Agent {
 public:
  using RunResult = core::Result<std::string, AgentError>;

  // Never fails; missing resilience groups take their defaults.
  Agent(AgentConfig config, std::shared_ptr<LlmProvider> provider);
  // Copies the configuration, skills and session; shares provider, tools
  // (copy-on-write), resilience state, metrics, hooks and plugins; empty caches.
  Agent(const Agent& other);
  Agent& operator=(const Agent&) = delete;
  Agent(Agent&&) noexcept = default;
  Agent& operator=(Agent&&) noexcept = default;

  // ---- engine and context ----
  core::Result<AgentEngine, AgentError> build_react_engine() const;
  AgentReactContext prepare_context() const;

  // ---- tools and skills ----
  core::Status<error::ToolError> try_add_tool(std::shared_ptr<react::tool::registry::Tool> tool);
  void add_tool(std::shared_ptr<react::tool::registry::Tool> tool);
  // Registers an async tool copy-on-write; empties the caches on success.
  core::Status<error::ToolError> try_add_async_tool(std::shared_ptr<react::tool::registry::AsyncTool> tool);
  void mark_mcp_tool(std::string name);
  core::Status<error::ToolError> add_remote_agent_tool(std::string tool_name, std::string endpoint,
                                                       remote::BusSessionHandle session);
  core::Status<skills::SkillError> register_skills_from_dir(const std::filesystem::path& dir);

  // ---- session ----
  LockedRef<const AgentSession> session() const;
  LockedRef<AgentSession> session_mut();
  // The session file is a regular file, read back whole whatever its size;
  // FIFOs and devices are refused without being opened for reading or writing.
  core::Status<AgentError> save_session(const std::string& path) const;
  core::Status<AgentError> restore_session(const std::string& path);
  ::agent::session::AgentState session_state() const;

  // ---- runs ----
  // One reason-and-act run to its answer text.
  core::rt::Task<RunResult> react(RunInput input) const;
  // The same as react.
  core::rt::Task<RunResult> run_simple(RunInput input) const;
  // A streamed run; the engine starts when the stream is first polled.
  AgentStream stream(RunInput input) const;

  // ---- state ----
  const AgentConfig& config() const { return config_; }
  const std::shared_ptr<LlmProvider>& llm_provider() const { return llm_provider_; }
  // The registry (shared; change it only through the agent's operations).
  std::shared_ptr<const tools::registry::ToolRegistry> tool_registry() const { return tool_registry_; }
  const std::vector<skills::SkillContent>& skills() const { return skills_; }
  const ReActResilience& resilience() const { return resilience_; }
  const std::shared_ptr<metrics::MetricsCollector>& metrics() const { return metrics_; }
  const hooks::HookRegistry& hooks() const { return hooks_; }
  const plugin::PluginRegistry& plugins() const { return plugins_; }
  bool has_cached_engine() const;
  bool has_cached_context() const;
  // Empties the engine slot, then the context slot.
  void clear_caches() const;

 private:
  friend class AgentStream;
  LlmRequest make_request(Content input) const;
  tools::registry::ToolRegistry& exclusive_registry();

  AgentConfig config_;
  std::shared_ptr<LlmProvider> llm_provider_;
  std::shared_ptr<tools::registry::ToolRegistry> tool_registry_;
  std::vector<skills::SkillContent> skills_;
  ReActResilience resilience_;
  std::shared_ptr<AgentSlots> slots_;
  std::shared_ptr<metrics::MetricsCollector> metrics_;
  hooks::HookRegistry hooks_;
  plugin::PluginRegistry plugins_;
};

// Agent settings as given by a creator, with the optional pieces of the two
// resilience groups.
struct AgentSettings {
  std::string name;
  std::string model;
  std::string base_url;
  std::string api_key;
  std::string system_prompt;
  float temperature = 0.7f;
  std::optional<std::uint32_t> max_tokens;
  std::uint64_t timeout_secs = 60;
  std::uint64_t max_steps = 10;
  std::optional<std::uint32_t> rate_limit_capacity;
  std::optional<std::chrono::seconds> rate_limit_window;
  std::optional<std::uint32_t> rate_limit_max_retries;
  std::optional<std::chrono::seconds> rate_limit_retry_backoff;
  std::optional<bool> rate_limit_auto_wait;
  std::optional<std::size_t> circuit_breaker_max_failures;
  std::optional<std::chrono::seconds> circuit_breaker_cooldown;
};

// The configuration record made from settings (resilience groups present only
// when one of their main values was given).
AgentConfig config_from_settings(AgentSettings settings);
// A provider holding the one vendor client chosen by the model's prefix.
std::shared_ptr<LlmProvider> provider_for(const std::string& model, const std::string& base_url,
                                          const std::string& api_key);
// Both of the above, then Agent::new.
Agent create_agent(AgentSettings settings);

// ---- streamed runs -----------------------------------------------------------------

// Pull stream of a streamed run: each item is a token or an agent error; the
// work happens inside next(). Dropping it gives the run's messages back to the
// agent's session.
class AgentStream {
 public:
  using Item = core::Result<StreamToken, AgentError>;

  AgentStream(AgentStream&&) noexcept;
  AgentStream& operator=(AgentStream&&) noexcept;
  ~AgentStream();

  // The next item, or nullopt once the stream has ended.
  core::rt::Task<std::optional<Item>> next();

  // Awaited before each model call after the first (see ReactStream); set
  // before the first `next`.
  void set_step_gate(std::function<core::rt::Task<void>()> gate);

  struct State;

 private:
  friend class Agent;
  explicit AgentStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace agent::agent::agentic

/*
 * Runs a language-model agent from settings to answer text. create_agent picks a vendor client
 * from the model string and builds an Agent around it; react then takes engine and context from
 * the agent's one-slot cache, or builds both from the registered tools and skills, and runs the
 * engine on a lent session. Model calls pass from ArcLlmClient through LlmProvider to the vendor
 * router. Registering a tool or skill empties the cache, because an engine holds the tools it was
 * built with. Session, engine and context each have their own mutex, and code holding both cache
 * mutexes locks the engine's first.
 */
#include "agent/agent/agentic.hpp"
#include "agent/agent/run_support.hpp"

#include <optional>

#include <fmt/format.h>

#include "agent/text.hpp"
#include "agent/tools/function.hpp"
#include "core/file.hpp"
#include "core/log.hpp"
#include "react/llm/vendor/nvidia.hpp"
#include "react/llm/vendor/openai.hpp"
#include "react/llm/vendor/openrouter.hpp"
#include "react/llm/vendor/router.hpp"
#include "core/utf8.hpp"

namespace agent::agent::agentic {

namespace {

constexpr const char* kTarget = "agent::agent::agentic";
using Clock = std::chrono::steady_clock;
using core::json::Value;
using hooks::HookContext;
using hooks::HookEvent;
using react::runtime::app::HookDecision;
using react::tool::error::ToolError;
using react::tool::registry::ToolResult;
using react::tool::registry::ToolVariant;

// The registry of every agent that has no tool yet: never changed (the first
// tool makes the agent a registry of its own), so one serves them all.
std::shared_ptr<tools::registry::ToolRegistry> empty_registry() {
  // Allocated once and never freed, so the handle stays valid even while other statics are
  // destroyed at exit. The static handle is itself an owner: an agent holding this registry sees a
  // use count of at least 2, which is what makes exclusive_registry copy it before the first
  // change.
  static const auto* empty = new std::shared_ptr<tools::registry::ToolRegistry>(
      std::make_shared<tools::registry::ToolRegistry>());
  return *empty;
}

std::chrono::nanoseconds since(Clock::time_point start) {
  auto now = Clock::now();
  // The result is never negative; a start that is not in the past gives zero.
  return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds(0);
}

}  // namespace

namespace detail {

// The hooks and the name are taken by reference, so the caller must keep both alive until the task
// has finished; react passes locals of its own frame. The decision goes back to the caller, which
// alone acts on an abort.
core::rt::Task<HookDecision> report_run_error(const hooks::HookRegistry& hooks, const std::string& name,
                                              std::string error) {
  HookContext failed(name);
  failed.set("error", std::move(error));
  auto on_error = hooks.trigger(HookEvent::OnError, std::move(failed));
  const HookDecision decision = co_await std::move(on_error);
  // A hook that fails is only logged, so its error does not replace the run error being reported.
  if (decision.is_error()) TVKO_WARN(kTarget, "OnError hook error: {}", decision.text());
  co_return decision;
}

}  // namespace detail

// ---- provider and adapters -----------------------------------------------------

void LlmProvider::register_vendor(std::string key, std::shared_ptr<LlmClient> client) {
  router_.add_vendor(std::move(key), std::move(client));
}

core::rt::Task<core::Result<LlmResponse, LlmError>> LlmProvider::complete(std::optional<std::string> persona,
                                                                          LlmRequest request,
                                                                          const ReactSession& session,
                                                                          const ReactContext& context) {
  auto call = router_.complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

core::rt::Task<core::Result<TokenStream, LlmError>> LlmProvider::stream_complete(std::optional<std::string> persona,
                                                                                 LlmRequest request,
                                                                                 const ReactSession& session,
                                                                                 const ReactContext& context) {
  auto call = router_.stream_complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

core::rt::Task<core::Result<LlmResponse, LlmError>> ArcLlmClient::complete(std::optional<std::string> persona,
                                                                           LlmRequest request,
                                                                           const ReactSession& session,
                                                                           const ReactContext& context) {
  // The copy lives in the coroutine frame and keeps the provider alive across the await, even if
  // the engine that owns this client is destroyed meanwhile.
  auto p = provider;
  auto call = p->complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

core::rt::Task<core::Result<TokenStream, LlmError>> ArcLlmClient::stream_complete(std::optional<std::string> persona,
                                                                                  LlmRequest request,
                                                                                  const ReactSession& session,
                                                                                  const ReactContext& context) {
  // Held for the same reason as in complete: the provider must outlive the suspended call.
  auto p = provider;
  auto call = p->stream_complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

ToolResult ExtensibleToolAdapter::run(const Value& args) const {
  auto r = inner->run(args);
  if (r.ok()) return r;
  // Whatever kind of error the tool returned, the engine gets a Failed one carrying its display
  // text, so the original kind is lost here.
  return core::Err{ToolError::Failed(r.error().display())};
}

core::rt::Task<ToolResult> AsyncExtensibleToolAdapter::run(Value args) const {
  // Keeps the tool alive while its task is suspended, independently of this adapter.
  auto tool = inner;
  auto call = tool->run(std::move(args));
  auto r = co_await std::move(call);
  if (r.ok()) co_return r;
  co_return core::Err{ToolError::Failed(r.error().display())};
}

// ---- construction -----------------------------------------------------------------

Agent::Agent(AgentConfig config, std::shared_ptr<LlmProvider> provider)
    : config_(std::move(config)),
      llm_provider_(std::move(provider)),
      tool_registry_(empty_registry()),
      resilience_(ReActResilience::with_guards(config_.rate_limit.value_or(RateLimitConfig{}),
                                               config_.circuit_breaker.value_or(CircuitBreakerConfig{}))),
      slots_(std::make_shared<AgentSlots>()),
      metrics_(std::make_shared<metrics::MetricsCollector>()) {}

// The copy gets slots of its own, so its runs neither take the other agent's cached engine nor
// write to its session. Sharing the registry raises its use count, so whichever agent changes its
// tools first moves to a private copy.
Agent::Agent(const Agent& other)
    : config_(other.config_),
      llm_provider_(other.llm_provider_),
      tool_registry_(other.tool_registry_),
      skills_(other.skills_),
      resilience_(other.resilience_),
      slots_(std::make_shared<AgentSlots>()),
      metrics_(other.metrics_),
      hooks_(other.hooks_),
      plugins_(other.plugins_) {
  // Only the other agent's session needs the lock; the new slots are not yet visible to anyone
  // else.
  std::lock_guard lock(other.slots_->session_mutex);
  slots_->session = other.slots_->session;
}

// Gathers tools in three groups: the registry's sync tools, its async tools, and, if there are
// skills, one tool per skill plus load_skill. The engine owns the adapters, while the registered
// tools behind them are shared with the agent.
core::Result<AgentEngine, AgentError> Agent::build_react_engine() const {
  react::engine::ReActEngineBuilder<AgentReActApp> builder;
  builder.llm(std::make_unique<ArcLlmClient>(llm_provider_));
  AgentReActApp app(config_.name, hooks_, plugins_);
  builder.resilience(resilience_);
  builder.max_steps(config_.max_steps).llm_timeout_secs(config_.timeout_secs);
  builder.model(config_.model).app(std::move(app));

  if (tool_registry_) {
    for (const auto& [_, tool] : tool_registry_->tools) {
      builder.tool(ToolVariant::sync(std::make_unique<ExtensibleToolAdapter>(tool)));
    }
    for (const auto& name : tool_registry_->async_tool_names()) {
      // A name that yields no tool is skipped.
      if (auto tool = tool_registry_->get_async(name)) {
        builder.tool(ToolVariant::async(std::make_unique<AsyncExtensibleToolAdapter>(tool)));
      }
    }
  }

  if (!skills_.empty()) {
    std::vector<std::string> names;
    for (const auto& s : skills_) names.push_back(s.metadata.name);
    // The skill tools take no arguments, so their schema is an object with no properties and
    // nothing required.
    const Value no_args = Value::object({{"properties", Value::object()}, {"required", Value::array()}, {"type", "object"}});
    for (const auto& s : skills_) {
      // Name and instructions are captured by value: an engine can outlast a change to skills_,
      // and growing that vector would leave references into it dangling.
      auto handler = std::make_shared<const tools::function::Handler>(
          [name = s.metadata.name, instructions = s.instructions](const Value&) -> ToolResult {
            return Value::object({{"instructions", instructions}, {"skill", name}});
          });
      auto tool = std::make_shared<tools::function::FunctionTool>(
          s.metadata.name, fmt::format("Get instructions for the {} skill", s.metadata.name), no_args,
          std::move(handler), "skill", true);
      builder.tool(ToolVariant::sync(std::make_unique<ExtensibleToolAdapter>(std::move(tool))));
    }
    // A snapshot of the skills at build time, owned by the handler. Skills registered later are
    // not in it, which is one reason registration has to empty the caches.
    auto list = std::make_shared<const std::vector<skills::SkillContent>>(skills_);
    auto load = std::make_shared<const tools::function::Handler>(
        [list, names = std::move(names)](const Value& args) -> ToolResult {
          // Stands in when the arguments are not an object, or name is absent or not a string.
          // With skills a and b, the arguments {"name": 7} give "Skill 'unknown' not found.
          // Available: a, b".
          std::string wanted = "unknown";
          if (args.is_object()) {
            auto n = args.find("name");
            if (n != args.end() && n->is_string()) wanted = n->get<std::string>();
          }
          // The comparison is exact, and when two skills share a name the first one registered is
          // returned.
          for (const auto& s : *list) {
            if (s.metadata.name == wanted) {
              return Value::object({{"name", s.metadata.name},
                                    {"description", s.metadata.description},
                                    {"instructions", s.instructions},
                                    {"skill_dir", core::utf8::lossy(s.skill_dir.string())}});
            }
          }
          // A missing skill is returned as an ordinary value with an error field, not as a tool
          // failure, so the adapter passes it on unchanged together with the names that can be
          // asked for.
          return Value::object(
              {{"error", fmt::format("Skill '{}' not found. Available: {}", wanted, fmt::join(names, ", "))}});
        });
    const Value schema = Value::object(
        {{"type", "object"},
         {"properties",
          Value::object({{"name", Value::object({{"type", "string"}, {"description", "Name of the skill to load"}})}})},
         {"required", Value::array({"name"})}});
    auto tool = std::make_shared<tools::function::FunctionTool>(
        "load_skill", "Load a skill by name to get its instructions", schema, std::move(load), "general", false);
    builder.tool(ToolVariant::sync(std::make_unique<ExtensibleToolAdapter>(std::move(tool))));
  }

  auto built = builder.build();
  if (!built.ok()) return core::Err{AgentError::Session("ReAct build error: " + built.error().display())};
  return std::move(built).value();
}

// Describes the same registry and skills that build_react_engine wires into the engine. The two
// must be produced from the same state, which is why react builds and caches them as a pair.
AgentReactContext Agent::prepare_context() const {
  AgentReactContext ctx;
  ctx.agent_name = config_.name;
  if (tool_registry_) {
    for (const auto& [key, tool] : tool_registry_->tools) {
      // Sync tools are listed under their registry key, async tools below under the name they
      // report themselves.
      ctx.tools.push_back({key, tool->description(), tools::registry::offered_parameters(*tool)});
    }
    for (const auto& name : tool_registry_->async_tool_names()) {
      if (auto tool = tool_registry_->get_async(name)) {
        ctx.tools.push_back({std::string(tool->name()), tool->description(), tools::registry::offered_parameters(*tool)});
      }
    }
  }
  for (const auto& s : skills_) {
    ctx.skills.push_back({s.metadata.name, s.metadata.description, std::string(skills::category_name(s.metadata.category))});
  }
  return ctx;
}

// ---- tools and skills ------------------------------------------------------------

tools::registry::ToolRegistry& Agent::exclusive_registry() {
  // The handle is null once the agent has been moved from; a fresh registry then takes its place.
  if (!tool_registry_) {
    tool_registry_ = std::make_shared<tools::registry::ToolRegistry>();
  } else if (tool_registry_.use_count() > 1) {
    // Someone else also holds this registry: a copied agent, a caller of tool_registry(), or the
    // static empty one. Copying first keeps the change from reaching them. After one agent is
    // copied the count is 2, so the first to add a tool clones; the other is then back at 1 and
    // changes its registry in place.
    tool_registry_ = std::make_shared<tools::registry::ToolRegistry>(*tool_registry_);
  }
  return *tool_registry_;
}

// Const because the slots sit behind a shared handle. An engine that a run has already taken is
// not in the slot and is not affected.
void Agent::clear_caches() const {
  detail::take_slot(slots_->engine_mutex, slots_->cached_engine);
  detail::take_slot(slots_->context_mutex, slots_->cached_context);
}

bool Agent::has_cached_engine() const {
  // Also false while a run is using the engine, since react moves it out of the slot and puts it
  // back only on success.
  std::lock_guard lock(slots_->engine_mutex);
  return slots_->cached_engine != nullptr;
}

bool Agent::has_cached_context() const {
  std::lock_guard lock(slots_->context_mutex);
  return slots_->cached_context != nullptr;
}

core::Status<error::ToolError> Agent::try_add_tool(std::shared_ptr<react::tool::registry::Tool> tool) {
  auto r = exclusive_registry().register_tool(std::move(tool));
  // A refused tool leaves the caches alone, as the cached engine still matches the registered
  // tools.
  if (!r.ok()) return core::Err{error::ToolError::ExecutionFailed(r.error().display())};
  clear_caches();
  return core::ok();
}

// Failure is only logged; a caller that must know whether the tool was accepted uses try_add_tool.
void Agent::add_tool(std::shared_ptr<react::tool::registry::Tool> tool) {
  auto r = try_add_tool(std::move(tool));
  if (!r.ok()) TVKO_WARN(kTarget, "Failed to register tool: {}", r.error().display());
}

core::Status<error::ToolError> Agent::try_add_async_tool(std::shared_ptr<react::tool::registry::AsyncTool> tool) {
  auto r = exclusive_registry().register_async(std::move(tool));
  if (!r.ok()) return core::Err{error::ToolError::ExecutionFailed(r.error().display())};
  clear_caches();
  return core::ok();
}

void Agent::mark_mcp_tool(std::string name) {
  if (!tool_registry_) return;
  // The caches are kept, because neither build_react_engine nor prepare_context reads this set of
  // names.
  exclusive_registry().mcp_tools.insert(std::move(name));
}

core::Status<error::ToolError> Agent::add_remote_agent_tool(std::string tool_name, std::string endpoint,
                                                            remote::BusSessionHandle session) {
  return try_add_tool(remote::make_remote_agent_tool(std::move(tool_name), std::move(endpoint), std::move(session)));
}

core::Status<skills::SkillError> Agent::register_skills_from_dir(const std::filesystem::path& dir) {
  skills::SkillLoader loader(dir);
  auto scanned = loader.scan();
  // Nothing has been appended yet, so the caches still match the skills.
  if (!scanned.ok()) return scanned;
  for (const auto& [name, _] : loader.skills()) {
    auto content = loader.load(name);
    if (!content.ok()) {
      // Skills appended so far stay: the next run must be built with them.
      clear_caches();
      return core::Err{std::move(content).error()};
    }
    skills_.push_back(std::move(content).value());
  }
  clear_caches();
  return core::ok();
}

// ---- session ------------------------------------------------------------------------

LockedRef<const AgentSession> Agent::session() const {
  // The mutex stays locked for as long as the returned object lives. Let it go before calling
  // save_session, restore_session or session_state, or copying the agent, since these lock the
  // same mutex.
  return LockedRef<const AgentSession>(std::unique_lock(slots_->session_mutex), &slots_->session);
}

LockedRef<AgentSession> Agent::session_mut() {
  return LockedRef<AgentSession>(std::unique_lock(slots_->session_mutex), &slots_->session);
}

core::Status<AgentError> Agent::save_session(const std::string& path) const {
  // Held through the write as well, so the session cannot change, nor a second save through this
  // agent start, before the file is in place.
  std::lock_guard lock(slots_->session_mutex);
  std::string text = slots_->session.to_file_text();
  auto written = core::file::replace(path, text, true);
  if (!written.ok()) return core::Err{AgentError::Session(std::move(written).error())};
  return core::ok();
}

core::Status<AgentError> Agent::restore_session(const std::string& path) {
  std::lock_guard lock(slots_->session_mutex);
  auto text = core::file::read_utf8(path, true);
  if (!text.ok()) return core::Err{AgentError::Session(std::move(text).error())};
  auto parsed = AgentSession::from_file_text(*text);
  if (!parsed.ok()) return core::Err{AgentError::Session(parsed.error().display())};
  // Reached only when the file was both read and parsed; on either failure the current session
  // stays as it was.
  slots_->session = std::move(parsed).value();
  return core::ok();
}

::agent::session::AgentState Agent::session_state() const {
  std::lock_guard lock(slots_->session_mutex);
  ::agent::session::AgentState st;
  st.agent_id = config_.name;
  st.message_log = slots_->session.messages();
  st.context = slots_->session.context;
  // Only the message count is filled in; the other two figures are fixed at zero.
  st.metadata = {0, 0, st.message_log.size()};
  return st;
}

// ---- runs ---------------------------------------------------------------------------

LlmRequest Agent::make_request(Content input) const {
  // The system prompt is not part of the request; react hands it to the engine separately as the
  // persona.
  LlmRequest r;
  r.content = std::move(input);
  r.model = config_.model;
  r.temperature = config_.temperature;
  r.max_tokens = config_.max_tokens;
  return r;
}

// Several runs may overlap: the first takes the cached pair, and one that finds the slots empty
// builds its own. Each successful run stores its pair at the end, so the last to finish decides
// what stays cached.
core::rt::Task<Agent::RunResult> Agent::react(RunInput run_input) const {
  Content input = std::move(run_input.content);
  const auto start = Clock::now();
  // What the run needs after its first suspension is held by the run itself.
  auto slots = slots_;
  auto metrics = metrics_;
  auto hooks = hooks_;
  const std::string name = config_.name;
  const std::string persona = config_.system_prompt;

  std::unique_ptr<AgentEngine> engine;
  std::unique_ptr<AgentReactContext> pristine;
  {
    // Declared outside the locked block so that a leftover half of a pair is destroyed after both
    // mutexes are released.
    std::unique_ptr<AgentEngine> stale_engine;
    std::unique_ptr<AgentReactContext> stale_ctx;
    {
      std::lock_guard le(slots->engine_mutex);
      std::lock_guard lc(slots->context_mutex);
      stale_engine = std::move(slots->cached_engine);
      stale_ctx = std::move(slots->cached_context);
    }
    // Engine and context are used together or not at all. clear_caches empties the slots one after
    // the other, so a run can find one without the other, and that half is dropped here.
    if (stale_engine && stale_ctx) {
      engine = std::move(stale_engine);
      pristine = std::move(stale_ctx);
    }
  }
  if (!engine) {
    auto built = build_react_engine();
    // A failed build returns before the session is lent out, so the session is untouched.
    if (!built.ok()) co_return core::Err{std::move(built).error()};
    engine = std::make_unique<AgentEngine>(std::move(built).value());
    pristine = std::make_unique<AgentReactContext>(prepare_context());
  }
  // The cache keeps the context as it was made; the engine adds to its copy.
  std::optional<AgentReactContext> ctx(*pristine);

  // Must be declared before the loan, which holds a pointer to it: locals are destroyed in reverse
  // order, so the loan ends while this session still exists.
  AgentSession working;
  detail::SessionLoan loan(slots, &working);
  LlmRequest request = make_request(std::move(input));
  // The engine's counter carries on from one run to the next when the engine comes from the cache,
  // so this run's share is the difference: 7 before and 9 after means 2 tool runs.
  const std::uint64_t tool_runs_before = engine->tool_runs();

  const auto engine_start = Clock::now();
  auto engine_run = engine->react(std::move(request), persona, working, *ctx);
  auto answer = co_await std::move(engine_run);
  const auto llm_duration = since(engine_start);
  // The session goes back on success and failure alike, before any hook is awaited.
  loan.give_back();

  if (answer.ok()) {
    // These figures have to be read now, because the engine is moved into the cache below and the
    // pointer is null afterwards.
    const auto prompt = engine->last_prompt_tokens();
    const auto completion = engine->last_completion_tokens();
    const auto runs = engine->tool_runs() - tool_runs_before;
    {
      // The replaced pair is declared before the locks and therefore destroyed after them, which
      // keeps the teardown of an old engine outside both mutexes.
      std::unique_ptr<AgentEngine> old_engine;
      std::unique_ptr<AgentReactContext> old_ctx;
      std::lock_guard le(slots->engine_mutex);
      std::lock_guard lc(slots->context_mutex);
      old_engine = std::exchange(slots->cached_engine, std::move(engine));
      old_ctx = std::exchange(slots->cached_context, std::move(pristine));
    }
    metrics->record_call(since(start), llm_duration, prompt, completion);
    if (runs != 0) metrics->record_tool_calls(runs);
    // The message hooks finish before the completion hooks start. Their results are not looked at,
    // so no hook can change or withhold the answer at this point.
    auto on_message = hooks.trigger_all(HookEvent::OnMessage, HookContext(name));
    co_await std::move(on_message);
    HookContext done(name);
    done.set("total_tokens", "0");
    auto on_complete = hooks.trigger_all(HookEvent::OnComplete, std::move(done));
    co_await std::move(on_complete);
    co_return std::move(answer).value();
  }

  const auto error = std::move(answer).error();
  // An engine whose run failed is destroyed and not put back in the cache. Engine and context copy
  // are released before the hook is awaited, so they are not kept for as long as it takes.
  engine.reset();
  ctx.reset();
  metrics->record_llm_error();
  auto on_error = detail::report_run_error(hooks, name, error.display());
  const HookDecision decision = co_await std::move(on_error);
  // An abort turns the failure into a successful result with this fixed text. Callers that must
  // tell it from a model answer cannot rely on ok() alone.
  if (decision.is_abort()) co_return std::string("LLM call aborted by hook");
  co_return core::Err{AgentError::Session("ReAct run error: " + error.display())};
}

core::rt::Task<Agent::RunResult> Agent::run_simple(RunInput input) const {
  auto call = react(std::move(input));
  co_return co_await std::move(call);
}

// ---- creation from settings ----------------------------------------------------------------

AgentConfig config_from_settings(AgentSettings s) {
  AgentConfig c;
  c.name = std::move(s.name);
  c.model = std::move(s.model);
  c.base_url = std::move(s.base_url);
  c.api_key = std::move(s.api_key);
  c.system_prompt = std::move(s.system_prompt);
  c.temperature = s.temperature;
  c.max_tokens = s.max_tokens;
  c.timeout_secs = s.timeout_secs;
  c.max_steps = s.max_steps;
  // Either value creates the group and the missing one is filled in: a cooldown of 10 seconds
  // alone gives 5 failures and 10 seconds.
  if (s.circuit_breaker_max_failures || s.circuit_breaker_cooldown) {
    c.circuit_breaker = CircuitBreakerConfig{s.circuit_breaker_max_failures.value_or(5),
                                             s.circuit_breaker_cooldown.value_or(std::chrono::seconds(30))};
  }
  // Backoff and auto-wait do not create the group by themselves. A backoff of 2 seconds with
  // nothing else set is dropped, and the agent's constructor falls back to a default
  // RateLimitConfig; together with a capacity of 10 it is kept, with a 60 second window and 3
  // retries.
  if (s.rate_limit_capacity || s.rate_limit_window || s.rate_limit_max_retries) {
    RateLimitConfig r;
    r.capacity = s.rate_limit_capacity.value_or(40);
    r.window = s.rate_limit_window.value_or(std::chrono::seconds(60));
    r.max_retries = s.rate_limit_max_retries.value_or(3);
    r.retry_backoff = s.rate_limit_retry_backoff.value_or(std::chrono::seconds(1));
    r.auto_wait = s.rate_limit_auto_wait.value_or(true);
    c.rate_limit = r;
  }
  return c;
}

std::shared_ptr<LlmProvider> provider_for(const std::string& model, const std::string& base_url,
                                          const std::string& api_key) {
  namespace v = react::llm::vendor;
  auto provider = std::make_shared<LlmProvider>();
  const auto [vendor_key, part] = v::router::split_model(model);
  // A model string without a vendor part is treated as openai.
  std::string key(vendor_key.value_or("openai")), vendor_model(part);
  std::shared_ptr<LlmClient> client;
  if (key == "openrouter") {
    client = std::make_shared<v::openrouter::OpenRouterVendor>(base_url, std::move(vendor_model), api_key);
  } else if (key == "nvidia") {
    client = std::make_shared<v::nvidia::NvidiaVendor>(base_url, std::move(vendor_model), api_key);
  } else {
    // Any other key also gets the OpenAI client, pointed at the given base URL, but is still
    // registered under its own key.
    client = std::make_shared<v::openai::OpenAiClient>(base_url, std::move(vendor_model), api_key);
  }
  provider->register_vendor(std::move(key), std::move(client));
  return provider;
}

Agent create_agent(AgentSettings settings) {
  // The provider has to be made first: the next line moves the settings away, and the model, URL
  // and key strings could no longer be relied on.
  auto provider = provider_for(settings.model, settings.base_url, settings.api_key);
  return Agent(config_from_settings(std::move(settings)), std::move(provider));
}

}  // namespace agent::agent::agentic

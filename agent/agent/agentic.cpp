#include "agent/agent/agentic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "agent/text.hpp"
#include "agent/tools/function.hpp"
#include "core/log.hpp"
#include "react/llm/vendor/nvidia.hpp"
#include "react/llm/vendor/openai.hpp"
#include "react/llm/vendor/openrouter.hpp"
#include "core/utf8.hpp"

namespace agent::agent::agentic {

// Coroutine calls below are made in one statement and awaited in the next, so
// the temporaries of their arguments end before the suspension: g++ 12 can
// destroy such temporaries twice when they live across a co_await.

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

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::chrono::nanoseconds since(Clock::time_point start) {
  auto now = Clock::now();
  return now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds(0);
}

// Lends the agent's messages to a run's working session and gives them back
// exactly once: when the run ends, or when the run is dropped or cancelled.
// Giving back keeps messages that reached the agent's session meanwhile
// (another run's, or pushed by a caller) between the lent history and the
// run's own new messages, so concurrent runs never erase each other's.
class SessionLoan {
 public:
  SessionLoan(std::shared_ptr<AgentSlots> slots, AgentSession* working) : slots_(std::move(slots)), working_(working) {
    std::vector<react::llm::types::LlmMessage> lent;
    {
      std::lock_guard lock(slots_->session_mutex);
      lent = slots_->session.take_messages();
    }
    prefix_ = lent.size();
    working_->restore_messages(std::move(lent));
  }
  SessionLoan(const SessionLoan&) = delete;
  SessionLoan& operator=(const SessionLoan&) = delete;
  ~SessionLoan() { give_back(); }

  void give_back() {
    if (!working_) return;
    auto run = working_->take_messages();
    working_ = nullptr;
    const std::size_t keep = std::min(prefix_, run.size());
    std::lock_guard lock(slots_->session_mutex);
    auto meanwhile = slots_->session.take_messages();
    if (!meanwhile.empty()) {
      run.insert(run.begin() + static_cast<std::ptrdiff_t>(keep), std::make_move_iterator(meanwhile.begin()),
                 std::make_move_iterator(meanwhile.end()));
    }
    slots_->session.restore_messages(std::move(run));
  }

 private:
  std::shared_ptr<AgentSlots> slots_;
  AgentSession* working_;
  std::size_t prefix_ = 0;
};

// Writes all of `text` to `fd`, repeating partial and interrupted writes.
int write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Creates or truncates `target` and writes `text` into it.
core::Status<std::string> write_in_place(const std::filesystem::path& target, const std::string& text) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::Err{os_error(errno)};
  int err = write_all(fd, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return core::Err{os_error(err)};
  return core::ok();
}

// Why a replacing save did not happen: it cannot be done here (write in place
// instead), or it failed (report `err`).
struct NotReplaced {
  bool cannot = false;
  int err = 0;
};

// Writes `text` to a new file beside `target` and renames it over `target`, so
// a failed save leaves the old file whole. The new file takes over the old
// one's owner and mode.
std::optional<NotReplaced> write_replacing(const std::filesystem::path& target, const struct stat* old,
                                           const std::string& text) {
  namespace fs = std::filesystem;
  const auto cannot = [](int err) { return err == EACCES || err == EPERM; };
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  int fd = -1;
  fs::path temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / fmt::format(".{}.tmp-{:08x}", target.filename().string(), rd());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return NotReplaced{cannot(errno), errno};
  }
  if (fd < 0) return NotReplaced{false, EEXIST};
  auto drop = [&](NotReplaced why) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return why;
  };
  if (old != nullptr) {
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) && ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      return drop({true, errno});  // the file would change hands
    }
    if (::fchmod(fd, old->st_mode & 07777) != 0) return drop({true, errno});
  }
  if (int err = write_all(fd, text); err != 0) return drop({false, err});
  if (::fsync(fd) != 0) return drop({false, errno});
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return drop({false, errno});
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    return drop({cannot(err) || err == EBUSY || err == EXDEV, err});
  }
  return std::nullopt;
}

// Saves `text` at `path`: atomically where that can be done, otherwise (no
// regular file there, a file with further links, a directory that cannot be
// written to, a file that would change owner) by writing the file in place.
core::Status<std::string> write_session_file(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  if (::agent::text::has_nul(path)) return core::Err{std::string(::agent::text::kNulInPath)};
  std::error_code ec;
  fs::path target(path);
  if (fs::is_symlink(target, ec)) {
    auto resolved = fs::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && (!S_ISREG(st.st_mode) || st.st_nlink > 1)) return write_in_place(target, text);
  auto why = write_replacing(target, exists ? &st : nullptr, text);
  if (!why) return core::ok();
  if (why->cannot) return write_in_place(target, text);
  return core::Err{os_error(why->err)};
}

core::Result<std::string, std::string> read_file_utf8(const std::string& path) {
  if (::agent::text::has_nul(path)) return core::Err{std::string(::agent::text::kNulInPath)};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Err{os_error(errno)};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return core::Err{os_error(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::utf8::valid(out)) return core::Err{std::string("stream did not contain valid UTF-8")};
  return out;
}

// Takes the value out of a cache slot under its lock.
template <class T>
std::optional<T> take_slot(std::mutex& m, std::optional<T>& slot) {
  std::lock_guard lock(m);
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}

// Puts a value into a cache slot; the value found there is released unlocked.
template <class T>
void put_slot(std::mutex& m, std::optional<T>& slot, T value) {
  std::optional<T> old;
  {
    std::lock_guard lock(m);
    old = std::move(slot);
    slot.emplace(std::move(value));
  }
}

}  // namespace

// ---- provider and adapters -----------------------------------------------------

void LlmProvider::register_vendor(std::string key, std::unique_ptr<LlmClient> client) {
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
  auto p = provider;
  auto call = p->complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

core::rt::Task<core::Result<TokenStream, LlmError>> ArcLlmClient::stream_complete(std::optional<std::string> persona,
                                                                                  LlmRequest request,
                                                                                  const ReactSession& session,
                                                                                  const ReactContext& context) {
  auto p = provider;
  auto call = p->stream_complete(std::move(persona), std::move(request), session, context);
  co_return co_await std::move(call);
}

ToolResult ExtensibleToolAdapter::run(const Value& args) const {
  auto r = inner->run(args);
  if (r.ok()) return r;
  return core::Err{ToolError::failed(r.error().display())};
}

core::rt::Task<ToolResult> AsyncExtensibleToolAdapter::run(Value args) const {
  auto tool = inner;
  auto call = tool->run(std::move(args));
  auto r = co_await std::move(call);
  if (r.ok()) co_return r;
  co_return core::Err{ToolError::failed(r.error().display())};
}

// ---- construction -----------------------------------------------------------------

Agent::Agent(AgentConfig config, std::shared_ptr<LlmProvider> provider)
    : config_(std::move(config)),
      llm_provider_(std::move(provider)),
      tool_registry_(std::make_shared<tools::registry::ToolRegistry>()),
      resilience_(ReActResilience::with_guards(config_.rate_limit.value_or(RateLimitConfig{}),
                                               config_.circuit_breaker.value_or(CircuitBreakerConfig{}))),
      slots_(std::make_shared<AgentSlots>()),
      metrics_(std::make_shared<metrics::MetricsCollector>()) {}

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
  std::lock_guard lock(other.slots_->session_mutex);
  slots_->session = other.slots_->session;
}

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
      if (auto tool = tool_registry_->get_async(name)) {
        builder.tool(ToolVariant::async(std::make_unique<AsyncExtensibleToolAdapter>(tool)));
      }
    }
  }

  if (!skills_.empty()) {
    std::vector<std::string> names;
    for (const auto& s : skills_) names.push_back(s.metadata.name);
    const Value no_args = Value::object({{"properties", Value::object()}, {"required", Value::array()}, {"type", "object"}});
    for (const auto& s : skills_) {
      auto handler = std::make_shared<const tools::function::Handler>(
          [name = s.metadata.name, instructions = s.instructions](const Value&) -> ToolResult {
            return Value::object({{"instructions", instructions}, {"skill", name}});
          });
      auto tool = std::make_shared<tools::function::FunctionTool>(
          s.metadata.name, fmt::format("Get instructions for the {} skill", s.metadata.name), no_args,
          std::move(handler), "skill", true);
      builder.tool(ToolVariant::sync(std::make_unique<ExtensibleToolAdapter>(std::move(tool))));
    }
    auto list = std::make_shared<const std::vector<skills::SkillContent>>(skills_);
    auto load = std::make_shared<const tools::function::Handler>(
        [list, names = std::move(names)](const Value& args) -> ToolResult {
          std::string wanted = "unknown";
          if (args.is_object()) {
            auto n = args.find("name");
            if (n != args.end() && n->is_string()) wanted = n->get<std::string>();
          }
          for (const auto& s : *list) {
            if (s.metadata.name == wanted) {
              return Value::object({{"name", s.metadata.name},
                                    {"description", s.metadata.description},
                                    {"instructions", s.instructions},
                                    {"skill_dir", core::utf8::lossy(s.skill_dir.string())}});
            }
          }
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

AgentReactContext Agent::prepare_context() const {
  AgentReactContext ctx;
  ctx.agent_name = config_.name;
  if (tool_registry_) {
    for (const auto& [key, tool] : tool_registry_->tools) {
      ctx.tools.push_back({key, tool->description(), tool->json_schema()});
    }
    for (const auto& name : tool_registry_->async_tool_names()) {
      if (auto tool = tool_registry_->get_async(name)) {
        ctx.tools.push_back({std::string(tool->name()), tool->description(), tool->json_schema()});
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
  if (!tool_registry_) {
    tool_registry_ = std::make_shared<tools::registry::ToolRegistry>();
  } else if (tool_registry_.use_count() > 1) {
    tool_registry_ = std::make_shared<tools::registry::ToolRegistry>(*tool_registry_);
  }
  return *tool_registry_;
}

void Agent::clear_caches() const {
  take_slot(slots_->engine_mutex, slots_->cached_engine);
  take_slot(slots_->context_mutex, slots_->cached_context);
}

bool Agent::has_cached_engine() const {
  std::lock_guard lock(slots_->engine_mutex);
  return slots_->cached_engine.has_value();
}

bool Agent::has_cached_context() const {
  std::lock_guard lock(slots_->context_mutex);
  return slots_->cached_context.has_value();
}

core::Status<error::ToolError> Agent::try_add_tool(std::shared_ptr<react::tool::registry::Tool> tool) {
  auto r = exclusive_registry().register_tool(std::move(tool));
  if (!r.ok()) return core::Err{error::ToolError::ExecutionFailed(r.error().display())};
  clear_caches();
  return core::ok();
}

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
  exclusive_registry().mcp_tools.insert(std::move(name));
}

core::Status<error::ToolError> Agent::add_remote_agent_tool(std::string tool_name, std::string endpoint,
                                                            remote::BusSessionHandle session) {
  return try_add_tool(remote::make_remote_agent_tool(std::move(tool_name), std::move(endpoint), std::move(session)));
}

core::Status<skills::SkillError> Agent::register_skills_from_dir(const std::filesystem::path& dir) {
  skills::SkillLoader loader(dir);
  auto scanned = loader.scan();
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
  return LockedRef<const AgentSession>(std::unique_lock(slots_->session_mutex), &slots_->session);
}

LockedRef<AgentSession> Agent::session_mut() {
  return LockedRef<AgentSession>(std::unique_lock(slots_->session_mutex), &slots_->session);
}

core::Status<AgentError> Agent::save_session(const std::string& path) const {
  std::lock_guard lock(slots_->session_mutex);
  std::string text = slots_->session.to_file_text();
  auto written = write_session_file(path, text);
  if (!written.ok()) return core::Err{AgentError::Session(std::move(written).error())};
  return core::ok();
}

core::Status<AgentError> Agent::restore_session(const std::string& path) {
  std::lock_guard lock(slots_->session_mutex);
  auto text = read_file_utf8(path);
  if (!text.ok()) return core::Err{AgentError::Session(std::move(text).error())};
  auto parsed = AgentSession::from_file_text(*text);
  if (!parsed.ok()) return core::Err{AgentError::Session(parsed.error().display())};
  slots_->session = std::move(parsed).value();
  return core::ok();
}

::agent::session::AgentState Agent::session_state() const {
  std::lock_guard lock(slots_->session_mutex);
  ::agent::session::AgentState st;
  st.agent_id = config_.name;
  st.message_log = slots_->session.messages();
  st.context = slots_->session.context;
  st.metadata = {0, 0, st.message_log.size()};
  return st;
}

// ---- runs ---------------------------------------------------------------------------

LlmRequest Agent::make_request(Content input) const {
  LlmRequest r;
  r.content = std::move(input);
  r.model = config_.model;
  r.temperature = config_.temperature;
  r.max_tokens = config_.max_tokens;
  return r;
}

core::rt::Task<Agent::RunResult> Agent::react(RunInput run_input) const {
  Content input = std::move(run_input.content);
  const auto start = Clock::now();
  // What the run needs after its first suspension is held by the run itself.
  auto slots = slots_;
  auto metrics = metrics_;
  auto hooks = hooks_;
  const std::string name = config_.name;
  const std::string persona = config_.system_prompt;

  std::optional<AgentEngine> engine;
  std::optional<AgentReactContext> ctx;
  {
    std::optional<AgentEngine> stale_engine;
    std::optional<AgentReactContext> stale_ctx;
    {
      std::lock_guard le(slots->engine_mutex);
      std::lock_guard lc(slots->context_mutex);
      stale_engine = std::move(slots->cached_engine);
      stale_ctx = std::move(slots->cached_context);
      slots->cached_engine.reset();
      slots->cached_context.reset();
    }
    if (stale_engine && stale_ctx) {
      engine = std::move(stale_engine);
      ctx = std::move(stale_ctx);
    }
  }
  if (!engine) {
    auto built = build_react_engine();
    if (!built.ok()) co_return core::Err{std::move(built).error()};
    engine.emplace(std::move(built).value());
    ctx.emplace(prepare_context());
  }
  // The cache keeps the context as it was made; the engine adds to its copy.
  AgentReactContext pristine = *ctx;

  AgentSession working;
  SessionLoan loan(slots, &working);
  LlmRequest request = make_request(std::move(input));
  const std::uint64_t tool_runs_before = engine->tool_runs();

  const auto engine_start = Clock::now();
  auto engine_run = engine->react(std::move(request), persona, working, *ctx);
  auto answer = co_await std::move(engine_run);
  const auto llm_duration = since(engine_start);
  loan.give_back();

  if (answer.ok()) {
    const auto prompt = engine->last_prompt_tokens();
    const auto completion = engine->last_completion_tokens();
    const auto runs = engine->tool_runs() - tool_runs_before;
    {
      std::lock_guard le(slots->engine_mutex);
      std::lock_guard lc(slots->context_mutex);
      std::optional<AgentEngine> old_engine = std::move(slots->cached_engine);
      std::optional<AgentReactContext> old_ctx = std::move(slots->cached_context);
      slots->cached_engine = std::move(engine);
      slots->cached_context = std::move(pristine);
    }
    metrics->record_call(since(start), llm_duration, prompt, completion);
    if (runs != 0) metrics->record_tool_calls(runs);
    auto on_message = hooks.trigger_all(HookEvent::OnMessage, HookContext(name));
    co_await std::move(on_message);
    HookContext done(name);
    done.set("total_tokens", "0");
    auto on_complete = hooks.trigger_all(HookEvent::OnComplete, std::move(done));
    co_await std::move(on_complete);
    co_return std::move(answer).value();
  }

  const auto error = std::move(answer).error();
  engine.reset();
  ctx.reset();
  metrics->record_llm_error();
  HookContext failed(name);
  failed.set("error", error.display());
  auto on_error = hooks.trigger(HookEvent::OnError, std::move(failed));
  const HookDecision decision = co_await std::move(on_error);
  if (decision.is_abort()) co_return std::string("LLM call aborted by hook");
  if (decision.is_error()) TVKO_WARN(kTarget, "OnError hook error: {}", decision.text());
  co_return core::Err{AgentError::Session("ReAct run error: " + error.display())};
}

core::rt::Task<Agent::RunResult> Agent::run_simple(RunInput input) const {
  auto call = react(std::move(input));
  co_return co_await std::move(call);
}

// ---- streamed runs ---------------------------------------------------------------------

struct AgentStream::State {
  std::shared_ptr<AgentSlots> slots;
  std::optional<AgentError> build_error;
  std::optional<AgentEngine> engine;
  AgentReactContext context;
  AgentReactContext pristine;
  AgentSession working;
  std::optional<SessionLoan> loan;
  std::optional<react::engine::ReactStream<AgentReActApp>> inner;
  hooks::HookRegistry hooks;
  plugin::PluginRegistry plugins;
  std::string name;
  std::optional<std::string> persona;
  LlmRequest request;
  bool started = false;
  bool finished = false;
  bool busy = false;

  ~State() {
    inner.reset();  // it points into this state
    if (loan) loan->give_back();
  }
};

AgentStream::AgentStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
AgentStream::AgentStream(AgentStream&&) noexcept = default;
AgentStream& AgentStream::operator=(AgentStream&&) noexcept = default;
AgentStream::~AgentStream() = default;

AgentStream Agent::stream(RunInput run_input) const {
  Content input = std::move(run_input.content);
  auto st = std::make_unique<AgentStream::State>();
  st->slots = slots_;
  st->engine = take_slot(slots_->engine_mutex, slots_->cached_engine);
  if (!st->engine) {
    auto built = build_react_engine();
    if (!built.ok()) {
      st->build_error.emplace(std::move(built).error());
      return AgentStream(std::move(st));
    }
    st->engine.emplace(std::move(built).value());
  }
  auto ctx = take_slot(slots_->context_mutex, slots_->cached_context);
  st->context = ctx ? std::move(*ctx) : prepare_context();
  st->pristine = st->context;
  st->loan.emplace(slots_, &st->working);
  st->hooks = hooks_;
  st->plugins = plugins_;
  st->name = config_.name;
  st->persona = config_.system_prompt;
  st->request = make_request(std::move(input));
  return AgentStream(std::move(st));
}

core::rt::Task<std::optional<AgentStream::Item>> AgentStream::next() {
  State& st = *state_;
  if (st.build_error) {
    auto e = std::move(*st.build_error);
    st.build_error.reset();
    st.finished = true;
    co_return Item(core::Err{std::move(e)});
  }
  if (st.finished) co_return std::nullopt;
  if (st.busy) {  // an earlier call was cancelled part-way
    st.finished = true;
    st.inner.reset();
    if (st.loan) st.loan->give_back();
    co_return std::nullopt;
  }
  st.busy = true;
  if (!st.started) {
    st.started = true;
    st.inner.emplace(st.engine->react_stream(st.persona, st.request, st.working, st.context));
  }

  for (;;) {
    auto item = co_await st.inner->next();
    if (!item) {
      // the engine's stream has ended: closing steps
      st.inner.reset();
      st.loan->give_back();
      HookContext done(st.name);
      done.set("total_tokens", std::to_string(st.engine->last_total_tokens()));
      auto on_complete = st.hooks.trigger_all(HookEvent::OnComplete, std::move(done));
      co_await std::move(on_complete);
      put_slot(st.slots->engine_mutex, st.slots->cached_engine, std::move(*st.engine));
      st.engine.reset();
      put_slot(st.slots->context_mutex, st.slots->cached_context, std::move(st.pristine));
      st.finished = true;
      st.busy = false;
      co_return std::nullopt;
    }
    if (!item->ok()) {
      const auto error = std::move(*item).error();
      HookContext failed(st.name);
      failed.set("error", error.display());
      auto on_error = st.hooks.trigger(HookEvent::OnError, std::move(failed));
      const HookDecision decision = co_await std::move(on_error);
      if (decision.is_abort()) {
        st.inner.reset();
        st.loan->give_back();
        st.engine.reset();
        st.finished = true;
        st.busy = false;
        co_return Item(StreamToken::done());
      }
      if (decision.is_error()) TVKO_WARN(kTarget, "OnError hook error: {}", decision.text());
      st.busy = false;
      co_return Item(core::Err{AgentError::Session(error.display())});
    }
    if (st.plugins.count() == 0) {
      st.busy = false;
      co_return Item(std::move(*item).value());
    }
    auto pass = st.plugins.on_stream_token(plugin::StreamTokenWrapper{std::move(*item).value()});
    auto passed = co_await std::move(pass);
    if (passed) {
      st.busy = false;
      co_return Item(std::move(passed->token));
    }
  }
}

// ---- creation from settings ----------------------------------------------------------------

AgentConfig config_from_settings(const AgentSettings& s) {
  AgentConfig c;
  c.name = s.name;
  c.model = s.model;
  c.base_url = s.base_url;
  c.api_key = s.api_key;
  c.system_prompt = s.system_prompt;
  c.temperature = s.temperature;
  c.max_tokens = s.max_tokens;
  c.timeout_secs = s.timeout_secs;
  c.max_steps = s.max_steps;
  if (s.circuit_breaker_max_failures || s.circuit_breaker_cooldown) {
    c.circuit_breaker = CircuitBreakerConfig{s.circuit_breaker_max_failures.value_or(5),
                                             s.circuit_breaker_cooldown.value_or(std::chrono::seconds(30))};
  }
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
  std::string key = "openai", vendor_model = model;
  if (auto slash = model.find('/'); slash != std::string::npos) {
    key = model.substr(0, slash);
    vendor_model = model.substr(slash + 1);
  }
  std::unique_ptr<LlmClient> client;
  if (key == "openrouter") {
    client = std::make_unique<v::openrouter::OpenRouterVendor>(base_url, vendor_model, api_key);
  } else if (key == "nvidia") {
    client = std::make_unique<v::nvidia::NvidiaVendor>(base_url, vendor_model, api_key);
  } else {
    client = std::make_unique<v::openai::OpenAiClient>(base_url, vendor_model, api_key);
  }
  provider->register_vendor(std::move(key), std::move(client));
  return provider;
}

Agent create_agent(const AgentSettings& settings) {
  return Agent(config_from_settings(settings), provider_for(settings.model, settings.base_url, settings.api_key));
}

}  // namespace agent::agent::agentic

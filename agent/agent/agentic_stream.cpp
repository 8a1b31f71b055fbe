// Streamed runs of the agent.
#include "agent/agent/agentic.hpp"
#include "agent/agent/run_support.hpp"


namespace agent::agent::agentic {

namespace {

using hooks::HookContext;
using hooks::HookEvent;
using react::runtime::app::HookDecision;

}  // namespace

// Everything one streamed run owns. AgentStream holds it through a unique_ptr, so moving the
// stream leaves these members at fixed addresses, which inner and loan rely on.
struct AgentStream::State {
  std::shared_ptr<AgentSlots> slots;
  std::optional<AgentError> build_error;
  std::unique_ptr<AgentEngine> engine;
  AgentReactContext context;
  // Kept apart from context, which the run works on, so that an untouched copy can go back to the
  // cache slot.
  std::unique_ptr<AgentReactContext> pristine;
  AgentSession working;
  std::optional<detail::SessionLoan> loan;
  std::optional<react::engine::ReactStream<AgentReActApp>> inner;
  hooks::HookRegistry hooks;
  plugin::PluginRegistry plugins;
  std::string name;
  std::optional<std::string> persona;
  LlmRequest request;
  std::function<core::rt::Task<void>()> step_gate;
  bool started = false;
  bool finished = false;
  // True while a next() call is in flight. Finding it still true on entry means an earlier call
  // never reached one of its returns.
  bool busy = false;

  ~State() {
    inner.reset();  // it points into this state
    // Also reached after next() has given the session back, so give_back() has to tolerate
    // repeated calls.
    if (loan) loan->give_back();
  }
};

AgentStream::AgentStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
AgentStream::AgentStream(AgentStream&&) noexcept = default;
AgentStream& AgentStream::operator=(AgentStream&&) noexcept = default;
AgentStream::~AgentStream() = default;

// Gathers what the run needs but does not start it: the engine's stream is opened by the first
// next(). The engine and the context come from the cache slots when present and are built
// otherwise.
AgentStream Agent::stream(RunInput run_input) const {
  Content input = std::move(run_input.content);
  auto st = std::make_unique<AgentStream::State>();
  st->slots = slots_;
  st->engine = detail::take_slot(slots_->engine_mutex, slots_->cached_engine);
  if (!st->engine) {
    auto built = build_react_engine();
    if (!built.ok()) {
      // A stream cannot report failure here, so the error waits for the first next(). The loan
      // stays empty on this path, which is why the destructor tests it.
      st->build_error.emplace(std::move(built).error());
      return AgentStream(std::move(st));
    }
    st->engine = std::make_unique<AgentEngine>(std::move(built).value());
  }
  st->pristine = detail::take_slot(slots_->context_mutex, slots_->cached_context);
  if (!st->pristine) st->pristine = std::make_unique<AgentReactContext>(prepare_context());
  st->context = *st->pristine;
  st->loan.emplace(slots_, &st->working);
  st->hooks = hooks_;
  st->plugins = plugins_;
  st->name = config_.name;
  st->persona = config_.system_prompt;
  st->request = make_request(std::move(input));
  return AgentStream(std::move(st));
}

// The gate is read once, when the first next() opens the engine's stream; setting it later has no
// effect on this run.
void AgentStream::set_step_gate(std::function<core::rt::Task<void>()> gate) { state_->step_gate = std::move(gate); }

core::rt::Task<std::optional<AgentStream::Item>> AgentStream::next() {
  State& st = *state_;
  // The build error is delivered once; the call after it finds finished set and reports the end.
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
    if (st.step_gate) st.inner->set_step_gate(st.step_gate);
  }

  for (;;) {
    auto item = co_await st.inner->next();
    // The inner stream goes before the session it refers to is given back, and the token total is
    // read before the engine moves into its slot. This is the one path that refills the slots; an
    // aborted or dropped run does not.
    if (!item) {
      // the engine's stream has ended: closing steps
      st.inner.reset();
      st.loan->give_back();
      HookContext done(st.name);
      done.set("total_tokens", std::to_string(st.engine->last_total_tokens()));
      auto on_complete = st.hooks.trigger_all(HookEvent::OnComplete, std::move(done));
      co_await std::move(on_complete);
      detail::put_slot(st.slots->engine_mutex, st.slots->cached_engine, std::move(st.engine));
      detail::put_slot(st.slots->context_mutex, st.slots->cached_context, std::move(st.pristine));
      st.finished = true;
      st.busy = false;
      co_return std::nullopt;
    }
    // Hooks decide what an error means. On abort the run ends with a done token and the engine is
    // discarded; otherwise the error is returned and finished stays false, so a later next() reads
    // the same inner stream again.
    if (!item->ok()) {
      const auto error = std::move(*item).error();
      auto on_error = detail::report_run_error(st.hooks, st.name, error.display());
      const HookDecision decision = co_await std::move(on_error);
      if (decision.is_abort()) {
        st.inner.reset();
        st.loan->give_back();
        st.engine.reset();
        st.finished = true;
        st.busy = false;
        co_return Item(StreamToken::done());
      }
      st.busy = false;
      co_return Item(core::Err{AgentError::Session(error.display())});
    }
    if (st.plugins.count() == 0) {
      st.busy = false;
      co_return Item(std::move(*item).value());
    }
    auto pass = st.plugins.on_stream_token(plugin::StreamTokenWrapper{std::move(*item).value()});
    auto passed = co_await std::move(pass);
    // A token dropped by a plugin is not shown to the caller; the loop fetches another one
    // instead.
    if (passed) {
      st.busy = false;
      co_return Item(std::move(passed->token));
    }
  }
}

}  // namespace agent::agent::agentic

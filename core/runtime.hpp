// The process-wide task runtime: one io_context run by N worker threads
// (created on first use), a growable pool for blocking jobs, spawning with
// abort-on-drop handles, time-outs with saturating deadlines, and a way for a
// worker to block on async work without starving the others.
//
// Coroutine rules, for every coroutine in the project:
// - g++ 12 can destroy twice the temporaries of a full expression that holds a
//   co_await (the by-value arguments of the call that makes the awaited task,
//   a lambda, the arms of ?:) when the await suspends or throws. So such a
//   call is made in the statement before, into a named local, and awaited
//   from there:
//     auto call = client.complete(std::move(persona), std::move(request));
//     auto reply = co_await std::move(call);
//   A call whose arguments are all references or trivial values may be
//   awaited in place: `co_await rx.recv()`, `co_await app.on_thought(text)`.
// - One co_await per statement, never inside ?: or a lambda's arguments.
// - A lock of the standard library is never held across a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/set_hook.hpp>

#include <boost/system/system_error.hpp>

#include <cxxabi.h>

#include "core/cancel.hpp"
#include "core/panic.hpp"

namespace core::rt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;

template <class T>
using Task = asio::awaitable<T>;

// ---- the runtime -----------------------------------------------------------

asio::io_context& io();              // the shared context; starts the workers on first call
asio::io_context& context();         // the shared context, without starting the workers
Executor executor();                 // io().get_executor()
bool started();                      // whether the workers run yet
bool on_worker_thread();             // true on a thread that runs the shared context
bool on_runtime_thread();            // a worker or a thread of the blocking pool
bool on_blocking_thread();           // a thread of the blocking pool
std::size_t worker_count();
// Counts the forks this process came out of as a child. After a fork the
// child starts a runtime of its own at its next use; objects bound to the
// parent's runtime are dead there, and owners can compare this number to tell.
std::uint64_t fork_generation();

// The executor tasks run on. Work it schedules from a worker is a continuation
// of what that worker runs: it queues on the same thread instead of waking an
// idle one, and the scheduler hands it to another worker only when more work
// queues behind it. From any other thread it wakes a worker as usual.
class WorkerExecutor {
 public:
  explicit WorkerExecutor(asio::io_context& ctx) noexcept : ctx_(&ctx) {}

  asio::io_context& query(asio::execution::context_t) const noexcept { return *ctx_; }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    if (never_) return asio::execution::blocking.never;
    return asio::execution::blocking.possibly;
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return asio::execution::relationship.continuation;
  }
  WorkerExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    WorkerExecutor e = *this;
    e.never_ = true;
    return e;
  }
  WorkerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    WorkerExecutor e = *this;
    e.never_ = false;
    return e;
  }

  template <class F>
  void execute(F&& f) const {
    auto ex = asio::require(ctx_->get_executor(), asio::execution::relationship.continuation);
    if (never_) {
      asio::require(ex, asio::execution::blocking.never).execute(std::forward<F>(f));
    } else {
      ex.execute(std::forward<F>(f));
    }
  }

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.ctx_ == b.ctx_ && a.never_ == b.never_;
  }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return !(a == b); }

 private:
  asio::io_context* ctx_;
  bool never_ = false;
};

// A WorkerExecutor whose handlers run with a CancelToken current (held
// through `Ptr`, a raw or a shared pointer): work a task is about to start
// outside sees what its token says (a cancellation asked for before it is
// delivered, the task's nesting in a running job).
template <class Ptr>
class TokenExecutor {
 public:
  TokenExecutor(WorkerExecutor inner, Ptr token) noexcept : inner_(inner), token_(std::move(token)) {}

  asio::io_context& query(asio::execution::context_t) const noexcept { return inner_.query(asio::execution::context); }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return inner_.query(asio::execution::blocking);
  }
  static constexpr asio::execution::relationship_t query(asio::execution::relationship_t) noexcept {
    return WorkerExecutor::query(asio::execution::relationship);
  }
  TokenExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return TokenExecutor(inner_.require(asio::execution::blocking.never), token_);
  }
  TokenExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return TokenExecutor(inner_.require(asio::execution::blocking.possibly), token_);
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([token = token_, f = std::forward<F>(f)]() mutable {
      CancelToken::Scope scope(raw(token));
      std::move(f)();
    });
  }

  friend bool operator==(const TokenExecutor& a, const TokenExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.token_ == b.token_;
  }
  friend bool operator!=(const TokenExecutor& a, const TokenExecutor& b) noexcept { return !(a == b); }

 private:
  static CancelToken* raw(CancelToken* p) noexcept { return p; }
  static CancelToken* raw(const std::shared_ptr<CancelToken>& p) noexcept { return p.get(); }

  WorkerExecutor inner_;
  Ptr token_;
};

// The depth at which work started from this thread now runs: one below the
// pool job running on it (see `post_blocking`), else the depth of the task
// running on it (its current CancelToken), else 0 (work that enters here).
std::size_t nested_depth();

// A task's own executor: its handlers run with a token that carries its
// nesting depth (none at depth 0), so what it posts to the pool, spawns or
// bridges is bounded at that depth.
using TaskExecutor = TokenExecutor<std::shared_ptr<CancelToken>>;
using TaskStrand = asio::strand<TaskExecutor>;
// A new strand on the shared context for one task, nested `depth` levels.
TaskStrand task_strand(std::size_t depth = 0);

// ---- blocking calls -------------------------------------------------------------
//
// A worker never waits for anything outside the runtime. Whatever can block
// (a synchronous user callback, a child process, a peer's congested link, a
// user's file) runs through `blocking` below (or `run_cancellable`, for a job
// that must be waited for when cancelled); they decide where it runs: on the
// blocking pool, never on a worker. A worker that must block on async work
// uses `block_on`, which lends its place instead.
//
// The pool grows on demand and lets idle threads go after a while (all but
// one). Work is bounded by lane and nesting depth: a job posted from a
// worker or a pool thread waits in order in the queue of its lane and depth
// while its lane runs blocking_pool_limit(depth) jobs there, so the module's
// own blocking work never waits behind user callbacks, nor they behind it;
// once the oldest has waited a short while (blocking_pool_stall()), waiting
// jobs start while the depth runs fewer than blocking_pool_ceiling(depth).
// Both halve at each level down, so the total stays bounded at any depth.
// Depth 0 is where work enters (a run's tool call, a served call's
// handler); work started from a job at depth d (a run started from a tool,
// a `block_on` on its pool thread, every task those spawn: see
// nested_depth) posts at depth d + 1, and so does the pool thread itself. A
// job waits only for room at its own depth and only on jobs deeper than its
// own, so nested runs cannot deadlock on the bound. A job posted from
// outside the runtime (a synchronous caller) is never held back. A job the
// pool cannot start a thread for waits until a thread is free or starts.

// Whose work a blocking job is.
enum class Lane {
  Own,        // the module's own blocking work: files, child processes, links
  Callbacks,  // user callbacks, which may wait on anything
};

// The most jobs a lane of the blocking pool admits at once without a wait,
// at a nesting depth: half as many one level down, never fewer than one.
std::size_t blocking_pool_limit(std::size_t depth = 0);
// The most jobs both lanes run at once at a nesting depth once the oldest
// waiting job waited blocking_pool_stall() (a lane under its limit admits
// regardless): four limits, halved the same way.
std::size_t blocking_pool_ceiling(std::size_t depth = 0);
// How long a waiting job waits at most while its depth is under its ceiling.
Clock::duration blocking_pool_stall();

// Runs `job` on a thread of the blocking pool.
void post_blocking(std::function<void()> job, Lane lane = Lane::Own);

// Called from a job on the blocking pool: its thread leaves the pool once the
// job returns, instead of idling (for a job whose thread should not outlive
// it, such as one that ran an event loop that was cancelled).
void leave_pool_after_job();

// ---- deadlines ---------------------------------------------------------------

// The point `d` from now, or nullopt when that would overflow the clock
// (meaning: no deadline).
std::optional<Clock::time_point> deadline_after(Clock::duration d);

template <class Rep, class Period>
std::optional<Clock::time_point> deadline_after(std::chrono::duration<Rep, Period> d) {
  using namespace std::chrono;
  const auto now = Clock::now();
  if (d <= duration<Rep, Period>::zero()) return now;
  // Compare in floating point so huge counts of coarse units cannot overflow.
  const long double want = duration<long double, std::nano>(d).count();
  const long double room = duration<long double, std::nano>(Clock::time_point::max() - now).count();
  if (want >= room) return std::nullopt;
  return now + duration_cast<Clock::duration>(d);
}

// Sleeps for `d`; a duration beyond the clock sleeps until cancelled.
template <class Rep, class Period>
Task<void> sleep(std::chrono::duration<Rep, Period> d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto at = deadline_after(d);
  timer.expires_at(at ? *at : Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// A deadline registered with the runtime's one deadline timer; it lives in
// the frame of the call it guards. When it passes, `signal` is emitted
// (terminal) on `ex` unless the guarded task ended first. Registering and
// dropping one takes a lock, no allocation and no system call while earlier
// deadlines are pending; the timer thread is not woken on the normal path.
struct DeadlineWatch {
  struct Taken;  // made when the timer takes the watch

  // `e` outlives the watch.
  explicit DeadlineWatch(const Executor& e) : ex(&e) {}
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;
  // A frame destroyed without being resumed drops its watch here.
  ~DeadlineWatch() {
    if (!released) abandon();
  }

  const Executor* ex;
  asio::cancellation_signal signal;
  boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> hook;
  Clock::time_point at{};
  bool listed = false;                // in the runtime's list (under its lock)
  std::shared_ptr<Taken> taken;       // set (under the lock) when the timer took it
  bool fired = false;                 // the deadline cancelled the task (read once settled)
  std::atomic<bool> done{false};      // the task ended
  std::atomic<bool> settled{false};   // the timer let go of it
  bool released = true;               // not in use by the timer

 private:
  void abandon() noexcept;
};
void watch_deadline(DeadlineWatch& w, Clock::time_point at);
// True when the watch left the list before its deadline passed. False when
// the timer took it: it stays in use until `settled` is set.
bool unwatch_deadline(DeadlineWatch& w);

namespace detail {
struct ThreadAccess;
}  // namespace detail
}  // namespace core::rt

// The cancellation state of a coroutine's thread lives in its entry frame,
// which lets frame classes reach it; this one swaps it around a guarded task.
namespace boost::asio::detail {
template <>
class awaitable_frame_base<core::rt::detail::ThreadAccess> {
 public:
  using Ex = core::rt::Executor;
  using Thread = awaitable_thread<Ex>;
  using Entry = awaitable_frame<awaitable_thread_entry_point, Ex>;

  struct Saved {
    cancellation_state state;
    cancellation_slot parent;
    bool throw_if_cancelled = true;
  };

  // The thread running `frame` (its top frame). Its entry frame stays in
  // place while the thread object moves between handlers.
  static Thread* thread_of(awaitable_frame_base<Ex>* frame) noexcept { return Peek::thread(frame); }
  // The thread's executor, for as long as the thread lives.
  static const Ex& executor(const Entry& e) noexcept { return e.u_.executor_; }

  // Gives the thread a cancellation state of its own fed by `slot` (as a
  // spawned task would get); returns what it had.
  static Saved enter(Entry& e, cancellation_slot slot) {
    Saved saved{e.cancellation_state_, e.parent_cancellation_slot_, e.throw_if_cancelled_};
    e.parent_cancellation_slot_ = slot;
    e.cancellation_state_ = cancellation_state(slot);
    e.throw_if_cancelled_ = true;
    return saved;
  }
  // Leaves the thread without a state: nothing it awaits is cancelled.
  static void detach(Entry& e) noexcept { e.cancellation_state_ = cancellation_state(); }
  static void leave(Entry& e, const Saved& saved) noexcept {
    e.cancellation_state_ = saved.state;
    e.parent_cancellation_slot_ = saved.parent;
    e.throw_if_cancelled_ = saved.throw_if_cancelled;
  }

 private:
  struct Peek : awaitable_frame_base<Ex> {
    static Thread* thread(awaitable_frame_base<Ex>* f) noexcept { return f->*(&Peek::attached_thread_); }
  };
};
}  // namespace boost::asio::detail

namespace core::rt {

namespace detail {
using Frames = asio::detail::awaitable_frame_base<ThreadAccess>;

// Runs `task` on the caller's own stack under a deadline. The task sees a
// cancellation state of its own, fed by the caller's cancellation and by the
// deadline; the caller's state is put back before this returns, so a time-out
// does not leave the caller cancelled. Gives the task's value (true for a
// task without one), or nullopt (false) when the deadline cut it short.
template <class T, class Rep, class Period, class R = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>>
Task<R> race_deadline(std::chrono::duration<Rep, Period> d, Task<T> task) {
  const auto at = deadline_after(d);
  if (!at) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return true;
    } else {
      co_return R(co_await std::move(task));
    }
  }
  Frames::Entry* entry = nullptr;
  auto find_entry = [&entry](asio::detail::awaitable_frame_base<Executor>* frame) {
    auto* thread = Frames::thread_of(frame);
    entry = thread->entry_point();
    return thread;
  };
  co_await std::move(find_entry);
  DeadlineWatch w(Frames::executor(*entry));
  const auto saved = Frames::enter(*entry, w.signal.slot());
  // The caller's cancellation reaches the task through the watch's signal.
  auto caller = saved.state.slot();
  if (caller.is_connected()) caller.assign([&w](asio::cancellation_type type) { w.signal.emit(type); });
  watch_deadline(w, *at);
  R out{};
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out = true;
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  w.done.store(true, std::memory_order_release);
  if (!unwatch_deadline(w)) {
    // The timer took the watch as the task ended: wait for it to let go.
    Frames::detach(*entry);
    while (!w.settled.load(std::memory_order_acquire)) {
      co_await asio::post(*w.ex, asio::use_awaitable);
    }
  }
  w.released = true;
  if (caller.is_connected()) caller.clear();
  Frames::leave(*entry, saved);
  if (w.fired) co_return R{};
  if (error) std::rethrow_exception(error);
  co_return out;
}
}  // namespace detail

// Awaits `task` for at most `d`. Nullopt on time-out (the task is cancelled,
// and has ended when this returns). A duration that overflows the clock
// means no time-out. The task runs on the caller's stack; while it ends in
// time nothing is thrown or posted, and no timer is armed or cancelled for
// the call.
template <class T, class Rep, class Period>
Task<std::optional<T>> timeout(std::chrono::duration<Rep, Period> d, Task<T> task) {
  return detail::race_deadline(d, std::move(task));
}

// The same for a task without a value: false on time-out.
template <class Rep, class Period>
Task<bool> timeout(std::chrono::duration<Rep, Period> d, Task<void> task) {
  return detail::race_deadline(d, std::move(task));
}

// ---- outcomes ------------------------------------------------------------------

// What a spawned task ended with: its value, or the exception it threw
// (a Panic, or cancellation).
template <class T>
struct Outcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  // Index 0 (the default) holds the exception; channels need a default value.
  std::variant<std::exception_ptr, Value> v;

  bool ok() const { return v.index() == 1; }
  Value& value() { return std::get<1>(v); }
  std::exception_ptr error() const { return v.index() == 0 ? std::get<0>(v) : nullptr; }
  // The value, or rethrows what the task threw.
  Value get() && {
    if (!ok()) std::rethrow_exception(std::get<0>(v));
    return std::move(std::get<1>(v));
  }
  void set_value() { v.template emplace<1>(); }
  template <class U>
  void set_value(U&& u) { v.template emplace<1>(std::forward<U>(u)); }
  void set_error(std::exception_ptr e) { v.template emplace<0>(e); }
};

// The display text of a task's abnormal end ("task was cancelled", a panic's message).
std::string describe(std::exception_ptr e);
bool is_cancellation(std::exception_ptr e);

// Ends the calling task as cancelled when CancelToken::current_cancelled():
// its cancellation was asked for, though it may not have reached the task
// yet. Work that goes outside (a model request, a tool call) looks here
// before it starts.
void throw_if_cancel_asked();

// ---- spawning ------------------------------------------------------------------

namespace detail {

template <class T>
struct TaskState {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome<T>)>;
  explicit TaskState(std::size_t depth) : strand(task_strand(depth)), done(strand, 1) {}
  TaskStrand strand;
  asio::cancellation_signal signal;
  Chan done;
};

}  // namespace detail

// Handle to a spawned task. Dropping it aborts the task (at its next
// suspension point) unless it was detached.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~JoinHandle() { abort(); }

  // Requests cancellation; the task ends at its next suspension point.
  void abort() {
    if (!state_) return;
    auto s = std::move(state_);
    asio::post(s->strand, [s] { s->signal.emit(asio::cancellation_type::terminal); });
  }
  // Lets the task run on with nobody to join it.
  void detach() { state_.reset(); }
  bool valid() const { return static_cast<bool>(state_); }

  // Waits for the task's end. Cancelling the waiter does not cancel the task.
  Task<Outcome<T>> join() {
    auto s = state_;
    if (!s) throw Panic("join on an empty task handle");
    auto out = co_await s->done.async_receive(asio::use_awaitable);
    state_.reset();
    co_return out;
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {
// co_spawn needs a default-constructible result; values travel as optionals.
template <class T>
struct Spawnable {
  using type = std::optional<T>;
  static Task<type> wrap(Task<T> task) { co_return type(co_await std::move(task)); }
  static T&& unwrap(type& v) { return std::move(*v); }
};
template <>
struct Spawnable<void> {
  static Task<void> wrap(Task<void> task) { co_await std::move(task); }
};

template <class T, class... V>
Outcome<T> outcome_of(std::exception_ptr e, V&... v) {
  Outcome<T> out;
  if (e) {
    out.set_error(e);
  } else if constexpr (std::is_void_v<T>) {
    out.set_value();
  } else {
    out.set_value(Spawnable<T>::unwrap(v...));
  }
  return out;
}

template <class T>
JoinHandle<T> spawn_at(std::size_t depth, Task<T> task) {
  auto state = std::make_shared<TaskState<T>>(depth);
  asio::post(state->strand, [state, task = Spawnable<T>::wrap(std::move(task))]() mutable {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, auto... v) {
                     state->done.try_send(boost::system::error_code{}, outcome_of<T>(e, v...));
                   }));
  });
  return JoinHandle<T>(std::move(state));
}
}  // namespace detail

// Spawns `task` on the runtime; it runs on a strand of its own, at the
// nesting depth of the spawning thread (nested_depth): a task that works for
// a run nested in a pool job is bounded below that job, as the run is. The
// start is posted: co_spawn alone would run the task's first steps inline on
// a worker that spawns it.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return detail::spawn_at(nested_depth(), std::move(task));
}

// Spawns `task` as an entry (depth 0) wherever it is spawned from: a
// server's tasks (its listener, each call it serves) are nested in nothing,
// whatever started the server; what they start is nested below them.
template <class T>
JoinHandle<T> spawn_entry(Task<T> task) {
  return detail::spawn_at(0, std::move(task));
}

// Spawns `task` with nobody to wait for it.
template <class T>
void spawn_detached(Task<T> task) {
  spawn(std::move(task)).detach();
}

namespace detail {
// Calls `f`, keeping its value or what it threw.
template <class F>
Outcome<std::invoke_result_t<F&>> run_caught(F& f) {
  Outcome<std::invoke_result_t<F&>> out;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      out.set_value();
    } else {
      out.set_value(f());
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended (pthread_exit): let it go
  } catch (...) {
    out.set_error(std::current_exception());
  }
  return out;
}

// Destroys what `f` holds before its waiter hears of the end: state the
// waiter owns (a message to give back, a lock) is settled by then, whether
// `f` ran or not.
template <class F>
void let_go(F& f) {
  [[maybe_unused]] F gone(std::move(f));
}

// run_caught(f), unless `token` was cancelled while the job waited in the
// pool's queue: then `f` never starts.
template <class F>
Outcome<std::invoke_result_t<F&>> run_unless_cancelled(F& f, const CancelToken& token) {
  if (!token.cancelled()) return run_caught(f);
  Outcome<std::invoke_result_t<F&>> out;
  out.set_error(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  return out;
}
}  // namespace detail

namespace detail {
// Channels a pool job holds are bound to the runtime's own context, which
// outlives every job: the waiter's may be a private one that ends first.
Executor pool_side_executor();

// One blocking job and its waiter.
template <class R>
struct BlockingCall {
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome<R>)>;
  BlockingCall() : chan(pool_side_executor(), 1) {}
  CancelToken token;
  asio::cancellation_signal signal;
  Chan chan;
};
}  // namespace detail

// Runs `f` on the blocking pool and waits for its result without holding a
// worker. A CancelToken is current while `f` runs (CancelToken::current()).
// Cancelling the awaiting task trips the token and ends the wait at once, as
// cancelled; `f` runs on to its end on its own thread and its result is
// dropped, or never starts when the job had not started yet. The token also
// follows the awaiting task's own shared token, if it has one current
// (CancelToken::follow). Exceptions from `f` are rethrown here.
template <class F>
auto blocking(F f, Lane lane = Lane::Own) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  throw_if_cancel_asked();
  auto call = std::make_shared<detail::BlockingCall<R>>();
  call->token.follow(CancelToken::current_shared());
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([call](asio::cancellation_type type) {
      call->token.cancel();
      call->signal.emit(type);
    });
  }
  post_blocking([call, f = std::move(f)]() mutable {
    CancelToken::Scope scope(&call->token);
    auto out = detail::run_unless_cancelled(f, call->token);
    detail::let_go(f);
    call->chan.try_send(boost::system::error_code{}, std::move(out));
  }, lane);
  std::exception_ptr failure;
  Outcome<R> out;
  try {
    out = co_await call->chan.async_receive(asio::bind_cancellation_slot(call->signal.slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  if (slot.is_connected()) slot.clear();
  if (failure) std::rethrow_exception(failure);
  if constexpr (std::is_void_v<R>) {
    std::move(out).get();
  } else {
    co_return std::move(out).get();
  }
}

// The same as `blocking`.
template <class F>
auto spawn_blocking(F f, Lane lane = Lane::Own) -> Task<std::invoke_result_t<F&>> {
  return blocking(std::move(f), lane);
}

// ---- cancellable blocking calls ------------------------------------------------


// Runs the blocking call `f` on the blocking pool with a CancelToken current
// there (CancelToken::current()). Cancelling the awaiting task trips the
// token; unlike `blocking`, the task still waits for `f` to return, then ends
// as cancelled (for a job that must finish its clean-up, such as stopping a
// child process, before its caller goes on); a job that had not started by
// then never calls `f`. The token follows the task's own as in `blocking`.
// Exceptions from `f` are rethrown here.
template <class F>
auto run_cancellable(F f, Lane lane = Lane::Own) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome<R>)>;
  const auto aborted = [] { return boost::system::system_error(asio::error::operation_aborted); };
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw aborted();
  throw_if_cancel_asked();

  auto token = std::make_shared<CancelToken>();
  token->follow(CancelToken::current_shared());
  auto chan = std::make_shared<Chan>(detail::pool_side_executor(), 1);
  auto slot = state.slot();
  if (slot.is_connected()) slot.assign([token](asio::cancellation_type) { token->cancel(); });
  post_blocking([chan, token, f = std::move(f)]() mutable {
    CancelToken::Scope scope(token.get());
    auto out = detail::run_unless_cancelled(f, *token);
    detail::let_go(f);
    chan->try_send(boost::system::error_code{}, std::move(out));
  }, lane);
  // The wait itself ignores cancellation: the token carries it to `f`.
  auto out = co_await chan->async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  if (state.cancelled() != asio::cancellation_type::none) throw aborted();
  if constexpr (std::is_void_v<R>) {
    std::move(out).get();
  } else {
    co_return std::move(out).get();
  }
}

// ---- blocking on async work --------------------------------------------------

namespace detail {
// While alive on a worker thread, lends the worker's place to a new thread
// that runs the shared context, so a blocked worker does not starve the pool.
class LendWorker {
 public:
  LendWorker();
  ~LendWorker();
  LendWorker(const LendWorker&) = delete;
  LendWorker& operator=(const LendWorker&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace detail

// Runs `task` on the runtime and blocks the calling thread until it ends.
// On a pool thread the task is nested in the running job (one level below
// it). Safe on worker threads (their place is lent out while waiting); must
// not be called while holding a lock that the task needs.
template <class T>
T block_on(Task<T> task) {
  std::promise<Outcome<T>> promise;
  auto fut = promise.get_future();
  auto done = [&promise](std::exception_ptr e, auto... v) { promise.set_value(detail::outcome_of<T>(e, v...)); };
  // The caller waits for the task: on a pool thread, what the task posts to
  // the pool is nested one level below the running job, bounded there apart
  // from it; elsewhere it keeps the caller's depth.
  asio::co_spawn(task_strand(nested_depth()), detail::Spawnable<T>::wrap(std::move(task)), std::move(done));
  std::optional<detail::LendWorker> lend;
  if (on_worker_thread()) lend.emplace();
  auto out = fut.get();
  lend.reset();
  if constexpr (std::is_void_v<T>) {
    std::move(out).get();
  } else {
    return std::move(out).get();
  }
}

}  // namespace core::rt

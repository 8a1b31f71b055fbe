#include "tvko/bridge.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/sync.hpp"
#include "tvko/gil.hpp"

namespace tvko_native::bridge {

namespace asio = boost::asio;

namespace {

// The executor of a bridged task: its handlers run with the task's `asked`
// token current, so that work the task is about to start outside sees a
// cancellation asked for before it reaches the task on its strand (see
// core::rt::throw_if_cancel_asked). `asked` outlives the task.
using AskedExecutor = core::rt::TokenExecutor<core::rt::CancelToken*>;

// The `asked` token of a bridged task. While a completion holds the task's
// future, it names the future (no reference): code holding the interpreter
// lock sees a cancel of the future before the loop runs the done-callback
// that asks for the task's cancellation (see cancel_asked).
struct AskedToken final : core::rt::CancelToken {
  std::atomic<PyObject*> future{nullptr};
};

// Cancellation side of one bridged task; holds no Python reference, so the
// future's done-callback can keep it without forming a cycle.
struct Cancel {
  Cancel() : strand(asio::make_strand(AskedExecutor(core::rt::WorkerExecutor(core::rt::io()), asked.get()))) {
    // A call made from a blocking job (a run started from a tool) is waited
    // on by that job: its work is bounded one level below the job's.
    asked->mark_nested(core::rt::nested_depth());
  }
  // Tripped when the cancellation is asked for, before it is delivered;
  // shared with the jobs and transfers the task starts.
  std::shared_ptr<AskedToken> asked = std::make_shared<AskedToken>();
  asio::strand<AskedExecutor> strand;
  asio::cancellation_signal signal;
  // A task of the runtime of this fork generation.
  const std::uint64_t generation = core::rt::fork_generation();
};

// Cancellations asked for and not yet delivered. They are delivered one at a
// time, in the order they were asked for: a task that another's cancellation
// sets going (the next in line for a lock the other held) has seen its own
// cancellation first when that was asked for earlier.
struct CancelLine {
  core::sync::Mutex mutex;
  std::deque<std::shared_ptr<Cancel>> waiting;
  bool delivering = false;
};
CancelLine* g_cancel_line = new CancelLine;
// A forked child: the parent's delivering thread is gone.
[[maybe_unused]] const int g_cancel_line_atfork = pthread_atfork(nullptr, nullptr, [] { g_cancel_line = new CancelLine; });

void deliver_next_cancel() {
  CancelLine& line = *g_cancel_line;
  std::shared_ptr<Cancel> next;
  {
    std::lock_guard lock(line.mutex);
    if (line.waiting.empty()) {
      line.delivering = false;
      return;
    }
    next = std::move(line.waiting.front());
    line.waiting.pop_front();
  }
  auto& strand = next->strand;
  asio::post(strand, [next = std::move(next)] {
    next->signal.emit(asio::cancellation_type::terminal);
    deliver_next_cancel();
  });
}

// Cancels the task at its next suspension point; work it is about to start
// outside sees the cancellation at once. A task of the runtime of a parent
// this process was forked from has no thread here: there is nothing to cancel.
void cancel_task(std::shared_ptr<Cancel> cancel) {
  if (cancel->generation != core::rt::fork_generation()) return;
  cancel->asked->cancel();
  CancelLine& line = *g_cancel_line;
  {
    std::lock_guard lock(line.mutex);
    line.waiting.push_back(std::move(cancel));
    if (std::exchange(line.delivering, true)) return;
  }
  deliver_next_cancel();
}

// One finished task on its way to its loop. Made at the call; a worker fills
// in the outcome and queues it; the loop thread delivers and frees it.
struct Completion {
  Completion() = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // The future stops being named before its reference goes (under the lock).
  ~Completion() {
    if (asked) asked->future.store(nullptr, std::memory_order_release);
  }
  Completion* next = nullptr;
  // An awaitable of a line: when nothing but this holds the future, its
  // outcome is dropped (an item goes back to its source).
  bool give_back = false;
  gil::Ref future;
  gil::Ref context;
  std::exception_ptr failure;
  Produce produce;
  // The task's token, naming `future` while this lives.
  std::shared_ptr<AskedToken> asked;
};

// Completions nobody will deliver (their loop closed), freed where the
// interpreter lock is held: a worker that drops the last of them would take
// the lock for their Python references. Once the interpreter is finalising
// they are left alone. They are freed soon, not when the main thread next
// runs Python code: what they hold (a subscriber's lock, a message to hand
// back) may be what that thread waits for.
std::atomic<Completion*> g_orphans{nullptr};
std::atomic<bool> g_orphans_scheduled{false};

void release_orphans();

// A job on the blocking pool that takes the lock and frees the orphans.
void release_orphans_off_workers() {
  core::rt::post_blocking([] {
    g_orphans_scheduled.store(false);
    if (auto held = gil::Held::acquire()) release_orphans();
  });
}

// Queues a chain of completions (linked by next) for release. Any thread.
void orphan(Completion* first) {
  if (first == nullptr) return;
  Completion* last = first;
  while (last->next != nullptr) last = last->next;
  Completion* old = g_orphans.load(std::memory_order_relaxed);
  do {
    last->next = old;
  } while (!g_orphans.compare_exchange_weak(old, first));
  if (Py_IsInitialized() && PyGILState_Check()) {
    release_orphans();
    return;
  }
  if (!gil::python_alive() || g_orphans_scheduled.exchange(true)) return;
  release_orphans_off_workers();
}

// Interpreter lock held.
void release_orphans() {
  if (g_orphans.load(std::memory_order_relaxed) == nullptr || !Py_IsInitialized() || _Py_IsFinalizing()) return;
  Completion* c = g_orphans.exchange(nullptr, std::memory_order_acquire);
  while (c != nullptr) delete std::exchange(c, c->next);
}

// A forked child: a release job of the parent is gone.
[[maybe_unused]] const int g_orphans_atfork =
    pthread_atfork(nullptr, nullptr, [] { g_orphans_scheduled.store(false, std::memory_order_relaxed); });

// Completions bound for one event loop. Workers push onto a lock-free stack
// and write the eventfd only when the stack was empty; the loop watches the
// eventfd and drains the stack on its own thread. Once the loop has closed,
// its runs are cancelled and what they complete with is dropped.
struct LoopQueue {
  int fd = -1;
  std::uint64_t generation = 0;
  std::atomic<Completion*> head{nullptr};
  std::atomic<bool> closed{false};
  PyObject* loop = nullptr;  // the key of this queue in loops(); no reference
  // The runs started on the loop; touched with the interpreter lock held.
  std::vector<std::weak_ptr<Cancel>> runs;
  std::size_t prune_at = 64;

  ~LoopQueue() {
    discard();
    if (fd >= 0) ::close(fd);
  }

  // Remembers a run to cancel when the loop closes. Interpreter lock held.
  void track(const std::shared_ptr<Cancel>& cancel) {
    if (runs.size() >= prune_at) {
      std::erase_if(runs, [](const std::weak_ptr<Cancel>& w) { return w.expired(); });
      prune_at = std::max<std::size_t>(64, runs.size() * 2);
    }
    runs.emplace_back(cancel);
  }

  // The loop has closed: nothing will drain the queue any more. Interpreter
  // lock held.
  void close() {
    closed.store(true);
    auto list = std::move(runs);
    runs.clear();
    for (auto& w : list) {
      if (auto cancel = w.lock()) cancel_task(std::move(cancel));
    }
    discard();
  }

  // Drops what is queued; its Python references are released under the
  // interpreter lock, never by a worker.
  void discard() { orphan(head.exchange(nullptr)); }

  void push(Completion* c) {
    Completion* old = head.load(std::memory_order_relaxed);
    do {
      c->next = old;
    } while (!head.compare_exchange_weak(old, c));
    // Either this sees the loop closed, or close() sees the completion.
    if (closed.load()) {
      discard();
      return;
    }
    if (old != nullptr) return;  // the loop has been signalled already
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Everything queued so far, oldest first.
  Completion* take() {
    std::uint64_t count;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    Completion* c = head.exchange(nullptr, std::memory_order_acquire);
    Completion* ordered = nullptr;
    while (c != nullptr) {
      Completion* next = c->next;
      c->next = ordered;
      ordered = c;
      c = next;
    }
    return ordered;
  }
};

// The queue of each loop in use, keyed by the loop object; an entry leaves
// when its loop is collected. Touched only with the interpreter lock held.
struct LoopEntry {
  std::shared_ptr<LoopQueue> queue;  // null: the loop cannot watch a descriptor
  std::uint64_t generation = 0;
  gil::Ref weak;  // weak reference to the loop, with the removal callback
};
std::unordered_map<PyObject*, LoopEntry>& loops() {
  static auto* map = new std::unordered_map<PyObject*, LoopEntry>();  // never destroyed
  return *map;
}

// Python objects every bridged call needs, looked up once.
struct PyFns {
  py::object get_running_loop;
  py::object cancelled_error;
  py::object set_future;  // (fut, is_error, value): completes fut unless done (fallback path)
  py::str create_future = py::str("create_future");
  py::str add_done_callback = py::str("add_done_callback");
  py::str add_reader = py::str("add_reader");
  py::str done = py::str("done");
  py::str cancelled = py::str("cancelled");
  py::str set_result = py::str("set_result");
  py::str set_exception = py::str("set_exception");
};

void settle(py::handle future, bool is_error, py::handle value);

const PyFns& fns() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyFns> cell;
  return cell.call_once_and_store_result([] {
    auto asyncio = py::module_::import("asyncio");
    PyFns f;
    f.get_running_loop = asyncio.attr("get_running_loop");
    f.cancelled_error = asyncio.attr("CancelledError");
    f.set_future = py::cpp_function(&settle);
    return f;
  }).get_stored();
}

// Capsules carrying a shared_ptr for the C callbacks below.
constexpr const char* kCapsule = "tvko_native.shared";
template <class T>
py::object shared_capsule(std::shared_ptr<T> p) {
  auto* holder = new std::shared_ptr<T>(std::move(p));
  PyObject* cap = PyCapsule_New(holder, kCapsule, [](PyObject* c) {
    delete static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(c, kCapsule));
  });
  if (cap == nullptr) {
    delete holder;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(cap);
}
template <class T>
std::shared_ptr<T> from_capsule(PyObject* cap) {
  return *static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(cap, kCapsule));
}

py::object exception_from_current() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e.value();
  } catch (const py::builtin_exception& e) {
    e.set_error();
    return py::error_already_set().value();
  } catch (const std::exception& e) {
    return panic_exception_type()(py::str(e.what()));
  } catch (...) {
    return panic_exception_type()(py::str("unknown panic"));
  }
}

// The Python outcome of a task: (is_error, value). Needs the interpreter lock.
std::pair<bool, py::object> outcome(std::exception_ptr failure, Produce& produce) {
  if (failure) {
    if (core::rt::is_cancellation(failure)) return {true, fns().cancelled_error()};
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      return {true, exception_from_current()};
    }
  }
  try {
    auto value = produce ? produce() : py::none();
    produce = nullptr;  // drop captured state under the lock
    return {false, std::move(value)};
  } catch (...) {
    produce = nullptr;
    return {true, exception_from_current()};
  }
}

bool future_done(py::handle future, const py::str& method) {
  PyObject* r = PyObject_CallMethodNoArgs(future.ptr(), method.ptr());
  if (r == nullptr) throw py::error_already_set();
  const bool yes = r == Py_True;
  Py_DECREF(r);
  return yes;
}

// Completes `future` unless it is done already.
void settle(py::handle future, bool is_error, py::handle value) {
  const PyFns& f = fns();
  if (future_done(future, f.done)) return;
  PyObject* r = PyObject_CallMethodOneArg(future.ptr(), (is_error ? f.set_exception : f.set_result).ptr(),
                                          value.ptr());
  if (r == nullptr && is_error) {
    // An exception a future refuses (StopIteration): the refusal completes it.
    py::error_already_set refusal;
    r = PyObject_CallMethodOneArg(future.ptr(), f.set_exception.ptr(), refusal.value().ptr());
  }
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
}

// Whether the caller let go of the future of a line's awaitable: nothing but
// the completion holds it. Interpreter lock held.
bool dropped(const Completion& c) { return c.give_back && Py_REFCNT(c.future.get()) == 1; }

// Delivers one completion on its loop's thread, inside the caller's copied context.
void deliver_here(Completion& c) {
  try {
    auto future = py::handle(c.future.get());
    if (future_done(future, fns().done)) return;  // cancelled meanwhile
    if (dropped(c)) return;
    auto [is_error, value] = outcome(c.failure, c.produce);
    PyObject* ctx = c.context.get();
    if (PyContext_Enter(ctx) != 0) throw py::error_already_set();
    try {
      settle(future, is_error, value);
    } catch (...) {
      PyContext_Exit(ctx);
      throw;
    }
    if (PyContext_Exit(ctx) != 0) throw py::error_already_set();
  } catch (py::error_already_set&) {
    // Nobody can be told: the future is gone or refuses the value.
  } catch (...) {
  }
}

py::object c_function(PyMethodDef* def, py::handle self) {
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_New(def, self.ptr()));
  if (!fn) throw py::error_already_set();
  return fn;
}

// The reader of a queue a forked child inherited: the parent drains it.
PyObject* parents_reader(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef g_parents_reader_def{"_tvko_parents_reader", parents_reader, METH_NOARGS, nullptr};

// Gives a forked child's loop an epoll instance of its own in place of the
// one its selector shares with the parent (an inherited epoll descriptor is
// the parent's kernel object): a new one of the selector's own kind with
// every registration of the selector's map, then the child's copy of the old
// descriptor is closed. The parent's instance keeps its watches. False, with
// nothing changed, when the selector is closed.
bool own_epoll(py::handle selector, const py::module_& selectors) {
  py::object map = selector.attr("get_map")();
  if (map.is_none()) return false;  // closed
  const int read = selectors.attr("EVENT_READ").cast<int>();
  const int write = selectors.attr("EVENT_WRITE").cast<int>();
  py::object poll_read = selector.attr("_EVENT_READ");
  py::object poll_write = selector.attr("_EVENT_WRITE");
  py::object fresh = selector.attr("_selector_cls")();
  try {
    for (py::handle key : map.attr("values")()) {
      const int events = key.attr("events").cast<int>();
      py::object mask = py::int_(0);
      if (events & read) mask = mask | poll_read;
      if (events & write) mask = mask | poll_write;
      try {
        fresh.attr("register")(key.attr("fd"), mask);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // a descriptor the child closed
      }
    }
  } catch (...) {
    try {
      fresh.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  py::object old = selector.attr("_selector");
  selector.attr("_selector") = fresh;
  try {
    old.attr("close")();
  } catch (py::error_already_set&) {
  }
  return true;
}

// Whether a forked child's loop now polls a set of its own, where removing a
// reader cannot reach the parent's: select and poll keep theirs in the
// process, an epoll selector is given its own instance.
bool polls_on_its_own(py::handle loop) {
  py::object selector = py::getattr(loop, "_selector", py::none());
  if (selector.is_none()) return false;
  auto selectors = py::module_::import("selectors");
  if (py::isinstance(selector, selectors.attr("SelectSelector"))) return true;
  if (py::isinstance(selector, selectors.attr("PollSelector"))) {
    return selector.attr("_selector_cls").is(py::module_::import("select").attr("poll"));
  }
  if (!py::isinstance(selector, selectors.attr("EpollSelector"))) return false;
  try {
    return own_epoll(selector, selectors);
  } catch (py::error_already_set&) {
    return false;
  }
}

// `it` holds a queue made before a fork this process came out of: its
// completions will never come here. A loop that polls a set of its own lets
// the queue's reader go; one that still shares the parent's epoll cannot
// (removing the reader would stop the parent's watch): its callback becomes
// one that leaves the parent's counter alone. The old queue and descriptor
// are left as they are (threads that are gone may point into them).
void leave_parents_queue(py::handle loop, std::unordered_map<PyObject*, LoopEntry>::iterator it) {
  if (auto old = std::move(it->second.queue)) {
    try {
      if (polls_on_its_own(loop)) {
        loop.attr("remove_reader")(old->fd);
      } else {
        loop.attr(fns().add_reader)(old->fd, c_function(&g_parents_reader_def, py::none()));
      }
    } catch (py::error_already_set&) {
    }
    new std::shared_ptr<LoopQueue>(std::move(old));  // leaked on purpose
  }
  it->second.weak.reset();
  loops().erase(it);
}

// The loop's reader callback: self is a capsule of the LoopQueue.
PyObject* drain(PyObject* self, PyObject*) {
  release_orphans();
  auto queue = from_capsule<LoopQueue>(self);
  // A forked child running a loop it inherited: the descriptor, and the
  // completions it signals, are the parent's. Reading it here would take the
  // parent's wake-up (the child's selector may share the parent's epoll).
  if (queue->generation != core::rt::fork_generation()) {
    auto& map = loops();
    auto it = map.find(queue->loop);
    // The loop calling this is alive while its entry holds this queue.
    if (it != map.end() && it->second.queue == queue) leave_parents_queue(py::handle(queue->loop), it);
    Py_RETURN_NONE;
  }
  Completion* c = queue->take();
  while (c != nullptr) {
    std::unique_ptr<Completion> owned(std::exchange(c, c->next));
    deliver_here(*owned);
  }
  Py_RETURN_NONE;
}
PyMethodDef g_drain_def{"_tvko_drain", drain, METH_NOARGS, nullptr};

// The loop dropped its reader (it closed, or is being collected): forget the
// queue and cancel the loop's runs. Not for a queue made before a fork this
// process came out of: its tasks belong to the parent's runtime.
void loop_closed(const std::shared_ptr<LoopQueue>& queue) {
  if (queue->generation != core::rt::fork_generation()) return;
  auto& map = loops();
  auto it = map.find(queue->loop);
  if (it != map.end() && it->second.queue == queue) map.erase(it);
  queue->close();
}

// The reader's capsule: the loop's queue, closed when the loop lets the
// reader go.
py::object reader_capsule(std::shared_ptr<LoopQueue> queue) {
  auto* holder = new std::shared_ptr<LoopQueue>(std::move(queue));
  PyObject* cap = PyCapsule_New(holder, kCapsule, [](PyObject* c) {
    auto* held = static_cast<std::shared_ptr<LoopQueue>*>(PyCapsule_GetPointer(c, kCapsule));
    try {
      loop_closed(*held);
    } catch (...) {
    }
    delete held;
  });
  if (cap == nullptr) {
    delete holder;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(cap);
}

// The weak reference's callback when a loop is collected: self is the key.
PyObject* forget_loop(PyObject* self, PyObject*) {
  loops().erase(static_cast<PyObject*>(PyLong_AsVoidPtr(self)));
  Py_RETURN_NONE;
}
PyMethodDef g_forget_def{"_tvko_forget_loop", forget_loop, METH_O, nullptr};

// The future's done-callback: cancels the task when the future was cancelled.
PyObject* on_done(PyObject* self, PyObject* fut) {
  PyObject* r = PyObject_CallMethodNoArgs(fut, fns().cancelled.ptr());
  if (r == nullptr) return nullptr;
  const bool cancelled = r == Py_True;
  Py_DECREF(r);
  if (cancelled) cancel_task(from_capsule<Cancel>(self));
  Py_RETURN_NONE;
}
PyMethodDef g_on_done_def{"_tvko_on_done", on_done, METH_O, nullptr};

// The completion queue of `loop`, made and watched on first use. Null when
// the loop cannot watch a file descriptor (the slower fallback then serves).
std::shared_ptr<LoopQueue> queue_for(py::handle loop) {
  release_orphans();
  auto& map = loops();
  const auto gen = core::rt::fork_generation();
  auto it = map.find(loop.ptr());
  if (it != map.end()) {
    if (it->second.generation == gen) return it->second.queue;
    leave_parents_queue(loop, it);
  }
  auto queue = std::make_shared<LoopQueue>();
  queue->generation = gen;
  queue->loop = loop.ptr();
  queue->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  LoopEntry entry;
  entry.generation = gen;
  try {
    loop.attr(fns().add_reader)(queue->fd, c_function(&g_drain_def, reader_capsule(queue)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    queue.reset();  // remembered: this loop uses the fallback
  }
  auto key = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(loop.ptr()));
  auto weak = py::reinterpret_steal<py::object>(PyWeakref_NewRef(loop.ptr(), c_function(&g_forget_def, key).ptr()));
  if (!weak) {
    PyErr_Clear();  // not weakly referable: the entry stays for the process
  } else {
    entry.weak = gil::Ref::borrow(weak.ptr());
  }
  entry.queue = queue;
  map[loop.ptr()] = std::move(entry);
  return queue;
}

// Fallback for loops that cannot watch a descriptor: the worker takes the
// interpreter lock and hands the outcome over with call_soon_threadsafe.
void deliver_threadsafe(gil::Ref& loop, std::unique_ptr<Completion> c) {
  auto held = gil::Held::acquire();
  if (!held) {
    // The interpreter is going away: drop the result and leak the references.
    loop.release();
    c->future.release();
    c->context.release();
    return;
  }
  if (dropped(*c)) {
    c.reset();
    loop.reset();
    return;
  }
  auto [is_error, value] = outcome(c->failure, c->produce);
  try {
    auto context = py::handle(c->context.get());
    py::handle(loop.get()).attr("call_soon_threadsafe")(context.attr("run"), fns().set_future,
                                                        py::handle(c->future.get()), is_error, value);
  } catch (py::error_already_set&) {
    // The loop is closed: nobody is waiting any more.
  }
  value = py::object();
  c.reset();
  loop.reset();
}

// Hands its one completion to the loop's queue (or the fallback) once.
class PendingImpl final : public Pending {
 public:
  PendingImpl(std::shared_ptr<LoopQueue> queue, gil::Ref loop, std::unique_ptr<Completion> c,
              std::shared_ptr<Cancel> cancel)
      : queue_(std::move(queue)), loop_(std::move(loop)), c_(std::move(c)), cancel_(std::move(cancel)) {}
  ~PendingImpl() override {
    if (c_) finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), nullptr);
  }
  void complete(Produce produce) override { finish(nullptr, std::move(produce)); }

 private:
  void finish(std::exception_ptr failure, Produce produce) {
    std::unique_ptr<Completion> c;
    {
      std::lock_guard lock(mutex_);
      c = std::move(c_);
    }
    if (!c) return;
    c->failure = failure;
    c->produce = std::move(produce);
    if (queue_) {
      queue_->push(c.release());
    } else {
      deliver_threadsafe(loop_, std::move(c));
    }
  }

  core::sync::Mutex mutex_;
  std::shared_ptr<LoopQueue> queue_;
  gil::Ref loop_;
  std::unique_ptr<Completion> c_;
  std::shared_ptr<Cancel> cancel_;  // keeps the cancellation slot's handler alive
};

// The completion that settles `future` in the caller's current context.
std::unique_ptr<Completion> completion_for(const py::object& future) {
  auto c = std::make_unique<Completion>();
  c->future = gil::Ref::borrow(future.ptr());
  c->context = gil::Ref::steal(PyContext_CopyCurrent());
  if (!c->context) throw py::error_already_set();
  return c;
}

}  // namespace

// Cancels the work of a line's awaitable (from any thread).
static std::function<void()> cancel_of(const std::shared_ptr<Cancel>& cancel) {
  return [weak = std::weak_ptr<Cancel>(cancel)]() {
    if (auto c = weak.lock()) cancel_task(std::move(c));
  };
}

Line::~Line() {
  for (auto& e : entries_) gil::Ref::steal(e.weak);
}

void Line::add(py::handle future, std::function<void()> cancel) {
  give_up_dropped();
  PyObject* weak = PyWeakref_NewRef(future.ptr(), nullptr);
  if (weak == nullptr) {
    PyErr_Clear();  // not weakly referable: it cannot be told dropped
    return;
  }
  entries_.push_back(Entry{weak, std::move(cancel)});
}

void Line::give_up_dropped() {
  const PyFns& f = fns();
  std::erase_if(entries_, [&f](Entry& e) {
    PyObject* future = PyWeakref_GetObject(e.weak);
    bool gone = future == nullptr || future == Py_None;
    if (!gone) {
      PyObject* r = PyObject_CallMethodNoArgs(future, f.done.ptr());
      if (r == nullptr) {
        PyErr_Clear();
        gone = true;
      } else {
        gone = r == Py_True;
        Py_DECREF(r);
      }
    }
    // Held by nothing but its completion: nobody can await it any more.
    if (!gone && Py_REFCNT(future) == 1) {
      e.cancel();
      gone = true;
    }
    if (gone) Py_DECREF(e.weak);
    return gone;
  });
}

std::pair<py::object, std::shared_ptr<Pending>> pending_awaitable(py::handle loop, std::function<void()> on_cancel,
                                                                  Line* line) {
  gil::install_exit_hook();
  const PyFns& f = fns();
  auto queue = queue_for(loop);
  py::object future = loop.attr(f.create_future)();
  auto c = completion_for(future);
  std::shared_ptr<Cancel> cancel;
  if (on_cancel) {
    cancel = std::make_shared<Cancel>();
    cancel->signal.slot().assign([fn = std::move(on_cancel)](asio::cancellation_type) { fn(); });
    future.attr(f.add_done_callback)(c_function(&g_on_done_def, shared_capsule(cancel)));
    if (queue) queue->track(cancel);
    if (line) {
      c->give_back = true;
      line->add(future, cancel_of(cancel));
    }
  }
  gil::Ref loop_ref;
  if (!queue) loop_ref = gil::Ref::borrow(loop.ptr());
  auto pending = std::make_shared<PendingImpl>(std::move(queue), std::move(loop_ref), std::move(c), std::move(cancel));
  return {std::move(future), std::move(pending)};
}

bool cancel_asked(const core::rt::CancelToken* token) {
  if (token == nullptr) return false;
  if (token->cancelled()) return true;  // the token and every one it follows
  for (const auto* t = token; t != nullptr; t = t->outer()) {
    const auto* asked = dynamic_cast<const AskedToken*>(t);
    if (asked == nullptr) continue;
    // Named only while a completion holds it, and that lets go of it under
    // the interpreter lock, which the caller holds.
    PyObject* future = asked->future.load(std::memory_order_acquire);
    if (future == nullptr) continue;
    try {
      if (future_done(future, fns().cancelled)) return true;
    } catch (py::error_already_set&) {
      // A future that cannot tell: as not cancelled.
    }
  }
  return false;
}

py::handle panic_exception_type() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> type;
  return type.call_once_and_store_result([] {
    return py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("tvko_native.PanicException",
                                  "An unrecoverable failure inside a native task.",
                                  PyExc_BaseException, nullptr));
  }).get_stored();
}

Produce raise_runtime_error(std::string text) {
  return [text = std::move(text)]() -> py::object {
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    throw py::error_already_set();
  };
}

py::object handed_awaitable(py::handle loop, Produce produce) {
  auto queue = queue_for(loop);
  if (!queue) return ready_awaitable(loop, std::move(produce));
  py::object future = loop.attr(fns().create_future)();
  auto c = completion_for(future);
  c->give_back = true;
  c->produce = std::move(produce);
  queue->push(c.release());
  return future;
}

py::object spawn_awaitable(core::rt::Task<Produce> task, Line* line) {
  gil::install_exit_hook();
  const PyFns& f = fns();
  py::object loop = running_loop();
  if (gil::exiting()) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is shutting down: no new native task can start");
    throw py::error_already_set();
  }
  auto queue = queue_for(loop);
  py::object future = loop.attr(f.create_future)();
  auto c = completion_for(future);

  auto cancel = std::make_shared<Cancel>();
  future.attr(f.add_done_callback)(c_function(&g_on_done_def, shared_capsule(cancel)));
  cancel->asked->future.store(future.ptr(), std::memory_order_release);
  c->asked = cancel->asked;
  if (queue) queue->track(cancel);
  if (line) {
    c->give_back = true;
    line->add(future, cancel_of(cancel));
  }

  // The task starts on the runtime; the interpreter lock is not needed there.
  auto slot = cancel->signal.slot();
  if (queue) {
    asio::co_spawn(cancel->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [queue, c = std::move(c), cancel](std::exception_ptr e, Produce produce) mutable {
                         c->failure = e;
                         c->produce = std::move(produce);
                         queue->push(c.release());
                       }));
  } else {
    asio::co_spawn(cancel->strand, std::move(task),
                   asio::bind_cancellation_slot(slot, [loop_ref = gil::Ref::borrow(loop.ptr()), c = std::move(c),
                                                       cancel](std::exception_ptr e, Produce produce) mutable {
                     c->failure = e;
                     c->produce = std::move(produce);
                     deliver_threadsafe(loop_ref, std::move(c));
                   }));
  }
  return future;
}

py::object ready_awaitable(Produce produce) { return ready_awaitable(running_loop(), std::move(produce)); }

py::object running_loop() {
  PyObject* loop = PyObject_CallNoArgs(fns().get_running_loop.ptr());
  if (loop == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(loop);
}

py::object ready_awaitable(py::handle loop, Produce produce) {
  const PyFns& f = fns();
  py::object future = loop.attr(f.create_future)();
  auto [is_error, value] = outcome(nullptr, produce);
  settle(future, is_error, value);
  return future;
}

py::object done_awaitable(py::handle loop) {
  // Kept on the loop itself: the future refers to its loop, so a table of
  // ours would keep every loop alive; this cycle goes with the loop.
  static PyObject* const name = PyUnicode_InternFromString("_tvko_native_done");
  // A future done with None stays so: nothing can set or cancel it again.
  if (PyObject* held = PyObject_GenericGetAttr(loop.ptr(), name)) return py::reinterpret_steal<py::object>(held);
  PyErr_Clear();
  py::object future = ready_awaitable(loop, nullptr);
  if (PyObject_GenericSetAttr(loop.ptr(), name, future.ptr()) != 0) PyErr_Clear();
  return future;
}

}  // namespace tvko_native::bridge

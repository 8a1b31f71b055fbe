#include "tvko/utils.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include <pybind11/eval.h>

#include "core/panic.hpp"
#include "core/sync.hpp"
#include "tvko/bridge.hpp"
#include "tvko/gil.hpp"

namespace tvko_native::utils {

namespace {

// Bounds the native recursion by the interpreter's recursion limit.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

std::string type_name(py::handle obj) {
  return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>();
}

core::json::Value convert(py::handle obj);

core::json::Value convert_dict(py::handle obj) {
  RecursionGuard guard(" while converting a dict to JSON");
  core::json::Value out = core::json::Value::object();
  PyObject* dict = obj.ptr();
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      raise(PyExc_TypeError, "'" + type_name(key) + "' object is not an instance of 'str'");
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &len);
    if (text == nullptr) throw py::error_already_set();
    std::string name(text, static_cast<std::size_t>(len));
    py::object keep_key = py::reinterpret_borrow<py::object>(key);
    core::json::Value converted = convert(value);
    if (PyDict_Size(dict) != size) throw core::Panic("dictionary changed size during iteration");
    out[std::move(name)] = std::move(converted);
  }
  if (PyDict_Size(dict) != size) throw core::Panic("dictionary keys changed during iteration");
  return out;
}

core::json::Value convert_list(py::handle obj) {
  RecursionGuard guard(" while converting a list to JSON");
  const Py_ssize_t start = PyList_GET_SIZE(obj.ptr());
  core::json::Value out = core::json::Value::array();
  out.get_ref<core::json::Value::array_t&>().reserve(static_cast<std::size_t>(start));
  for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(obj.ptr()); ++i) {
    auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(obj.ptr(), i));
    out.push_back(convert(item));
  }
  return out;
}

core::json::Value convert_tuple(py::handle obj) {
  RecursionGuard guard(" while converting a tuple to JSON");
  core::json::Value out = core::json::Value::array();
  const Py_ssize_t n = PyTuple_GET_SIZE(obj.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PyTuple_GET_ITEM(obj.ptr(), i)));
  return out;
}

core::json::Value convert(py::handle obj) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return nullptr;
  if (Py_IS_TYPE(o, &PyBool_Type)) return o == Py_True;
  if (PyLong_Check(o)) {
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return static_cast<std::int64_t>(v);
  }
  if (PyFloat_Check(o)) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!std::isfinite(d)) raise(PyExc_ValueError, "Float must be a finite number for JSON conversion");
    return d;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &len);
    if (text == nullptr) throw py::error_already_set();
    return std::string(text, static_cast<std::size_t>(len));
  }
  if (PyDict_Check(o)) return convert_dict(obj);
  if (PyList_Check(o)) return convert_list(obj);
  if (PyTuple_Check(o)) return convert_tuple(obj);
  raise(PyExc_ValueError, "Unsupported Python value for JSON conversion: '" + type_name(obj) + "'");
}

}  // namespace

py::object json_to_py(const core::json::Value& value) {
  using T = core::json::Value::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return py::none();
    case T::boolean:
      return py::bool_(value.get<bool>());
    case T::number_unsigned: {
      auto v = value.get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<long long>(v)));
      }
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(v));
    }
    case T::number_integer:
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get<std::int64_t>()));
    case T::number_float:
      return py::float_(value.get<double>());
    case T::string:
      return py::str(value.get_ref<const std::string&>());
    case T::binary:
      return py::none();
    case T::array: {
      RecursionGuard guard(" while converting JSON to a list");
      py::list out;
      for (const auto& item : value) out.append(json_to_py(item));
      return std::move(out);
    }
    case T::object: {
      RecursionGuard guard(" while converting JSON to a dict");
      py::dict out;
      for (const auto& [key, item] : value.items()) {
        py::object converted = json_to_py(item);
        py::str name(key);
        out[name] = converted;
      }
      return std::move(out);
    }
  }
  return py::none();
}

core::json::Value py_to_json(py::handle obj) { return convert(obj); }

py::object to_py_runtime_error(const std::string& display) {
  return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str(display));
}

void raise_runtime_error(const std::string& display) { raise(PyExc_RuntimeError, display); }

std::string python_error_display(py::handle exception) {
  std::string name;
  try {
    name = py::str(py::type::handle_of(exception).attr("__qualname__")).cast<std::string>();
  } catch (py::error_already_set&) {
    name = Py_TYPE(exception.ptr())->tp_name;
  }
  PyObject* text = PyObject_Str(exception.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  std::string out;
  if (utf8 == nullptr) {
    PyErr_Clear();
    out = name + ": <exception str() failed>";
  } else {
    out = name + ": " + std::string(utf8, static_cast<std::size_t>(len));
  }
  Py_DECREF(text);
  return out;
}

PyError PyError::fetch() {
  py::error_already_set err;  // fetches and clears the raised exception
  PyError out;
  out.display = python_error_display(err.value());
  out.exception = gil::Ref::borrow(err.value().ptr());
  return out;
}

void PyError::restore() {
  PyObject* e = exception.get();
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
  throw py::error_already_set();
}

namespace {

constexpr const char* kShuttingDown = "RuntimeError: the interpreter is shutting down";
constexpr const char* kCancelled = "RuntimeError: task was cancelled";

// Runs an awaitable as asyncio.run does, in a fresh loop. A coroutine's task is
// cancelled on its own loop once `fd` turns readable (the call's cancellation).
constexpr const char* kRunnerSource = R"(
import asyncio, json, select, selectors

class _Epoll:
    # select.epoll whose calls keep the interpreter lock unless they block;
    # after a wait the lock is taken back in turn (epoll_wait).
    def __init__(self):
        self._ep = select.epoll()
        self._fd = self._ep.fileno()
    def fileno(self):
        return self._fd
    def register(self, fd, events):
        epoll_ctl(self._fd, 1, fd, events)
    def modify(self, fd, events):
        epoll_ctl(self._fd, 3, fd, events)
    def unregister(self, fd):
        epoll_ctl(self._fd, 2, fd, 0)
    def poll(self, timeout=None, maxevents=-1):
        return epoll_wait(self._fd, timeout, maxevents)
    def close(self):
        self._ep.close()

class _Selector(selectors.EpollSelector):
    _selector_cls = _Epoll

def _run(main):
    # asyncio.run, on a loop of the default kind whose waits take the lock
    # back in turn; a program's own loop policy keeps its loops.
    if type(asyncio.get_event_loop_policy()) is not asyncio.DefaultEventLoopPolicy:
        return asyncio.run(main)
    with asyncio.Runner(loop_factory=lambda: asyncio.SelectorEventLoop(_Selector())) as runner:
        return runner.run(main)

def run(aw, fd):
    if fd < 0 or not asyncio.iscoroutine(aw):
        return _run(aw)
    async def main():
        loop = asyncio.get_running_loop()
        task = asyncio.current_task()
        def cancel():
            loop.remove_reader(fd)
            task.cancel()
        loop.add_reader(fd, cancel)
        try:
            return await aw
        finally:
            loop.remove_reader(fd)
    return _run(main())

loads = json.loads
)";

// Cancellations reach coroutines a few at a time. A cancelled coroutine's
// thread takes the interpreter lock several times on its way out of its
// loop; a crowd of such threads asking for it at once (a closing loop cancels
// every run it started) starves each other thread that needs the lock, the
// main thread among them while the program exits. So at most kAtOnce woken
// calls are on their way out at a time; each makes room once its loop has
// returned, or after kRoom (a coroutine that runs on past its cancellation).
// Once the program exits, none is woken: its thread ends with the process.
class CancelWakes {
 public:
  using Clock = core::rt::Clock;
  static constexpr std::size_t kAtOnce = 16;
  static constexpr auto kRoom = std::chrono::milliseconds(100);

  // One coroutine call: its loop watches `fd`, made readable when it is woken.
  struct Call {
    int fd = -1;
    bool waiting = false;
    bool woken = false;
    bool ended = false;
    Clock::time_point at{};
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
      if (fd >= 0) ::close(fd);
    }
  };

  static CancelWakes& instance() {
    static auto* wakes = new CancelWakes();  // outlives every pool thread
    return *wakes;
  }

  // The call's token was cancelled.
  void ask(const std::shared_ptr<Call>& call) {
    std::vector<std::shared_ptr<Call>> wake;
    {
      std::lock_guard lock(mutex_);
      renew_locked();
      if (call->ended || call->waiting || call->woken) return;
      call->waiting = true;
      waiting_.push_back(call);
      wake = pump_locked();
    }
    finish(wake);
  }

  // The call's loop returned (or its thread is ending).
  void end(const std::shared_ptr<Call>& call) {
    std::vector<std::shared_ptr<Call>> wake;
    {
      std::lock_guard lock(mutex_);
      renew_locked();
      call->ended = true;
      if (call->waiting && !call->woken) {
        auto it = std::find(waiting_.begin(), waiting_.end(), call);
        if (it != waiting_.end()) waiting_.erase(it);
        return;
      }
      if (!call->woken) return;
      wake = pump_locked();
    }
    finish(wake);
  }

 private:
  // A forked child starts with an empty line: the parent's calls are not its own.
  void renew_locked() {
    const auto generation = core::rt::fork_generation();
    if (generation == generation_) return;
    generation_ = generation;
    waiting_.clear();
    woken_.clear();
    armed_at_ = Clock::time_point::max();
  }

  // Wakes waiting calls while there is room; the calls to signal.
  std::vector<std::shared_ptr<Call>> pump_locked() {
    const auto now = Clock::now();
    std::erase_if(woken_, [now](const std::shared_ptr<Call>& c) { return c->ended || c->at + kRoom <= now; });
    std::vector<std::shared_ptr<Call>> wake;
    if (gil::exiting()) return wake;
    while (woken_.size() < kAtOnce && !waiting_.empty()) {
      auto call = std::move(waiting_.front());
      waiting_.pop_front();
      call->woken = true;
      call->at = now;
      woken_.push_back(call);
      wake.push_back(std::move(call));
    }
    // Room comes by kRoom at the latest: the oldest woken call stops counting.
    if (!waiting_.empty() && woken_.front()->at + kRoom < armed_at_) {
      armed_at_ = woken_.front()->at + kRoom;
      arm_ = armed_at_;
    }
    return wake;
  }

  // Outside the lock: signals the woken calls and starts the check that
  // pump_locked asked for.
  void finish(const std::vector<std::shared_ptr<Call>>& wake) {
    for (const auto& call : wake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(call->fd, &one, sizeof one);
    }
    Clock::time_point at;
    {
      std::lock_guard lock(mutex_);
      if (!arm_) return;
      at = *std::exchange(arm_, std::nullopt);
    }
    core::rt::spawn_detached(check_at(at));
  }

  core::rt::Task<void> check_at(Clock::time_point at) {
    co_await core::rt::sleep(at - Clock::now());
    std::vector<std::shared_ptr<Call>> wake;
    {
      std::lock_guard lock(mutex_);
      renew_locked();
      if (armed_at_ == at) armed_at_ = Clock::time_point::max();
      wake = pump_locked();
    }
    finish(wake);
  }

  core::sync::Mutex mutex_;
  std::deque<std::shared_ptr<Call>> waiting_;
  std::vector<std::shared_ptr<Call>> woken_;  // oldest first
  Clock::time_point armed_at_ = Clock::time_point::max();
  std::optional<Clock::time_point> arm_;  // a check to start, at this time
  std::uint64_t generation_ = core::rt::fork_generation();
};

// While alive: the descriptor a coroutine call's loop watches, made readable
// through CancelWakes once `token` is cancelled; the token's own descriptor
// when no other could be made.
class CancelWake {
 public:
  explicit CancelWake(core::rt::CancelToken* token) : token_(token) {
    if (token_ == nullptr) return;
    call_ = std::make_shared<CancelWakes::Call>();
    call_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (call_->fd < 0) {
      call_.reset();
      return;
    }
    std::weak_ptr<CancelWakes::Call> weak = call_;
    key_ = token_->on_cancel([weak] {
      if (auto call = weak.lock()) CancelWakes::instance().ask(call);
    });
  }
  ~CancelWake() {
    if (!call_) return;
    token_->forget_cancel(key_);
    CancelWakes::instance().end(call_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  int fd() const {
    if (call_) return call_->fd;
    return token_ != nullptr ? token_->fd() : -1;
  }

 private:
  core::rt::CancelToken* token_;
  std::shared_ptr<CancelWakes::Call> call_;
  std::uint64_t key_ = 0;
};

[[noreturn]] void raise_errno() {
  PyErr_SetFromErrno(PyExc_OSError);
  throw py::error_already_set();
}

// epoll_ctl for the per-call loops, lock held: it never blocks.
void epoll_ctl_held(int epfd, int op, int fd, unsigned events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epfd, op, fd, &ev) != 0) raise_errno();
}

// epoll.poll for the per-call loops: the lock is let go only when nothing is
// ready yet, and taken back in turn (gil::restore). `timeout` in seconds,
// None or negative for no limit.
py::list epoll_wait_held(int epfd, py::object timeout, int maxevents) {
  int ms = -1;
  if (!timeout.is_none()) {
    const double t = timeout.cast<double>();
    if (t >= 0) ms = static_cast<int>(std::min(std::ceil(t * 1000.0), double{std::numeric_limits<int>::max()}));
  }
  if (maxevents <= 0) maxevents = FD_SETSIZE - 1;
  std::vector<epoll_event> events(static_cast<std::size_t>(maxevents));
  int n = ::epoll_wait(epfd, events.data(), maxevents, 0);
  if (n == 0 && ms != 0) {
    PyThreadState* state = PyEval_SaveThread();
    n = ::epoll_wait(epfd, events.data(), maxevents, ms);
    const int err = errno;
    gil::restore(state);
    errno = err;
  }
  if (n < 0) {
    if (errno != EINTR) raise_errno();
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    n = 0;  // the loop asks again
  }
  py::list ready;
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;  // packed: copied out
    const unsigned mask = events[i].events;
    ready.append(py::make_tuple(fd, mask));
  }
  return ready;
}

struct Runner {
  py::object run;
  py::object loads;
};

const Runner& runner() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Runner> cell;
  return cell.call_once_and_store_result([] {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["epoll_ctl"] = py::cpp_function(&epoll_ctl_held);
    scope["epoll_wait"] = py::cpp_function(&epoll_wait_held);
    py::exec(kRunnerSource, scope);
    return Runner{scope["run"], scope["loads"]};
  }).get_stored();
}

PyError failure_of(py::error_already_set& e, bool keep) {
  PyError err;
  err.display = python_error_display(e.value());
  if (keep) err.exception = gil::Ref::borrow(e.value().ptr());
  return err;
}

// One call of a PyCall (lock held); failures are raised.
void call_once(PyCall& call, gil::Ref args, core::rt::CancelToken* token) {
  py::object result;
  {
    gil::UserCode user;
    PyObject* r = PyObject_Call(call.callable->get(), args.get(), nullptr);
    args.reset();
    if (r == nullptr) throw py::error_already_set();
    result = py::reinterpret_steal<py::object>(r);
  }
  // None and an exact str (the usual results) are never awaitable: no
  // attribute lookup.
  if (result.ptr() != Py_None && !PyUnicode_CheckExact(result.ptr()) &&
      PyObject_HasAttrString(result.ptr(), "__await__") == 1) {
    CancelWake wake(token);
    py::object aw = std::move(result);
    try {
      gil::UserCode user;
      result = runner().run(aw, wake.fd());
    } catch (py::error_already_set&) {
      if (token && token->cancelled()) core::rt::leave_pool_after_job();
      throw;
    }
    if (token && token->cancelled()) core::rt::leave_pool_after_job();
  }
  PyErr_Clear();
  if (call.read) call.read(result);
}

// One PyCall, lock held in `held`; it is let go while `wait_more` waits.
core::Result<core::Unit, PyError> run_held(PyCall& call, std::optional<gil::Held>& held) {
  auto* token = core::rt::CancelToken::current();
  try {
    gil::Ref args = call.args ? call.args() : gil::Ref::steal(PyTuple_New(0));
    if (!args) throw py::error_already_set();
    for (;;) {
      call_once(call, std::move(args), token);
      if (!call.more || (token && token->cancelled())) break;
      args = call.more();
      if (!args && call.wait_more) {
        held.reset();
        const bool again = call.wait_more();
        auto retaken = gil::Held::acquire();
        if (!retaken) return core::Err{PyError{gil::Ref(), kShuttingDown}};
        held.emplace(std::move(*retaken));
        if (again && !(token && token->cancelled())) args = call.more();
      }
      if (!args) break;
    }
    return core::Unit{};
  } catch (py::error_already_set& e) {
    return core::Err{failure_of(e, call.keep_exception)};
  }
}

// The body of call_off_workers, on a blocking-pool thread: one hold of the
// lock for the call and for releasing what it holds.
core::Result<core::Unit, PyError> run_call(PyCall& call) {
  auto held = gil::Held::acquire();
  if (!held) return core::Err{PyError{gil::Ref(), kShuttingDown}};
  // Cancelled while the job waited for the lock: the callback never starts.
  auto out = bridge::cancel_asked(core::rt::CancelToken::current())
                 ? core::Result<core::Unit, PyError>(core::Err{PyError{gil::Ref(), kCancelled}})
                 : run_held(call, held);
  if (!held) return out;  // the interpreter is ending
  call.args = nullptr;
  call.read = nullptr;
  call.more = nullptr;
  call.wait_more = nullptr;
  call.callable.reset();
  return out;
}

}  // namespace

py::handle json_loads() { return runner().loads; }

core::Result<core::Unit, PyError> call_here(PyCall call) {
  try {
    return run_call(call);
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread at exit
  } catch (...) {
    // As call_off_workers reports a job that ended abnormally.
    return core::Err{PyError{gil::Ref(), "RuntimeError: " + core::rt::describe(std::current_exception())}};
  }
}

core::rt::Task<core::Result<core::Unit, PyError>> call_off_workers(PyCall call) {
  using Out = core::Result<core::Unit, PyError>;
  const bool wait_for_end = static_cast<bool>(call.more);
  auto job = [call = std::move(call)]() mutable -> Out { return call_here(std::move(call)); };
  std::exception_ptr failure;
  try {
    if (wait_for_end) {
      auto pending = core::rt::run_cancellable(std::move(job), core::rt::Lane::Callbacks);
      co_return co_await std::move(pending);
    }
    auto pending = core::rt::blocking(std::move(job), core::rt::Lane::Callbacks);
    co_return co_await std::move(pending);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // The job ended abnormally: RuntimeError with the join-error text.
  co_return core::Err{PyError{gil::Ref(), "RuntimeError: " + core::rt::describe(failure)}};
}

core::rt::Task<core::Result<gil::Ref, std::string>> call_python_handler(std::shared_ptr<gil::Ref> handler, gil::Ref arg) {
  auto shared_arg = std::make_shared<gil::Ref>(std::move(arg));
  auto args = [shared_arg]() {
    gil::Ref tuple = gil::Ref::steal(PyTuple_Pack(1, shared_arg->get()));
    shared_arg->reset();
    return tuple;
  };
  auto pending = call_python_as<gil::Ref>(std::move(handler), std::move(args),
                                          [](py::handle r) { return gil::Ref::borrow(r.ptr()); });
  co_return co_await std::move(pending);
}

core::rt::Task<core::Result<gil::Ref, std::string>> call_python(std::shared_ptr<gil::Ref> callable, gil::Ref args) {
  auto shared_args = std::make_shared<gil::Ref>(std::move(args));
  auto make = [shared_args]() { return std::move(*shared_args); };
  auto pending = call_python_as<gil::Ref>(std::move(callable), std::move(make),
                                          [](py::handle r) { return gil::Ref::borrow(r.ptr()); });
  co_return co_await std::move(pending);
}

core::rt::Task<core::Result<gil::Ref, ::bus::error::ZenohError>> invoke_python_handler_to_pyany(
    std::shared_ptr<gil::Ref> handler, gil::Ref arg) {
  auto pending = call_python_handler(handler, std::move(arg));
  auto r = co_await std::move(pending);
  if (!r.ok()) co_return core::Err{::bus::error::ZenohError::Query(std::move(r).error())};
  co_return std::move(r).value();
}

namespace {

using StrRead = core::Result<std::string, std::string>;

std::function<gil::Ref()> str_args(std::string input) {
  auto text = std::make_shared<std::string>(std::move(input));
  return [text]() {
    py::str s(*text);
    return gil::Ref::steal(PyTuple_Pack(1, s.ptr()));
  };
}

StrRead read_str(py::handle result) {
  if (PyUnicode_Check(result.ptr())) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(result.ptr(), &len);
    if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(len));
    return core::Err{PyError::fetch().display};
  }
  return core::Err{"TypeError: '" + type_name(result) + "' object is not an instance of 'str'"};
}

core::Result<std::string, ::bus::error::ZenohError> str_outcome(core::Result<StrRead, std::string> r) {
  using ::bus::error::ZenohError;
  if (!r.ok()) return core::Err{ZenohError::Query(std::move(r).error())};
  StrRead got = std::move(r).value();
  if (got.ok()) return std::move(got).value();
  // The reading error is wrapped twice, so its display carries the prefix twice.
  return core::Err{ZenohError::Query(ZenohError::Query(got.error()).display())};
}

}  // namespace

core::rt::Task<core::Result<std::string, ::bus::error::ZenohError>> invoke_python_string_handler(
    std::shared_ptr<gil::Ref> handler, std::string input) {
  auto pending = call_python_as<StrRead>(std::move(handler), str_args(std::move(input)), read_str);
  co_return str_outcome(co_await std::move(pending));
}

core::Result<std::string, ::bus::error::ZenohError> invoke_python_string_handler_here(std::shared_ptr<gil::Ref> handler,
                                                                                     std::string input) {
  return str_outcome(call_python_here_as<StrRead>(std::move(handler), str_args(std::move(input)), read_str));
}

}  // namespace tvko_native::utils

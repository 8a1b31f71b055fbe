#include "tvko/gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include <pthread.h>

#include "agent/mcp/transport.hpp"
#include "agent/tools/bash.hpp"
#include "bus/zenoh.hpp"
#include "core/sync.hpp"

namespace tvko_native::gil {

namespace {

// Lock order: the interpreter lock, then g_mutex. A thread holding g_mutex
// never takes the interpreter lock (nor waits for it).
core::sync::Mutex g_mutex;
core::sync::CondVar g_idle;
std::atomic<bool> g_exiting{false};
int g_inside = 0;  // native threads holding or waiting for the lock
bool g_hook_installed = false;

// Native threads take the interpreter lock in turns: at most kTaking wait
// for it at once, the rest wait on g_turn. Each waiter for the lock wakes at
// every switch interval to ask the holder to let go; thousands of them (a
// pool thread each) keep the cores busy waking and starve every thread that
// needs the lock, the main thread among them.
constexpr int kTaking = 4;
int g_taking = 0;
// Never destroyed: a forked child's copy may still count the parent's waiters,
// and destroying it at exit would wait for them.
auto* g_turn = new core::sync::CondVar();

// A forked child has only the forking thread, which runs Python code and so
// is not counted: the parent's native threads inside are gone.
void after_fork_in_child() {
  g_inside = 0;
  g_taking = 0;
}

// A turn to wait for the interpreter lock, from before the wait until the
// lock is held (or the interpreter ends the thread inside the wait: the
// unwinding gives the turn back).
class Turn {
 public:
  Turn() {
    std::unique_lock lock(g_mutex);
    g_turn->wait(lock, [] { return g_taking < kTaking; });
    ++g_taking;
  }
  ~Turn() {
    std::lock_guard lock(g_mutex);
    --g_taking;
    g_turn->notify_one();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, &after_fork_in_child);

// Runs from atexit, before finalisation: no native thread enters the
// interpreter afterwards, those inside get a moment to leave, the MCP server
// processes and the shell commands (with their sessions) are stopped, and the
// bus sessions send what they hold and close.
PyObject* on_exit(PyObject*, PyObject*) {
  {
    std::lock_guard lock(g_mutex);
    g_exiting = true;
  }
  Py_BEGIN_ALLOW_THREADS
  // No server process outlives the interpreter, even one a pending call holds.
  agent::mcp::transport::stop_all_servers();
  // Nor does a shell command, nor what it started in its session.
  agent::tools::bash::end_all_commands();
  bus::zenoh::Session::close_all(bus::zenoh::Session::kCloseWait);
  {
    // Let go before the interpreter lock is taken back: a thread leaving user
    // code takes g_mutex with the interpreter lock held.
    std::unique_lock lock(g_mutex);
    g_idle.wait_for(lock, std::chrono::seconds(5), [] { return g_inside == 0; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_on_exit_def{"_tvko_native_exit", on_exit, METH_NOARGS, nullptr};

}  // namespace

void install_exit_hook() {
  if (g_hook_installed) return;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* fn = PyCFunction_New(&g_on_exit_def, nullptr);
  PyObject* r = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  if (r == nullptr) {
    PyErr_Clear();
  } else {
    g_hook_installed = true;
  }
  Py_XDECREF(r);
  Py_XDECREF(fn);
  Py_DECREF(atexit);
}

bool exiting() { return g_exiting.load(std::memory_order_acquire); }

bool python_alive() {
  std::lock_guard lock(g_mutex);
  return !g_exiting && Py_IsInitialized() && !_Py_IsFinalizing();
}

namespace {

// Counts a native thread in before it enters the interpreter; false once the
// interpreter is going away.
bool enter() {
  std::lock_guard lock(g_mutex);
  if (g_exiting || !Py_IsInitialized() || _Py_IsFinalizing()) return false;
  ++g_inside;
  return true;
}

void leave() {
  std::lock_guard lock(g_mutex);
  if (--g_inside == 0) g_idle.notify_all();
}

}  // namespace

void restore(PyThreadState* state) {
  Turn turn;
  PyEval_RestoreThread(state);
}

namespace {

// The thread state a native thread made on its first entry (through
// PyGILState_Ensure, so PyGILState_Check and pybind11 see it) and keeps until
// it ends.
struct Kept {
  PyThreadState* state = nullptr;
  ~Kept() {
    if (state == nullptr || !enter()) return;  // at exit the interpreter frees it
    restore(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    state = nullptr;
    leave();
  }
};
thread_local Kept t_kept;

}  // namespace

std::optional<Held> Held::acquire() {
  if (!enter()) return std::nullopt;
  if (PyGILState_Check()) return Held(How::Nested, PyGILState_UNLOCKED);
  if (t_kept.state != nullptr) {
    restore(t_kept.state);
    return Held(How::Kept, PyGILState_UNLOCKED);
  }
  if (PyGILState_GetThisThreadState() != nullptr) {
    Turn turn;
    return Held(How::GilState, PyGILState_Ensure());
  }
  // First entry of a native thread: the state made here stays for its life.
  {
    Turn turn;
    PyGILState_Ensure();
  }
  t_kept.state = PyThreadState_Get();
  return Held(How::Kept, PyGILState_UNLOCKED);
}

Held::~Held() {
  if (!owned_) return;
  // Once finalisation started, a thread other than the finalising one is only
  // here on its way out (the interpreter ends it), its state already freed.
  if (!_Py_IsFinalizing()) {
    if (how_ == How::Kept) {
      PyEval_SaveThread();
    } else if (how_ == How::GilState) {
      PyGILState_Release(state_);
    }
  }
  leave();
}

UserCode::UserCode() { leave(); }

UserCode::~UserCode() {
  std::lock_guard lock(g_mutex);
  ++g_inside;
}

void Ref::reset() {
  PyObject* o = std::exchange(obj_, nullptr);
  if (o == nullptr) return;
  if (Py_IsInitialized() && PyGILState_Check()) {
    Py_DECREF(o);
    return;
  }
  if (auto held = Held::acquire()) Py_DECREF(o);
  // Otherwise the interpreter is going away: leak the reference.
}

}  // namespace tvko_native::gil

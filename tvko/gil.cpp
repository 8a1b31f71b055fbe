#include "tvko/gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/mcp/transport.hpp"

namespace tvko_native::gil {

namespace {

std::mutex g_mutex;
std::condition_variable g_idle;
std::atomic<bool> g_exiting{false};
int g_inside = 0;  // native threads holding or waiting for the lock
bool g_hook_installed = false;

// Runs from atexit, before finalisation: no native thread enters the
// interpreter afterwards, those inside get a moment to leave, and the MCP
// server processes are stopped.
PyObject* on_exit(PyObject*, PyObject*) {
  {
    std::lock_guard lock(g_mutex);
    g_exiting = true;
  }
  Py_BEGIN_ALLOW_THREADS
  // No server process outlives the interpreter, even one a pending call holds.
  agent::mcp::transport::stop_all_servers();
  std::unique_lock lock(g_mutex);
  g_idle.wait_for(lock, std::chrono::seconds(5), [] { return g_inside == 0; });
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

std::optional<Held> Held::acquire() {
  {
    std::lock_guard lock(g_mutex);
    if (g_exiting || !Py_IsInitialized() || _Py_IsFinalizing()) return std::nullopt;
    ++g_inside;
  }
  return Held(PyGILState_Ensure());
}

Held::~Held() {
  if (!owned_) return;
  PyGILState_Release(state_);
  std::lock_guard lock(g_mutex);
  if (--g_inside == 0) g_idle.notify_all();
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

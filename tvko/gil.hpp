// Interpreter-lock handling for native threads: taking the lock only while the
// interpreter is alive, and references that may be dropped on any thread.
#pragma once

#include <Python.h>

#include <optional>
#include <utility>

namespace tvko_native::gil {

// Installs the at-exit hook that stops native threads from entering the
// interpreter once it starts shutting down. Call with the lock held.
void install_exit_hook();

// Whether native threads may still take the interpreter lock.
bool python_alive();

// Whether the at-exit hook has run (the interpreter is shutting down).
bool exiting();

// Takes the interpreter lock back for `state` (as PyEval_RestoreThread), in
// turn with the other native threads waiting for it.
void restore(PyThreadState* state);

// Holds the interpreter lock on a native thread. Use `acquire()`; it yields
// nothing when the interpreter is gone or going. A native thread keeps the
// Python thread state it first made for its life (taking the lock again only
// swaps it in); a thread that already holds the lock takes nothing.
class Held {
 public:
  static std::optional<Held> acquire();
  Held(Held&& o) noexcept : how_(o.how_), state_(o.state_), owned_(std::exchange(o.owned_, false)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held();

 private:
  enum class How { Nested, Kept, GilState };
  Held(How how, PyGILState_STATE s) : how_(how), state_(s), owned_(true) {}
  How how_;
  PyGILState_STATE state_;
  bool owned_;
};

// While alive inside a Held, the thread runs user code (a callback) that may
// take any time: the exit hook does not wait for it. Once the interpreter
// starts finalising, such a thread is ended by the interpreter when it next
// takes the lock; nothing on its way out touches the interpreter.
class UserCode {
 public:
  UserCode();
  ~UserCode();
  UserCode(const UserCode&) = delete;
  UserCode& operator=(const UserCode&) = delete;
};

// A strong reference that can be released from any thread: it takes the lock
// if needed, and leaks the reference once the interpreter is finalising.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }
  void reset();

 private:
  explicit Ref(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace tvko_native::gil

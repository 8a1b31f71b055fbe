// The asyncio bridge: a native task handed to Python as an awaitable bound to
// the caller's running loop and context.
//
// At the call: check and convert every argument first, then call
// spawn_awaitable. The task runs on the process-wide runtime without the
// interpreter lock and returns a Produce: a function called with the lock held
// (on the loop's thread) that makes the Python result (or throws a pybind11
// exception). Workers queue finished tasks for the caller's loop and signal an
// eventfd the loop watches; the loop sets each future in the caller's copied
// context, leaving a future that is already done (cancelled) alone.
// Cancelling the asyncio future cancels the task at its next suspension point.
// A task that throws (a Panic, or any other exception) completes the future
// with the panic exception type. A Produce should capture native values (or
// gil::Ref), never py::object: it may be dropped without the interpreter lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/runtime.hpp"

namespace tvko_native::bridge {

namespace py = pybind11;

using Produce = std::function<py::object()>;

// The awaitables of one source whose items are taken in order (a
// subscription). An awaitable of a line that its caller let go of without
// awaiting it takes nothing: at the next call on the line it gives up its
// place (its task or wait is cancelled), and an item it had taken goes back
// to the source (see hand_over) instead of into the dropped future. Touched
// with the interpreter lock held.
class Line {
 public:
  // Cancels each awaitable of the line that nobody holds any more but the
  // bridge and that is not done; forgets the done and the gone ones.
  void give_up_dropped();

  // Remembers the awaitable `future`; `cancel` cancels its work.
  void add(py::handle future, std::function<void()> cancel);

 private:
  struct Entry {
    PyObject* weak;  // a weak reference to the future (owned)
    std::function<void()> cancel;
  };
  std::vector<Entry> entries_;

 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line();
};

// Needs the interpreter lock and a running event loop (else the loop lookup's
// RuntimeError propagates).
// An awaitable started after the interpreter's exit hook ran raises
// RuntimeError at the call. With a `line`, the awaitable belongs to it.
py::object spawn_awaitable(core::rt::Task<Produce> task, Line* line = nullptr);

// An awaitable whose result is known at the call (an item already queued):
// a future of the running loop, completed with produce() before it returns.
// No task and no thread hop.
py::object ready_awaitable(Produce produce);

// The running loop (else the loop lookup's RuntimeError propagates), for a
// call that checks it before it does its work at once.
py::object running_loop();

// ready_awaitable on a loop already looked up.
py::object ready_awaitable(py::handle loop, Produce produce);

// A completed future of `loop` whose result is None, for a call that has
// finished its work at once. One such future per loop is shared by every
// call (a done future cannot change), so awaiting or gathering many costs
// no more than one; a loop that keeps no attributes gets a fresh one.
py::object done_awaitable(py::handle loop);

// A future of the running loop that native code completes later, from any
// thread, through the loop's completion queue: no task and no worker.
class Pending {
 public:
  virtual ~Pending() = default;
  // Completes the future with produce(), called on the loop's thread; only
  // the first call counts. A Pending released without it cancels the future.
  virtual void complete(Produce produce) = 0;
};

// A future of `loop` and the Pending that completes it. `on_cancel` runs on a
// runtime thread when the future is cancelled (interpreter lock not held).
// With a `line` (and an `on_cancel`), the awaitable belongs to it.
std::pair<py::object, std::shared_ptr<Pending>> pending_awaitable(py::handle loop,
                                                                  std::function<void()> on_cancel = nullptr,
                                                                  Line* line = nullptr);

// An awaitable of a line for an item taken at the call: completed on the
// loop's next turn rather than at once, so that an item whose future was
// dropped unawaited goes back to its source.
py::object handed_awaitable(py::handle loop, Produce produce);

// Whether cancellation was asked for `token`, a token it follows, or the
// bridged task that started it, whose future may be cancelled before the
// event loop has told the task. Interpreter lock held.
bool cancel_asked(const core::rt::CancelToken* token);

// The exception type for unrecoverable failures inside tasks. Not a module
// attribute; built on first use.
py::handle panic_exception_type();

// A Produce that raises RuntimeError(text).
Produce raise_runtime_error(std::string text);

// A Produce for an item taken from a source read in order (a stream, a
// subscription). `keep`, the source's lock, lives until the item is
// delivered or handed back: when the future was cancelled first, the item
// goes back with `put_back(item)`, so a cancelled call loses nothing and the
// next call gets it. `make(item)` builds the Python value. Neither needs the
// interpreter lock's absence; `put_back` must not need the lock.
template <class Keep, class Item, class Make, class PutBack>
Produce hand_over(Keep keep, Item item, Make make, PutBack put_back) {
  struct Held {
    Keep keep;  // released after the item went back
    std::optional<Item> item;
    Make make;
    PutBack put_back;
    ~Held() {
      if (item) put_back(std::move(*item));
    }
  };
  std::shared_ptr<Held> held(new Held{std::move(keep), std::move(item), std::move(make), std::move(put_back)});
  return [held]() -> py::object {
    Item taken = std::move(*held->item);
    held->item.reset();
    return held->make(std::move(taken));
  };
}

}  // namespace tvko_native::bridge

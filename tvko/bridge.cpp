#include "tvko/bridge.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "tvko/gil.hpp"

namespace tvko_native::bridge {

namespace asio = boost::asio;

namespace {

// Cancellation side of one bridged task; holds no Python reference, so the
// future's done-callback can keep it without forming a cycle.
struct Cancel {
  explicit Cancel(asio::io_context& ctx) : strand(asio::make_strand(ctx)) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
};

// Python side of one bridged task: released on whatever thread the task ends.
struct Target {
  gil::Ref loop;
  gil::Ref future;
  gil::Ref context;
};

// Python objects every bridged call needs, looked up once.
struct PyFns {
  py::object get_running_loop;
  py::object copy_context;
  py::object cancelled_error;
  py::object partial;
  py::object set_future;  // (fut, is_error, value): completes fut unless done
  py::object on_done;     // (capsule of Cancel, fut): cancels the task when fut was cancelled
};

void cancel_from_capsule(py::capsule cap, py::handle fut) {
  if (!fut.attr("cancelled")().cast<bool>()) return;
  auto cancel = *cap.get_pointer<std::shared_ptr<Cancel>>();
  asio::post(cancel->strand, [cancel] { cancel->signal.emit(asio::cancellation_type::terminal); });
}

const PyFns& fns() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PyFns> cell;
  return cell.call_once_and_store_result([] {
    auto asyncio = py::module_::import("asyncio");
    PyFns f;
    f.get_running_loop = asyncio.attr("get_running_loop");
    f.copy_context = py::module_::import("contextvars").attr("copy_context");
    f.cancelled_error = asyncio.attr("CancelledError");
    f.partial = py::module_::import("functools").attr("partial");
    f.set_future = py::cpp_function([](py::handle fut, bool is_error, py::handle value) {
      if (fut.attr("done")().cast<bool>()) return;
      try {
        fut.attr(is_error ? "set_exception" : "set_result")(value);
      } catch (py::error_already_set& e) {
        // An exception a future refuses (StopIteration): the refusal completes it.
        if (!is_error) throw;
        fut.attr("set_exception")(e.value());
      }
    });
    f.on_done = py::cpp_function(&cancel_from_capsule);
    return f;
  }).get_stored();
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

void deliver(const std::shared_ptr<Target>& target, std::exception_ptr failure, Produce produce) {
  auto held = gil::Held::acquire();
  if (!held) {
    // The interpreter is going away: drop the result and leak the references.
    target->loop.release();
    target->future.release();
    target->context.release();
    return;
  }
  py::object value;
  bool is_error = false;
  if (failure) {
    is_error = true;
    if (core::rt::is_cancellation(failure)) {
      value = fns().cancelled_error();
    } else {
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        value = exception_from_current();
      }
    }
  } else {
    try {
      value = produce ? produce() : py::none();
    } catch (...) {
      is_error = true;
      value = exception_from_current();
    }
    produce = nullptr;  // drop captured Python state under the lock
  }
  try {
    // context.run(set_future, ...) on the loop: the callback runs in the caller's context.
    auto loop = py::handle(target->loop.get());
    auto context = py::handle(target->context.get());
    loop.attr("call_soon_threadsafe")(context.attr("run"), fns().set_future, py::handle(target->future.get()),
                                      is_error, value);
  } catch (py::error_already_set&) {
    // The loop is closed: nobody is waiting any more.
  }
  target->loop.reset();
  target->future.reset();
  target->context.reset();
}

}  // namespace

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

py::object spawn_awaitable(core::rt::Task<Produce> task) {
  gil::install_exit_hook();
  const PyFns& f = fns();
  py::object loop = f.get_running_loop();
  py::object future = loop.attr("create_future")();
  py::object context = f.copy_context();

  auto target = std::make_shared<Target>();
  target->loop = gil::Ref::borrow(loop.ptr());
  target->future = gil::Ref::borrow(future.ptr());
  target->context = gil::Ref::borrow(context.ptr());

  auto cancel = std::make_shared<Cancel>(core::rt::io());
  py::capsule cap(new std::shared_ptr<Cancel>(cancel),
                  [](void* p) { delete static_cast<std::shared_ptr<Cancel>*>(p); });
  future.attr("add_done_callback")(f.partial(f.on_done, cap));

  // The task starts on the runtime; the interpreter lock is not needed there.
  asio::co_spawn(cancel->strand, std::move(task),
                 asio::bind_cancellation_slot(cancel->signal.slot(),
                                              [target, cancel](std::exception_ptr e, Produce produce) {
                                                deliver(target, e, std::move(produce));
                                              }));
  return future;
}

}  // namespace tvko_native::bridge

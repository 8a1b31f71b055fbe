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

// Called on the loop: completes the future unless it is already done.
py::object set_future_fn() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> fn;
  return fn.call_once_and_store_result([] {
    return py::cpp_function([](py::object fut, bool is_error, py::object value) {
      if (fut.attr("done")().cast<bool>()) return;
      if (is_error) {
        fut.attr("set_exception")(value);
      } else {
        fut.attr("set_result")(value);
      }
    });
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
      value = py::module_::import("asyncio").attr("CancelledError")();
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
    auto loop = py::reinterpret_borrow<py::object>(target->loop.get());
    auto fut = py::reinterpret_borrow<py::object>(target->future.get());
    py::dict kwargs;
    kwargs["context"] = py::reinterpret_borrow<py::object>(target->context.get());
    loop.attr("call_soon_threadsafe")(set_future_fn(), fut, is_error, value, **kwargs);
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
  auto asyncio = py::module_::import("asyncio");
  py::object loop = asyncio.attr("get_running_loop")();
  py::object future = loop.attr("create_future")();
  py::object context = py::module_::import("contextvars").attr("copy_context")();

  auto target = std::make_shared<Target>();
  target->loop = gil::Ref::borrow(loop.ptr());
  target->future = gil::Ref::borrow(future.ptr());
  target->context = gil::Ref::borrow(context.ptr());

  auto cancel = std::make_shared<Cancel>(core::rt::io());
  future.attr("add_done_callback")(py::cpp_function([cancel](py::object fut) {
    if (!fut.attr("cancelled")().cast<bool>()) return;
    asio::post(cancel->strand, [cancel] { cancel->signal.emit(asio::cancellation_type::terminal); });
  }));

  // The task starts on the runtime; the interpreter lock is not needed there.
  asio::co_spawn(cancel->strand, std::move(task),
                 asio::bind_cancellation_slot(cancel->signal.slot(),
                                              [target, cancel](std::exception_ptr e, Produce produce) {
                                                deliver(target, e, std::move(produce));
                                              }));
  return future;
}

}  // namespace tvko_native::bridge

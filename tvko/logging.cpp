#include "tvko/logging.hpp"

#include <pybind11/pybind11.h>

#include "core/log.hpp"
#include "core/panic.hpp"
#include "logging/lib.hpp"
#include "tvko/bridge.hpp"

namespace tvko_native::logging {

namespace py = pybind11;

namespace {

// Runs `body`, turning an unrecoverable failure into the panic exception.
template <class F>
PyObject* guarded(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    PyErr_SetString(bridge::panic_exception_type().ptr(), e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(bridge::panic_exception_type().ptr(), "unknown panic");
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Writes out what the console copy still holds, without the interpreter lock.
PyObject* flush_logs(PyObject* /*self*/, PyObject* /*unused*/) {
  Py_BEGIN_ALLOW_THREADS
  ::logging::flush();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_flush_logs{"flush_logs", flush_logs, METH_NOARGS, nullptr};

// Log lines reach the console before the interpreter flushes its own
// standard output at exit, as they did when written in place.
void flush_logs_at_exit() {
  static bool registered = false;
  if (registered) return;
  py::module_::import("atexit").attr("register")(py::reinterpret_steal<py::object>(PyCFunction_New(&g_flush_logs, nullptr)));
  registered = true;
}

// Keeps the interpreter lock for the whole set-up, configuration reading included.
PyObject* init_tracing(PyObject* /*self*/, PyObject* /*unused*/) {
  return guarded([] {
    ::logging::init_tracing();
    flush_logs_at_exit();
  });
}

PyObject* log_test_message(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"message", nullptr};
  PyObject* message = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:log_test_message", const_cast<char**>(kwlist), &message)) {
    return nullptr;
  }
  if (!PyUnicode_Check(message)) {
    PyErr_Format(PyExc_TypeError, "argument 'message': '%s' object is not an instance of 'str'",
                 Py_TYPE(message)->tp_name);
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(message, &size);
  if (text == nullptr) return nullptr;
  return guarded([&] { ::logging::log_test_message(std::string_view(text, static_cast<std::size_t>(size))); });
}

PyMethodDef g_init_tracing{"init_tracing", init_tracing, METH_NOARGS, "init_tracing()\n--\n\n"};
PyMethodDef g_log_test_message{"log_test_message", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_test_message)),
                               METH_VARARGS | METH_KEYWORDS, "log_test_message(message)\n--\n\n"};

}  // namespace

PyMethodDef* init_tracing_def() { return &g_init_tracing; }

void emit(int level, std::string_view target, std::string_view file, int line, std::string_view message) {
  if (level < 1 || level > 5) return;
  core::log::emit(static_cast<core::log::Level>(level), target, file, line, "{}", message);
}
PyMethodDef* log_test_message_def() { return &g_log_test_message; }

}  // namespace tvko_native::logging

#include "tvko/utils.hpp"

#include <cmath>
#include <limits>

#include "core/panic.hpp"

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

core::rt::Task<core::Result<gil::Ref, PyError>> await_python_coroutine(gil::Ref awaitable) {
  using Out = core::Result<gil::Ref, PyError>;
  auto job = [aw = std::make_shared<gil::Ref>(std::move(awaitable))]() -> Out {
    auto held = gil::Held::acquire();
    if (!held) throw core::Panic("the interpreter is shutting down");
    Out out = core::Err{PyError{}};
    try {
      py::object result = py::module_::import("asyncio").attr("run")(py::handle(aw->get()));
      out = gil::Ref::borrow(result.ptr());
    } catch (py::error_already_set& e) {
      PyError err;
      err.display = python_error_display(e.value());
      err.exception = gil::Ref::borrow(e.value().ptr());
      out = core::Err{std::move(err)};
    }
    aw->reset();
    return out;
  };
  std::exception_ptr failure;
  try {
    auto pending = core::rt::spawn_blocking(std::move(job));
    co_return co_await std::move(pending);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // The job ended abnormally: RuntimeError with the join-error text.
  std::string text = core::rt::describe(failure);
  auto held = gil::Held::acquire();
  if (!held) throw core::Panic(text);
  py::object exc = to_py_runtime_error(text);
  PyError err{gil::Ref::borrow(exc.ptr()), python_error_display(exc)};
  co_return core::Err{std::move(err)};
}

core::rt::Task<core::Result<gil::Ref, std::string>> call_python_handler(PyObject* handler, gil::Ref arg) {
  gil::Ref args;
  {
    auto held = gil::Held::acquire();
    if (!held) co_return core::Err{std::string("RuntimeError: the interpreter is shutting down")};
    args = gil::Ref::steal(PyTuple_Pack(1, arg.get()));
    if (!args) co_return core::Err{PyError::fetch().display};
    arg.reset();
  }
  auto pending = call_python(handler, std::move(args));
  co_return co_await std::move(pending);
}

core::rt::Task<core::Result<gil::Ref, std::string>> call_python(PyObject* callable, gil::Ref args) {
  gil::Ref result;
  bool awaitable = false;
  {
    auto held = gil::Held::acquire();
    if (!held) co_return core::Err{std::string("RuntimeError: the interpreter is shutting down")};
    PyObject* r = PyObject_Call(callable, args.get(), nullptr);
    args.reset();
    if (r == nullptr) co_return core::Err{PyError::fetch().display};
    result = gil::Ref::steal(r);
    awaitable = PyObject_HasAttrString(r, "__await__") == 1;
    PyErr_Clear();
  }
  if (!awaitable) co_return result;
  auto pending = await_python_coroutine(std::move(result));
  auto awaited = co_await std::move(pending);
  if (!awaited.ok()) co_return core::Err{std::move(awaited).error().display};
  co_return std::move(awaited).value();
}

core::rt::Task<core::Result<gil::Ref, ::bus::error::ZenohError>> invoke_python_handler_to_pyany(PyObject* handler,
                                                                                            gil::Ref arg) {
  auto pending = call_python_handler(handler, std::move(arg));
  auto r = co_await std::move(pending);
  if (!r.ok()) co_return core::Err{::bus::error::ZenohError::Query(std::move(r).error())};
  co_return std::move(r).value();
}

core::rt::Task<core::Result<std::string, ::bus::error::ZenohError>> invoke_python_string_handler(PyObject* handler,
                                                                                            std::string input) {
  using ::bus::error::ZenohError;
  gil::Ref arg;
  {
    auto held = gil::Held::acquire();
    if (!held) co_return core::Err{ZenohError::Query("RuntimeError: the interpreter is shutting down")};
    arg = gil::Ref::steal(PyUnicode_FromStringAndSize(input.data(), static_cast<Py_ssize_t>(input.size())));
    if (!arg) co_return core::Err{ZenohError::Query(PyError::fetch().display)};
  }
  auto pending = invoke_python_handler_to_pyany(handler, std::move(arg));
  auto r = co_await std::move(pending);
  if (!r.ok()) co_return core::Err{std::move(r).error()};
  gil::Ref result = std::move(r).value();
  auto held = gil::Held::acquire();
  if (!held) co_return core::Err{ZenohError::Query("RuntimeError: the interpreter is shutting down")};
  std::string reading_error;
  if (PyUnicode_Check(result.get())) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(result.get(), &len);
    if (text != nullptr) co_return std::string(text, static_cast<std::size_t>(len));
    reading_error = PyError::fetch().display;
  } else {
    reading_error = "TypeError: '" + type_name(result.get()) + "' object is not an instance of 'str'";
  }
  // The reading error is wrapped twice, so its display carries the prefix twice.
  co_return core::Err{ZenohError::Query(ZenohError::Query(reading_error).display())};
}

}  // namespace tvko_native::utils

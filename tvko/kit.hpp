// The binding kit every Python class of the module is written with:
// argument converters with fixed error texts, argument binding in signature
// order with the interpreter's own TypeError texts, final classes without
// stray attributes, properties whose deletion is refused, instances that
// never reach Python without their native part, and the poisoning lock of the
// named object locks.
//
// A class's binding table then reads like its public surface:
//
//   auto cls = kit::define_class<PyThing>(m, "Thing", "");
//   kit::method(cls, "send($self, text)\n--\n\n", {"text"},
//               [](PyThing& self, const kit::Args& a) { return self.send(a[0]); });
//   kit::property(cls, "name", &PyThing::name, &PyThing::set_name);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <pybind11/pybind11.h>

#include "core/sync.hpp"

namespace tvko_native::kit {

namespace py = pybind11;

// ---------------------------------------------------------------- errors

// The type's name as Python shows it ("int", "NoneType").
std::string type_name(py::handle value);

// Raises TypeError "argument '{arg}': {reason}".
[[noreturn]] void argument_error(const char* arg, const std::string& reason);

// Raises `type` with `text`.
[[noreturn]] void raise(PyObject* type, const std::string& text);

// Raises the panic exception (an unrecoverable native failure) with `text`.
[[noreturn]] void raise_panic(const std::string& text);

// ------------------------------------------------------------ converters
// Each takes the argument's name for its TypeError; the optional forms take
// None as "absent".

// A str or subclass: "'{type}' object is not an instance of 'str'".
std::string to_str(py::handle value, const char* arg);
// The same as a view of the str's own UTF-8 text, valid while the str lives
// (also without the interpreter lock: the text does not change).
std::string_view to_str_view(py::handle value, const char* arg);
std::optional<std::string> to_opt_str(py::handle value, const char* arg);

// A bool (or NumPy's boolean scalar); int is refused:
// "'{type}' object cannot be converted to 'PyBool'".
bool to_bool(py::handle value, const char* arg);
std::optional<bool> to_opt_bool(py::handle value, const char* arg);

// Python's float conversion; failure: "must be real number, not {type}".
double to_f64(py::handle value, const char* arg);
std::optional<double> to_opt_f64(py::handle value, const char* arg);
// The same, narrowed to single precision (beyond range: infinity).
float to_f32(py::handle value, const char* arg);
std::optional<float> to_opt_f32(py::handle value, const char* arg);

// Any sequence of str (list, tuple, ...). A bare str is refused with
// "Can't extract `str` to `Vec`"; a non-sequence with
// "'{type}' object cannot be converted to 'Sequence'".
std::vector<std::string> to_str_list(py::handle value, const char* arg);
std::optional<std::vector<std::string>> to_opt_str_list(py::handle value, const char* arg);

namespace detail {
// An int or an object with an index conversion, read as signed 64 bits
// (beyond: the interpreter's own OverflowError). Non-integers:
// "'{type}' object cannot be interpreted as an integer".
long long to_i64(py::handle value, const char* arg);
// The same, read as unsigned 64 bits (negative or beyond: the interpreter's
// own OverflowError).
unsigned long long to_u64(py::handle value, const char* arg);
[[noreturn]] void out_of_range();
}  // namespace detail

// An integer of the field's width: out of range raises OverflowError
// "out of range integral type conversion attempted".
template <class Int>
Int to_int(py::handle value, const char* arg) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if constexpr (std::is_same_v<Int, std::uint64_t> || std::is_same_v<Int, unsigned long long>) {
    return static_cast<Int>(detail::to_u64(value, arg));
  } else {
    long long v = detail::to_i64(value, arg);
    if (v < static_cast<long long>(std::numeric_limits<Int>::min()) ||
        (v > 0 && static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<Int>::max()))) {
      detail::out_of_range();
    }
    return static_cast<Int>(v);
  }
}

template <class Int>
std::optional<Int> to_opt_int(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_int<Int>(value, arg);
}

// An instance of the bound class T (or of a subclass):
// "'{type}' object cannot be converted to '{class}'".
// An instance whose constructor never ran (made by __new__) is refused too.
template <class T>
T& to_instance(py::handle value, const char* arg);

// ------------------------------------------------------ argument binding

// The arguments of one call, bound to the parameters in signature order;
// a parameter not given is None.
class __attribute__((visibility("hidden"))) Args {
 public:
  const py::object& operator[](std::size_t i) const { return values_[i]; }
  std::size_t size() const { return values_.size(); }
  // Whether the call gave parameter `i` (by position or keyword).
  bool given(std::size_t i) const { return ((given_ >> i) & 1u) != 0; }

 private:
  friend class Signature;
  // Inline for the usual few parameters: binding a call allocates nothing.
  boost::container::small_vector<py::object, 8> values_;
  std::uint64_t given_ = 0;
};

// One parameter: its name, and whether a call must give it.
struct Param {
  Param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  Param(const char* n, bool req) : name(n), required(req) {}
  const char* name;
  bool required = true;
};

// An optional parameter (left out: None).
inline Param opt(const char* name) { return Param(name, false); }

// The parameters of one callable. Binding raises the interpreter's own
// TypeError texts: "{name}() takes 2 positional arguments but 3 were given",
// "{name}() got an unexpected keyword argument 'x'",
// "{name}() got multiple values for argument 'x'",
// "{name}() missing 1 required positional argument: 'x'".
class Signature {
 public:
  // At most 64 parameters.
  Signature(std::string qualname, std::initializer_list<Param> params)
      : qualname_(std::move(qualname)), params_(params) {
    if (params_.size() > 64) throw std::logic_error("more than 64 parameters: " + qualname_);
  }

  Args bind(const py::args& args, const py::kwargs& kwargs) const;
  // The same for a vectorcall: `given` positional values, then one value per
  // name of `kwnames` (a tuple of str, or null).
  Args bind(PyObject* const* values, std::size_t given, PyObject* kwnames) const;
  const std::string& qualname() const { return qualname_; }

 private:
  Args bind_names(PyObject* const* values, std::size_t given, PyObject* const* names, std::size_t named) const;

  std::string qualname_;
  std::vector<Param> params_;
};

// ---------------------------------------------------------------- classes

// The text of a docstring that is a text signature: "{sig}\n--\n\n".
inline std::string text_signature(const std::string& sig) { return sig + "\n--\n\n"; }

namespace detail {
// No instance of `cls` can be made from Python: `cls()` and `cls.__new__(cls)`
// raise TypeError. Instances come only from native code.
void refuse_new(py::handle cls);
// Python may make instances again (the class gets a constructor).
void allow_new(py::handle cls);
// Whether a bound instance has its native part: false for one made by
// `__new__` whose constructor never ran.
bool has_native(py::handle instance);
// Raises TypeError for such an instance.
[[noreturn]] void no_native(py::handle self);
// Raises TypeError for a `self` that is not an instance of `cls` at all.
[[noreturn]] void not_self(py::handle self, py::handle cls);
// `self` as a T, refusing an instance without its native part.
template <class T>
T& self_of(py::handle self) {
  static PyTypeObject* const type = reinterpret_cast<PyTypeObject*>(py::type::of<T>().ptr());
  if (!PyObject_TypeCheck(self.ptr(), type)) not_self(self, reinterpret_cast<PyObject*>(type));
  auto held = reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder();
  if (!held.holder_constructed()) no_native(self);
  return *held.template value_ptr<T>();
}

// A method or static method called through the vectorcall protocol: its
// arguments arrive as an array, with no tuple or keyword dict made per call.
// `call` gets `self` (none for a static method) and the bound arguments.
struct VectorMethod {
  VectorMethod(std::string n, const char* d, Signature s) : name(std::move(n)), doc(d), sig(std::move(s)) {}
  std::string name;
  std::string doc;  // begins with the text signature
  Signature sig;
  bool is_static = false;
  std::function<py::object(py::handle self, const Args& args)> call;
  PyMethodDef def{};  // a static method's builtin function
};
// Adds `m` to `cls`; it lives as long as the process, as classes do. A method
// is a method descriptor: `obj.method(...)` makes no bound method per call.
void add_vector_method(py::handle cls, std::unique_ptr<VectorMethod> m);

// What a bound function returned, as a Python object.
template <class F, class... A>
py::object call_to_object(F& f, A&&... a) {
  using R = std::invoke_result_t<F&, A...>;
  if constexpr (std::is_void_v<R>) {
    f(std::forward<A>(a)...);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::object, std::decay_t<R>>) {
    return f(std::forward<A>(a)...);
  } else if constexpr (std::is_same_v<std::decay_t<R>, py::handle>) {
    return py::reinterpret_borrow<py::object>(f(std::forward<A>(a)...));
  } else {
    return py::cast(f(std::forward<A>(a)...), py::return_value_policy::move);
  }
}
}  // namespace detail

// Defines a final class with `doc` and no attributes beyond its table.
// Without kit::init the class has no constructor: Python can make no instance
// of it (calling it or its __new__ raises TypeError).
template <class T, class... Options>
py::class_<T, Options...> define_class(py::handle scope, const char* name, const char* doc) {
  py::class_<T, Options...> cls(scope, name, doc, py::is_final());
  // pybind11's cross-module conduit is not part of any class's surface.
  if (PyObject_HasAttrString(cls.ptr(), "_pybind11_conduit_v1_")) {
    if (PyObject_DelAttrString(cls.ptr(), "_pybind11_conduit_v1_") != 0) PyErr_Clear();
  }
  detail::refuse_new(cls);
  return cls;
}

// The same for a class that Python code may subclass.
template <class T, class... Options>
py::class_<T, Options...> define_open_class(py::handle scope, const char* name, const char* doc) {
  py::class_<T, Options...> cls(scope, name, doc);
  if (PyObject_HasAttrString(cls.ptr(), "_pybind11_conduit_v1_")) {
    if (PyObject_DelAttrString(cls.ptr(), "_pybind11_conduit_v1_") != 0) PyErr_Clear();
  }
  detail::refuse_new(cls);
  return cls;
}

namespace detail {
// "Class.method" for the binding's TypeError texts.
std::string qualname(py::handle cls, const char* doc);
// The method name at the front of a text-signature docstring.
std::string name_of(const char* doc);
py::object make_property(py::object getter, py::object setter);
}  // namespace detail

// A method whose docstring `doc` is its text signature ("name($self, a, b=None)\n--\n\n...").
// `f(self, args)` returns anything pybind11 can cast.
template <class Cls, class F>
void method(Cls& cls, const char* doc, std::initializer_list<Param> params, F f) {
  using T = typename Cls::type;
  auto m = std::make_unique<detail::VectorMethod>(detail::name_of(doc), doc,
                                                  Signature(detail::qualname(cls, doc), params));
  m->call = [f = std::move(f)](py::handle self, const Args& args) mutable {
    return detail::call_to_object(f, detail::self_of<T>(self), args);
  };
  detail::add_vector_method(cls, std::move(m));
}

// A special method ("__str__", "__eq__", ...): `f(self)` or `f(self, other)`,
// with `self` checked like a method's.
template <class Cls, class F>
void slot(Cls& cls, const char* name, F f) {
  using T = typename Cls::type;
  if constexpr (std::is_invocable_v<F&, T&>) {
    cls.def(name, [f = std::move(f)](py::handle self) { return f(detail::self_of<T>(self)); });
  } else {
    cls.def(name, [f = std::move(f)](py::handle self, py::handle other) { return f(detail::self_of<T>(self), other); });
  }
}

// A static method: `f(args)`.
template <class Cls, class F>
void static_method(Cls& cls, const char* doc, std::initializer_list<Param> params, F f) {
  auto m = std::make_unique<detail::VectorMethod>(detail::name_of(doc), doc,
                                                  Signature(detail::qualname(cls, doc), params));
  m->is_static = true;
  m->call = [f = std::move(f)](py::handle, const Args& args) mutable { return detail::call_to_object(f, args); };
  detail::add_vector_method(cls, std::move(m));
}

// A class method ("name($cls, ...)"): `f(args)`. Bound like a static method,
// so the signature Python shows drops the unused class argument.
template <class Cls, class F>
void class_method(Cls& cls, const char* doc, std::initializer_list<Param> params, F f) {
  static_method(cls, doc, params, std::move(f));
}

// The constructor: `f(args)` returns a T (or a holder of one). Its text
// signature belongs in the class docstring.
template <class Cls, class F>
void init(Cls& cls, const char* qualname, std::initializer_list<Param> params, F f) {
  detail::allow_new(cls);
  Signature sig(qualname, params);
  cls.def(py::init([sig = std::move(sig), f = std::move(f)](const py::args& args, const py::kwargs& kwargs) {
            return f(sig.bind(args, kwargs));
          }),
          "");
}

// A read-only property: assignment and deletion raise AttributeError.
template <class Cls, class Get>
void readonly(Cls& cls, const char* name, Get get) {
  using T = typename Cls::type;
  py::object getter = py::cpp_function([get](py::handle self) { return get(detail::self_of<T>(self)); });
  cls.attr(name) = detail::make_property(std::move(getter), py::none());
}

// A read/write property without docstring: `get(self)` returns the value,
// `set(self, value, name)` converts and stores it; deletion raises
// AttributeError "property has no deleter".
template <class Cls, class Get, class Set>
void property(Cls& cls, const char* name, Get get, Set set) {
  using T = typename Cls::type;
  py::object getter = py::cpp_function([get](py::handle self) { return get(detail::self_of<T>(self)); });
  py::object setter = py::cpp_function(
      [set, name](py::handle self, py::handle value) { set(detail::self_of<T>(self), value, name); });
  cls.attr(name) = detail::make_property(std::move(getter), std::move(setter));
}

template <class T>
T& to_instance(py::handle value, const char* arg) {
  if (!py::isinstance<T>(value)) {
    py::handle cls = py::type::of<T>();
    argument_error(arg, "'" + type_name(value) + "' object cannot be converted to '" +
                            py::str(cls.attr("__name__")).cast<std::string>() + "'");
  }
  return detail::self_of<T>(value);
}

// ---------------------------------------------------------------- objects

// A dict or subclass: "'{type}' object cannot be converted to 'PyDict'".
py::dict to_dict(py::handle value, const char* arg);

// ------------------------------------------------------------------ locks

// A lock that is poisoned when a holder fails with anything but a Python
// exception; a poisoned lock refuses every later holder with `poisoned_text`.
class PoisonMutex {
 public:
  // `reentry_text`: the RuntimeError of a Python call made again on the
  // thread that holds the lock (a finaliser run inside `body`, say), which
  // would otherwise wait for itself.
  explicit PoisonMutex(const char* poisoned_text, const char* reentry_text = "lock already held by this thread")
      : text_(poisoned_text), reentry_text_(reentry_text) {}

  const char* poisoned_text() const { return text_; }

  // From Python (interpreter lock held): waits for the lock without the
  // interpreter lock, raises RuntimeError(poisoned_text) when poisoned,
  // runs `body`; a native failure of `body` poisons the lock and is raised
  // as the panic exception.
  template <class F>
  auto with_py(F&& body) -> decltype(body()) {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) raise(PyExc_RuntimeError, reentry_text_);
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      py::gil_scoped_release release;
      lock.lock();
    }
    if (poisoned_) raise(PyExc_RuntimeError, text_);
    return guarded_py(lock, std::forward<F>(body));
  }

  // From Python, without waiting: runs `body` when the lock is free and not
  // poisoned; nullopt otherwise (the caller takes its waiting path). A native
  // failure of `body` poisons the lock and is raised as the panic exception.
  template <class F>
  auto try_with_py(F&& body) -> std::optional<decltype(body())> {
    if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return std::nullopt;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::nullopt;
    return guarded_py(lock, std::forward<F>(body));
  }

  // From native code (no interpreter lock): nullopt when poisoned, else the
  // result of `body` (void bodies give true).
  template <class F>
  auto with(F&& body) {
    using R = decltype(body());
    std::unique_lock lock(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      guarded(lock, std::forward<F>(body));
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      return std::optional<R>(guarded(lock, std::forward<F>(body)));
    }
  }

 private:
  // `guarded` from Python: a native failure is raised as the panic exception.
  template <class F>
  auto guarded_py(std::unique_lock<core::sync::Mutex>& lock, F&& body) -> decltype(body()) {
    try {
      return guarded(lock, std::forward<F>(body));
    } catch (py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::exception& e) {
      raise_panic(e.what());
    }
  }

  template <class F>
  auto guarded(std::unique_lock<core::sync::Mutex>&, F&& body) -> decltype(body()) {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    struct Clear {
      std::atomic<std::thread::id>& owner;
      ~Clear() { owner.store(std::thread::id(), std::memory_order_relaxed); }
    } clear{owner_};
    try {
      return body();
    } catch (py::error_already_set&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  mutable core::sync::Mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  bool poisoned_ = false;
  const char* text_;
  const char* reentry_text_;
};

}  // namespace tvko_native::kit

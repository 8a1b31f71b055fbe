/*
 * Turns Python arguments into C++ values and installs C++ callables as methods, static methods and
 * properties of bound classes. A call reaches run through method_call or vector_call; run has the
 * method's Signature sort the arguments into one slot per parameter, then calls the stored
 * function. The converters report bad input by setting a Python error and throwing
 * py::error_already_set, which run puts back before returning null to the interpreter. Everything
 * here needs the interpreter lock, and each VectorMethod handed over stays allocated because
 * Python objects keep raw pointers to it.
 */
#include "tvko/kit.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstddef>

#include <structmember.h>

#include "tvko/bridge.hpp"

namespace tvko_native::kit {

// For a class written in Python tp_name is the bare name, while types from C extensions usually
// carry their module in it, as "numpy.bool_" does; to_bool relies on that.
std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Does not return. The thrown object takes the error just set out of the interpreter and carries
// it. The text is passed as a C string, so it ends at its first NUL.
void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

void raise_panic(const std::string& text) { raise(bridge::panic_exception_type().ptr(), text); }

void argument_error(const char* arg, const std::string& reason) {
  raise(PyExc_TypeError, std::string("argument '") + arg + "': " + reason);
}

// The view points into the UTF-8 buffer kept by the str object, so it is valid only while that
// object lives; to_str copies it. NULs inside the text survive because the size is passed along. A
// lone surrogate raises Python's own encoding error, which does not name the argument.
std::string_view to_str_view(py::handle value, const char* arg) {
  if (!PyUnicode_Check(value.ptr())) {
    argument_error(arg, "'" + type_name(value) + "' object is not an instance of 'str'");
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (text == nullptr) throw py::error_already_set();
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::string to_str(py::handle value, const char* arg) { return std::string(to_str_view(value, arg)); }

std::optional<std::string> to_opt_str(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_str(value, arg);
}

// Accepts the two bool singletons and numpy's scalar, not truthiness in general: 1, 0 and None
// raise the TypeError.
bool to_bool(py::handle value, const char* arg) {
  PyObject* o = value.ptr();
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  const std::string name = type_name(value);
  // Recognising numpy's scalar by its type name avoids depending on numpy; it goes by either name
  // depending on the numpy release.
  if (name == "numpy.bool_" || name == "numpy.bool") {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
  }
  argument_error(arg, "'" + name + "' object cannot be converted to 'PyBool'");
}

std::optional<bool> to_opt_bool(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_bool(value, arg);
}

namespace {
// A conversion hook (__float__, __index__) that failed with something other
// than TypeError: the TypeError naming the argument, caused by the failure.
// Interrupts and exits pass through unchanged.
void conversion_failed(const char* arg) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  // Takes the pending error away, so that turning it into text runs with no error set; raise_from
  // then makes it the cause of the new TypeError, which the final throw picks up.
  py::error_already_set cause;
  const std::string text = std::string("argument '") + arg + "': " + py::str(cause.value()).cast<std::string>();
  py::raise_from(cause, PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}
}  // namespace

// Exact floats are read directly; ints and objects with __float__ or __index__ go through the
// interpreter. An int too large for a double, such as 10**400, fails with OverflowError there and
// so comes out as a TypeError caused by it.
double to_f64(py::handle value, const char* arg) {
  if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  double d = PyFloat_AsDouble(value.ptr());
  // -1.0 is both a valid value and the failure mark, so only a pending error tells them apart.
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) conversion_failed(arg);
    py::error_already_set err;
    argument_error(arg, py::str(err.value()).cast<std::string>());
  }
  return d;
}

std::optional<double> to_opt_f64(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_f64(value, arg);
}

// Narrows after the double conversion, so digits beyond float precision are lost.
float to_f32(py::handle value, const char* arg) { return static_cast<float>(to_f64(value, arg)); }

std::optional<float> to_opt_f32(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_f32(value, arg);
}

std::vector<std::string> to_str_list(py::handle value, const char* arg) {
  // A str is itself a sequence, so "abc" would otherwise turn into the list a, b, c.
  if (PyUnicode_Check(value.ptr())) argument_error(arg, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) {
    argument_error(arg, "'" + type_name(value) + "' object cannot be converted to 'Sequence'");
  }
  Py_ssize_t n = PySequence_Size(value.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  // The length is read once. A sequence that shrinks meanwhile ends in its own IndexError, and
  // items added later are not picked up. An item of the wrong type is reported under the
  // argument's name, without its position.
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
    if (!item) throw py::error_already_set();
    out.push_back(to_str(item, arg));
  }
  return out;
}

// Returns the caller's own dict with a new reference, not a copy, so later changes to it show
// through. Subclasses of dict pass too.
py::dict to_dict(py::handle value, const char* arg) {
  if (!PyDict_Check(value.ptr())) argument_error(arg, "'" + type_name(value) + "' object cannot be converted to 'PyDict'");
  return py::reinterpret_borrow<py::dict>(value);
}

std::optional<std::vector<std::string>> to_opt_str_list(py::handle value, const char* arg) {
  if (value.is_none()) return std::nullopt;
  return to_str_list(value, arg);
}

namespace detail {

namespace {
// Gives an int for anything that can act as one without loss. bool is a subclass of int and passes
// as it is; a float has no __index__ and is refused, even 2.0.
py::object index_of(py::handle value, const char* arg) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) conversion_failed(arg);
    PyErr_Clear();
    argument_error(arg, "'" + type_name(value) + "' object cannot be interpreted as an integer");
  }
  return py::reinterpret_steal<py::object>(index);
}
}  // namespace

// Too large an int raises the interpreter's OverflowError: 2**63 fails here but fits to_u64.
long long to_i64(py::handle value, const char* arg) {
  py::object index = index_of(value, arg);
  long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

unsigned long long to_u64(py::handle value, const char* arg) {
  py::object index = index_of(value, arg);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // The failure mark is also the largest valid value, 2**64 - 1, hence the second test. A negative
  // int ends in OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

void out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

// Cuts the method's name out of its docstring: "get($self, key)\n--\n\n" gives "get". Without a
// parenthesis the whole text is the name.
std::string name_of(const char* doc) {
  std::string text(doc);
  return text.substr(0, text.find('('));
}

// Gives names such as "HookContext.get" for a class and the docstring of one of its methods.
std::string qualname(py::handle cls, const char* doc) {
  return py::str(cls.attr("__name__")).cast<std::string>() + "." + name_of(doc);
}

namespace {
// The object allocator every bound class starts with, kept for allow_new.
newfunc bound_new = nullptr;

PyObject* refused_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}
}  // namespace

void refuse_new(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Saved on the first call only, before the slot is overwritten; saving again for a class already
  // refused would store refused_new and leave allow_new nothing to put back.
  if (bound_new == nullptr) bound_new = type->tp_new;
  type->tp_new = refused_new;
  // The slot is written behind the interpreter's back, so it has to be told to drop what it cached
  // for the type.
  PyType_Modified(type);
}

void allow_new(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // bound_new stays null until refuse_new has run for some class, so that call must come first.
  type->tp_new = bound_new;
  PyType_Modified(type);
}

// Reads self as a pybind11 instance without checking, so the caller must know that it is one.
// False for an object made by `cls.__new__(cls)` whose constructor has not finished.
bool has_native(py::handle self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
  return inst->get_value_and_holder().holder_constructed();
}

void no_native(py::handle self) {
  raise(PyExc_TypeError, "'" + type_name(self) + "' object was made without its constructor");
}

void not_self(py::handle self, py::handle cls) {
  raise(PyExc_TypeError, "'" + type_name(self) + "' object cannot be converted to '" +
                             py::str(cls.attr("__name__")).cast<std::string>() + "'");
}

namespace {
// Keeps the C calling rule for both kinds of method: a new reference on success, or null with a
// Python error set. Arguments are bound before the function is entered, so a wrong call has no
// effects of its own.
PyObject* run(VectorMethod& m, PyObject* const* args, std::size_t n, PyObject* kwnames) {
  try {
    if (m.is_static) return m.call(py::handle(), m.sig.bind(args, n, kwnames)).release().ptr();
    // Reached by calling the method on its class with no arguments. Without the test, args[0]
    // would be read past the end and n - 1 would wrap around.
    if (n == 0) raise(PyExc_TypeError, "unbound method " + m.sig.qualname() + "() needs an argument");
    return m.call(py::handle(args[0]), m.sig.bind(args + 1, n - 1, kwnames)).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (abi::__forced_unwind&) {
    // Must come before the catch-all: a forced unwind that is caught and not rethrown makes the
    // C++ runtime abort the process.
    throw;  // the interpreter ends this thread at exit
  } catch (...) {
    // Has pybind11's registered translators set a Python error for any other C++ exception, since
    // none may cross into the interpreter's C code.
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// A static method: a builtin function whose self is a capsule of its VectorMethod.
PyObject* vector_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The null name has to match the capsule made by make_static, which has none.
  auto* m = static_cast<VectorMethod*>(PyCapsule_GetPointer(capsule, nullptr));
  return run(*m, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
}

// A method as its class holds it, like a builtin method descriptor: the
// interpreter calls it with the instance first and makes no bound method
// for `obj.method(...)`.
struct MethodObject {
  PyObject_HEAD
  VectorMethod* method;
  // A strong reference. The class holds the method in its dict and the method holds the class, and
  // this cycle is why the type takes part in garbage collection.
  PyObject* owner;  // the class
  // Found by the interpreter through tp_vectorcall_offset, so it must be set in each object.
  vectorcallfunc vectorcall;
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

PyObject* method_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  // nargsf may carry a flag in its top bit beside the count; PyVectorcall_NARGS removes it.
  // Keyword values follow the positional ones in args.
  return run(*as_method(self)->method, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
}

// Class access gives the method itself; instance access a bound method.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

void method_dealloc(PyObject* self) {
  // Untracking comes first so that the collector cannot visit the object while it is being taken
  // apart. The VectorMethod is not freed here.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(as_method(self)->owner);
  PyObject_GC_Del(self);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  // Shows the collector the reference to the class, without which it could not see that the cycle
  // is garbage.
  Py_VISIT(as_method(self)->owner);
  return 0;
}

PyObject* method_repr(PyObject* self) {
  MethodObject* m = as_method(self);
  return PyUnicode_FromFormat("<method '%s' of '%s' objects>", m->method->name.c_str(),
                              reinterpret_cast<PyTypeObject*>(m->owner)->tp_name);
}

PyObject* method_name(PyObject* self, void*) { return PyUnicode_FromString(as_method(self)->method->name.c_str()); }

PyObject* method_qualname(PyObject* self, void*) {
  MethodObject* m = as_method(self);
  PyObject* owner = PyObject_GetAttrString(m->owner, "__qualname__");
  if (owner == nullptr) return nullptr;
  PyObject* out = PyUnicode_FromFormat("%S.%s", owner, m->method->name.c_str());
  Py_DECREF(owner);
  return out;
}

// The docstring and text signature split as the interpreter splits those of
// its own builtin methods.
PyObject* method_doc(PyObject* self, void*) {
  const VectorMethod& m = *as_method(self)->method;
  // Expects the doc to open with the method's name and a parenthesis. From "get($self,
  // key)\n--\n\n" the signature is "($self, key)", and the docstring is what follows the marker,
  // here nothing, so None. Both helpers are private to the interpreter and may change between its
  // releases.
  return _PyType_GetDocFromInternalDoc(m.name.c_str(), m.doc.c_str());
}

PyObject* method_text_signature(PyObject* self, void*) {
  const VectorMethod& m = *as_method(self)->method;
  return _PyType_GetTextSignatureFromInternalDoc(m.name.c_str(), m.doc.c_str());
}

PyGetSetDef method_getset[] = {
    {"__name__", method_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_qualname, nullptr, nullptr, nullptr},
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", method_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef method_members[] = {
    {"__objclass__", T_OBJECT, offsetof(MethodObject, owner), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* method_type() {
  // Built on first use and shared by all methods. If PyType_Ready fails the exception leaves the
  // static unset, and the next call tries again.
  static PyTypeObject* const ready = [] {
    static PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "tvko_native.method_descriptor";
    type.tp_basicsize = sizeof(MethodObject);
    // METHOD_DESCRIPTOR is the promise that calling with the instance as first argument equals
    // binding first, which lets the interpreter skip method_get. Instantiation is barred because
    // an object made from Python would have no VectorMethod behind it.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                    Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    // Sends calls that arrive as a tuple and dict to the same vectorcall function, so both routes
    // behave alike.
    type.tp_call = PyVectorcall_Call;
    type.tp_descr_get = method_get;
    type.tp_dealloc = method_dealloc;
    type.tp_traverse = method_traverse;
    type.tp_repr = method_repr;
    type.tp_getset = method_getset;
    type.tp_members = method_members;
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
    return &type;
  }();
  return ready;
}

py::object make_method(py::handle cls, VectorMethod* m) {
  // The allocation leaves the fields unset, so all three are filled in before tracking; from then
  // on a collection may traverse the object.
  MethodObject* self = PyObject_GC_New(MethodObject, method_type());
  if (self == nullptr) throw py::error_already_set();
  self->method = m;
  self->owner = Py_NewRef(cls.ptr());
  self->vectorcall = method_call;
  PyObject_GC_Track(self);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

py::object make_static(VectorMethod* m) {
  // The function object keeps a pointer to this def, not a copy, so the def and the strings it
  // points to must stay in place as long as the function: they live in the VectorMethod.
  m->def.ml_name = m->name.c_str();
  // The detour through void (*)() makes the change of signature explicit; the flags below tell the
  // interpreter which signature to really call.
  m->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vector_call));
  m->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  m->def.ml_doc = m->doc.c_str();
  // No destructor is given: the capsule only carries the pointer and does not own the
  // VectorMethod.
  py::capsule self(static_cast<void*>(m));
  auto fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&m->def, self.ptr(), nullptr));
  if (!fn) throw py::error_already_set();
  auto bound = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
  if (!bound) throw py::error_already_set();
  return bound;
}
}  // namespace

void add_vector_method(py::handle cls, std::unique_ptr<VectorMethod> owned) {
  // Ownership ends here on purpose: the Python objects made next hold the bare pointer and may
  // outlive any C++ owner.
  VectorMethod* m = owned.release();
  py::object attr = m->is_static ? make_static(m) : make_method(cls, m);
  if (PyObject_SetAttrString(cls.ptr(), m->name.c_str(), attr.ptr()) != 0) throw py::error_already_set();
}

// Adds a deleter that just raises, so `del obj.x` gives this AttributeError text whatever the
// interpreter's own wording. The definition is static because the function object points to it.
// With None as doc, property uses the getter's docstring.
py::object make_property(py::object getter, py::object setter) {
  static PyMethodDef refuse_delete{"deleter",
                                   [](PyObject*, PyObject*) -> PyObject* {
                                     PyErr_SetString(PyExc_AttributeError, "property has no deleter");
                                     return nullptr;
                                   },
                                   METH_O, nullptr};
  auto deleter = py::reinterpret_steal<py::object>(PyCFunction_New(&refuse_delete, nullptr));
  if (!deleter) throw py::error_already_set();
  auto property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  return property(std::move(getter), std::move(setter), std::move(deleter), py::none());
}

}  // namespace detail

// Lays a tuple and dict out as a vectorcall would: positional values, then keyword values, with
// the names in a matching array. The pointers are borrowed from args and kwargs; bind_names takes
// its own references.
Args Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
  boost::container::small_vector<PyObject*, 8> values;
  boost::container::small_vector<PyObject*, 8> names;
  for (std::size_t i = 0; i < args.size(); ++i) values.push_back(PyTuple_GET_ITEM(args.ptr(), i));
  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
      names.push_back(key);
      values.push_back(value);
    }
  }
  return bind_names(values.data(), args.size(), names.data(), names.size());
}

Args Signature::bind(PyObject* const* values, std::size_t given, PyObject* kwnames) const {
  if (kwnames == nullptr) return bind_names(values, given, nullptr, 0);
  // Passes the address of the tuple's first slot, so the names are read in place as a plain array.
  return bind_names(values, given, &PyTuple_GET_ITEM(kwnames, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)));
}

// Checks in order for too many positionals, unknown or repeated keywords, then missing parameters,
// and reports the first kind found. On success each parameter has a slot that is not null, in
// declaration order, whichever way it was passed.
Args Signature::bind_names(PyObject* const* values, std::size_t given, PyObject* const* names,
                           std::size_t named) const {
  const std::size_t total = params_.size();
  if (given > total) {
    std::size_t required = 0;
    for (const auto& p : params_) required += p.required ? 1 : 0;
    // With one of two parameters required and three values given, the text reads "takes from 1 to
    // 2 positional arguments but 3 were given".
    std::string takes = required == total ? std::to_string(total)
                                          : "from " + std::to_string(required) + " to " + std::to_string(total);
    raise(PyExc_TypeError, qualname_ + "() takes " + takes + " positional argument" + (total == 1 ? "" : "s") +
                               " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  Args out;
  out.values_.resize(total);
  for (std::size_t i = 0; i < given; ++i) out.values_[i] = py::reinterpret_borrow<py::object>(values[i]);
  for (std::size_t k = 0; k < named; ++k) {
    std::string name = py::str(names[k]).cast<std::string>();
    std::size_t i = 0;
    while (i < total && name != params_[i].name) ++i;
    if (i == total) raise(PyExc_TypeError, qualname_ + "() got an unexpected keyword argument '" + name + "'");
    // The slot may have been filled by a positional value or by an earlier keyword of the same
    // name.
    if (out.values_[i]) raise(PyExc_TypeError, qualname_ + "() got multiple values for argument '" + name + "'");
    // Keyword values start right after the `given` positional ones, in the order of names.
    out.values_[i] = py::reinterpret_borrow<py::object>(values[given + k]);
  }
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < total; ++i) {
    if (out.values_[i]) {
      // Bit i records that parameter i was passed, which tells an explicit None from an omitted
      // argument. The shift is defined for i below 64, so that is the limit on parameters.
      out.given_ |= std::uint64_t{1} << i;
      continue;
    }
    if (params_[i].required) missing.push_back(params_[i].name);
    // An omitted optional parameter reads as None, which the to_opt_ converters turn into an empty
    // optional.
    out.values_[i] = py::none();
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Joins as Python does: two names give 'a' and 'b', three give 'a', 'b', and 'c'.
      if (i > 0) names += i + 1 == missing.size() ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      names += std::string("'") + missing[i] + "'";
    }
    raise(PyExc_TypeError, qualname_ + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                               (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  return out;
}

}  // namespace tvko_native::kit

#include "tvko/registry.hpp"

#include <map>
#include <string>

namespace tvko_native {

namespace {

// The private scope every class is defined on. Lives for the process.
py::module_& class_scope() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::module_> scope;
  return scope.call_once_and_store_result([] {
    return py::reinterpret_steal<py::module_>(PyModule_New("tvko_native"));
  }).get_stored();
}

}  // namespace

py::object class_object(const char* name, ClassDefiner define) {
  // Called with the interpreter lock held; the map is only touched under it.
  static auto* classes = new std::map<std::string, py::object>();
  auto it = classes->find(name);
  if (it != classes->end()) return it->second;
  auto& scope = class_scope();
  if (!py::hasattr(scope, name)) define(scope);
  py::object cls = scope.attr(name);
  classes->emplace(name, cls);
  return cls;
}

}  // namespace tvko_native

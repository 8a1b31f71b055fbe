// Class registration: each Python class is defined once per process, on its
// first request, and every module object (and every method that returns an
// instance) gets the same class object.
#pragma once

#include <pybind11/pybind11.h>

namespace tvko_native {

namespace py = pybind11;

// Defines one class on `scope` (a private module object named "tvko_native",
// so the class's __module__ reads "tvko_native").
using ClassDefiner = void (*)(py::module_& scope);

// The class object named `name`, defining it with `define` on first request.
py::object class_object(const char* name, ClassDefiner define);

}  // namespace tvko_native

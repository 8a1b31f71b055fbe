// The two module definitions and the registration table of `tvko_native`.
#pragma once

#include <Python.h>

namespace tvko_native {

PyModuleDef* native_module_def();
PyModuleDef* logging_module_def();

}  // namespace tvko_native

// Entry point of the `tvko_native` module file; everything else lives in the
// shared core so that `py_logging` shares the same process-wide state.
#include <Python.h>

#include "tvko/module.hpp"

PyMODINIT_FUNC PyInit_tvko_native() { return PyModuleDef_Init(tvko_native::native_module_def()); }

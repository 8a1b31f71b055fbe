// Entry point of the `py_logging` module file.
#include <Python.h>

#include "tvko/module.hpp"

PyMODINIT_FUNC PyInit_py_logging() { return PyModuleDef_Init(tvko_native::logging_module_def()); }

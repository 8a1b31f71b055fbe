// The two logging functions shared by `tvko_native` and `py_logging`.
#pragma once

#include <Python.h>

#include <string_view>

namespace tvko_native::logging {

// Function definitions (one record each, shared by both modules).
PyMethodDef* init_tracing_def();
PyMethodDef* log_test_message_def();

// Emits one record through this shared object's logging facade (level 1..5 =
// error..trace), for native code that links its own copy of the core.
void emit(int level, std::string_view target, std::string_view file, int line, std::string_view message);

}  // namespace tvko_native::logging
